/*
 * Checks the Unicode text helpers: composition, casing, trimming, line breaks, control characters,
 * cutting to a byte budget, and the formatting of numbers and sizes. Lengths and positions are in
 * bytes, while cuts must fall between user-perceived characters. Digit grouping follows the locale
 * environment variables, but byte counts must ignore the process locale, so those two tests change
 * global state and put it back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Text.h"
#include "TestSupport.h"

namespace TextTestsFile {

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

struct Conversion {
    std::string_view input;
    std::string_view expected;
};

// Sets the locale variables for one test and puts the previous values back afterwards.
class LocaleEnvironment {
  public:
    // Each call passes on all three variables, so a table row describes its complete locale
    // environment.
    void set(const char* allValue, const char* numericValue, const char* langValue) const {
        all_.set(valueOf(allValue));
        numeric_.set(valueOf(numericValue));
        lang_.set(valueOf(langValue));
    }

  private:
    static std::optional<std::string> valueOf(const char* value) {
        // Null is tested first because a std::string must not be built from it. It becomes
        // nullopt, which keeps it distinct from a variable set to an empty string.
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    TestSupport::ScopedVariable all_{"LC_ALL"};
    TestSupport::ScopedVariable numeric_{"LC_NUMERIC"};
    TestSupport::ScopedVariable lang_{"LANG"};
};

} // namespace

TEST(TextTests, Composed) {
    // In the reordering row the dot below (U+0323) sorts before the circumflex (U+0302), which
    // lets all three scalars compose into U+1EAD. The b after the invalid byte is written \x62
    // because a plain b would be read as part of \xFF.
    const Conversion cases[] = {
        {"e\u0301", "é"},
        {"café", "café"},
        {"A\u030A", "Å"},
        {"\u212B", "Å"},                  // the Ångström sign is a singleton decomposition
        {"a\u0302\u0323", "\u1EAD"},      // marks reordered, then composed
        {"\u1100\u1161\u11A8", "\uAC01"}, // Hangul jamo
        {"\uAC01", "\uAC01"},             // already composed syllable
        {"e\u0301\u0301", "é\u0301"},     // only one mark composes
        {"a\xFF\x62", "a\uFFFDb"},        // an invalid byte
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::composed(c.input), c.expected) << c.input;
}

TEST(TextTests, CaseFolded) {
    // Folding can change the length: ß becomes ss and the single ligature U+FB01 becomes two
    // letters. ΣΑΣ and σας both give σασ, so they compare equal once folded.
    const Conversion cases[] = {
        {"Straße", "strasse"}, {"ΣΑΣ", "σασ"},   {"σας", "σασ"}, // final sigma folds like the others
        {"ÉCOLE", "école"},    {"\uFB01", "fi"}, {"İ", "i\u0307"}, {"ABC xyz 123", "abc xyz 123"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::caseFolded(c.input), c.expected) << c.input;
}

TEST(TextTests, LowercasedAndUppercased) {
    // Unlike folding, lowercasing keeps ß and picks the final form of sigma at the end of a word.
    const Conversion lower[] = {
        {"ΣΑΣ", "σας"},               // final sigma in context
        {"ÀÉÎ", "àéî"},   {"I", "i"}, // no Turkish dotless i whatever the user's locale
        {"İ", "i\u0307"}, {"Straße", "straße"},
    };
    for (const auto& c : lower)
        EXPECT_EQ(Platform::lowercased(c.input), c.expected) << c.input;

    // One letter may become two, as ß does. U+01C6 must give the uppercase digraph U+01C4, not the
    // titlecase U+01C5.
    const Conversion upper[] = {
        {"straße", "STRASSE"}, {"\uFB01", "FI"}, {"i", "I"}, {"σας", "ΣΑΣ"}, {"\u01C6", "\u01C4"},
    };
    for (const auto& c : upper)
        EXPECT_EQ(Platform::uppercased(c.input), c.expected) << c.input;

    // Plain ASCII, control characters included, cases byte for byte.
    const std::string ascii("Key.TXT \t\x01 z@[`{");
    // The characters @ [ ` { sit directly outside the ranges A-Z and a-z, so an off-by-one range
    // check would alter them.
    EXPECT_EQ(Platform::lowercased(ascii), "key.txt \t\x01 z@[`{");
    EXPECT_EQ(Platform::uppercased(ascii), "KEY.TXT \t\x01 Z@[`{");
}

TEST(TextTests, AsciiCasingLeavesOtherLettersAlone) {
    EXPECT_EQ(Platform::asciiLowercased("ÀB.Key"), "Àb.key");
    EXPECT_EQ(Platform::asciiUppercased("àb.key"), "àB.KEY");
}

TEST(TextTests, TrimmedWhitespace) {
    // Trimming stops at a line break: in the row with spaces around both newlines, only the
    // outermost spaces go and the ones beside x stay.
    const Conversion cases[] = {
        {"  a b  ", "a b"},
        {"\u3000名前\u3000", "名前"},
        {"\u00A0x\u00A0", "x"},
        {"\tx\t", "x"},
        {" \u2003\u2009é\u202F ", "é"},
        {"\nx\n", "\nx\n"},
        {" \n x \n ", "\n x \n"},
        {"\r\n", "\r\n"},
        {"\u2028x\u2029", "\u2028x\u2029"}, // line and paragraph separators are line breaks
        {"\u200Bx", "\u200Bx"},             // zero width space is a format character, not a space
        {" \t\u3000 ", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::trimmed(c.input), c.expected) << c.input;
}

TEST(TextTests, LineBreakLengths) {
    struct Case {
        std::string_view text;
        std::size_t at;
        std::size_t character; // lineBreakCharacterLength
        std::size_t joined;    // lineBreakLength
    };
    // Zero means that no line break starts at that byte. CR LF counts 1 as a character but 2 when
    // joined, and starting on its LF gives 1 for both. In the broken sequence, 0x28 has the same
    // low six bits as 0xA8, the real last byte of U+2028, but is not a continuation byte.
    const Case cases[] = {
        {"a\nb", 1, 1, 1},
        {"\v\f", 0, 1, 1},
        {"\r\n", 0, 1, 2},
        {"\r\n", 1, 1, 1},
        {"\r", 0, 1, 1},
        {"x\u0085", 1, 2, 2},
        {"\u2028y", 0, 3, 3},
        {"\u2029", 0, 3, 3},
        {"\u2028", 1, 0, 0},   // inside the separator
        {"\u202F", 0, 0, 0},   // narrow no-break space shares the first two bytes
        {"\u00A0", 0, 0, 0},   // no-break space shares the lead byte of U+0085
        {"\xE2\x80", 0, 0, 0}, // cut off at the end of the text
        {"\xC2", 0, 0, 0},
        {"\xE2\x80\x28", 0, 0, 0}, // a broken sequence whose bits would spell U+2028
        {" ", 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::lineBreakCharacterLength(c.text, c.at), c.character) << c.text << " at " << c.at;
        EXPECT_EQ(Platform::lineBreakLength(c.text, c.at), c.joined) << c.text << " at " << c.at;
    }
}

TEST(TextTests, ContainsControlCharacter) {
    // Format characters such as U+200B and U+00AD count as well, but U+2028 and the wide or
    // no-break spaces do not. The sv suffix keeps the text after the embedded NUL, which a plain
    // literal would lose on conversion.
    const struct {
        std::string_view text;
        bool expected;
    } cases[] = {
        {"plain text", false},
        {"é 日本 😀 \u00A0\u3000", false},
        {"\u2028", false},
        {"a\0b"sv, true},
        {"bell\u0007", true},
        {"tab\tinside", true},
        {"\x7F", true},
        {"\u0085", true},
        {"zero\u200Bwidth", true},
        {"\uFEFFbom", true},
        {"soft\u00ADhyphen", true},
        {"\u202Eright to left", true},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::containsControlCharacter(c.text), c.expected) << c.text;
}

TEST(TextTests, PrefixWithinBytesKeepsWholeCharacters) {
    // A character that does not fit is dropped whole. The thumb and its skin tone take 4 + 4
    // bytes, so after a they need a budget of 9. The family takes 4 + 3 + 4 + 3 + 4 = 18 bytes, so
    // after x it needs 19.
    const struct {
        std::string_view text;
        std::size_t maxBytes;
        std::string_view expected;
    } cases[] = {
        {"hello", 3, "hel"},
        {"hello", 5, "hello"},
        {"hello", 50, "hello"},
        {"hello", 0, ""},
        {"", 0, ""},
        {"aé", 2, "a"},
        {"abé", 2, "ab"}, // the budget ends right before a multi-byte character
        {"abé", 3, "ab"},
        {"ab😀", 2, "ab"},
        {"ab😀", 5, "ab"},
        {"ab😀c", 6, "ab😀"},
        {"e\u0301x", 2, ""},
        {"e\u0301x", 3, "e\u0301"},
        {"a👍🏽", 8, "a"},
        {"a👍🏽", 9, "a👍🏽"},
        {"x👨\u200D👩\u200D👧", 18, "x"},
        {"x👨\u200D👩\u200D👧!", 19, "x👨\u200D👩\u200D👧"},
        {"🇩🇪🇫🇷", 12, "🇩🇪"},
        {"a\r\nb", 2, "a"},
        {"\u1100\u1161\u11A8z", 8, ""}, // a jamo syllable is one character
        {"ab\xE2\x82", 3, "ab"},        // truncated sequence at the end
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::prefixWithinBytes(c.text, c.maxBytes), c.expected)
            << c.text << " within " << c.maxBytes;
}

TEST(TextTests, PrefixWithinBytesIsTheLongestAtEveryBudget) {
    // User-perceived characters of a mixed text; every prefix must end between two of them.
    const std::string_view clusters[] = {
        "a",
        "é",
        "e\u0301",
        "日",
        "😀",
        "👍🏽",
        "\r\n",
        "👨\u200D👩\u200D👧",
        "🇫🇷",
        "Z",
        "\u0915\u094D\u0937",
    };
    // Neighbouring entries must not merge once joined: one that began with a combining mark would
    // attach to the entry before it and make the expected cuts wrong.
    std::string text;
    for (auto cluster : clusters)
        text += cluster;
    // Runs one byte past the full length, to cover a budget larger than the text.
    for (std::size_t budget = 0; budget <= text.size() + 1; ++budget) {
        std::string expected;
        for (auto cluster : clusters) {
            // Stops at the first cluster that does not fit instead of skipping it, since a prefix
            // has no gaps. With budget 5, a and é use 3 bytes and the next cluster needs 3 more;
            // skipping ahead would wrongly add the 2-byte CR LF.
            if (expected.size() + cluster.size() > budget)
                break;
            expected += cluster;
        }
        EXPECT_EQ(Platform::prefixWithinBytes(text, budget), expected) << "budget " << budget;
    }
}

TEST(TextTests, GroupedDigitsFollowTheLocaleVariables) {
    const struct {
        const char* all;
        const char* numeric;
        const char* lang;
        std::int64_t number;
        std::string_view expected;
    } cases[] = {
        {nullptr, nullptr, "C", 10000, "10,000"},
        {nullptr, nullptr, "C.UTF-8", 10000, "10,000"},
        {nullptr, nullptr, "POSIX", 10000, "10,000"},
        {nullptr, nullptr, nullptr, 10000, "10,000"},
        {nullptr, nullptr, "en_US.UTF-8", 1234567, "1,234,567"},
        {nullptr, nullptr, "en_US.UTF-8", -10000, "-10,000"},
        {nullptr, nullptr, "C", 999, "999"},
        {nullptr, nullptr, "C", 0, "0"},
        {nullptr, nullptr, "de_DE.UTF-8", 10000, "10.000"},
        {nullptr, nullptr, "de_DE@euro", 10000, "10.000"},
        {"de_DE.UTF-8", nullptr, "C", 10000, "10.000"}, // LC_ALL wins
        {nullptr, "de_DE.UTF-8", "C", 10000, "10.000"}, // then LC_NUMERIC
        {"C", "de_DE.UTF-8", nullptr, 10000, "10,000"},
        {"", "", "de_DE.UTF-8", 10000, "10.000"}, // empty counts as unset
    };
    LocaleEnvironment environment;
    for (const auto& c : cases) {
        environment.set(c.all, c.numeric, c.lang);
        // The dash marks a null entry in the failure message, so it can be told from an empty one.
        EXPECT_EQ(Platform::groupedDigits(c.number), c.expected)
            << (c.all ? c.all : "-") << " " << (c.numeric ? c.numeric : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

TEST(TextTests, ByteCount) {
    // Units step by 1000, with no decimals for KB, at most one for MB and two from GB upwards, and
    // trailing zeros dropped. Rounding comes before the final choice of unit: 999,950,000 would
    // read 1000.0 MB, so it becomes 1 GB.
    const struct {
        std::int64_t bytes;
        std::string_view expected;
    } cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {512, "512 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {12'000, "12 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"}, // never "1000 KB"
        {1'000'000, "1 MB"},
        {1'500'000, "1.5 MB"},
        {2'100'000, "2.1 MB"},
        {999'949'999, "999.9 MB"},
        {999'950'000, "1 GB"},
        {1'000'000'000, "1 GB"},
        {1'070'000'000, "1.07 GB"},
        {2'100'000'000, "2.1 GB"},
        {1'073'741'824 + 536'870'912, "1.61 GB"},
        {17'179'869'184, "17.18 GB"},
        {999'995'000'000, "1 TB"},
        {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::byteCount(c.bytes), c.expected) << c.bytes;
}

TEST(TextTests, ByteCountIgnoresTheProcessNumericLocale) {
    // Qt applications adopt the user's C locale at start-up; the sizes must still read "2.1 GB".
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // Locale names are spelled differently between systems, so the loop takes the first one that
    // setlocale accepts.
    const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"};
    bool switched = false;
    for (const char* name : commaLocales)
        if (std::setlocale(LC_NUMERIC, name)) {
            switched = true;
            break;
        }
    // A refused setlocale call changes nothing, so there is no locale to restore before skipping.
    if (!switched)
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    const std::string result = Platform::byteCount(2'100'000'000);
    // The result was computed while the comma locale was active. The old name is an owned string
    // because later setlocale calls may overwrite the buffer they return.
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(result, "2.1 GB");
}

} // namespace TextTestsFile
