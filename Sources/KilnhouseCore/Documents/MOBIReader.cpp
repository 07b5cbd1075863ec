#include "KilnhouseCore/Documents/MOBIReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "Platform/ByteCursor.h"
#include "Platform/CodePages.h"
#include "Platform/FileDescriptor.h"
#include "Platform/NewFile.h"
#include "Platform/Regex.h"
#include "Platform/UTF8.h"
#include "Platform/XMLText.h"

namespace KilnhouseCore::MOBIReader {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(std::string_view name, std::string_view tail) {
    throw BakeError::document(std::string(name) + std::string(tail));
}

// The book's bytes a range at a time: views into bytes already in memory, or reads of an open file
// into one reused window, so that a book file is never held whole nor copied before decoding.
class BookBytes {
  public:
    explicit BookBytes(std::string_view memory) : memory_(memory), size_(memory.size()) {}
    BookBytes(int fd, std::uint64_t size, const fs::path& path) : fd_(fd), size_(size), url_(&path) {}

    std::uint64_t size() const { return size_; }

    // The bytes at [offset, offset + length), which lie within size(); valid until the next call.
    std::string_view at(std::uint64_t offset, std::size_t length) {
        if (fd_ < 0)
            return memory_.substr(static_cast<std::size_t>(offset), length);
        if (offset < windowStart_ || offset + length > windowStart_ + windowLength_)
            fill(offset, length);
        return {window_.get() + (offset - windowStart_), length};
    }

  private:
    // Large enough that the text records come in a few hundred reads, small enough to stay in cache.
    static constexpr std::size_t windowBytes = 256 * 1024;

    void fill(std::uint64_t offset, std::size_t length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(std::max(length, windowBytes), size_ - offset));
        if (want > capacity_) {
            window_ = std::make_unique_for_overwrite<char[]>(want);
            capacity_ = want;
        }
        windowLength_ = 0;
        for (std::size_t done = 0; done < want;) {
            const ssize_t got = ::pread(fd_, window_.get() + done, want - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) // a read error, or a file cut short while it is read
                throw fs::filesystem_error("The book couldn't be read", *url_,
                                           std::error_code(got < 0 ? errno : EIO, std::generic_category()));
            done += static_cast<std::size_t>(got);
        }
        windowStart_ = offset;
        windowLength_ = want;
    }

    std::string_view memory_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    const fs::path* url_ = nullptr;
    std::unique_ptr<char[]> window_;
    std::size_t capacity_ = 0;
    std::uint64_t windowStart_ = 0;
    std::size_t windowLength_ = 0;
};

// The text in the book's encoding: 65001 is UTF-8, anything else Windows-1252. None when UTF-8
// doesn't decode.
std::optional<std::string> decoded(std::string_view bytes, bool utf8) {
    if (!utf8)
        return Platform::fromCodePage(bytes, 1252);
    if (!Platform::isValidUTF8(bytes))
        return std::nullopt;
    return std::string(bytes);
}

// UTF-8 validity checked a word at a time through ASCII: only the runs of bytes above 0x7F, where
// every multi-byte sequence lies whole, go to the full check.
bool isUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        for (std::uint64_t word; i + 8 <= size; i += 8) {
            std::memcpy(&word, bytes + i, 8);
            if (word & 0x8080808080808080u)
                break;
        }
        while (i < size && bytes[i] < 0x80)
            ++i;
        std::size_t end = i;
        while (end < size && bytes[end] >= 0x80)
            ++end;
        if (end > i && !Platform::isValidUTF8(text.substr(i, end - i)))
            return false;
        i = end;
    }
    return true;
}

// Whether `text` reads `lower` (lower case) ignoring ASCII case.
bool equalIgnoringCase(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && std::equal(lower.begin(), lower.end(), text.begin(), [](char b, char a) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
           });
}

// Where `lowerTag` (lower case, opening with '<') first occurs ignoring ASCII case.
std::size_t findTagIgnoringCase(std::string_view text, std::string_view lowerTag) {
    for (std::size_t from = 0; from < text.size();) {
        const void* open = std::memchr(text.data() + from, '<', text.size() - from);
        if (!open)
            break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(open) - text.data());
        if (equalIgnoringCase(text.substr(at, lowerTag.size()), lowerTag))
            return at;
        from = at + 1;
    }
    return std::string_view::npos;
}

// src="image<digits>" with the digits' number in five digits at least; a number past 64 bits, or
// digits of another script, stay as written.
void appendImageReference(std::string& out, std::string_view digits) {
    const std::string number(digits);
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(number.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') {
        out.append("src=\"image").append(digits).append("\"");
        return;
    }
    char name[48];
    std::snprintf(name, sizeof name, "src=\"image%05lld\"", value);
    out += name;
}

// Every src="image<digits>" names its file by five digits.
std::string fiveDigitImageNames(std::string_view text) {
    static const Platform::Regex reference(R"re(src="image(\d+)")re");
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (const auto& match : reference.allMatches(text)) {
        const auto whole = *match.groups[0];
        out.append(text.substr(done, whole.location - done));
        appendImageReference(out, match.group(text, 1));
        done = whole.location + whole.length;
    }
    out.append(text.substr(done));
    return out;
}

const Platform::Regex& pageBreakExpression() {
    static const Platform::Regex expression(R"(<mbp:pagebreak\s*/?>)", Platform::Regex::caseInsensitive);
    return expression;
}
const Platform::Regex& recindexExpression() {
    static const Platform::Regex expression(R"re(recindex="0*(\d+)")re");
    return expression;
}
const Platform::Regex& paddedImageExpression() {
    static const Platform::Regex expression(R"re(src="image0+(\d{5})")re");
    return expression;
}

constexpr std::string_view pageBreakDivision = R"(<div style="page-break-after: always"></div>)";
constexpr std::size_t npos = std::string_view::npos;

// The three rewrites of a book's text, in one pass instead of an expression each over the whole text:
// the text is searched for the literal start of each, and the expressions run only on the few
// candidates holding bytes above 0x7F, where ICU's \d and \s reach further than ASCII.
//   <mbp:pagebreak\s*/?>  (any ASCII case)  → a page-break division
//   recindex="0*(\d+)"                      → src="image0000$1"
//   src="image<digits>"                     → the number in five digits, as fiveDigitImageNames
class Rewriter {
  public:
    explicit Rewriter(std::string_view text) : text_(text) {}

    // Hands `emit` the rewritten text in pieces, in order.
    template <class Emit>
    void run(Emit&& emit) {
        std::size_t done = 0;
        std::size_t pageBreak = nextPageBreak(0), attribute = nextAttribute(0);
        std::string replacement;
        for (;;) {
            const std::size_t at = std::min(pageBreak, attribute);
            if (at == npos)
                break;
            replacement.clear();
            std::size_t end = npos;
            if (at == pageBreak) {
                end = pageBreakEnd(at);
                if (end != npos)
                    replacement = pageBreakDivision;
            } else if (text_[at] == 'r') {
                end = recindexEnd(at, replacement);
            } else {
                end = imageEnd(at, replacement);
            }
            if (end != npos) {
                emit(text_.substr(done, at - done));
                emit(std::string_view(replacement));
                done = end;
            }
            const std::size_t next = end != npos ? end : at + 1;
            if (pageBreak < next)
                pageBreak = nextPageBreak(next);
            if (attribute < next)
                attribute = nextAttribute(next);
        }
        emit(text_.substr(done));
    }

  private:
    // Where the next of a byte rarer in text than the searched words' first letters lies, from `from`.
    std::size_t nextByte(char byte, std::size_t from) const {
        if (from >= text_.size())
            return npos;
        const void* found = std::memchr(text_.data() + from, byte, text_.size() - from);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text_.data()) : npos;
    }

    // "<mbp:pagebreak" in any ASCII case, found by its colon.
    std::size_t nextPageBreak(std::size_t from) const {
        constexpr std::string_view name = "<mbp:pagebreak";
        for (std::size_t colon = nextByte(':', from + 4); colon != npos; colon = nextByte(':', colon + 1)) {
            const std::size_t at = colon - 4;
            if (text_.size() - at >= name.size() && equalIgnoringCase(text_.substr(at, name.size()), name))
                return at;
        }
        return npos;
    }

    // recindex=" or src="image, found by the '='.
    std::size_t nextAttribute(std::size_t from) const {
        for (std::size_t equals = nextByte('=', from + 3); equals != npos; equals = nextByte('=', equals + 1)) {
            const std::string_view after = text_.substr(equals + 1);
            if (!after.starts_with('"'))
                continue;
            if (equals >= from + 8 && text_.substr(equals - 8, 8) == "recindex")
                return equals - 8;
            if (text_.substr(equals - 3, 3) == "src" && after.substr(1).starts_with("image"))
                return equals - 3;
        }
        return npos;
    }

    // Past the '>' of the page break at `at`, or npos when the tag isn't one. Blanks and a '/' in ASCII
    // are decided here; anything else between the name and the '>' goes to the expression.
    std::size_t pageBreakEnd(std::size_t at) const {
        const std::size_t nameEnd = at + 14;
        bool plain = true;
        std::size_t end = nameEnd;
        for (; end < text_.size() && text_[end] != '>'; ++end) {
            const auto c = static_cast<unsigned char>(text_[end]);
            if (c >= 0x80 || c == 0x0B)
                plain = false;
            else if (c != '/' && c != ' ' && (c < 0x09 || c > 0x0D))
                return npos;
        }
        if (end == text_.size())
            return npos;
        if (plain) {
            const std::size_t slash = text_.substr(nameEnd, end - nameEnd).find('/');
            return slash == npos || nameEnd + slash == end - 1 ? end + 1 : npos;
        }
        return pageBreakExpression().matchesWhole(text_.substr(at, end + 1 - at)) ? end + 1 : npos;
    }

    struct Number {
        std::size_t end = npos; // past the closing quote, npos when the reference isn't one
        std::string_view digits;
        bool wide = false; // bytes above 0x7F among the digits
    };

    // The digits after the ten-byte opening at `at` (recindex=" or src="image), up to the closing quote.
    Number quotedNumber(std::size_t at) const {
        Number number;
        std::size_t end = at + 10;
        for (; end < text_.size(); ++end) {
            const auto c = static_cast<unsigned char>(text_[end]);
            if (c >= 0x80)
                number.wide = true;
            else if (c < '0' || c > '9')
                break;
        }
        if (end == at + 10 || end == text_.size() || text_[end] != '"')
            return number;
        number.end = end + 1;
        number.digits = text_.substr(at + 10, end - at - 10);
        return number;
    }

    std::size_t recindexEnd(std::size_t at, std::string& replacement) const {
        const Number number = quotedNumber(at);
        if (number.end == npos)
            return npos;
        if (number.wide) {
            const std::string_view reference = text_.substr(at, number.end - at);
            const std::string rewritten = recindexExpression().replaceAll(reference, R"(src="image0000$1")");
            if (rewritten == reference)
                return npos;
            Rewriter(rewritten).run([&](std::string_view piece) { replacement.append(piece); });
            return number.end;
        }
        std::string_view digits = number.digits;
        while (digits.size() > 1 && digits.front() == '0')
            digits.remove_prefix(1);
        appendImageReference(replacement, std::string("0000").append(digits));
        return number.end;
    }

    std::size_t imageEnd(std::size_t at, std::string& replacement) const {
        const Number number = quotedNumber(at);
        if (number.end == npos)
            return npos;
        if (number.wide) {
            const std::string_view reference = text_.substr(at, number.end - at);
            replacement = fiveDigitImageNames(paddedImageExpression().replaceAll(reference, R"(src="image$1")"));
        } else {
            appendImageReference(replacement, number.digits);
        }
        return number.end;
    }

    std::string_view text_;
};

// The page in pieces: the rewritten text, wrapped in a page of its own unless it is one already.
template <class Emit>
void pagePieces(std::string_view text, std::string_view title, Emit&& emit) {
    const bool whole = findTagIgnoringCase(text, "<html") != npos;
    if (!whole) {
        std::string head = R"(<html><head><meta charset="utf-8"><title>)";
        Platform::appendHTMLEscaped(head, title);
        head += "</title></head><body>";
        emit(std::string_view(head));
    }
    Rewriter(text).run(emit);
    if (!whole)
        emit(std::string_view("</body></html>"));
}

// PalmDOC decoding into `out` from `used` on; the bytes of `out` past `used` are room made ahead,
// grown here as needed and never given back between a book's records, so each is zero-filled once.
bool decodePalmDOC(std::string_view record, std::string& out, std::size_t& used, std::size_t limit) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(record.data());
    const std::size_t size = record.size();
    // A local count: written through a char pointer, `used` itself would be reloaded at every byte.
    std::size_t n = used, i = 0;
    bool whole = true;
    // Written through a pointer into room made ahead, a slice of input at a time: no token gives more
    // than five bytes for each byte it reads, so a slice can't write past the room.
    constexpr std::size_t slice = 65536;
    while (i < size && whole) {
        const std::size_t sliceEnd = std::min(size, i + slice);
        const std::size_t room = n + 5 * (sliceEnd - i) + 64;
        if (out.size() < room)
            out.resize(room);
        char* const o = out.data();
        while (i < sliceEnd) {
            const std::uint8_t b = in[i++];
            // Bytes standing for themselves (0, 0x09-0x7F) and blank-letter pairs (0xC0-0xFF) are most
            // of a book: both bytes are written without a branch, the second kept only for a pair.
            if (static_cast<std::uint8_t>(b - 1) > 7 && static_cast<std::uint8_t>(b - 0x80) > 0x3F) {
                const bool pair = b >= 0xC0;
                o[n] = pair ? ' ' : static_cast<char>(b);
                o[n + 1] = static_cast<char>(b ^ 0x80);
                n += 1 + pair;
            } else if (b <= 0x08) {
                const std::size_t count = std::min<std::size_t>(b, size - i);
                std::memcpy(o + n, in + i, count);
                n += count;
                i += count;
            } else {
                if (i >= size) { // a back-reference cut off ends decoding
                    i = size;
                    break;
                }
                const std::uint8_t c = in[i++];
                const std::size_t distance = ((static_cast<std::size_t>(b) << 8 | c) >> 3) & 0x7FF;
                const std::size_t length = (c & 7u) + 3;
                if (distance >= length && distance <= n) {
                    std::memcpy(o + n, o + n - distance, length);
                    n += length;
                } else if (distance >= 1 && distance <= n) {
                    // One byte at a time: the copy overlaps what it writes.
                    for (std::size_t k = 0; k < length; ++k, ++n)
                        o[n] = o[n - distance];
                }
            }
            if (n > limit) {
                whole = false;
                break;
            }
        }
    }
    used = n;
    return whole;
}

// What record 0 says about the book.
struct Header {
    std::uint16_t compression = 0;
    std::size_t textRecords = 0;
    std::uint64_t declaredLength = 0;
    bool utf8 = false;
    std::uint16_t flags = 0;
    std::optional<std::size_t> firstImage;
};

Book readBook(BookBytes& file, std::string_view name) {
    if (file.size() < 78 || file.size() > maxFileBytes)
        fail(name, " isn't a readable Kindle book.");
    const auto unreadable = [name] { fail(name, " isn't a readable Kindle book."); };
    const std::size_t count = Platform::ByteCursor(file.at(76, 2)).beAt(0, 2);
    if (count < 2 || file.size() < 78 + 8 * count)
        unreadable();
    std::vector<std::uint64_t> offsets(count + 1);
    {
        const Platform::ByteCursor list(file.at(78, 8 * count));
        for (std::size_t i = 0; i < count; ++i)
            offsets[i] = list.beAt(8 * i, 4);
    }
    offsets[count] = file.size();

    const auto record = [&](std::size_t i) -> std::string_view {
        if (i >= count || offsets[i + 1] < offsets[i] || offsets[i + 1] > file.size())
            return {};
        return file.at(offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    };

    Book book;
    {
        const std::string_view head = file.at(0, 32);
        book.title = Platform::lossyUTF8(head.substr(0, std::min<std::size_t>(head.find('\0'), 32)));
    }
    // Everything needed from record 0 is taken before the next record is read.
    Header header;
    {
        const std::string_view zero = record(0);
        if (zero.size() < 16)
            unreadable();
        const Platform::ByteCursor cursor(zero);
        const auto z32 = [&](std::size_t at) -> std::uint32_t {
            return at + 4 <= zero.size() ? static_cast<std::uint32_t>(cursor.beAt(at, 4)) : 0;
        };
        header.compression = static_cast<std::uint16_t>(cursor.beAt(0, 2));
        header.declaredLength = z32(4);
        header.textRecords = cursor.beAt(8, 2);
        if (cursor.beAt(12, 2) != 0)
            fail(name, " is protected with DRM, so it can't be converted.");
        if (header.compression != 1 && header.compression != 2)
            fail(name, " uses Kindle's HUFF/CDIC compression, which isn't supported yet.");
        if (zero.size() >= 24 && zero.substr(16, 4) == "MOBI") {
            header.utf8 = z32(28) == 65001;
            const std::uint64_t nameOffset = z32(84), nameLength = z32(88);
            if (nameOffset > 0 && nameLength < 4096 && zero.size() >= nameOffset + nameLength)
                if (auto title = decoded(zero.substr(nameOffset, nameLength), header.utf8))
                    book.title = std::move(*title);
            header.firstImage = z32(108);
            if (z32(20) >= 228 && zero.size() >= 244)
                header.flags = static_cast<std::uint16_t>(cursor.beAt(242, 2));
        }
    }

    // The budget is counted while decompressing: PalmDOC grows up to five-fold inside one record.
    // The declared text length only sizes the buffer, within what the file could hold.
    std::string text;
    text.reserve(std::min<std::uint64_t>({header.declaredLength + std::uint64_t{400} * 1024, file.size() * 8,
                                          maxTextBytes}));
    std::size_t used = 0;
    const std::size_t last = std::min(count - 1, header.textRecords);
    for (std::size_t i = 1; i <= last; ++i) {
        const std::string_view bytes = trimTrailing(record(i), header.flags);
        if (header.compression == 2) {
            if (!decodePalmDOC(bytes, text, used, maxTextBytes))
                fail(name, " is too large to convert.");
        } else if (!bytes.empty()) { // an empty record may be a view of nothing at all
            if (text.size() < used + bytes.size())
                text.resize(used + bytes.size());
            std::memcpy(text.data() + used, bytes.data(), bytes.size());
            used += bytes.size();
        }
        if (used > maxTextBytes)
            fail(name, " is too large to convert.");
    }
    text.resize(used);

    if (header.firstImage)
        for (std::size_t i = *header.firstImage; i < count; ++i) {
            const std::string_view bytes = record(i);
            if (bytes.size() < 5)
                continue;
            if (bytes.starts_with("\xFF\xD8") || bytes.starts_with("\x89PNG") || bytes.starts_with("GIF8"))
                book.images.emplace(static_cast<int>(i - *header.firstImage + 1), std::string(bytes));
        }

    if (header.utf8 && isUTF8(text))
        book.text = std::move(text); // no second copy of a large book
    else if (auto decodedText = decoded(text, header.utf8))
        book.text = std::move(*decodedText);
    else
        book.text = Platform::lossyUTF8(text);
    return book;
}

// Pieces of the page written to its file: large ones as they are, small ones gathered first.
class PageFile {
  public:
    explicit PageFile(const fs::path& path) : file_(path) {}

    void operator()(std::string_view piece) {
        if (gathered_.size() + piece.size() > gatherBytes) {
            flush();
            if (piece.size() > gatherBytes) {
                file_.write(piece);
                return;
            }
        }
        gathered_.append(piece);
    }

    void finish() {
        flush();
        file_.finish();
    }

  private:
    static constexpr std::size_t gatherBytes = 256 * 1024;

    void flush() {
        file_.write(gathered_);
        gathered_.clear();
    }

    Platform::NewFile file_;
    std::string gathered_;
};

} // namespace

bool isMOBI(std::span<const std::uint8_t> head) {
    return head.size() >= 68 && (ByteSignatures::hasAt(head, 60, "BOOKMOBI") || ByteSignatures::hasAt(head, 60, "TEXtREAd"));
}

bool palmDOC(std::string_view record, std::string& out, std::size_t limit) {
    std::size_t used = out.size();
    const bool whole = decodePalmDOC(record, out, used, limit);
    out.resize(used);
    return whole;
}

std::string palmDOC(std::string_view record) {
    std::string out;
    palmDOC(record, out);
    return out;
}

std::string_view trimTrailing(std::string_view record, std::uint16_t flags) {
    std::size_t size = record.size();
    const auto byteAt = [&](std::size_t index) { return static_cast<std::uint8_t>(record[index]); };
    for (int bit = 1; bit < 16 && (flags >> bit) != 0 && size > 0; ++bit) {
        if (!(flags & (1u << bit)))
            continue;
        std::uint64_t entry = 0;
        for (std::size_t k = 0; k < 4 && k < size; ++k) {
            const std::uint8_t byte = byteAt(size - 1 - k);
            entry |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
            if (byte & 0x80)
                break;
        }
        size = entry >= size ? 0 : size - static_cast<std::size_t>(entry);
    }
    if ((flags & 1) && size > 0) {
        const std::size_t overlap = (byteAt(size - 1) & 3u) + 1;
        size = overlap >= size ? 0 : size - overlap;
    }
    return record.substr(0, size);
}

Book read(std::string_view file, std::string_view name) {
    BookBytes bytes(file);
    return readBook(bytes, name);
}

Book read(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const Platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        throw fs::filesystem_error("The book couldn't be opened", path,
                                   std::error_code(errno, std::generic_category()));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        throw fs::filesystem_error("The book couldn't be read", path,
                                   std::error_code(errno, std::generic_category()));
    if (!S_ISREG(status.st_mode))
        throw fs::filesystem_error("The book couldn't be read", path,
                                   std::make_error_code(std::errc::io_error));
    // Records are read as they are needed: the file is never held whole.
    BookBytes bytes(fd.get(), static_cast<std::uint64_t>(status.st_size), path);
    return readBook(bytes, name);
}

std::string page(const Book& book) {
    std::string out;
    out.reserve(book.text.size() + book.title.size() + 96);
    pagePieces(book.text, book.title, [&](std::string_view piece) { out.append(piece); });
    return out;
}

std::string page(std::string text, std::string_view title) {
    std::string out;
    out.reserve(text.size() + title.size() + 96);
    pagePieces(text, title, [&](std::string_view piece) { out.append(piece); });
    return out;
}

std::filesystem::path html(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const Book book = read(path);
    std::filesystem::create_directories(folder);
    for (const auto& [number, bytes] : book.images) {
        char name[32];
        std::snprintf(name, sizeof name, "image%05d", number);
        Platform::writeNewFile(folder / name, bytes);
    }
    // The page goes to its file as it is made, never held a second time beside the text.
    const std::filesystem::path pageFile = folder / "book.html";
    PageFile out(pageFile);
    pagePieces(book.text, book.title, out);
    out.finish();
    return pageFile;
}

} // namespace KilnhouseCore::MOBIReader
