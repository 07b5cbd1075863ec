/*
 * Writes a file as source code or encoded text, or writes out the bytes an encoded file holds.
 * convert is the way in: it checks the size, sends hex and Base64 through streamed block by block,
 * and holds the file in memory for the other forms. For source code it makes a symbol with
 * identifier and hands the bytes, and the text where the source is valid UTF-8, to code. There
 * each language joins rows from split, base64Chunks or byteRows, with escapes that suit its
 * literals.
 */
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Utilities/CodeEmbed.h"
#include "Platform/Base64.h"
#include "Platform/FileSystem.h"
#include "Platform/Graphemes.h"
#include "Platform/HexDigits.h"
#include "Platform/NewFile.h"
#include "Platform/Scalars.h"
#include "Platform/UTF8.h"
#include "Platform/Text.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::CodeEmbed {
namespace {

using F = OutputFormat;

// A multiple of 4, so a full chunk is 4,000 whole Base64 groups, or 12,000 bytes. It also stays
// below the 65,535 bytes a Java class file allows for one string constant.
constexpr std::size_t chunkCharacters = 16000;
// Where split ends a line that has had no feed; a piece passes this by less than one grapheme.
constexpr std::size_t pieceBytes = 16000;

// Declared ahead because cHeader calls it before its definition.
std::string byteRows(std::string_view data, std::size_t perRow, std::string_view prefix,
                     std::string_view between, std::string_view before, std::string_view after,
                     std::string_view separator);

// Compares ranges directly, so the locale has no say and the bytes of non-ASCII characters are
// refused.
bool isASCIILetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Makes the constant names for C, Python and Rust. Words aren't set apart: myPhoto becomes
// MYPHOTO.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = asciiUpper(c);
    return out;
}

// 12,001 bytes make 16,004 characters of Base64 and so two chunks, of 16,000 and 4.
std::vector<std::string> base64Chunks(std::string_view data) {
    const std::string all = Platform::base64(data);
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < all.size(); at += chunkCharacters)
        chunks.push_back(all.substr(at, chunkCharacters));
    // Empty data still gives one chunk, so the generated list holds one empty literal.
    if (chunks.empty())
        chunks.emplace_back();
    return chunks;
}

// Rows, each made by `row`, with `separator` between them.
template <typename Items, typename Row>
std::string joinedRows(const Items& items, std::string_view separator, Row row) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            out += separator;
        first = false;
        out += row(item);
    }
    return out;
}

// Adds only the quotes: the inner text must already be escaped, or need no escapes, as with
// Base64.
std::string inQuotes(std::string_view inner) {
    std::string out;
    out.reserve(inner.size() + 2);
    out += '"';
    out += inner;
    out += '"';
    return out;
}

// The fewest hashes that no quote or backslash followed by them inside the text can end early.
std::string swiftHashes(std::string_view text) {
    // A raw Swift literal with n hashes ends at its quotes plus n hashes and escapes with a
    // backslash plus n hashes. A text holding a quote and one hash therefore gets two. The loop
    // ends because a finite text can't hold every run of hashes.
    std::string hashes = "#";
    while (text.find("\"" + hashes) != std::string_view::npos ||
           text.find("\\" + hashes) != std::string_view::npos)
        hashes += '#';
    return hashes;
}

std::string cHeader(std::string_view symbol, std::string_view data,
                    const std::optional<std::string_view>& text, std::string_view header) {
    const std::string constant = upper(symbol);
    std::vector<std::string> lines = {"/* " + std::string(header) + " */",
                                      "#ifndef " + constant + "_H",
                                      "#define " + constant + "_H",
                                      "",
                                      "#include <stddef.h>",
                                      ""};
    const std::string name(symbol);
    if (text) {
        lines.push_back("static const char " + name + "[] =");
        // The C compiler joins adjacent literals, so the pieces need no operator between them.
        for (const std::string_view piece : split(*text))
            lines.push_back("    " + inQuotes(escapeC(piece)));
        if (text->empty())
            lines.push_back("    \"\"");
        lines.back() += ";";
    } else {
        lines.push_back("static const unsigned char " + name + "[] = {");
        // The last row ends in a comma too, which C allows in an initializer.
        if (!data.empty())
            lines.push_back(byteRows(data, 12, "0x", ", ", "    ", ",", "\n"));
        lines.push_back("};");
    }
    // Counts the source's bytes; a text array is one longer, for its terminating zero.
    lines.push_back("static const size_t " + name + "_len = " + std::to_string(data.size()) + ";");
    // The empty string at the end makes the joined text end in a line feed.
    lines.insert(lines.end(), {"", "#endif", ""});
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    return out;
}

// Rows for Java, C# and Kotlin, which all read the escapes of escapeJava. A dollar starts a
// template in a Kotlin string, so that language sets dollars.
std::string javaRows(const std::vector<std::string_view>& pieces, bool dollars) {
    return joinedRows(pieces, ",\n", [dollars](std::string_view piece) {
        std::string escaped = escapeJava(piece);
        if (dollars) {
            std::string out;
            for (const char c : escaped) {
                if (c == '$')
                    out += '\\';
                out += c;
            }
            escaped = std::move(out);
        }
        return "        " + inQuotes(escaped);
    });
}

std::string chunkRows(const std::vector<std::string>& chunks, std::string_view indent) {
    return joinedRows(chunks, ",\n",
                      [indent](const std::string& chunk) { return std::string(indent) + inQuotes(chunk); });
}

// Base64 in lines of 76 characters, each ending in a line feed, written straight into its buffer: the
// same text as wrapped(base64(data), 76) without the unwrapped copy.
std::string wrappedBase64(std::string_view data) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Two characters for every 12 bits.
    static const std::array<std::array<char, 2>, 4096> pairs = [] {
        // Filled once, on the first call. The high six bits of the index choose the first
        // character and the low six the second: 65 is 1 and 1, so BB.
        std::array<std::array<char, 2>, 4096> table{};
        for (std::size_t i = 0; i < 4096; ++i)
            table[i] = {alphabet[i >> 6], alphabet[i & 63]};
        return table;
    }();
    if (data.empty())
        return "\n";
    // A started group counts as four characters and a started line as one feed. 58 bytes make 20
    // groups, 80 characters and 2 feeds, so 82 in all.
    const std::size_t characters = (data.size() + 2) / 3 * 4;
    std::string out(characters + (characters + 75) / 76, '\0');
    char* w = out.data();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t whole = data.size() / 3 * 3;
    std::size_t column = 0;
    for (std::size_t i = 0; i < whole; i += 3) {
        const std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16 |
                                    static_cast<std::uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
        std::memcpy(w, pairs[group >> 12].data(), 2);
        std::memcpy(w + 2, pairs[group & 4095].data(), 2);
        w += 4;
        column += 4;
        // 76 is a multiple of 4, so the column meets it exactly. The zero also tells the end that
        // no feed is owed.
        if (column == 76) {
            *w++ = '\n';
            column = 0;
        }
    }
    // One byte left over fills two characters and two bytes fill three, with = for the others.
    // They always fit on the line, since a full one was closed in the loop.
    if (const std::size_t rest = data.size() - whole; rest > 0) {
        std::uint32_t group = static_cast<std::uint32_t>(bytes[whole]) << 16;
        if (rest == 2)
            group |= static_cast<std::uint32_t>(bytes[whole + 1]) << 8;
        *w++ = alphabet[group >> 18];
        *w++ = alphabet[(group >> 12) & 63];
        *w++ = rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        *w++ = '=';
        column += 4;
    }
    if (column > 0)
        *w++ = '\n';
    out.resize(static_cast<std::size_t>(w - out.data()));
    return out;
}

void appendHexByte(std::string& out, unsigned char byte) {
    out += Platform::lowerHexDigits[byte >> 4];
    out += Platform::lowerHexDigits[byte & 15];
}

// Byte rows straight into one text: each row is `before`, the bytes as `prefix` and two hex digits
// joined by `between`, then `after`; rows are joined by `separator`. Large files make millions of
// rows, so nothing is built per row.
std::string byteRows(std::string_view data, std::size_t perRow, std::string_view prefix,
                     std::string_view between, std::string_view before, std::string_view after,
                     std::string_view separator) {
    // perRow must be above zero. A started row counts: 3 bytes at 2 per row make 2 rows.
    const std::size_t rowCount = (data.size() + perRow - 1) / perRow;
    std::string out;
    // An upper bound, as it counts a between for every byte and a separator for every row. With
    // the C layout those 3 bytes reserve 30 characters and use 25; the last resize drops the rest.
    out.resize(data.size() * (prefix.size() + 2 + between.size()) +
               rowCount * (before.size() + after.size() + separator.size()));
    char* w = out.data();
    // Writes without a bounds check, so anything added to a row must also be counted in the size
    // above.
    const auto put = [&w](std::string_view text) {
        std::memcpy(w, text.data(), text.size());
        w += text.size();
    };
    for (std::size_t offset = 0; offset < data.size(); offset += perRow) {
        if (offset > 0)
            put(separator);
        put(before);
        const std::size_t end = std::min(offset + perRow, data.size());
        for (std::size_t i = offset; i < end; ++i) {
            if (i > offset)
                put(between);
            put(prefix);
            const auto byte = static_cast<unsigned char>(data[i]);
            *w++ = Platform::lowerHexDigits[byte >> 4];
            *w++ = Platform::lowerHexDigits[byte & 15];
        }
        put(after);
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    return out;
}

} // namespace

// Splits the stem at everything but ASCII letters and digits, then joins the words in camel case:
// my-photo 2 gives myPhoto2 and IMG_Final gives imgFinal. The bytes of an accented letter split a
// word as well.
std::string identifier(std::string_view stem) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : stem) {
        if (isASCIILetterOrDigit(c)) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has no specified value, so it is cleared before the next word.
            word.clear();
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    // A stem without a usable character still needs a name, and out.front() below needs a
    // character.
    if (words.empty())
        words.emplace_back("file");
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (std::size_t j = 0; j < words[i].size(); ++j)
            out += (i > 0 && j == 0) ? asciiUpper(words[i][j]) : Platform::asciiLower(words[i][j]);
    }
    // The target languages don't let an identifier begin with a digit: 2024 report becomes
    // file2024Report.
    if (out.front() >= '0' && out.front() <= '9')
        out = "file" + out;
    static const std::unordered_set<std::string_view> reserved = {
        "class", "const",  "static", "public", "private", "void",    "int",    "char",
        "let",   "var",    "func",   "fn",     "import",  "package", "return", "default",
        "new",   "object", "string", "data",   "text",    "type",    "struct"};
    // Compared after the case is settled, so Class and class both become classFile.
    if (reserved.contains(out))
        out += "File";
    return out;
}

std::string wrapped(std::string_view text, std::size_t width) {
    std::string out;
    // width must be above zero.
    out.reserve(text.size() + text.size() / width + 1);
    for (std::size_t at = 0; at < text.size(); at += width) {
        // The feed goes before each line but the first and once at the end, so 152 characters at
        // width 76 give two lines and no empty third, and an empty text gives a lone feed.
        if (at > 0)
            out += '\n';
        out.append(text.substr(at, width));
    }
    out += '\n';
    return out;
}

namespace {

// The dump lines of bytes that start `start` bytes into the file.
std::string hexLines(std::string_view bytes, std::uint64_t start) {
    // Each line is 10 + 40 + 1 + 16 + 1 = 68 characters for 16 bytes.
    std::string out;
    // Room for full lines; a short last line shows fewer characters, and the resize at the end
    // trims the difference.
    out.resize((bytes.size() + 15) / 16 * 68);
    char* w = out.data();
    for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
        const std::size_t count = std::min<std::size_t>(16, bytes.size() - offset);
        const std::uint64_t position = start + offset;
        // Eight digits, highest first: position 32 gives 00000020. They cover 4 GiB, far beyond
        // what convert lets through.
        for (int shift = 28; shift >= 0; shift -= 4)
            *w++ = Platform::lowerHexDigits[(position >> shift) & 15];
        *w++ = ':';
        *w++ = ' ';
        // Two hex digits and the shown character of every byte, by table.
        static const auto table = [] {
            std::array<std::array<char, 3>, 256> digits{};
            for (std::size_t b = 0; b < 256; ++b)
                digits[b] = {Platform::lowerHexDigits[b >> 4], Platform::lowerHexDigits[b & 15],
                             b >= 32 && b <= 126 ? static_cast<char>(b) : '.'};
            return digits;
        }();
        const auto* row = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
        // All lines but a short last one take this path, which needs no test per byte.
        if (count == 16) {
            for (std::size_t i = 0; i < 16; i += 2) {
                // Each pass writes two bytes as four digits and a blank, so eight passes fill the
                // 40 columns.
                std::memcpy(w, table[row[i]].data(), 2);
                std::memcpy(w + 2, table[row[i + 1]].data(), 2);
                w[4] = ' ';
                w += 5;
            }
            *w++ = ' ';
            // The blank just written follows that of the last group. This double blank is where
            // hexColumn ends the hex column when the dump is read back.
            for (std::size_t i = 0; i < 16; ++i)
                *w++ = table[row[i]][2];
            *w++ = '\n';
            continue;
        }
        char* hexStart = w;
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(w, table[row[i]].data(), 2);
            w += 2;
            if (i % 2 == 1)
                *w++ = ' ';
        }
        // Three bytes fill 7 columns, so 33 blanks follow and the shown characters line up with
        // those of full lines.
        while (w - hexStart < 40)
            *w++ = ' ';
        *w++ = ' ';
        for (std::size_t i = 0; i < count; ++i)
            *w++ = table[row[i]][2];
        *w++ = '\n';
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    return out;
}

// Reads the file in blocks of `block` bytes and writes what `encode` makes of each into the new
// target, so neither the file nor the output is held whole. A file that grows past `limit` while
// it is read is refused like a larger one, and nothing is left at the target.
template <typename Encode>
void streamed(const fs::path& source, const fs::path& target, std::uint64_t limit, std::size_t block,
              const std::function<BakeError()>& tooLarge, Encode encode) {
    // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer; the type is
    // checked below.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw fs::filesystem_error("couldn't read the file", source,
                                   std::error_code(errno, std::generic_category()));
    // Closes the descriptor on every way out, thrown failures included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Asks the open descriptor and not the path, so what is checked is what gets read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw fs::filesystem_error("couldn't read the file", source,
                                   std::make_error_code(std::errc::io_error));
    // Made after the source has passed its checks, so an unreadable source fails before the target
    // is touched.
    Platform::NewFile out(target);
    std::string buffer(block, '\0');
    std::uint64_t total = 0;
    while (true) {
        std::size_t filled = 0;
        // read may return less than asked. encode relies on full blocks: a short one in the middle
        // would end a hex or Base64 line early.
        while (filled < block) {
            const ssize_t got = ::read(fd, buffer.data() + filled, block - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw fs::filesystem_error("couldn't read the file", source,
                                           std::error_code(errno, std::generic_category()));
            if (got == 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        // A file whose length is a multiple of block ends with an empty read, which must not reach
        // encode. An empty file does reach it once, so that Base64 can write its lone feed.
        if (filled == 0 && total > 0)
            break;
        total += filled;
        if (total > limit)
            throw tooLarge();
        // total already includes this block, so the difference is the block's offset in the file.
        out.write(encode(std::string_view(buffer.data(), filled), total - filled));
        if (filled < block)
            break;
    }
    // Reached only once the whole file is written; failures leave by a throw before it.
    out.finish();
}

} // namespace

std::string hexDump(std::string_view bytes) {
    return hexLines(bytes, 0);
}

// Cuts after a line feed or once a piece has 16,000 bytes, at the end of a grapheme. 40,000 ASCII
// letters without a feed give 16,000, 16,000 and 8,000. Joined in order the pieces are the text
// again; they are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    Platform::forEachGrapheme(text, [&](std::size_t from, std::size_t to) {
        // The feed must be a grapheme of its own; where it comes as one with a carriage return,
        // only the length cuts.
        const bool lineFeed = to - from == 1 && text[from] == '\n';
        if (lineFeed || to - start >= pieceBytes) {
            pieces.push_back(text.substr(start, to - start));
            start = to;
        }
    });
    if (start < text.size())
        pieces.push_back(text.substr(start));
    // At least one piece is always returned, so an empty text still gets its empty literal.
    if (pieces.empty())
        pieces.emplace_back();
    return pieces;
}

// Bytes 1, 2 and 3 at 2 per row with 0x%02x give the rows "0x01, 0x02" and "0x03"; the caller
// joins them. perRow must be above zero, as the loop moves on by it.
std::vector<std::string> rows(std::string_view bytes, std::size_t perRow, const char* pattern) {
    // The patterns in use are a prefix and "%02x": written by table, as a 16 MB file has 16 million.
    const std::string_view format(pattern);
    // A further percent sign in front, even a doubled one, needs snprintf to read it and so takes
    // the slower path.
    const bool hexByte =
        format.ends_with("%02x") && format.substr(0, format.size() - 4).find('%') == std::string_view::npos;
    const std::string_view prefix = format.substr(0, format.size() - 4);
    std::vector<std::string> out;
    out.reserve(bytes.size() / std::max<std::size_t>(perRow, 1) + 1);
    char cell[16];
    for (std::size_t offset = 0; offset < bytes.size(); offset += perRow) {
        std::string row;
        const std::size_t end = std::min(offset + perRow, bytes.size());
        row.reserve((end - offset) * (prefix.size() + 4));
        for (std::size_t i = offset; i < end; ++i) {
            if (i > offset)
                row += ", ";
            const auto byte = static_cast<unsigned char>(bytes[i]);
            if (hexByte) {
                row += prefix;
                appendHexByte(row, byte);
            } else {
                std::snprintf(cell, sizeof cell, pattern, static_cast<unsigned>(byte));
                row += cell;
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::string escapeC(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\t':
            out += "\\t";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        // Two question marks and certain third characters form a trigraph in C before C23, so the
        // mark is escaped.
        case '?':
            out += "\\?";
            continue;
        default:
            break;
        }
        // An octal escape ends after three digits, so a digit next in the text stays apart; a C
        // hex escape would swallow it. The bytes C3 A9 become \303\251.
        if (byte < 32 || byte > 126) {
            out += '\\';
            out += static_cast<char>('0' + (byte >> 6));
            out += static_cast<char>('0' + ((byte >> 3) & 7));
            out += static_cast<char>('0' + (byte & 7));
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// The two-character escape of the common five, or none.
const char* commonEscape(char32_t scalar) {
    switch (scalar) {
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    default:
        return nullptr;
    }
}

// The loop behind the Java, Python and Rust escapes. The common five go first, so escape never
// sees them. It returns true when it has written the scalar itself; on false the source bytes are
// copied unchanged.
template <typename Escape> std::string escapedScalars(std::string_view text, Escape escape) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [scalar, length] = Platform::scalarAt(text, at);
        if (const char* two = commonEscape(scalar))
            out += two;
        else if (!escape(out, scalar))
            out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

} // namespace

std::string escapeJava(std::string_view text) {
    return escapedScalars(text, [](std::string& out, char32_t scalar) {
        if (scalar >= 32 && scalar <= 126)
            return false;
        char unit[8];
        const auto put = [&](unsigned value) {
            std::snprintf(unit, sizeof unit, "\\u%04x", value);
            out += unit;
        };
        // Beyond FFFF a surrogate pair is needed: 1F600 less 10000 is F600, whose high bits 3D
        // give D83D and whose low ten bits 200 give DE00.
        if (scalar > 0xFFFF) {
            const char32_t v = scalar - 0x10000;
            put(0xD800 + (v >> 10));
            put(0xDC00 + (v & 0x3FF));
        } else {
            put(scalar);
        }
        return true;
    });
}

std::string pythonString(std::string_view text) {
    return inQuotes(escapedScalars(text, [](std::string& out, char32_t scalar) {
        if (scalar >= 32 && scalar != 127)
            return false;
        // Only values below 32 and 127 get here, so one byte and Python's two-digit escape hold
        // them. Characters beyond ASCII stay as UTF-8.
        out += "\\x";
        appendHexByte(out, static_cast<unsigned char>(scalar));
        return true;
    }));
}

std::string escapeRust(std::string_view text) {
    return escapedScalars(text, [](std::string& out, char32_t scalar) {
        if (scalar >= 32 && scalar != 127)
            return false;
        char escape[16];
        std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(scalar));
        out += escape;
        return true;
    });
}

// Text becomes string literals in every language. Bytes go as Base64, decoded when the program
// runs, in JavaScript, TypeScript, Swift, Java, C# and Kotlin, and as hex values in C, Python,
// Rust and Go.
std::string code(OutputFormat format, std::string_view symbol, std::string_view data,
                 const std::optional<std::string_view>& text, std::string_view file) {
    const std::string header =
        "Generated by Calyxa from " + std::string(file) + " (" + std::to_string(data.size()) + " bytes).";
    const std::string name(symbol);
    // In Go the capital also makes the variable visible outside its package.
    const std::string typeName = name.empty() ? name : asciiUpper(name.front()) + name.substr(1);
    const std::string constant = upper(symbol);
    const bool typescript = format == F::typescript;
    switch (format) {
    case F::c:
        return cHeader(symbol, data, text, header);
    case F::javascript:
    case F::typescript:
        if (text) {
            const std::string body = joinedRows(
                split(*text), ",\n", [](std::string_view piece) { return "  " + JSONText::quote(piece); });
            return "// " + header + "\nexport const " + name + (typescript ? ": string" : "") + " = [\n" +
                   body + "\n].join(\"\");\n";
        }
        // atob gives one character per byte, with codes 0 to 255, so charCodeAt brings the bytes
        // back.
        return "// " + header + "\nconst encoded" + (typescript ? ": string" : "") + " = [\n" +
               chunkRows(base64Chunks(data), "  ") + "\n].join(\"\");\n\nexport const " + name +
               (typescript ? ": Uint8Array" : "") +
               " = Uint8Array.from(atob(encoded), (c) => c.charCodeAt(0));\n";
    case F::swift:
        if (text) {
            const std::string hashes = swiftHashes(*text);
            std::string body;
            body.reserve(text->size());
            for (const char c : *text) {
                // Swift takes a carriage return in a multi-line literal as part of a line break,
                // so it is written as an escape with the delimiter's hashes.
                if (c == '\r')
                    body += "\\" + hashes + "r";
                else
                    body += c;
            }
            // The breaks next to the triple quotes belong to the syntax and not to the value, so
            // the text keeps exactly its own line feeds.
            return "// " + header + "\nlet " + name + ": String = " + hashes + "\"\"\"\n" + body +
                   "\n\"\"\"" + hashes + "\n";
        }
        return "// " + header + "\nimport Foundation\n\nlet " + name + ": Data = Data(base64Encoded: [\n" +
               chunkRows(base64Chunks(data), "    ") + "\n].joined())!\n";
    case F::python: {
        std::string body;
        if (text) {
            body = joinedRows(split(*text), "\n",
                              [](std::string_view piece) { return "    " + pythonString(piece); });
        } else {
            body = byteRows(data, 32, "\\x", "", "    b\"", "\"", "\n");
        }
        return "# " + header + "\n" + constant + " = (\n" + body + "\n)\n";
    }
    case F::rust:
        // concat! joins the pieces at compile time, so the constant is a single &str.
        if (text)
            return "// " + header + "\npub static " + constant + ": &str = concat!(\n" +
                   joinedRows(split(*text), ",\n",
                              [](std::string_view piece) { return "    " + inQuotes(escapeRust(piece)); }) +
                   "\n);\n";
        return "// " + header + "\npub static " + constant + ": &[u8] = &[\n" +
               byteRows(data, 16, "0x", ", ", "    ", ",", "\n") + "\n];\n";
    case F::go: {
        const std::string head = "// " + header + "\npackage embedded\n\n// " + typeName;
        // The plus must end the line, because Go puts a semicolon after a literal that ends one.
        if (text)
            return head + " holds the text of " + std::string(file) + ".\nvar " + typeName + " = " +
                   joinedRows(split(*text), " +\n\t",
                              [](std::string_view piece) { return JSONText::quote(piece); }) +
                   "\n";
        // For the same reason the last row needs its comma before the brace on the next line.
        return head + " holds the bytes of " + std::string(file) + ".\nvar " + typeName + " = []byte{\n" +
               byteRows(data, 16, "0x", ", ", "\t", ",", "\n") + "\n}\n";
    }
    case F::java: {
        const std::string body = text ? "    public static final String TEXT = String.join(\"\",\n" +
                                            javaRows(split(*text), false) + ");"
                                      : "    public static final byte[] DATA = "
                                        "java.util.Base64.getDecoder().decode(String.join(\"\",\n" +
                                            chunkRows(base64Chunks(data), "        ") + "));";
        return "// " + header + "\npublic final class " + typeName + " {\n    private " + typeName +
               "() {}\n\n" + body + "\n}\n";
    }
    case F::csharp: {
        const std::string body = text ? "    public static readonly string Text = string.Concat(\n" +
                                            javaRows(split(*text), false) + ");"
                                      : "    public static readonly byte[] Data = "
                                        "System.Convert.FromBase64String(string.Concat(\n" +
                                            chunkRows(base64Chunks(data), "        ") + "));";
        return "// " + header + "\npublic static class " + typeName + "\n{\n" + body + "\n}\n";
    }
    case F::kotlin: {
        const std::string body =
            text ? "    val TEXT: String = listOf(\n" + javaRows(split(*text), true) +
                       "\n    ).joinToString(\"\")"
                 : "    val DATA: ByteArray = java.util.Base64.getDecoder().decode(listOf(\n" +
                       chunkRows(base64Chunks(data), "        ") + "\n    ).joinToString(\"\"))";
        return "// " + header + "\nobject " + typeName + " {\n" + body + "\n}\n";
    }
    default:
        throw BakeError::invalid(std::string(format.title()) + " isn't a code format.");
    }
}

void convert(const SourceInfo& source, const fs::path& target, OutputFormat format) {
    const std::string name = source.url.filename().string();
    // Has its own limit inside decode, and the target is written only after decoding has
    // succeeded.
    if (format == F::decoded) {
        const std::vector<std::uint8_t> bytes = decode(source.url);
        Platform::writeNewFile(target, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        return;
    }
    std::error_code error;
    // An unknown size counts as 0, which leaves it to the reading below to report what is wrong.
    std::uint64_t size = fs::file_size(source.url, error);
    if (error)
        size = 0;
    const bool encoding = format == F::base64 || format == F::hex || format == F::dataURI;
    const std::uint64_t limit = encoding ? maxEncodingBytes : maxSourceBytes;
    const auto tooLarge = [&] {
        return BakeError::invalid(name + " is larger than " + (encoding ? "128" : "16") +
                                  " MB, too big to hold in " + std::string(format.title()) + ".");
    };
    if (size > limit)
        throw tooLarge();
    // Hex dumps and Base64 lines are made block by block: 1 MiB of bytes is whole lines in both.
    if (format == F::hex) {
        // 1 << 20 bytes are 65,536 lines of 16, and start carries the offsets on from block to
        // block.
        streamed(source.url, target, limit, 1 << 20, tooLarge,
                 [](std::string_view bytes, std::uint64_t start) { return hexLines(bytes, start); });
        return;
    }
    if (format == F::base64) {
        // 57 bytes fill one line of 76 characters, and 18,396 such lines are 1,048,572 bytes. That
        // is also a multiple of 3, so a full block has no padding, which may stand only at the end
        // of the whole text.
        streamed(source.url, target, limit, 57 * 18396, tooLarge,
                 [](std::string_view bytes, std::uint64_t start) {
                     return start == 0 && bytes.empty() ? std::string("\n") : wrappedBase64(bytes);
                 });
        return;
    }
    // The file may have grown since its size was taken; one byte more than the limit tells.
    std::optional<std::string> bytes = Platform::regularFileBytes(source.url, limit);
    if (!bytes)
        throw fs::filesystem_error(fs::exists(source.url)
                                       ? "couldn't read the file, or it grew past the limit"
                                       : "couldn't read the file",
                                   source.url, std::make_error_code(std::errc::io_error));
    const std::string& data = *bytes;
    std::string out;
    if (format == F::dataURI) {
        // The type rests on the file's extension alone, not on its contents.
        out = "data:" + mimeType(source.url) + ";base64," + Platform::base64(data) + "\n";
    } else if (format == F::hex) {
        out = hexDump(data);
    } else if (format == F::base64) {
        out = wrappedBase64(data);
    } else {
        std::optional<std::string_view> text;
        // A source marked as text may be in another encoding; it is then written as bytes.
        if (source.isText && Platform::isValidUTF8(data))
            text = data;
        out = code(format, identifier(BakeEngine::baseStem(source.url)), data, text, name);
    }
    // Frees the source before the write. data refers to it and must not be used after this; out
    // owns its characters.
    bytes.reset();
    Platform::writeNewFile(target, out);
}

} // namespace KilnhouseCore::CodeEmbed
