/*
 * Reads a stored e-mail into one `Message`: its headers, at most one plain and one HTML body, and
 * the attachments. `split` cuts an entity into headers and body, and `Collector` walks the tree of
 * parts depth first, decoding a body only when it is kept. Parts are views into the message's
 * bytes, so those bytes must outlive the walk. Depth, part count and decoded size are bounded, and
 * whatever passes a bound is left out without an error. Text in a charset that is unknown or
 * doesn't fit its bytes falls back to lossy UTF-8.
 */
#include "KilnhouseCore/Documents/Email.h"

#include <cstring>
#include <memory>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Base64.h"
#include "Platform/Failure.h"
#include "Platform/Graphemes.h"
#include "Platform/MappedFile.h"
#include "Platform/Regex.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::Email {
namespace {

// One MIME entity; the body points into the message's bytes (or into a decoded embedded message).
struct Part {
    MIME::Headers headers;
    std::string_view body;
};

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Text of blanks alone must end here, as `substr` throws for a start of npos.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::size_t find(std::string_view haystack, std::string_view needle, std::size_t from = 0) {
    // An empty view may have no storage at all, which memmem must not be given.
    if (from > haystack.size() || haystack.size() - from < needle.size() || needle.empty())
        return needle.empty() && from <= haystack.size() ? from : std::string_view::npos;
    const void* found = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    // Measured from the start of the haystack, not from `from`, so results can be used as offsets
    // into the whole view.
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data()) : std::string_view::npos;
}

// The header block ends at the first empty line; a part that opens with one has no headers.
Part split(std::string_view data) {
    std::size_t line = 0;
    while (line < data.size()) {
        const std::size_t lineFeed = data.find('\n', line);
        const std::size_t end = lineFeed == std::string_view::npos ? data.size() : lineFeed + 1;
        // Each line is taken with its line feed. In "A: b\n\nhi" the empty line starts at 5, which
        // leaves the first 5 bytes as headers and "hi" as the body. Without an empty line
        // everything is header and the body is empty.
        const std::string_view text = data.substr(line, end - line);
        if (text == "\n" || text == "\r\n" || text == "\r")
            return {MIME::headers(data.substr(0, line), MIME::Blanks::spacesAndTabs), data.substr(end)};
        line = end;
    }
    return {MIME::headers(data, MIME::Blanks::spacesAndTabs), {}};
}

// The transfer-decoded body; views the body itself when no decoding changes it.
struct Decoded {
    std::string owned;
    std::string_view body;
    bool owns = false;

    // The view is made on each call, because one stored beside `owned` could point to the old
    // place once the struct is moved.
    std::string_view bytes() const { return owns ? std::string_view(owned) : body; }
    // May move the decoded bytes out, so it has to be the last use of the object.
    std::string take() { return owns ? std::move(owned) : std::string(body); }
};

Decoded decoded(const Part& part) {
    const std::string encoding = Platform::asciiLowercased(MIME::field(part.headers, "content-transfer-encoding"));
    const std::string_view name = trimmedSpacesAndTabs(encoding);
    // Any other encoding, "7bit" or "8bit" for instance, leaves the bytes as they are, and the
    // part's own view is passed on without a copy.
    if (name != "base64" && name != "quoted-printable")
        return {{}, part.body, false};
    return {MIME::transferDecoded(part.body, name), {}, true};
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // `substr` stops at the end of the text, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

class Collector {
  public:
    // Use one collector per message: its budgets cover the whole tree, and results go straight
    // into the message given here, which must outlive it.
    explicit Collector(Message& message) : message_(message) {}

    void collect(const Part& part, int depth) {
        // The message itself is at depth 0, and each multipart or embedded message adds one. Parts
        // at `maxDepth` are still read.
        if (depth > maxDepth)
            return;
        // MIME takes a part without a type for plain text.
        const std::string_view type = part.headers.contains("content-type")
                                          ? MIME::field(part.headers, "content-type")
                                          : std::string_view("text/plain");
        const std::string lowerType = Platform::lowercased(type);
        if (startsWith(lowerType, "multipart/")) {
            // Read from the type as written, since boundaries are case-sensitive. A multipart
            // without one falls through: it becomes an attachment if it is named, otherwise it is
            // dropped.
            if (const auto boundary = parameter("boundary", type)) {
                eachPiece(part.body, *boundary, [&](std::string_view piece) { collect(split(piece), depth + 1); });
                return;
            }
        }
        // Comes before the disposition test, so a forwarded message is opened and its parts join
        // this message even when it is marked as an attachment.
        if (startsWith(lowerType, "message/rfc822")) {
            collectEmbedded(part, depth);
            return;
        }
        const std::string_view dispositionWritten = MIME::field(part.headers, "content-disposition");
        const std::string disposition = Platform::lowercased(dispositionWritten);
        std::optional<std::string> fileName = parameter("filename", dispositionWritten);
        // The disposition's file name wins; the type's "name" is used only when that is missing.
        if (!fileName)
            fileName = parameter("name", type);
        // The disposition decides before the type does, so an attached text file never becomes the
        // body. With two attachments already found, a nameless one is called "attachment-3".
        if (startsWith(disposition, "attachment")) {
            attach(part, fileName ? *fileName : "attachment-" + std::to_string(message_.attachments.size() + 1));
            return;
        }
        // Takes in named parts that aren't marked as attachments, such as inline pictures. Named
        // text goes on as a possible body.
        if (fileName && !startsWith(lowerType, "text/")) {
            attach(part, *fileName);
            return;
        }
        const bool html = startsWith(lowerType, "text/html") && !message_.html;
        const bool text = !html && startsWith(lowerType, "text/") && !message_.text;
        // Only the first body of each kind is kept, so the others are never decoded.
        if (!html && !text)
            return;
        const std::optional<std::string> charset = parameter("charset", type);
        // The decoded bytes live until the end of this statement, long enough because
        // `decodedString` returns a string of its own.
        std::string decodedText = decodedString(decoded(part).bytes(), charset);
        (html ? message_.html : message_.text) = std::move(decodedText);
    }

  private:
    // Calls `each` with every piece between the boundary lines, up to the part budget. A boundary line
    // starts a line, may end in "--" (the last one) and spaces or tabs, and the line end before it belongs
    // to it, not to the piece: a piece's own last line break is kept. A piece left open at the end of the
    // body runs to that end.
    template <class Each> void eachPiece(std::string_view body, std::string_view boundary, Each&& each) {
        const std::string delimiter = "--" + std::string(boundary);
        // Empty until the first boundary line, so text ahead of it is ignored.
        std::optional<std::size_t> start;
        std::size_t at = 0;
        while (true) {
            const std::size_t found = find(body, delimiter, at);
            if (found == std::string_view::npos)
                break;
            // Moved on before the tests below, so a `continue` resumes behind this match and the
            // loop always advances.
            at = found + delimiter.size();
            if (found > 0 && body[found - 1] != '\n' && body[found - 1] != '\r')
                continue;
            std::size_t after = at;
            const bool last = body.substr(after, 2) == "--";
            if (last)
                after += 2;
            while (after < body.size() && (body[after] == ' ' || body[after] == '\t'))
                ++after;
            std::size_t lineEnd = after;
            if (body.substr(after, 2) == "\r\n")
                lineEnd += 2;
            else if (after < body.size() && (body[after] == '\n' || body[after] == '\r'))
                lineEnd += 1;
            else if (after < body.size())
                continue; // more text on the line: not this boundary
            // With boundary "b", the body "--b\nhi\n\n--b--" has its piece start at 4 and the next
            // boundary at 8. One line feed belongs to the boundary, so the piece is "hi\n". When a
            // boundary line follows directly, `found` equals `start` and the tests keep the end
            // from moving before it.
            if (start) {
                std::size_t end = found;
                if (end >= *start + 2 && body.substr(end - 2, 2) == "\r\n")
                    end -= 2;
                else if (end > *start)
                    end -= 1;
                if (!take(body.substr(*start, end - *start), each))
                    return;
            }
            // Text behind the closing boundary is ignored.
            if (last)
                return;
            start = lineEnd;
            at = lineEnd;
        }
        if (start)
            take(body.substr(*start), each);
    }

    template <class Each> bool take(std::string_view piece, Each&& each) {
        // Nested multiparts draw on the same count. Once it is used up the walk ends, and what was
        // collected until then stays.
        if (partsLeft_ == 0)
            return false;
        --partsLeft_;
        each(piece);
        return true;
    }

    // `inner` has to live until the nested `collect` returns, as the parts below view its bytes.
    // The budget is given back afterwards, so it bounds what is held at one time, not the sum over
    // all embedded messages. One that needed no decoding owns nothing and costs nothing.
    void collectEmbedded(const Part& part, int depth) {
        Decoded inner = decoded(part);
        // Decoded embedded messages stay alive while their parts are read; nested encoded ones
        // could otherwise hold twenty copies of a 256 MB message at once.
        if (inner.owned.size() > embeddedBytesLeft_)
            return;
        embeddedBytesLeft_ -= inner.owned.size();
        collect(split(inner.bytes()), depth + 1);
        embeddedBytesLeft_ += inner.owned.size();
    }

    void attach(const Part& part, const std::string& name) {
        Decoded data = decoded(part);
        // Encoded words are decoded before the name is cleaned, as they can hide a separator:
        // "=?utf-8?Q?a=2Fb?=" becomes "a/b" and only then "a-b".
        message_.attachments.push_back({sanitize(words(name)), Bytes(data.take())});
    }

    Message& message_;
    std::size_t partsLeft_ = maxParts;
    std::uint64_t embeddedBytesLeft_ = maxMessageBytes;
};

// The message inside an EMLX file: the decimal count on the first line says how many bytes follow.
std::string_view emlxMessage(std::string_view bytes) {
    const auto lineFeed = bytes.find('\n');
    if (lineFeed == std::string_view::npos)
        return bytes;
    // `digits` is a view into this string, so it needs a name of its own.
    const std::string line = Platform::lossyUTF8(bytes.substr(0, lineFeed));
    std::string_view digits = trimmedSpacesAndTabs(line);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Eighteen digits always fit 64 bits, so `stoull` can't overflow. A first line that isn't such
    // a number means the file is read as a plain message.
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return bytes;
    const std::uint64_t count = std::stoull(std::string(digits));
    // A negative count can't measure a message: the whole file is taken, as for an unreadable line.
    if (negative && count != 0)
        return bytes;
    // For "5\nhello" and more after it, the 5 bytes from offset 2 are the message and the rest is
    // left out. A count beyond the end takes what there is.
    return bytes.substr(lineFeed + 1, static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes.size())));
}

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

Converter openConverter(std::string_view charset) {
    const std::string name(trimmedSpacesAndTabs(charset));
    // ICU reads the name as a C string and would see only the part before a NUL.
    if (name.empty() || name.find('\0') != std::string::npos)
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status))
        return nullptr;
    status = U_ZERO_ERROR;
    // ICU's default puts a substitute for bytes it can't convert. Stopping instead makes them an
    // error, which `converted` needs to return none.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    return U_SUCCESS(status) ? std::move(converter) : nullptr;
}

bool isUTF8(UConverter* converter) {
    UErrorCode status = U_ZERO_ERROR;
    // Compares ICU's own name for the converter, so other spellings a message may use, such as
    // "utf8", count too.
    return std::strcmp(ucnv_getName(converter, &status), "UTF-8") == 0;
}

// None when a byte doesn't convert.
std::optional<std::string> converted(UConverter* converter, std::string_view bytes) {
    if (isUTF8(converter)) {
        if (!Platform::isValidUTF8(bytes))
            return std::nullopt;
        return std::string(bytes);
    }
    // ICU counts in int32_t. At this limit the buffer of twice the bytes plus two is 1073741824
    // units, which still fits.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 4))
        return std::nullopt;
    std::u16string units(bytes.size() * 2 + 2, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                         static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    // A UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two
    // units. Unpaired surrogates become U+FFFD instead of failing the text.
    std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
    int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), length, 0xFFFD,
                       nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

const Platform::Regex& spaceBetweenWords() {
    // Matches the gap between neighbouring encoded words, which the mail standard doesn't count as
    // text: long words are split there only to fit the line.
    static const Platform::Regex regex(R"(\?=\s+=\?)");
    return regex;
}

const Platform::Regex& encodedWord() {
    // Groups are the charset, the encoding letter and the encoded text. The text can't contain
    // "?", so a match ends at its own "?=" and not at a later word's.
    static const Platform::Regex regex(R"(=\?([^?]+)\?([BbQq])\?([^?]*)\?=)");
    return regex;
}

} // namespace

// None for an unknown charset as well as for bytes that don't fit it, so a caller can try another
// one; `decodedString` always gives text.
std::optional<std::string> strictlyDecoded(std::string_view bytes, std::string_view charset) {
    const Converter converter = openConverter(charset);
    if (!converter)
        return std::nullopt;
    return converted(converter.get(), bytes);
}

std::string decodedString(std::string_view bytes, std::optional<std::string_view> charset) {
    if (charset)
        if (const Converter converter = openConverter(*charset))
            if (auto text = converted(converter.get(), bytes))
                return std::move(*text);
    return Platform::lossyUTF8(bytes);
}

std::optional<std::string> parameter(std::string_view name, std::string_view header) {
    return MIME::parameter(name, header, MIME::Parameters::afterValue);
}

std::string words(std::string_view text) {
    if (text.find("=?") == std::string_view::npos)
        return std::string(text);
    std::string joined;
    std::vector<Platform::Regex::Match> matches;
    try {
        // The match offsets below refer to `joined`, so it mustn't change after this.
        joined = spaceBetweenWords().replaceAll(text, "?==?");
        matches = encodedWord().allMatches(joined);
    } catch (const Platform::Failure&) {
        // ICU gave up on the text: it stays as written.
        return std::string(text);
    }
    std::string out;
    out.reserve(joined.size());
    std::size_t copied = 0;
    for (const Platform::Regex::Match& match : matches) {
        const Platform::Regex::Range whole = *match.groups[0];
        // `copied` is the end of the last word, so plain text between words goes over unchanged.
        out.append(joined, copied, whole.location - copied);
        copied = whole.location + whole.length;
        const std::string_view charset = match.group(joined, 1);
        const std::string_view encoded = match.group(joined, 3);
        std::string bytes;
        if (match.group(joined, 2) == "B" || match.group(joined, 2) == "b") {
            bytes = Platform::fromLenientBase64(encoded).value_or(std::string());
        } else {
            // In this encoding "_" is a space and a real underscore is "=5F". Replacing first
            // keeps them apart: "a_b=5Fc" gives "a b_c".
            std::string spaced(encoded);
            for (char& c : spaced)
                if (c == '_')
                    c = ' ';
            bytes = MIME::quotedPrintable(spaced);
        }
        out += decodedString(bytes, charset);
    }
    out.append(joined, copied);
    return out;
}

std::string sanitize(std::string_view name) {
    const std::string text = Platform::lossyUTF8(name);
    std::string joined;
    joined.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [scalar, length] = Platform::scalarAt(text, at);
        // Each separator or control character turns into one "-", so the name can't lead into
        // another folder: "a/b:c" becomes "a-b-c".
        const bool separator = scalar == U'/' || scalar == U'\\' || scalar == U':' || scalar == 0 ||
                               Platform::isControlCharacter(scalar);
        if (separator)
            joined += '-';
        else
            joined.append(text, at, length);
        at += length;
    }
    const std::string_view trimmed = Platform::trimmedWithBreaks(joined);
    // A leading dot would hide the file or make it "..", so ".profile" becomes
    // "attachment.profile"; a blank name becomes "attachment".
    if (trimmed.empty() || trimmed.front() == '.')
        return "attachment" + std::string(trimmed);
    // Cut by graphemes, so no accent or emoji is split.
    return std::string(Platform::graphemePrefix(trimmed, 200));
}

Message read(std::string_view bytes, bool emlx, const std::string& name) {
    if (bytes.size() > maxMessageBytes)
        throw BakeError::document(name + " is larger than 256 MB.");
    const std::string_view data = emlx ? emlxMessage(bytes) : bytes;
    Part top = split(data);
    Message message;
    message.headers = top.headers;
    Collector(message).collect(top, 0);
    // Headers alone aren't enough: a file without any body or attachment is refused.
    if (!message.text && !message.html && message.attachments.empty())
        throw BakeError::document(name + " has no readable message.");
    return message;
}

Message read(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::optional<Platform::MappedFile> file = Platform::MappedFile::open(path, maxMessageBytes);
    if (!file)
        throw BakeError::document(name + " is larger than 256 MB.");
    const bool emlx = Platform::asciiLowercased(path.extension().string()) == ".emlx";
    // The mapping stays open until this returns, as the parts view its bytes while they are read.
    return read(file->bytes(), emlx, name);
}

} // namespace KilnhouseCore::Email
