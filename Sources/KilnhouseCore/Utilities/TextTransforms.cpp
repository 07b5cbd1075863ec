/*
 * Rewrites text as Morse code, Braille or another encoding, and draws text as a Code 128 barcode.
 * The text transforms share one path: convert reads the source as UTF-8, transformed checks the
 * size and picks the transform, and the result is written as a new file. The barcode has its own
 * path, in which characters become symbol values, these become bar and space modules, and the
 * modules become a PNG picture. Each stage relies on checks made before it, above all the barcode
 * on its text being ASCII.
 */
#include "KilnhouseCore/Utilities/TextTransforms.h"

#include <array>
#include <cerrno>
#include <iconv.h>
#include <system_error>
#include <unordered_map>

#include <unicode/uchar.h>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Utilities/ModulePicture.h"
#include "Platform/Graphemes.h"
#include "Platform/NewFile.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"

namespace KilnhouseCore::TextTransforms {
namespace {

using F = OutputFormat;

// Keys are lower-case, so morse lower-cases its text before looking anything up. Keys and codes
// are views of literals and stay valid for good.
const std::unordered_map<std::string_view, std::string_view>& morseTable() {
    static const std::unordered_map<std::string_view, std::string_view> table = {
        {"a", ".-"},     {"b", "-..."},    {"c", "-.-."},    {"d", "-.."},    {"e", "."},
        {"f", "..-."},   {"g", "--."},     {"h", "...."},    {"i", ".."},     {"j", ".---"},
        {"k", "-.-"},    {"l", ".-.."},    {"m", "--"},      {"n", "-."},     {"o", "---"},
        {"p", ".--."},   {"q", "--.-"},    {"r", ".-."},     {"s", "..."},    {"t", "-"},
        {"u", "..-"},    {"v", "...-"},    {"w", ".--"},     {"x", "-..-"},   {"y", "-.--"},
        {"z", "--.."},   {"0", "-----"},   {"1", ".----"},   {"2", "..---"},  {"3", "...--"},
        {"4", "....-"},  {"5", "....."},   {"6", "-...."},   {"7", "--..."},  {"8", "---.."},
        {"9", "----."},  {".", ".-.-.-"},  {",", "--..--"},  {"?", "..--.."}, {"'", ".----."},
        {"!", "-.-.--"}, {"/", "-..-."},   {"(", "-.--."},   {")", "-.--.-"}, {"&", ".-..."},
        {":", "---..."}, {";", "-.-.-."},  {"=", "-...-"},   {"+", ".-.-."},  {"-", "-....-"},
        {"_", "..--.-"}, {"\"", ".-..-."}, {"$", "...-..-"}, {"@", ".--.-."},
    };
    return table;
}

const std::unordered_map<std::string_view, std::string_view>& brailleTable() {
    static const std::unordered_map<std::string_view, std::string_view> table = [] {
        static const std::array<std::string_view, 26> letters = {"⠁", "⠃", "⠉", "⠙", "⠑", "⠋", "⠛", "⠓", "⠊",
                                                                 "⠚", "⠅", "⠇", "⠍", "⠝", "⠕", "⠏", "⠟", "⠗",
                                                                 "⠎", "⠞", "⠥", "⠧", "⠺", "⠭", "⠽", "⠵"};
        // The map below stores views into these strings, so the array must be static; a local one
        // would be gone when the lambda returns.
        static const std::array<std::string, 10> digits = [] {
            std::array<std::string, 10> cells;
            // The digits 1 to 9 borrow the letters a to i and 0 borrows j: i = 3 gives (3 + 9) %
            // 10 = 2, the letter c, and i = 0 gives 9, the letter j. The number sign is part of
            // every digit's entry, so "12" carries it twice.
            for (int i = 0; i < 10; ++i)
                cells[static_cast<std::size_t>(i)] =
                    "⠼" + std::string(letters[static_cast<std::size_t>((i + 9) % 10)]);
            return cells;
        }();
        static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz";
        static constexpr std::string_view numerals = "0123456789";
        std::unordered_map<std::string_view, std::string_view> cells;
        for (std::size_t i = 0; i < 26; ++i)
            cells.emplace(alphabet.substr(i, 1), letters[i]);
        for (std::size_t i = 0; i < 10; ++i)
            cells.emplace(numerals.substr(i, 1), digits[i]);
        cells.insert({{".", "⠲"},
                      {",", "⠂"},
                      {";", "⠆"},
                      {":", "⠒"},
                      {"?", "⠦"},
                      {"!", "⠖"},
                      {"'", "⠄"},
                      {"-", "⠤"},
                      {"(", "⠐⠣"},
                      {")", "⠐⠜"}});
        return cells;
    }();
    return table;
}

// Expects one grapheme, which may be several scalars long. A single scalar is settled by its
// Unicode property. Otherwise the character must be unchanged by upper-casing and changed by
// lower-casing, so E with a separate combining accent passes, while a digit, changed by neither,
// doesn't.
bool isUpperCase(std::string_view character) {
    const auto [scalar, length] = Platform::scalarAt(character, 0);
    if (length == character.size() && u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_UPPERCASE))
        return true;
    return Platform::uppercased(character) == character && Platform::lowercased(character) != character;
}

// Little-endian with a byte order mark in front. The reserve is always enough: a one-byte
// character becomes two bytes, and a four-byte one becomes a pair of two units, four bytes.
std::string utf16(std::string_view text) {
    std::string out = "\xFF\xFE";
    out.reserve(2 + text.size() * 2);
    const auto unit = [&out](char32_t value) {
        out += static_cast<char>(value & 0xFF);
        out += static_cast<char>(value >> 8);
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto [scalar, length] = Platform::scalarAt(text, at);
        if (scalar > 0xFFFF) {
            // Characters above U+FFFF are split into a surrogate pair. For U+1F600 the remainder
            // is 0xF600; its upper bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
            unit(0xD800 + ((scalar - 0x10000) >> 10));
            unit(0xDC00 + ((scalar - 0x10000) & 0x3FF));
        } else {
            unit(scalar);
        }
        at += length;
    }
    return out;
}

// The text in a legacy encoding; none when a character has no place in it.
std::optional<std::string> legacy(std::string_view text, const char* encoding) {
    const iconv_t converter = iconv_open(encoding, "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    // Running out of room would look like a refused character, so the buffer is generous: GB18030
    // needs at most four bytes for a character, and each character has at least one byte of input.
    std::string out(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* write = out.data();
    std::size_t outLeft = out.size();
    const std::size_t result = iconv(converter, &in, &inLeft, &write, &outLeft);
    const bool failed = result == static_cast<std::size_t>(-1) || inLeft != 0;
    // No reversible conversion counts as a refusal: iconv reports replaced characters in its result.
    const bool replaced = !failed && result != 0;
    iconv_close(converter);
    if (failed || replaced)
        return std::nullopt;
    // outLeft is the unused rest of the buffer. A three-byte kana in Shift JIS starts with 3 × 4 +
    // 16 = 28 bytes, leaves 26 and so keeps 2.
    out.resize(out.size() - outLeft);
    return out;
}

// The null for other formats must not reach legacy, which passes the name straight to iconv_open;
// transformed asks only for the three encodings named here.
const char* encodingName(OutputFormat format) {
    switch (format) {
    case F::big5Text:
        return "BIG5-HKSCS";
    case F::gb18030Text:
        return "GB18030";
    case F::shiftJISText:
        return "SHIFT_JIS";
    default:
        return nullptr;
    }
}

} // namespace

// Letters are parted by a blank, words by " / ", and lines stay lines: "SOS me" becomes "... ---
// ... / -- .". Characters without a code are left out without a trace or an extra blank. The
// result ends with a line feed even for empty text.
std::string morse(std::string_view text) {
    const auto& table = morseTable();
    std::string out;
    std::vector<std::string_view> lines;
    // Lines end at a lone line feed; a carriage return and line feed form one character that is neither.
    std::size_t lineStart = 0;
    Platform::forEachGrapheme(text, [&](std::size_t from, std::size_t to) {
        if (to - from == 1 && text[from] == '\n') {
            lines.push_back(text.substr(lineStart, from - lineStart));
            lineStart = to;
        }
    });
    lines.push_back(text.substr(lineStart));
    for (std::size_t n = 0; n < lines.size(); ++n) {
        if (n > 0)
            out += '\n';
        const std::string line = Platform::lowercased(lines[n]);
        bool firstWord = true;
        std::size_t at = 0;
        // Words are parted by blanks only, and a run of blanks counts as one. A tab therefore
        // doesn't end a word; having no code, it is just skipped.
        while (at < line.size()) {
            const std::size_t start = line.find_first_not_of(' ', at);
            if (start == std::string::npos)
                break;
            const std::size_t end = std::min(line.find(' ', start), line.size());
            const std::string_view word = std::string_view(line).substr(start, end - start);
            if (!firstWord)
                out += " / ";
            firstWord = false;
            bool firstCode = true;
            Platform::forEachGrapheme(word, [&](std::size_t from, std::size_t to) {
                const auto code = table.find(word.substr(from, to - from));
                if (code == table.end())
                    return;
                if (!firstCode)
                    out += ' ';
                firstCode = false;
                out += code->second;
            });
            at = end;
        }
    }
    out += '\n';
    return out;
}

// Goes through the text by grapheme, so a letter with a combining accent is looked up as a whole
// and not mistaken for its bare letter.
std::string braille(std::string_view text) {
    const auto& table = brailleTable();
    std::string out;
    out.reserve(text.size() * 3);
    Platform::forEachGrapheme(text, [&](std::size_t from, std::size_t to) {
        const std::string_view character = text.substr(from, to - from);
        // The capital sign goes before each capital by itself, so "AB" gets two. A capital whose
        // small form has no cell falls through to the look-up below.
        if (isUpperCase(character)) {
            const auto cell = table.find(Platform::lowercased(character));
            if (cell != table.end()) {
                out += "⠠";
                out += cell->second;
                return;
            }
        }
        // A space becomes the blank Braille cell; anything else unknown, line breaks included, is
        // copied unchanged.
        if (const auto cell = table.find(character); cell != table.end())
            out += cell->second;
        else if (character == " ")
            out += "⠀";
        else
            out += character;
    });
    return out;
}

// The limit counts UTF-8 bytes, not characters. The legacy encodings are all or nothing: one
// character that doesn't fit throws rather than being replaced.
std::string transformed(std::string_view text, OutputFormat format) {
    if (text.size() > maxTextBytes)
        throw BakeError::document("Text transforms are limited to 4 MB.");
    switch (format) {
    case F::morse:
        return morse(text);
    case F::braille:
        return braille(text);
    case F::utf16Text:
        return utf16(text);
    case F::big5Text:
    case F::gb18030Text:
    case F::shiftJISText: {
        std::optional<std::string> bytes = legacy(text, encodingName(format));
        if (!bytes)
            throw BakeError::document("Some characters in this text don't exist in " +
                                      std::string(format.title()) + "; nothing was changed.");
        return std::move(*bytes);
    }
    default:
        throw BakeError::document(std::string(format.title()) + " isn't a text transform.");
    }
}

void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format) {
    // Every encoding the text reader knows takes at most two bytes per UTF-8 byte, so a file this large
    // can only give too long a text; it isn't read at all.
    std::error_code error;
    if (const auto size = std::filesystem::file_size(source.url, error);
        !error && size > 2 * maxTextBytes + 4)
        throw BakeError::document("Text transforms are limited to 4 MB.");
    const std::string text = DocumentConverter::plainText(source.url);
    // The transform is finished before the file is created, so a refused text leaves no target
    // behind.
    Platform::writeNewFile(target, transformed(text, format));
}

namespace {

// Bars and spaces of each symbol value, in modules; the stop symbol has a final bar.
constexpr std::array<std::string_view, 107> code128Patterns = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

// Code 128 reads the same symbol value differently by the set in force: A has control characters
// and capitals, B has capitals and small letters, and C has pairs of digits.
enum class CodeSet { a, b, c };

// These values are also indexes into code128Patterns. The switches back to B and A are written as
// 100 and 101 where they are used.
constexpr int shift = 98, codeC = 99, startA = 103, startB = 104, startC = 105, stop = 106;

// Characters 32 to 95 are in both A and B. The two sets together cover 0 to 127 and nothing above,
// so text must be ASCII before it gets to symbolValues.
bool inA(unsigned char c) {
    return c < 96;
}
bool inB(unsigned char c) {
    return c >= 32 && c < 128;
}
// Set A puts the control characters after the printable ones: a tab, 9, becomes 73, while "A", 65,
// becomes 33 in either set. Only meant for A and B; digit pairs are worked out in the main loop.
int valueIn(CodeSet set, unsigned char c) {
    if (set == CodeSet::a)
        return c < 32 ? c + 64 : c - 32;
    return c - 32;
}
std::size_t digitRun(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    return end - at;
}

// Returns the start symbol, the data with its set switches, the check symbol and the stop symbol.
// "1234" opens in set C and gives 105, 12, 34, then the check 82 and 106. "12345" has an odd run,
// so it opens in B and gives 104, 17, 99, 23, 45 before its check.
std::vector<int> symbolValues(std::string_view text) {
    std::vector<int> values;
    CodeSet set;
    std::size_t at = 0;
    // Runs of digits pack two to a symbol in set C where that saves room.
    if (const std::size_t lead = digitRun(text, 0); lead >= 4 && lead % 2 == 0) {
        set = CodeSet::c;
        values.push_back(startC);
    } else if (!text.empty() && !inB(static_cast<unsigned char>(text[0]))) {
        set = CodeSet::a;
        values.push_back(startA);
    } else {
        set = CodeSet::b;
        values.push_back(startB);
    }
    while (at < text.size()) {
        const std::size_t digits = digitRun(text, at);
        if (set == CodeSet::c) {
            if (digits >= 2) {
                values.push_back((text[at] - '0') * 10 + (text[at + 1] - '0'));
                at += 2;
                continue;
            }
            // No pair is left, so set C ends here. The position stays put, and the next round
            // codes this same character in the new set.
            set = inB(static_cast<unsigned char>(text[at])) ? CodeSet::b : CodeSet::a;
            values.push_back(set == CodeSet::b ? 100 : 101);
            continue;
        }
        // Set C has to earn its switches. In mid-text it costs one symbol to enter and one to
        // leave, so six digits take 2 + 3 = 5 symbols instead of 6, but four would take 4 and gain
        // nothing. At the end there is no way back to pay for, so four digits take 3.
        if (digits >= 6 || (digits >= 4 && at + digits == text.size())) {
            // An odd run keeps its first digit in the current set.
            if (digits % 2 == 1) {
                values.push_back(valueIn(set, static_cast<unsigned char>(text[at])));
                ++at;
            }
            values.push_back(codeC);
            set = CodeSet::c;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[at]);
        const bool fits = set == CodeSet::a ? inA(c) : inB(c);
        if (!fits) {
            const CodeSet other = set == CodeSet::a ? CodeSet::b : CodeSet::a;
            // Decides between borrowing one character and changing sets for good. If the next
            // character fits the current set again, a shift is the better choice, since a full
            // switch would have to be undone at once.
            const bool nextFits =
                at + 1 < text.size() && (set == CodeSet::a ? inA(static_cast<unsigned char>(text[at + 1]))
                                                           : inB(static_cast<unsigned char>(text[at + 1])));
            if (nextFits) {
                // A shift holds for one symbol only, so set stays as it is. With "A", a tab and
                // "b" in set B the values are 33, then 98 and 73, then 66.
                values.push_back(shift);
                values.push_back(valueIn(other, c));
                ++at;
                continue;
            }
            // The current character is then coded below in the new set, so nothing is skipped.
            values.push_back(other == CodeSet::a ? 101 : 100);
            set = other;
        }
        values.push_back(valueIn(set, c));
        ++at;
    }
    // The start symbol counts once and each later value times its position. For 105, 12, 34 that
    // is 105 + 1 × 12 + 2 × 34 = 185, and 185 % 103 = 82. Reducing at each step keeps the sum
    // small without changing the remainder.
    int check = values.front();
    for (std::size_t i = 1; i < values.size(); ++i)
        check = (check + static_cast<int>(i) * values[i]) % 103;
    values.push_back(check);
    values.push_back(stop);
    return values;
}

// Blank modules on either side of the bars, which a reader needs to find where the code begins and
// ends.
constexpr int quietModules = 10;

} // namespace

// One entry for each module from left to right, true for a bar. An ordinary symbol is 11 modules
// wide and the stop symbol 13, so "1234" with four symbols before the stop has 10 + 44 + 13 + 10 =
// 77. The text must be ASCII, because the symbol values index the pattern table unchecked.
std::vector<bool> code128(std::string_view text) {
    std::vector<bool> modules(quietModules, false);
    for (const int value : symbolValues(text)) {
        // Every pattern begins with a bar. The ordinary ones have six widths and end in a space,
        // so neighbouring symbols never run together.
        bool bar = true;
        for (const char width : code128Patterns[static_cast<std::size_t>(value)]) {
            modules.insert(modules.end(), static_cast<std::size_t>(width - '0'), bar);
            bar = !bar;
        }
    }
    modules.insert(modules.end(), quietModules, false);
    return modules;
}

// The format argument is ignored: the picture is always a PNG. Outer blanks and line breaks are
// trimmed before the checks, so text made only of them is refused as empty.
void barcode(std::string_view text, OutputFormat, const std::filesystem::path& target,
             const ConversionContext& context) {
    const std::string_view trimmed = Platform::trimmedWithBreaks(text);
    bool ascii = true;
    for (const char c : trimmed)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (trimmed.empty() || !ascii || Platform::graphemeCount(trimmed) > maxBarcodeCharacters)
        throw BakeError::document("Barcodes hold up to 80 plain (ASCII) characters on one line.");
    const std::vector<bool> modules = code128(trimmed);
    const int width = static_cast<int>(modules.size());
    // The caption is one line: control characters would start new ones or draw as boxes.
    std::string caption(trimmed);
    for (char& c : caption)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    // The grid is a single row stretched to 180 pixels, from y = 20 to 200, with the caption's
    // baseline below it at 230. The left offset is 0 since the modules already include the
    // margins. At 4 pixels a module, "1234" gives a picture 77 × 4 = 308 pixels wide.
    const Platform::Bitmap picture = ModulePicture::draw(
        4 * width, 240, width, 1, 0, 20, 4, 180,
        [&modules](int column, int) { return modules[static_cast<std::size_t>(column)]; }, caption, 230,
        "The barcode couldn't be drawn.");
    ImageConverter::encode(picture, F::png, target, context);
}

} // namespace KilnhouseCore::TextTransforms
