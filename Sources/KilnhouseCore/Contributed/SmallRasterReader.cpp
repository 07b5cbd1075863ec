/*
 * Decodes QOI, XBM, XPM and WBMP pictures into bitmaps, with the file extension choosing the
 * decoder. claims and describe work from the head of a file alone, while image loads the whole
 * file and checks it again from the start. A decoder parses its header, tests the size against the
 * pixel limit, and only then allocates and fills an RGBA buffer that ContributedRaster::rgba turns
 * into a bitmap. convert runs image and exports the result. Bad input ends in a BakeError, except
 * in describe, which leaves the size unknown or records a problem. The decoders share no changing
 * state; the lookup tables are built once and then only read.
 */
#include "KilnhouseCore/Contributed/SmallRasterReader.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "KilnhouseCore/Contributed/ContributedRaster.h"
#include "KilnhouseCore/Contributed/X11ColorNames.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Failure.h"
#include "Platform/HexDigits.h"
#include "Platform/Paths.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

namespace fs = std::filesystem;
using ByteSpan = SmallRasterReader::ByteSpan;
using RGBA = std::array<std::uint8_t, 4>;

const SmallRasterReader SmallRasterReader::shared;

namespace {

const char* const damagedSentence = "This raster image has damaged or unsupported data.";
// Divides instead of multiplying, so huge header values can't overflow the test. With a limit of
// 100 and a height of 30, 100 / 30 gives 3, so width 3 passes (90 pixels) and width 4 fails (120).
// Once this holds, width * height stays within maxPixels.
bool fitsRule(std::int64_t width, std::int64_t height) {
    using ContributedRaster::maxPixels;
    return width >= 1 && height >= 1 && height <= maxPixels && width <= maxPixels / height;
}

// Decoders call this before sizing a buffer from header values, so a tiny file can't ask for an
// enormous allocation.
void requireRule(std::int64_t width, std::int64_t height) {
    if (!fitsRule(width, height))
        throw BakeError::image(ContributedRaster::megapixelSentence);
}

// The view borrows the bytes and must not outlive them.
std::string_view textOf(ByteSpan bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads four bytes, most significant first, without a bounds check: the caller makes sure offset +
// 4 lies within the data. Bytes 00 00 01 02 give 258.
std::uint32_t big(ByteSpan bytes, std::size_t offset) {
    // The casts come before the shifts because a plain byte would be promoted to signed int, where
    // a value of 0x80 or more doesn't fit after a shift by 24.
    return std::uint32_t(bytes[offset]) << 24 | std::uint32_t(bytes[offset + 1]) << 16 |
           std::uint32_t(bytes[offset + 2]) << 8 | std::uint32_t(bytes[offset + 3]);
}

// The texts of the first match and of every group that took part; none without a match.
std::optional<std::vector<std::string>> match(const std::string& pattern, std::string_view text) {
    // A pattern that can't be compiled and a search that fails both count as no match, so callers
    // have one case to handle and report their own sentence.
    std::optional<Platform::Regex> regex;
    try {
        regex.emplace(pattern);
    } catch (const Platform::Failure&) {
        return std::nullopt;
    }
    std::optional<Platform::Regex::Match> found;
    try {
        found = regex->firstMatch(text);
    } catch (const Platform::Failure&) {
        return std::nullopt;
    }
    if (!found)
        return std::nullopt;
    // A group that took no part is left out, which moves later groups down one place. Callers
    // therefore compare size() with the full count before they use an index.
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < found->groups.size(); ++i)
        if (found->groups[i])
            texts.emplace_back(found->group(text, i));
    return texts;
}

// A name matched literally inside a pattern, even if it holds the quote's own end.
std::string literal(std::string_view name) {
    // Wraps the name in \Q and \E. Where the name itself holds \E, the quote is closed, an escaped
    // backslash and an E are matched, and the quote is opened again: a\Eb becomes \Qa\E\\E\Qb\E.
    std::string out = "\\Q";
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name.substr(i, 2) == "\\E") {
            out += "\\E\\\\E\\Q";
            // Steps over the E as well; the loop's own increment only passes the backslash.
            ++i;
            continue;
        }
        out += name[i];
    }
    return out + "\\E";
}

// A decimal integer with an optional sign; none for anything else or on overflow.
std::optional<std::int64_t> integer(std::string_view text, int base = 10, bool sign = true) {
    // Digits go up to base 16. With sign set to false a leading + or - is refused like any other
    // character that isn't a digit.
    std::size_t at = 0;
    bool negative = false;
    if (sign && !text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        at = 1;
    }
    // Catches both empty text and a sign with nothing after it.
    if (at == text.size())
        return std::nullopt;
    std::int64_t value = 0;
    for (; at < text.size(); ++at) {
        const int digit = Platform::hexDigitValue(text[at]);
        if (digit < 0 || digit >= base)
            return std::nullopt;
        // Tests before multiplying, so the next line can't overflow. The magnitude stays at or
        // below INT64_MAX, which also makes the negation at the end valid; the one value lost is
        // INT64_MIN.
        if (value > (INT64_MAX - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return negative ? -value : value;
}

// Decodes one UTF-8 scalar at `at` of valid text.
char32_t scalarAt(std::string_view text, std::size_t& at) {
    // Plain char may be signed, so bytes go through unsigned char before they are compared or
    // shifted.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is read as a single byte, which keeps the loop
    // below inside the view.
    if (at + std::size_t(length) > text.size())
        length = 1;
    // The mask keeps the lead byte's payload: five bits for length 2, four for 3, three for 4. For
    // C2 A0, 0xC2 & 0x1F is 2, and 2 << 6 | 0x20 is 0xA0, the no-break space.
    char32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length; ++i)
        scalar = scalar << 6 | (byte(at + std::size_t(i)) & 0x3F);
    at += std::size_t(length);
    return scalar;
}

// Pieces between runs of Unicode white space and line breaks; empty pieces dropped.
std::vector<std::string_view> fields(std::string_view text) {
    // The pieces are views into the argument, so its storage has to live as long as they are used.
    // The text should be valid UTF-8, which callers check first.
    std::vector<std::string_view> out;
    std::size_t start = 0, at = 0;
    bool inPiece = false;
    while (at < text.size()) {
        // Keeps the start of the scalar, since scalarAt moves the position past it; a piece ends
        // before the blank, not after it.
        const std::size_t here = at;
        const char32_t scalar = scalarAt(text, at);
        const bool blank = Platform::isWhiteSpace(scalar) || Platform::isLineBreak(scalar);
        if (blank && inPiece) {
            out.push_back(text.substr(start, here - start));
            inPiece = false;
        } else if (!blank && !inPiece) {
            start = here;
            inPiece = true;
        }
    }
    if (inPiece)
        out.push_back(text.substr(start));
    return out;
}

// ---- WBMP dimensions ----

enum class Dimension { ok, damaged, invalid };

// Reads one WBMP size: seven bits per byte, high bits first, with the top bit set while more bytes
// follow. 81 00 gives 1 << 7 | 0 = 128. On ok, `at` stands on the byte after the number, so width
// and height can be read in turn. Running out of data is damaged; a number longer than five bytes
// is invalid.
Dimension multiByte(ByteSpan data, std::size_t& at, std::int64_t& value) {
    value = 0;
    unsigned first = 0;
    for (int i = 0; i < 5; ++i) {
        if (at >= data.size())
            return Dimension::damaged;
        const std::uint8_t b = data[at++];
        if (i == 0)
            first = b & 0x7F;
        // Five bytes carry 35 bits. Limiting the first group to 15, or four bits, leaves 4 + 28 =
        // 32, so the result fits an unsigned 32-bit number.
        if (i == 4) {
            if (first > 15)
                return Dimension::damaged;
            if (b & 0x80)
                return Dimension::invalid;
        }
        value = value << 7 | (b & 0x7F);
        if (!(b & 0x80))
            return Dimension::ok;
    }
    return Dimension::invalid;
}

// ---- XBM ----

// Block comments become one blank and line comments vanish; quoted text isn't recognised.
std::string stripComments(std::string_view text, const std::shared_ptr<BakeJob>& job) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0, scanned = 0;
    while (at < text.size()) {
        // Polls for cancellation about every 4096 bytes instead of at each character.
        if (at >= scanned + 4096) {
            checkCancelled(job);
            scanned = at;
        }
        if (text.compare(at, 2, "/*") == 0) {
            const std::size_t close = at + 2 < text.size() ? text.find("*/", at + 2) : std::string_view::npos;
            if (close == std::string_view::npos)
                throw BakeError::image("An image comment is not closed.");
            out += ' ';
            at = close + 2;
        } else if (text.compare(at, 2, "//") == 0) {
            const std::size_t end = text.find('\n', at);
            // Stops on the line break itself, which the next round copies, so the following line
            // still starts on its own.
            at = end == std::string_view::npos ? text.size() : end;
        } else {
            out += text[at++];
        }
    }
    return Platform::lossyUTF8(out);
}

// The name is the part in front of _width. It ties the height and the bits array to the same
// picture when a file defines other names too.
struct XBMHeader {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string name;
};

// Finds the first width definition and takes the name from it, then looks for the height under
// that same name: "#define gs_width 16" sets the name to gs and needs a gs_height. The returned
// size has passed the pixel limit. Throws when either is missing, too long for 64 bits or out of
// range.
XBMHeader xbmHeader(std::string_view text) {
    const char* const sentence = "The XBM dimensions are missing or invalid.";
    // Some producers keep the file's extension in the name ("gs_l.xbm_width").
    const auto width = match(R"(#define\s+([A-Za-z_][\w.]*)_width\s+(\d+)\b)", text);
    if (!width || width->size() != 3)
        throw BakeError::image(sentence);
    const std::string& name = (*width)[1];
    // The name can contain a dot, which would match any character if it weren't quoted.
    const auto height = match("#define\\s+" + literal(name) + R"(_height\s+(\d+)\b)", text);
    if (!height || height->size() != 2)
        throw BakeError::image(sentence);
    const auto w = integer((*width)[2], 10, false), h = integer((*height)[1], 10, false);
    if (!w || !h)
        throw BakeError::image(sentence);
    requireRule(*w, *h);
    return {*w, *h, name};
}

// Follows C notation: 0x1F is 31, 010 is octal 8, and a lone 0 takes the decimal branch because it
// has no second character. One trailing u or U is dropped. Signs, empty digits such as 0x, and
// values too large for the 8 or 16-bit unit throw.
std::uint32_t xbmValue(std::string_view piece, unsigned unitBits) {
    if (!piece.empty() && (piece.back() == 'u' || piece.back() == 'U'))
        piece.remove_suffix(1);
    std::optional<std::int64_t> value;
    if (piece.size() >= 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X'))
        value = integer(piece.substr(2), 16, false);
    else if (piece.size() >= 2 && piece[0] == '0')
        value = integer(piece.substr(1), 8, false);
    else
        value = integer(piece, 10, false);
    if (!value || *value > (unitBits == 8 ? 255 : 65535))
        throw BakeError::image(damagedSentence);
    return static_cast<std::uint32_t>(*value);
}

// ---- XPM ----

// The strings of C source: comments skipped, escapes resolved.
std::vector<std::string> strings(ByteSpan bytes, const std::shared_ptr<BakeJob>& job) {
    // Works on raw bytes and doesn't demand UTF-8, because pixel keys may use any byte value. Each
    // literal becomes one row.
    const std::string_view text = textOf(bytes);
    std::vector<std::string> out;
    std::size_t at = 0, scanned = 0;
    while (at < text.size()) {
        if (at >= scanned + 4096) {
            checkCancelled(job);
            scanned = at;
        }
        if (text.compare(at, 2, "/*") == 0) {
            const std::size_t close = at + 2 < text.size() ? text.find("*/", at + 2) : std::string_view::npos;
            if (close == std::string_view::npos)
                throw BakeError::image(damagedSentence);
            at = close + 2;
            continue;
        }
        if (text.compare(at, 2, "//") == 0) {
            const std::size_t end = text.find('\n', at);
            at = end == std::string_view::npos ? text.size() : end;
            continue;
        }
        // Everything between literals, such as the declaration, braces and commas, is passed over
        // unread.
        if (text[at] != '"') {
            ++at;
            continue;
        }
        ++at;
        std::string value;
        bool closed = false;
        while (at < text.size()) {
            // Polls here as well, since a single long literal would otherwise run to its end
            // without a check.
            if (at >= scanned + 4096) {
                checkCancelled(job);
                scanned = at;
            }
            const char c = text[at++];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c != '\\') {
                value += c;
                continue;
            }
            if (at >= text.size())
                throw BakeError::image(damagedSentence);
            const char e = text[at++];
            switch (e) {
            // A backslash at the end of a line continues the literal and adds no character.
            case '\n':
                break;
            case '"':
            case '\\':
                value += e;
                break;
            case 'n':
                value += '\n';
                break;
            case 't':
                value += '\t';
                break;
            case 'r':
                value += '\r';
                break;
            // Octal escapes take up to three digits: \101 is (1 * 8 + 0) * 8 + 1 = 65, the letter
            // A. Three digits can reach 511, so values beyond one byte are refused.
            default: {
                if (e < '0' || e > '7')
                    throw BakeError::image("The XPM uses an unsupported C escape.");
                unsigned code = unsigned(e - '0');
                for (int i = 0; i < 2 && at < text.size() && text[at] >= '0' && text[at] <= '7'; ++i)
                    code = code * 8 + unsigned(text[at++] - '0');
                if (code > 255)
                    throw BakeError::image("The XPM uses an unsupported C escape.");
                value += static_cast<char>(code);
            }
            }
        }
        if (!closed)
            throw BakeError::image(damagedSentence);
        // Caps the number of rows so that a file of tiny literals can't grow the list without end.
        if (out.size() >= 100000)
            throw BakeError::image(damagedSentence);
        out.push_back(std::move(value));
    }
    return out;
}

// Keys are lower case because color lowers its text before the lookup. None and transparent are
// the entries with zero alpha.
const std::unordered_map<std::string, RGBA>& namedColors() {
    static const std::unordered_map<std::string, RGBA> colours = {
        {"none", {0, 0, 0, 0}},           {"transparent", {0, 0, 0, 0}},  {"black", {0, 0, 0, 255}},
        {"white", {255, 255, 255, 255}},  {"red", {255, 0, 0, 255}},      {"green", {0, 128, 0, 255}},
        {"lime", {0, 255, 0, 255}},       {"blue", {0, 0, 255, 255}},     {"yellow", {255, 255, 0, 255}},
        {"cyan", {0, 255, 255, 255}},     {"aqua", {0, 255, 255, 255}},   {"magenta", {255, 0, 255, 255}},
        {"fuchsia", {255, 0, 255, 255}},  {"gray", {128, 128, 128, 255}}, {"grey", {128, 128, 128, 255}},
        {"orange", {255, 165, 0, 255}},   {"purple", {128, 0, 128, 255}}, {"navy", {0, 0, 128, 255}},
        {"silver", {192, 192, 192, 255}}, {"maroon", {128, 0, 0, 255}},   {"olive", {128, 128, 0, 255}},
        {"teal", {0, 128, 128, 255}},
    };
    return colours;
}

// Tries the table above, then the X11 names, then # with three equal groups of one to four
// hexadecimal digits. Anything else throws, including the empty text left by a palette entry with
// nothing after its c.
RGBA color(const std::string& text) {
    const std::string lower = Platform::lowercased(text);
    if (const auto named = namedColors().find(lower); named != namedColors().end())
        return named->second;
    // X-era pixmaps name their colours as X does ("gray100"); the common names above keep their web values.
    if (const auto x11 = X11ColorNames::find(lower))
        return {(*x11)[0], (*x11)[1], (*x11)[2], 255};
    if (lower.empty() || lower[0] != '#')
        throw BakeError::image("The XPM color '" + text +
             "' is unsupported. Use hexadecimal colors or common CSS color names.");
    const std::string_view digits = std::string_view(lower).substr(1);
    if (digits.size() != 3 && digits.size() != 6 && digits.size() != 9 && digits.size() != 12)
        throw BakeError::image(damagedSentence);
    const std::size_t group = digits.size() / 3;
    const std::int64_t max = (std::int64_t{1} << (4 * group)) - 1;
    RGBA out{0, 0, 0, 255};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = integer(digits.substr(i * group, group), 16, false);
        if (!value)
            throw BakeError::image(damagedSentence);
        // Scales a group to 0...255 with rounding. For #888 the maximum is 15, and (8 * 255 + 7) /
        // 15 gives 136, or 0x88. For a four-digit group of 8000 the maximum is 65535 and the
        // result is 128.
        out[i] = static_cast<std::uint8_t>((*value * 255 + max / 2) / max);
    }
    return out;
}

// Packs a pixel key into an integer so the palette can hash it cheaply. The length must not exceed
// 8, which xpm checks in the header. Unused bytes stay zero, and since keys within one picture
// have equal length, different keys give different numbers.
std::uint64_t packedKey(const char* key, std::size_t length) {
    std::uint64_t packed = 0;
    std::memcpy(&packed, key, length);
    return packed;
}

// Brings both XPM forms to one layout: the header values first, then the palette entries, then the
// pixel rows. Text that opens with "! XPM2" is split into lines; anything else is read as C source
// through strings.
std::vector<std::string> xpmRows(ByteSpan data, const std::shared_ptr<BakeJob>& job) {
    std::size_t start = 0;
    while (start < data.size() &&
           (data[start] == ' ' || data[start] == '\t' || data[start] == '\n' || data[start] == '\r'))
        ++start;
    const ByteSpan rest = data.subspan(start);
    const std::string opening =
        Platform::lossyUTF8(textOf(rest.first(std::min<std::size_t>(16, rest.size()))));
    if (opening.rfind("! XPM2", 0) != 0)
        return strings(data, job);

    const std::string_view text = textOf(rest);
    if (!Platform::isValidUTF8(text))
        throw BakeError::image(damagedSentence);
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (true) {
        if (pieces.size() >= 100000)
            throw BakeError::image(damagedSentence);
        const std::size_t end = text.find('\n', at);
        pieces.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    // A final line break leaves one empty piece behind, which would upset the exact row count in
    // xpm. Only that one is removed.
    if (!pieces.empty() && pieces.back().empty())
        pieces.pop_back();
    // There must be at least the marker line and a header line.
    if (pieces.size() < 2)
        throw BakeError::image(damagedSentence);
    std::vector<std::string> rows;
    rows.reserve(pieces.size() - 1);
    // Starts at 1 to leave out the marker line. "! XPM2", "1 1 1 1", "a c red" and "a" thus give
    // three rows, the 1 + 1 + 1 that xpm expects.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string_view row = pieces[i];
        if (!row.empty() && row.back() == '\r')
            row.remove_suffix(1);
        rows.emplace_back(row);
    }
    return rows;
}

} // namespace

// ---- Decoders ----

Platform::Bitmap SmallRasterReader::qoi(ByteSpan data, const std::shared_ptr<BakeJob>& job) {
    checkCancelled(job);
    // 22 bytes are the 14-byte header plus the 8-byte end marker, so the header reads and the
    // subtraction for chunkEnd stay within the data. Byte 12 is the channel count and byte 13 the
    // colour space.
    if (data.size() < 22 || std::memcmp(data.data(), "qoif", 4) != 0 || (data[12] != 3 && data[12] != 4) ||
        data[13] > 1)
        throw BakeError::image(damagedSentence);
    const std::int64_t width = big(data, 4), height = big(data, 8);
    requireRule(width, height);
    const std::int64_t total = width * height;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(total) * 4);
    std::array<RGBA, 64> index{};
    // The format starts from opaque black and an index of all zeros. The first chunks may refer to
    // either, so other starting values would change the picture.
    RGBA px{0, 0, 0, 255};
    const std::size_t chunkEnd = data.size() - 8;
    std::size_t at = 14;
    std::int64_t decoded = 0;
    std::uint64_t chunks = 0;
    // Checks the full chunk length, tag included, against the start of the end marker, so no chunk
    // can take marker bytes as pixel data.
    const auto need = [&](std::size_t length) {
        if (at + length > chunkEnd)
            throw BakeError::image(damagedSentence);
    };
    while (decoded < total) {
        if (++chunks % 4096 == 0)
            checkCancelled(job);
        need(1);
        const std::uint8_t b = data[at];
        std::int64_t run = 1;
        // The two full-byte tags have to be tested before the two-bit ones, because their top bits
        // are also 11, the tag for a run. That limits a run to 62 pixels: 0xFD gives 61 + 1.
        if (b == 0xFE) {
            need(4);
            px = {data[at + 1], data[at + 2], data[at + 3], px[3]};
            at += 4;
        } else if (b == 0xFF) {
            need(5);
            px = {data[at + 1], data[at + 2], data[at + 3], data[at + 4]};
            at += 5;
        } else {
            switch (b >> 6) {
            case 0:
                px = index[b & 63];
                at += 1;
                break;
            case 1:
                // Each two-bit difference is stored with 2 added, so it covers -2 to 1. The cast
                // wraps on purpose: 0 with a difference of -1 becomes 255. Alpha stays as it was.
                px[0] = static_cast<std::uint8_t>(px[0] + ((b >> 4) & 3) - 2);
                px[1] = static_cast<std::uint8_t>(px[1] + ((b >> 2) & 3) - 2);
                px[2] = static_cast<std::uint8_t>(px[2] + (b & 3) - 2);
                at += 1;
                break;
            case 2: {
                need(2);
                // Green moves by -32 to 31, and red and blue are stored relative to that move with
                // 8 added. For A5 97, dg is 37 - 32 = 5, red moves by 5 - 8 + 9 = 6 and blue by 5
                // - 8 + 7 = 4.
                const int dg = (b & 63) - 32;
                const std::uint8_t second = data[at + 1];
                px[0] = static_cast<std::uint8_t>(px[0] + dg - 8 + (second >> 4));
                px[1] = static_cast<std::uint8_t>(px[1] + dg);
                px[2] = static_cast<std::uint8_t>(px[2] + dg - 8 + (second & 15));
                at += 2;
                break;
            }
            default:
                run = (b & 63) + 1;
                // Without this a run near the end would write past the output buffer.
                if (run > total - decoded)
                    throw BakeError::image("The QOI run exceeds its image size.");
                at += 1;
            }
        }
        // Runs after each kind of chunk, because later index chunks name a colour by this slot.
        // Opaque black goes to 255 * 11 % 64 = 53.
        index[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64] = px;
        std::uint8_t* target = out.data() + decoded * 4;
        for (std::int64_t i = 0; i < run; ++i, target += 4)
            std::memcpy(target, px.data(), 4);
        decoded += run;
    }
    static constexpr std::array<std::uint8_t, 8> endMarker{0, 0, 0, 0, 0, 0, 0, 1};
    // Once all pixels are decoded, the chunks must end exactly where the marker begins; leftover
    // bytes are an error too.
    if (at != chunkEnd || std::memcmp(data.data() + chunkEnd, endMarker.data(), 8) != 0)
        throw BakeError::image("The QOI end marker or pixel count is invalid.");

    // Colour space 1 means linear channels, which are converted to sRGB here; a linear 128 becomes
    // 188. This waits until decoding is done because differences and index slots refer to the
    // stored values. Alpha is left alone.
    if (data[13] == 1) {
        static const std::array<std::uint8_t, 256> toSRGB = [] {
            std::array<std::uint8_t, 256> table{};
            for (int v = 0; v < 256; ++v) {
                double x = v / 255.0;
                x = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
                table[std::size_t(v)] =
                    static_cast<std::uint8_t>(std::clamp(std::round(x * 255), 0.0, 255.0));
            }
            return table;
        }();
        for (std::size_t i = 0; i < out.size(); i += 4)
            for (std::size_t c = 0; c < 3; ++c)
                out[i + c] = toSRGB[out[i + c]];
    }
    return ContributedRaster::rgba(width, height, out);
}

Platform::Bitmap SmallRasterReader::xbm(ByteSpan data, const std::shared_ptr<BakeJob>& job) {
    checkCancelled(job);
    if (!Platform::isValidUTF8(textOf(data)))
        throw BakeError::image(damagedSentence);
    // Comments go first, so definitions inside them can't be matched and remarks between array
    // values don't reach the number parser.
    const std::string text = stripComments(textOf(data), job);
    const XBMHeader header = xbmHeader(text);
    // Group 1 is the element type and group 2 the text between the braces. The brackets must be
    // empty, and the name must be the one from the header.
    const auto array = match(R"(\b(?:unsigned\s+)?(char|short)\s+)" + literal(header.name) +
                                 R"(_bits\s*\[\s*\]\s*=\s*\{([^}]*)\}\s*;)",
                             text);
    if (!array || array->size() != 3)
        throw BakeError::image("Only char or legacy short XBM arrays are supported.");
    const unsigned unitBits = (*array)[1] == "short" ? 16 : 8;
    // Rows are padded to whole units: a width of 10 takes (10 + 7) / 8 = 2 chars or (10 + 15) / 16
    // = 1 short.
    const std::int64_t unitsPerRow = (header.width + unitBits - 1) / unitBits;
    const std::int64_t needed = header.height * unitsPerRow;

    const std::string_view list = (*array)[2];
    std::vector<std::uint16_t> units;
    units.reserve(static_cast<std::size_t>(needed));
    std::size_t at = 0;
    while (true) {
        if (units.size() % 4096 == 0)
            checkCancelled(job);
        const std::size_t comma = list.find(',', at);
        const bool last = comma == std::string_view::npos;
        const std::string_view piece =
            Platform::trimmedWithBreaks(list.substr(at, last ? std::string_view::npos : comma - at));
        // An empty piece is accepted only at the end, after a trailing comma; "1,,2" throws. An
        // empty list also leaves here and fails the count below.
        if (piece.empty()) {
            if (!last)
                throw BakeError::image(damagedSentence);
            break;
        }
        // Surplus values are refused before they are stored, so the list never grows past the size
        // reserved for it.
        if (static_cast<std::int64_t>(units.size()) >= needed)
            throw BakeError::image(damagedSentence);
        units.push_back(static_cast<std::uint16_t>(xbmValue(piece, unitBits)));
        if (last)
            break;
        at = comma + 1;
    }
    if (static_cast<std::int64_t>(units.size()) < needed)
        throw BakeError::image("The XBM bitmap doesn't match its dimensions.");

    // Starts as opaque white, so only set bits need writing.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(header.width * header.height) * 4, 255);
    for (std::int64_t y = 0; y < header.height; ++y) {
        checkCancelled(job);
        std::uint8_t* row = out.data() + y * header.width * 4;
        for (std::int64_t x = 0; x < header.width; ++x) {
            const std::uint16_t unit = units[static_cast<std::size_t>(y * unitsPerRow + x / unitBits)];
            // The lowest bit is the leftmost pixel, so a unit of 0x01 blackens only the first
            // pixel of its group. Clearing three bytes leaves alpha at 255.
            if ((unit >> (x % unitBits)) & 1)
                std::memset(row + x * 4, 0, 3);
        }
    }
    return ContributedRaster::rgba(header.width, header.height, out);
}

Platform::Bitmap SmallRasterReader::xpm(ByteSpan data, const std::shared_ptr<BakeJob>& job) {
    checkCancelled(job);
    const std::vector<std::string> rows = xpmRows(data, job);
    if (rows.empty())
        throw BakeError::image(damagedSentence);
    // fields decodes scalars and relies on valid UTF-8. The check covers the header only, as pixel
    // rows may hold any bytes.
    if (!Platform::isValidUTF8(rows[0]))
        throw BakeError::image(damagedSentence);
    const char* const headerSentence = "The XPM header or row count is invalid.";
    const std::vector<std::string_view> values = fields(rows[0]);
    // The two optional extra values are the hotspot, which isn't used.
    if (values.size() != 4 && values.size() != 6)
        throw BakeError::image(headerSentence);
    const auto width = integer(values[0]), height = integer(values[1]);
    const auto colours = integer(values[2]), perPixel = integer(values[3]);
    // A key of at most 8 characters fits the 64-bit integer that packedKey fills.
    if (!width || !height || !colours || !perPixel || *colours < 1 || *colours > 65536 || *perPixel < 1 ||
        *perPixel > 8 || *height < 1)
        throw BakeError::image(headerSentence);
    requireRule(*width, *height);
    // The count must be exact, which makes the row indexes below valid. A picture 16 high with 3
    // colours needs 1 + 3 + 16 = 20 rows.
    if (static_cast<std::int64_t>(rows.size()) != 1 + *colours + *height)
        throw BakeError::image("The XPM row count is invalid.");

    const std::size_t cpp = static_cast<std::size_t>(*perPixel);
    std::unordered_map<std::uint64_t, RGBA> palette;
    palette.reserve(static_cast<std::size_t>(*colours));
    for (std::int64_t i = 0; i < *colours; ++i) {
        if (i % 256 == 0)
            checkCancelled(job);
        const std::string& row = rows[static_cast<std::size_t>(1 + i)];
        // There has to be text after the key, and the upper limit bounds the work spent on one
        // entry.
        if (row.size() <= cpp || row.size() > 8192)
            throw BakeError::image(damagedSentence);
        // The key is cut off by byte count before splitting, because a blank is a legal key
        // character that fields would drop.
        const std::string_view rest = std::string_view(row).substr(cpp);
        if (!Platform::isValidUTF8(rest))
            throw BakeError::image(damagedSentence);
        const std::vector<std::string_view> tokens = fields(rest);
        const auto c = std::find(tokens.begin(), tokens.end(), "c");
        if (c == tokens.end())
            throw BakeError::image("The XPM palette needs explicit color entries.");
        const std::uint64_t key = packedKey(row.data(), cpp);
        if (palette.contains(key))
            throw BakeError::image("The XPM palette repeats a pixel key.");
        std::string text;
        // Joins the words after c up to the next keyword, so "c light blue m white" yields "light
        // blue". The first word is taken even if it looks like a keyword.
        for (auto t = c + 1; t != tokens.end(); ++t) {
            const bool keyword = *t == "c" || *t == "m" || *t == "g" || *t == "g4" || *t == "s";
            if (keyword && t != c + 1)
                break;
            if (!text.empty())
                text += ' ';
            text += *t;
        }
        palette.emplace(key, color(text));
    }

    const std::int64_t w = *width, h = *height;
    // One-character keys, the common case, are looked up in a table.
    std::array<std::optional<RGBA>, 256> single{};
    // The index uses the low byte of the packed key, which is where a single character lands on a
    // little-endian machine.
    if (cpp == 1)
        for (const auto& [key, colour] : palette)
            single[key & 0xFF] = colour;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h) * 4);
    for (std::int64_t y = 0; y < h; ++y) {
        checkCancelled(job);
        const std::string& row = rows[static_cast<std::size_t>(1 + *colours + y)];
        // Compares bytes, not characters. The exact length also keeps the key reads below inside
        // the row.
        if (static_cast<std::int64_t>(row.size()) != w * *perPixel)
            throw BakeError::image("An XPM row doesn't match its width.");
        std::uint8_t* target = out.data() + y * w * 4;
        for (std::int64_t x = 0; x < w; ++x, target += 4) {
            const RGBA* colour = nullptr;
            if (cpp == 1) {
                const auto& entry = single[static_cast<unsigned char>(row[static_cast<std::size_t>(x)])];
                colour = entry ? &*entry : nullptr;
            } else {
                const auto found = palette.find(packedKey(row.data() + x * *perPixel, cpp));
                colour = found == palette.end() ? nullptr : &found->second;
            }
            if (!colour)
                throw BakeError::image("An XPM pixel has no palette entry.");
            std::memcpy(target, colour->data(), 4);
        }
    }
    return ContributedRaster::rgba(w, h, out);
}

Platform::Bitmap SmallRasterReader::wbmp(ByteSpan data, const std::shared_ptr<BakeJob>& job) {
    checkCancelled(job);
    if (data.size() < 4 || data[0] != 0 || data[1] != 0)
        throw BakeError::image("Only type 0 WBMP bitmaps are supported.");
    std::size_t at = 2;
    std::int64_t width = 0, height = 0;
    // Width comes first in the file, then height. Afterwards `at` marks the first byte of pixel
    // data.
    for (std::int64_t* value : {&width, &height}) {
        const Dimension read = multiByte(data, at, *value);
        if (read == Dimension::damaged)
            throw BakeError::image(damagedSentence);
        if (read == Dimension::invalid)
            throw BakeError::image("A WBMP dimension is invalid.");
    }
    requireRule(width, height);
    const std::int64_t stride = (width + 7) / 8;
    // Each row fills whole bytes, so a width of 10 has a stride of 2. Requiring the exact size
    // rules out reads past the end and also refuses trailing bytes.
    if (static_cast<std::int64_t>(data.size() - at) != height * stride)
        throw BakeError::image("The WBMP bitmap doesn't match its dimensions.");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width * height) * 4, 255);
    for (std::int64_t y = 0; y < height; ++y) {
        checkCancelled(job);
        const std::uint8_t* row = data.data() + at + y * stride;
        std::uint8_t* target = out.data() + y * width * 4;
        for (std::int64_t x = 0; x < width; ++x, target += 4)
            if (!((row[x / 8] >> (7 - x % 8)) & 1))
                std::memset(target, 0, 3);
    }
    return ContributedRaster::rgba(width, height, out);
}

// ---- The reader ----

bool SmallRasterReader::claims(std::string_view ext, ByteSpan head, const fs::path&) const {
    if (ext == "qoi")
        return head.size() >= 4 && std::memcmp(head.data(), "qoif", 4) == 0;
    if (ext == "xbm") {
        // The head may end in the middle of a multi-byte character, so it is converted leniently
        // here and not rejected.
        const std::string text = Platform::lossyUTF8(textOf(head));
        return text.find("#define") != std::string::npos && match(R"(\b[A-Za-z_][\w.]*_width\s+\d+)", text);
    }
    if (ext == "xpm") {
        const std::string text = Platform::lossyUTF8(textOf(head));
        // Blanks and line breaks before the marker are tolerated, as in xpmRows.
        const std::string_view trimmed = Platform::trimmedWithBreaks(text);
        return trimmed.starts_with("/* XPM */") || trimmed.starts_with("! XPM2");
    }
    if (ext == "wbmp") {
        if (head.size() < 4 || head[0] != 0 || head[1] != 0)
            return false;
        std::size_t at = 2;
        std::int64_t width = 0, height = 0;
        // The order matters: the first call moves `at` on to the height, and the size test runs
        // only when both reads succeeded.
        return multiByte(head, at, width) == Dimension::ok && multiByte(head, at, height) == Dimension::ok &&
               fitsRule(width, height);
    }
    return false;
}

void SmallRasterReader::describe(SourceInfo& info, std::string_view ext, ByteSpan head) const {
    info.family = FileFamily::image;
    info.isText = ext == "xbm" || ext == "xpm";
    if (ext == "qoi") {
        info.detail = "QOI lossless image";
        // The size fields are read only when the whole 14-byte header is present.
        if (head.size() >= 14) {
            info.pixelWidth = big(head, 4);
            info.pixelHeight = big(head, 8);
        }
    } else if (ext == "wbmp") {
        info.detail = "WBMP · black and white";
        std::size_t at = 2;
        std::int64_t width = 0, height = 0;
        // multiByte can leave a partial number behind when it fails, so the value is set back to
        // zero, which stands for an unknown size.
        if (head.size() < 2 || multiByte(head, at, width) != Dimension::ok)
            width = 0;
        if (head.size() < 2 || multiByte(head, at, height) != Dimension::ok)
            height = 0;
        info.pixelWidth = width;
        info.pixelHeight = height;
    } else if (ext == "xbm") {
        info.detail = "XBM · black and white";
        // A head without usable definitions isn't an error at this stage; the size simply stays as
        // it was.
        try {
            const XBMHeader header = xbmHeader(Platform::lossyUTF8(textOf(head)));
            info.pixelWidth = header.width;
            info.pixelHeight = header.height;
        } catch (const BakeError&) {
        }
    } else if (ext == "xpm") {
        info.detail = "XPM · local palette colors";
        // Looks for four numbers after a quote or a line break, which covers the header of both
        // the C form and the XPM2 form.
        const auto found = match(R"(["\n](\d+)\s+(\d+)\s+(\d+)\s+(\d+))", Platform::lossyUTF8(textOf(head)));
        if (found && found->size() == 5) {
            const auto width = integer((*found)[1], 10, false), height = integer((*found)[2], 10, false);
            if (width && height) {
                info.pixelWidth = *width;
                info.pixelHeight = *height;
            }
        }
    }
    // Zero by zero means the size is unknown and is accepted. A missing width beside a real
    // height, such as 0 by 5, counts as a problem, and so does a size over the pixel limit.
    const bool accepted =
        info.pixelWidth < 1 ? info.pixelHeight <= 0 : fitsRule(info.pixelWidth, info.pixelHeight);
    if (!accepted) {
        info.problem = ContributedRaster::megapixelSentence;
        info.pixelWidth = 0;
        info.pixelHeight = 0;
    }
}

std::optional<Platform::Bitmap> SmallRasterReader::image(const fs::path& path,
                                                         const std::shared_ptr<BakeJob>& job) const {
    checkCancelled(job);
    const std::string ext = Platform::lowercasedExtension(path);
    using Decoder = Platform::Bitmap (*)(ByteSpan, const std::shared_ptr<BakeJob>&);
    const Decoder decoder = ext == "qoi"    ? &SmallRasterReader::qoi
                            : ext == "xbm"  ? &SmallRasterReader::xbm
                            : ext == "xpm"  ? &SmallRasterReader::xpm
                            : ext == "wbmp" ? &SmallRasterReader::wbmp
                                            : nullptr;
    // Leaves before the file is loaded when no decoder fits the extension.
    if (!decoder)
        return std::nullopt;
    const std::vector<std::uint8_t> data = ContributedRaster::load(path, ContributedRaster::rasterByteLimit);
    return decoder(data, job);
}

// Decodes the source again from its path and writes one picture. Returns false, with nothing
// written, for code formats and for an extension without a decoder; damaged data leaves as a
// BakeError from the decoder.
bool SmallRasterReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                                std::span<const fs::path> urls, const ConversionContext& context) const {
    if (context.options.format.category() == OutputFormat::Category::code)
        return false;
    if (urls.size() != 1)
        throw BakeError::image("Raster conversion needs one output file.");
    const std::optional<Platform::Bitmap> picture = image(source.url, context.job);
    if (!picture)
        return false;
    ContributedRaster::exportImage(*picture, urls.front(), context);
    return true;
}

} // namespace KilnhouseCore
