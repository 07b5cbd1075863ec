/*
 * Runs the highlighter over short sources and checks which pieces it colours and in what role. The
 * highlighter reads UTF-8 but reports its ranges in UTF-16 units, so the helper encodes a UTF-16
 * text, passes it on and cuts the reported ranges out of the original. Each range then becomes a
 * string such as "keyword:int", which the table compares per file extension. A second test covers
 * the size limit and the set of extensions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KilnhouseCore/Documents/SyntaxHighlighter.h"

namespace SyntaxHighlighterTestsFile {

using namespace KilnhouseCore;
using SyntaxHighlighter::Role;

namespace {

// Each coloured range as "role:text", the text cut out by UTF-16 units.
std::vector<std::string> marked(const std::u16string& text, std::string_view ext) {
    std::string utf8;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // Joins a surrogate pair into one character and steps over its second half. D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A first half at the very end has no partner
        // and is encoded by itself in three bytes.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size())
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes carry 5 and 6 bits: U+00FC gives C3 BC.
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 63));
        } else if (c < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 63));
            utf8 += static_cast<char>(0x80 | (c & 63));
        } else {
            utf8 += static_cast<char>(0xF0 | (c >> 18));
            utf8 += static_cast<char>(0x80 | ((c >> 12) & 63));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 63));
            utf8 += static_cast<char>(0x80 | (c & 63));
        }
    }
    // Indexed by the numeric value of the role, so the names must stand in the order of the
    // enumerators.
    static const char* const names[] = {"plain", "keyword", "string", "number", "comment"};
    std::vector<std::string> out;
    for (const auto& range : SyntaxHighlighter::ranges(utf8, ext)) {
        const std::u16string piece = text.substr(range.location, range.length);
        std::string ascii;
        for (const char16_t c : piece)
            ascii += c < 0x80 ? static_cast<char>(c) : '?';
        out.push_back(std::string(names[static_cast<int>(range.role)]) + ":" + ascii);
        EXPECT_EQ(range.italic, range.role == Role::comment);
        EXPECT_EQ(range.colour, SyntaxHighlighter::colour(range.role));
    }
    return out;
}

using Marks = std::vector<std::string>;

} // namespace

TEST(SyntaxHighlighter, RangesByFamily) {
    struct Case {
        std::u16string text;
        std::string ext;
        Marks expected;
    };
    const Case cases[] = {
        {u"# c\n// x /* y", "py", {"comment:# c"}},
        {u"select 1 -- c\n# h // s /* b */",
         "sql",
         {"keyword:select", "number:1", "comment:-- c", "comment:/* b */"}},
        {u"int x; // c\n/* b */", "c", {"keyword:int", "comment:// c", "comment:/* b */"}},
        {u"/* open", "c", {"comment:/* open"}},
        {u"/*/ x", "c", {"comment:/*/ x"}},
        {u"\"a\nb\"", "c", {"string:\"a\n", "string:\""}},
        {u"`a\nb` 'c\\'d'", "js", {"string:`a\nb`", "string:'c\\'d'"}},
        {u"x2 abc_9 \u00fcber1 0x1F 1.5e10 12px", "c", {"number:0x1F", "number:1.5e10", "number:12px"}},
        {u"Return NULL None True", "py", {"keyword:None", "keyword:True"}},
        // Units after a character outside the basic plane count two for it.
        {u"\U0001F600 return", "c", {"keyword:return"}},
        {u"", "c", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(marked(c.text, c.ext), c.expected) << c.ext;
    const std::u16string emoji = u"\U0001F600 return";
    const auto ranges = SyntaxHighlighter::ranges("\xF0\x9F\x98\x80 return", "c");
    ASSERT_EQ(ranges.size(), 1u);
    // Two units for the emoji and one for the blank. Counted in bytes it would be 5, in characters
    // 2.
    EXPECT_EQ(ranges[0].location, 3u);
    EXPECT_EQ(emoji.substr(3, 6), u"return");
}

TEST(SyntaxHighlighter, SizeLimitAndExtensions) {
    // Two characters short of the limit, so that " 1" fills it exactly and is still coloured. One
    // character more and the result is empty, not cut off at the limit.
    std::string text(2000000 - 2, 'a');
    text += " 1";
    EXPECT_EQ(SyntaxHighlighter::ranges(text, "c").size(), 1u);
    text += "2";
    EXPECT_TRUE(SyntaxHighlighter::ranges(text, "c").empty());
    EXPECT_EQ(SyntaxHighlighter::codeExtensions().size(), 89u);
    EXPECT_TRUE(SyntaxHighlighter::codeExtensions().contains("makefile"));
}

} // namespace SyntaxHighlighterTestsFile
