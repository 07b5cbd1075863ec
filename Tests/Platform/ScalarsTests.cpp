/*
 * Checks conversion between UTF-16 bytes, UTF-8 and single scalars, then the division of UTF-8
 * into user-perceived characters. Malformed UTF-16 makes the whole conversion return nullopt,
 * whereas a broken UTF-8 sequence decodes to U+FFFD.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Platform/Graphemes.h"
#include "Platform/Scalars.h"

namespace ScalarsTestsFile {

TEST(Scalars, DecodesUTF16) {
    const struct {
        // Rows give explicit lengths because the bytes include NULs. 3D D8 00 DE, low byte first,
        // is the pair D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        std::string bytes;
        bool little;
        std::optional<std::string> text;
    } cases[] = {
        {std::string("A\0\xE9\0", 4), true, "A\xC3\xA9"},
        {std::string("\0A\0\xE9", 4), false, "A\xC3\xA9"},
        {std::string("\x3D\xD8\x00\xDE", 4), true, "\xF0\x9F\x98\x80"},
        {std::string("\x3D\xD8"
                     "A\0",
                     4),
         true, std::nullopt},                             // high surrogate without its low half
        {std::string("\x00\xDE", 2), true, std::nullopt}, // low surrogate alone
        {std::string("A\0B", 3), true, std::nullopt},     // odd length
        {"", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::utf16ToUTF8(c.bytes, c.little), c.text);
}

TEST(Scalars, EncodesAndDecodesUTF8) {
    std::string out;
    for (const char32_t scalar : {U'A', U'\u00E9', U'\u4E2D', U'\U0001F600'})
        Platform::appendUTF8(out, scalar);
    EXPECT_EQ(out, "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(Platform::scalarAt(out, 3), (std::pair<char32_t, std::size_t>{U'\u4E2D', 3}));
    // A cut-off sequence reports length 1, so a caller stepping by that length advances a single
    // byte.
    EXPECT_EQ(Platform::scalarAt("\xE4\xB8", 0), (std::pair<char32_t, std::size_t>{0xFFFD, 1}));
}

TEST(Graphemes, CountsUserPerceivedCharacters) {
    // The literals are split because e is a hex digit and would be read as part of \x81.
    EXPECT_EQ(Platform::graphemePrefix("e\xCC\x81"
                                       "e\xCC\x81"
                                       "x",
                                       2),
              "e\xCC\x81"
              "e\xCC\x81");
    EXPECT_EQ(Platform::graphemePrefix("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!", 1),
              "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
    EXPECT_EQ(Platform::graphemePrefix("\r\nab", 1), "\r\n");
    EXPECT_EQ(Platform::graphemePrefix("ab", 5), "ab");
    // Four characters: e with its accent, a flag made of two regional indicators, CR LF, and the
    // exclamation mark.
    EXPECT_EQ(Platform::graphemeCount("e\xCC\x81\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\r\n!"), 4u);
    EXPECT_EQ(Platform::graphemeCount(""), 0u);
    EXPECT_TRUE(Platform::extendsGrapheme(U'\u0301'));
    EXPECT_TRUE(Platform::extendsGrapheme(U'\u200D'));
    EXPECT_FALSE(Platform::extendsGrapheme(U','));
    EXPECT_FALSE(Platform::extendsGrapheme(U'\u00E9'));
}

} // namespace ScalarsTestsFile
