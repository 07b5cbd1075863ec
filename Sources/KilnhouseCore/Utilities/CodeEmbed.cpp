/*
 * Turns text that encodes other bytes back into those bytes, and matches contents or file names to
 * extensions and MIME types. decode and decodedExtension share one road: openSource checks and
 * opens the file, readStart reads it up to a limit, and decodeText picks a decoder from how the
 * text begins. The decoders take an Extent, so the same code serves a whole file and the first 64
 * KB of a larger one, where a cut end is expected. A data URI's declared type names the payload
 * before its leading bytes do.
 */
#include "KilnhouseCore/Utilities/CodeEmbed.h"

#include <array>
#include <span>
#include <system_error>
#include <utility>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "Platform/Base64.h"
#include "Platform/FileSystem.h"
#include "Platform/HexDigits.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::CodeEmbed {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A prefix is the start of a longer file: a form cut off at its end is not a fault.
enum class Extent { whole, prefix };

// The signature tests in extensionOfHead look at the first 12 bytes; the rest serves its closing
// check for UTF-8 text.
constexpr std::size_t headBytes = 64;

// MIME types and the extension a decoded payload of that type is saved under.
constexpr std::pair<std::string_view, std::string_view> mimeExtensions[] = {
    {"text/plain", "txt"},        {"text/html", "html"},
    {"text/css", "css"},          {"text/csv", "csv"},
    {"text/markdown", "md"},      {"text/xml", "xml"},
    {"text/javascript", "js"},    {"text/calendar", "ics"},
    {"text/vcard", "vcf"},        {"application/xml", "xml"},
    {"application/json", "json"}, {"application/javascript", "js"},
    {"application/pdf", "pdf"},   {"application/zip", "zip"},
    {"application/gzip", "gz"},   {"application/x-gzip", "gz"},
    {"application/x-tar", "tar"}, {"application/x-7z-compressed", "7z"},
    {"application/rtf", "rtf"},   {"application/epub+zip", "epub"},
    {"application/wasm", "wasm"}, {"image/png", "png"},
    {"image/jpeg", "jpeg"},       {"image/gif", "gif"},
    {"image/webp", "webp"},       {"image/svg+xml", "svg"},
    {"image/bmp", "bmp"},         {"image/tiff", "tiff"},
    {"image/heic", "heic"},       {"image/avif", "avif"},
    {"image/x-icon", "ico"},      {"image/vnd.microsoft.icon", "ico"},
    {"audio/mpeg", "mp3"},        {"audio/wav", "wav"},
    {"audio/x-wav", "wav"},       {"audio/ogg", "ogg"},
    {"audio/flac", "flac"},       {"audio/aac", "aac"},
    {"audio/mp4", "m4a"},         {"video/mp4", "mp4"},
    {"video/quicktime", "mov"},   {"video/webm", "webm"},
    {"font/ttf", "ttf"},          {"font/otf", "otf"},
    {"font/woff", "woff"},        {"font/woff2", "woff2"},
    {"model/gltf-binary", "glb"}, {"model/gltf+json", "gltf"},
};

// Leading bytes and the extension they name, tested in order.
constexpr std::pair<std::string_view, std::string_view> magicTable[] = {
    {"\x89PNG", "png"},    {"\xFF\xD8\xFF", "jpg"}, {"GIF8", "gif"},    {"%PDF", "pdf"},
    {"PK\x03\x04", "zip"}, {"ID3", "mp3"},          {"\x1F\x8B", "gz"}, {"7z\xBC\xAF", "7z"},
    {"OggS", "ogg"},       {"fLaC", "flac"},        {"wOFF", "woff"},   {"glTF", "glb"},
};

BakeError undecodable(const fs::path& path) {
    return BakeError::invalid(path.filename().string() + " isn't valid Base64, hex or a data URI.");
}

// --- text ---

std::size_t sequenceLength(std::uint8_t lead) {
    // The high bits of the lead give the length. What is left over counts as four, a continuation
    // byte too, so the caller must rule those out first.
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    return 4;
}

// The text without a character cut off at its end; the rest is validated separately.
std::string_view withoutCutCharacter(std::string_view text) {
    // A cut character leaves one to three bytes behind, so the last three are enough to find its
    // lead.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        const auto byte = static_cast<std::uint8_t>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80)
            continue;
        // Of the three-byte E2 82 AC, a cut may leave E2 82: the lead is met at back = 2 but needs
        // 3, so both bytes go. A complete character has a length equal to back and stays.
        if (byte >= 0xC0 && sequenceLength(byte) > back)
            return text.substr(0, text.size() - back);
        break;
    }
    return text;
}

// Lines cut at line feeds, a carriage return before the feed dropped with it. Calls body(line) for each
// non-empty line until it returns false; a cut last line of a prefix is left out.
template <typename Body> bool forEachLine(std::string_view text, Extent extent, Body body) {
    std::size_t start = 0;
    // start may equal the size: after a final line feed comes an empty line, which is skipped, and
    // the missing feed then ends the loop.
    while (start <= text.size()) {
        const std::size_t feed = text.find('\n', start);
        // The line may go on past the prefix, and half a hex pair would count as damage, so it is
        // left out and the walk still succeeds.
        if (feed == std::string_view::npos && extent == Extent::prefix)
            return true;
        std::string_view line = text.substr(start, feed == std::string_view::npos ? feed : feed - start);
        if (feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (!line.empty() && !body(line))
            return false;
        if (feed == std::string_view::npos)
            return true;
        start = feed + 1;
    }
    return true;
}

// --- the three forms ---

// Characters outside the alphabet are skipped; padding must end the text and complete the last group.
std::optional<Bytes> base64(std::string_view text, Extent extent) {
    Bytes bytes;
    // The whole groups round down, and a tail adds two bytes at most, so three spare bytes keep
    // the pushes from reallocating.
    bytes.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t group = 0;
    std::size_t digits = 0;
    std::size_t padding = 0;
    for (char c : text) {
        // Padding is only counted here; whether the count fits depends on the number of digits,
        // known after the loop.
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = Platform::base64DigitValue(c);
        if (value < 0)
            continue;
        // Refused in a prefix as well, since nothing that follows could make a digit after padding
        // valid.
        if (padding > 0)
            return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++digits % 4 == 0) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 16));
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
            bytes.push_back(static_cast<std::uint8_t>(group));
            group = 0;
        }
    }
    const std::size_t tail = digits % 4;
    if (extent == Extent::prefix)
        return bytes; // the tail group continues beyond the prefix
    // One digit left over holds six bits, less than a byte, and would need three padding marks,
    // which the first test refuses. A tail is therefore two digits with two marks or three with
    // one; without its padding it fails.
    if (padding > 2 || (tail == 0 && padding != 0) || (tail != 0 && tail + padding != 4))
        return std::nullopt;
    // Two digits hold 12 bits, the top 8 being the byte; three hold 18, with bytes at shifts 10
    // and 2. TWE= gives the group 79236: shifted by 10 it is 77, and shifted by 2 its low byte is
    // 97, together Ma.
    if (tail >= 2)
        bytes.push_back(static_cast<std::uint8_t>(group >> (tail == 2 ? 4 : 10)));
    if (tail == 3)
        bytes.push_back(static_cast<std::uint8_t>(group >> 2));
    return bytes;
}

// Percent escapes undone; the result must be UTF-8 text.
std::optional<Bytes> percentDecoded(std::string_view text, Extent extent) {
    Bytes bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes.push_back(static_cast<std::uint8_t>(text[i]));
            continue;
        }
        // Decoding stops before an escape cut by the end of a prefix; in a whole text the next
        // test refuses the same escape.
        if (i + 2 >= text.size() && extent == Extent::prefix)
            break;
        if (i + 2 >= text.size() || Platform::hexDigitValue(text[i + 1]) < 0 || Platform::hexDigitValue(text[i + 2]) < 0)
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(Platform::hexDigitValue(text[i + 1]) * 16 + Platform::hexDigitValue(text[i + 2])));
        i += 2;
    }
    std::string_view result(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Only the checked view loses the cut character; the returned bytes still hold its first part.
    if (extent == Extent::prefix)
        result = withoutCutCharacter(result);
    if (!Platform::isValidUTF8(result))
        return std::nullopt;
    return bytes;
}

// The hex column of one dump line: after the offset's colon, the first non-blank part between double
// blanks (the ASCII column follows the next double blank).
std::optional<std::string_view> hexColumn(std::string_view line) {
    // The offset's value isn't used, so the bytes are joined in line order whatever the offsets
    // say.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = line.substr(colon + 1);
    while (true) {
        // A blank part means that two blanks follow the colon, and the search goes on behind them.
        // With no gap left the rest is returned even when empty, which makes a line of no bytes.
        const std::size_t gap = rest.find("  ");
        const std::string_view part = Platform::trimmedWithBreaks(rest.substr(0, gap));
        if (!part.empty() || gap == std::string_view::npos)
            return part;
        rest.remove_prefix(gap + 2);
    }
}

// Joins the bytes of the hex columns. One line without a colon, a group of odd length or a
// character that isn't a hex digit fails the whole dump, so damage never turns into a silent gap.
std::optional<Bytes> hexDump(std::string_view text, Extent extent) {
    Bytes bytes;
    const bool decoded = forEachLine(text, extent, [&](std::string_view line) {
        const auto column = hexColumn(line);
        if (!column)
            return false;
        std::string_view rest = *column;
        while (!rest.empty()) {
            // Groups may have any even length, so single bytes read as well as xxd's pairs.
            const std::size_t blank = rest.find(' ');
            const std::string_view group = rest.substr(0, blank);
            rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
            if (group.size() % 2 != 0)
                return false;
            for (std::size_t i = 0; i < group.size(); i += 2) {
                const int high = Platform::hexDigitValue(group[i]);
                const int low = Platform::hexDigitValue(group[i + 1]);
                if (high < 0 || low < 0)
                    return false;
                bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
            }
        }
        return true;
    });
    if (!decoded)
        return std::nullopt;
    return bytes;
}

// The form is chosen once from the text's start: a data URI or a dump is never retried as Base64.
std::optional<Bytes> decodeText(std::string_view text, Extent extent) {
    if (text.starts_with("data:")) {
        const std::size_t comma = text.find(',');
        if (comma != std::string_view::npos) {
            const std::string_view header = text.substr(0, comma);
            const std::string_view payload = text.substr(comma + 1);
            // Without ;base64 at the header's end the payload is percent-encoded text:
            // data:text/plain,a%20b gives "a b".
            return header.ends_with(";base64") ? base64(payload, extent) : percentDecoded(payload, extent);
        }
        if (extent == Extent::prefix)
            return std::nullopt; // the header runs past what was read
    }
    // Must come before Base64, which skips characters outside its alphabet and would read a dump's
    // hex digits as Base64 digits.
    if (isHexDump(text))
        return hexDump(text, extent);
    auto bytes = base64(text, extent);
    // Text without a single Base64 digit decodes to nothing and doesn't fail, so an empty result
    // is refused here. A data URI or a dump may still hold no bytes.
    if (!bytes || bytes->empty())
        return std::nullopt;
    return bytes;
}

// --- files ---

// The source opened for reading; a folder, anything not a regular file and a file that won't open
// keep the failures they have always had.
Platform::OpenedFile openSource(const fs::path& path) {
    // status follows symbolic links, so a link to a regular file is accepted.
    const auto status = fs::status(path);
    if (fs::is_directory(status))
        throw fs::filesystem_error("couldn't read", path, std::make_error_code(std::errc::is_a_directory));
    if (!fs::is_regular_file(status))
        throw fs::filesystem_error("couldn't read", path,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    try {
        return Platform::openRegularFile(path);
    } catch (const fs::filesystem_error&) {
        // Whatever made the opening fail, callers see this one code.
        throw fs::filesystem_error("couldn't read", path, std::make_error_code(std::errc::permission_denied));
    }
}

// The start of the opened source: at most one byte past limit, so a caller sees that more follows.
std::string readStart(const Platform::OpenedFile& file, const fs::path& path, std::uint64_t limit) {
    try {
        return Platform::readToEnd(file, path, limit);
    } catch (const fs::filesystem_error&) {
        throw fs::filesystem_error("couldn't read", path, std::make_error_code(std::errc::io_error));
    }
}

// The MIME type a data URI names, looked up in our table.
std::optional<std::string> extensionForDataURI(std::string_view text, Extent extent) {
    if (!text.starts_with("data:"))
        return std::nullopt;
    std::string_view rest = text.substr(5);
    // Separators before the type are skipped. For data:;base64, the word found is base64, which
    // the table lacks, so the payload's bytes decide the name.
    const std::size_t start = rest.find_first_not_of(";,");
    if (start == std::string_view::npos)
        return std::nullopt;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(";,");
    if (end == std::string_view::npos && extent == Extent::prefix)
        return std::nullopt; // the type may go on beyond what was read
    // The table is in lower case, so IMAGE/PNG must be lowered to find png.
    const std::string mime = Platform::asciiLowercased(rest.substr(0, end));
    for (const auto& [type, extension] : mimeExtensions)
        if (type == mime)
            return std::string(extension);
    return std::nullopt;
}

// Goes from the definite to the vague: fixed signatures, then containers that name their kind
// inside, then text or not.
std::string extensionOfHead(std::span<const std::uint8_t> head) {
    using ByteSignatures::startsWith;
    for (const auto& [magic, extension] : magicTable)
        if (startsWith(head, magic))
            return std::string(extension);
    // RIFF has its kind after a tag and a size of four bytes each; the MP4 family has ftyp at byte
    // 4 and its brand at byte 8. One piece serves both, and the size test keeps it in range.
    if (head.size() >= 13) {
        const std::string kind = Platform::lossyUTF8(ByteSignatures::asText(head.subspan(8, 4)));
        if (startsWith(head, "RIFF")) {
            if (kind == "WAVE")
                return "wav";
            if (kind == "WEBP")
                return "webp";
            if (kind == "AVI ")
                return "avi";
            return "riff";
        }
        if (ByteSignatures::hasAt(head, 4, "ftyp")) {
            if (kind.starts_with("qt"))
                return "mov";
            if (kind.starts_with("heic") || kind.starts_with("mif1"))
                return "heic";
            if (kind.starts_with("M4A"))
                return "m4a";
            // Only the brands that take another extension are picked out above; other brands share
            // this one.
            return "mp4";
        }
    }
    return Platform::isValidUTF8(ByteSignatures::asText(head)) ? "txt" : "bin";
}

} // namespace

bool isHexDump(std::string_view text) {
    bool matches = false;
    forEachLine(text, Extent::whole, [&](std::string_view line) {
        std::size_t digits = 0;
        // The count may reach 17, so that a longer run of digits fails the range test below
        // instead of passing for 16.
        while (digits < line.size() && digits <= 16 && Platform::hexDigitValue(line[digits]) >= 0)
            ++digits;
        matches = digits >= 6 && digits <= 16 && line.substr(digits, 2) == ": ";
        return false; // only the first non-empty line counts
    });
    return matches;
}

std::vector<std::uint8_t> decode(const fs::path& path) {
    const auto tooLarge = [&] {
        return BakeError::invalid(path.filename().string() + " is too large to decode.");
    };
    const Platform::OpenedFile file = openSource(path);
    // Turns an oversized file away before its contents are read.
    if (file.size > maxDecodeBytes)
        throw tooLarge();
    const std::string text = readStart(file, path, maxDecodeBytes);
    if (text.size() > maxDecodeBytes)
        throw tooLarge(); // grew since its size was read
    if (!Platform::isValidUTF8(text))
        throw fs::filesystem_error("isn't UTF-8 text", path,
                                   std::make_error_code(std::errc::illegal_byte_sequence));
    // decodeText looks for data: at the very start, so breaks before it must go first.
    auto bytes = decodeText(Platform::trimmedWithBreaks(text), Extent::whole);
    if (!bytes)
        throw undecodable(path);
    // Moved out of the optional, as returning it directly would copy the whole payload.
    return std::move(*bytes);
}

std::optional<std::string> decodedExtension(const fs::path& path) {
    std::string text;
    try {
        const Platform::OpenedFile file = openSource(path);
        if (file.size > maxDecodeBytes)
            return std::nullopt;
        text = readStart(file, path, namingPrefixBytes);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    // Up to 65,537 bytes arrive, so more than 65,536 means that the file goes on; one of exactly
    // 65,536 is whole.
    const Extent extent = text.size() > namingPrefixBytes ? Extent::prefix : Extent::whole;
    std::string_view view = text;
    // The limit may split a character, and the UTF-8 test below would then refuse sound text.
    if (extent == Extent::prefix)
        view = withoutCutCharacter(view.substr(0, namingPrefixBytes));
    if (!Platform::isValidUTF8(view))
        return std::nullopt;

    // The end of a prefix lies inside the text, where a blank or break can belong to the data, so
    // only its start is trimmed.
    const auto bytes = decodeText(extent == Extent::whole ? Platform::trimmedWithBreaks(view) : Platform::trimmedStartWithBreaks(view), extent);
    if (!bytes)
        return std::nullopt;
    // Decoding comes first, so a known type with a damaged payload gets no name.
    if (auto extension = extensionForDataURI(view, extent))
        return extension;
    return extensionOfHead(std::span(*bytes).first(std::min(headBytes, bytes->size())));
}

std::string mimeType(const fs::path& path) {
    // Extensions whose type the table above lists under another extension.
    static constexpr std::pair<std::string_view, std::string_view> aliases[] = {
        {"jpg", "image/jpeg"}, {"htm", "text/html"},      {"tif", "image/tiff"},   {"mjs", "text/javascript"},
        {"text", "text/plain"}, {"markdown", "text/markdown"}, {"xhtml", "application/xhtml+xml"},
        {"mpeg", "video/mpeg"}, {"mkv", "video/x-matroska"}, {"m4v", "video/x-m4v"}, {"aif", "audio/aiff"},
        {"aiff", "audio/aiff"}, {"opus", "audio/ogg"},   {"ogv", "video/ogg"},    {"bin", "application/octet-stream"},
    };
    std::string ext = path.extension().string();
    if (ext.empty())
        return "application/octet-stream";
    // The extension keeps its dot, dropped here; the empty test above keeps substr in range.
    ext = Platform::asciiLowercased(std::string_view(ext).substr(1));
    for (const auto& [alias, type] : aliases)
        if (alias == ext)
            return std::string(type);
    // The first row with the extension wins, so the table's order matters: xml gives text/xml and
    // js gives text/javascript.
    for (const auto& [type, extension] : mimeExtensions)
        if (extension == ext)
            return std::string(type);
    return "application/octet-stream";
}

} // namespace KilnhouseCore::CodeEmbed
