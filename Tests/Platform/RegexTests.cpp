/*
 * Exercises Platform::Regex on UTF-8 text, mostly through tables of pattern, input and expected
 * result. A match stores byte offsets and lengths instead of text, so reading a group as a string
 * needs the searched text passed in again. Group 0 is the whole match, and a group that took no
 * part holds no range.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Failure.h"
#include "Platform/Regex.h"

namespace RegexTestsFile {

using Platform::Regex;

namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

Ranges wholeMatchRanges(const std::vector<Regex::Match>& matches) {
    Ranges ranges;
    for (const auto& match : matches)
        ranges.emplace_back(match.groups.at(0)->location, match.groups.at(0)->length);
    return ranges;
}

} // namespace

// A pattern can be found without covering the text: \d+ finds 123 in a123b but leaves a and b
// over, so only search succeeds.
TEST(RegexTests, SearchAndWholeMatch) {
    const struct {
        std::string_view pattern;
        unsigned options;
        std::string_view text;
        bool found;
        bool whole;
    } cases[] = {
        {"\\d+", 0, "123", true, true},
        {"\\d+", 0, "a123b", true, false},
        {"\\d+", 0, "abc", false, false},
        {"école", 0, "ÉCOLE", false, false},
        {"école", Regex::caseInsensitive, "ÉCOLE", true, true},
        {"^b", 0, "a\nb", false, false},
        {"^b", Regex::multiline, "a\nb", true, false},
        {"a.b", 0, "a\nb", false, false},
        {"a.b", Regex::dotMatchesLineSeparators, "a\nb", true, true},
        {"^.$", 0, "😀", true, true}, // one code point, four bytes
        {"", 0, "", true, true},
    };
    for (const auto& c : cases) {
        const Regex regex(c.pattern, c.options);
        EXPECT_EQ(regex.search(c.text), c.found) << c.pattern << " in " << c.text;
        EXPECT_EQ(regex.matchesWhole(c.text), c.whole) << c.pattern << " is " << c.text;
    }
}

TEST(RegexTests, GroupsAreByteRangesAndAbsentWhenUnused) {
    const std::string text = "é日😀 key=42";
    const Regex regex("(\\w+)=(\\d+)|(none)");
    const auto match = regex.firstMatch(text);
    ASSERT_TRUE(match);
    // Group 0 plus the three in the pattern; the alternative that was not taken still keeps its
    // slot.
    ASSERT_EQ(match->groups.size(), 4u);
    EXPECT_EQ(match->groups[0]->location, 10u); // 2 + 3 + 4 + 1 bytes before "key"
    EXPECT_EQ(match->groups[0]->length, 6u);
    EXPECT_EQ(match->group(text, 1), "key");
    EXPECT_EQ(match->group(text, 2), "42");
    EXPECT_FALSE(match->groups[3].has_value());
    EXPECT_EQ(match->group(text, 3), "");
    EXPECT_EQ(match->group(text, 9), "");

    const std::string word = "naïve café";
    // The temporary Regex is destroyed after this statement, so the match must stay usable without
    // it.
    const auto unicodeWord = Regex("(\\w+)$").firstMatch(word);
    ASSERT_TRUE(unicodeWord);
    EXPECT_EQ(unicodeWord->group(word, 1), "café");
    EXPECT_EQ(unicodeWord->groups[1]->location, 7u);
}

// Both the starting offset and the reported location count bytes from the start of the text.
// Searching from 2 finds the digit at 5, because ü fills bytes 3 and 4. The text is 9 bytes long,
// so 9 is its end and larger offsets find nothing instead of failing.
TEST(RegexTests, FirstMatchFromAnOffset) {
    const std::string text = "a1 ü2 b3";
    const Regex digit("\\d");
    const struct {
        std::size_t from;
        std::optional<std::size_t> location;
    } cases[] = {{0, 1}, {2, 5}, {6, 8}, {9, std::nullopt}, {10, std::nullopt}, {100, std::nullopt}};
    for (const auto& c : cases) {
        const auto match = digit.firstMatch(text, c.from);
        ASSERT_EQ(match.has_value(), c.location.has_value()) << c.from;
        if (match) {
            EXPECT_EQ(match->groups[0]->location, *c.location) << c.from;
        }
    }
}

// In é1é22😀333 the second match starts at byte 5, after 2 + 1 + 2 bytes.
TEST(RegexTests, AllMatches) {
    const struct {
        std::string_view pattern;
        std::string_view text;
        Ranges expected;
    } cases[] = {
        {"\\d+", "a1 bb22 ccc333", {{1, 1}, {5, 2}, {11, 3}}},
        {"\\d+", "é1é22😀333", {{2, 1}, {5, 2}, {11, 3}}},
        {"x*", "éa", {{0, 0}, {2, 0}, {3, 0}}}, // empty matches advance by whole characters
        {"z", "abc", {}},
        {"(?m)^\\w", "one\ntwo\r\nthree", {{0, 1}, {4, 1}, {9, 1}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wholeMatchRanges(Regex(c.pattern).allMatches(c.text)), c.expected) << c.pattern;
}

// $1 inserts a group and \$ a literal dollar sign. An unused group inserts nothing, so (b)?c turns
// ac into a[].
TEST(RegexTests, ReplaceAll) {
    const struct {
        std::string_view pattern;
        std::string_view text;
        std::string_view replacement;
        std::string_view expected;
    } cases[] = {
        {"(\\w+)@(\\w+)", "me@host", "$2 at $1", "host at me"},
        {"(\\d+)", "日本 12 ☃ 345 😀", "<$1>", "日本 <12> ☃ <345> 😀"},
        {"ö", "föö bär ö", "o", "foo bär o"},
        {"x", "😀é", "y", "😀é"},
        {"a", "a😀a", "ü", "ü😀ü"},
        {"", "é😀", "-", "-é-😀-"},
        {"(\\d)", "1", "\\$1", "$1"},
        {"(b)?c", "ac", "[$1]", "a[]"},
        {"\\s+", "  spread   out  ", " ", " spread out "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Regex(c.pattern).replaceAll(c.text, c.replacement), c.expected) << c.pattern;
}

TEST(RegexTests, FailuresThrow) {
    // The braces matter: Regex(pattern) as a statement would declare a variable called pattern
    // instead of compiling the string.
    for (std::string_view pattern : {"(", "[a-", "*a", "a{2,1}", "(?<name", "\\"})
        EXPECT_THROW(Regex{pattern}, Platform::Failure) << pattern;
    // This pattern is valid and matches; $2 fails because no such group exists, unlike a group
    // that exists but went unused.
    EXPECT_THROW(Regex("(a)").replaceAll("a", "$2"), Platform::Failure);
}

TEST(RegexTests, MovedRegexStillMatches) {
    Regex first("b+");
    Regex second(std::move(first));
    EXPECT_TRUE(second.search("abbc"));
    Regex third("z");
    // Assigns over a regex that already has a pattern. abbc contains no z, so a match shows that
    // b+ took its place.
    third = std::move(second);
    EXPECT_TRUE(third.search("abbc"));
}

// The text is over a million bytes, so a matcher whose stack use grows with each repetition could
// fail on (a|b)+.
TEST(RegexTests, LongInput) {
    std::string text(1 << 20, 'a');
    text += "b";
    const struct {
        std::string_view pattern;
        std::size_t expectedEnd;
    } cases[] = {
        {"a+b", text.size()}, {"\\w+", text.size()},  {"(a|b)+", text.size()},
        {"b$", text.size()},  {"[ab]+", text.size()},
    };
    for (const auto& c : cases) {
        const auto match = Regex(c.pattern).firstMatch(text);
        ASSERT_TRUE(match) << c.pattern;
        EXPECT_EQ(match->groups[0]->location + match->groups[0]->length, c.expectedEnd) << c.pattern;
    }
    EXPECT_TRUE(Regex("^(?:a|b)+$").matchesWhole(text));
    // 1,048,576 letters divided by 1024 give 1024 adjacent matches; the final b belongs to none.
    EXPECT_EQ(Regex("a{1024}").allMatches(text).size(), 1024u);
    EXPECT_EQ(Regex("a").replaceAll(text, ""), "b");
    EXPECT_EQ(Regex("\\w+").replaceAll(text, "x"), "x");
}

} // namespace RegexTestsFile
