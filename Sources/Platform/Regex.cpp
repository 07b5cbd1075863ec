/*
 * Compiles a pattern once with ICU and runs it over UTF-8 text without converting that text first.
 * Each matching call opens a text handle on the caller's bytes, builds a fresh matcher from the
 * stored pattern and checks the ICU status before it trusts the answer. Since a matcher holds the
 * state of a search and lives for one call only, the const methods share nothing but the compiled
 * pattern. The handle is declared before the matcher, so it is closed after it.
 */
#include "Platform/Regex.h"

#include <algorithm>
#include <cstdint>

#include <unicode/regex.h>
#include <unicode/utext.h>

#include "Platform/Failure.h"

namespace Platform {

struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};
using UTextPtr = std::unique_ptr<UText, UTextCloser>;

// The handle refers to the caller's bytes instead of copying them, so they must outlive it. ICU's
// native index for such a text is the byte offset, which is why match positions need no
// conversion.
UTextPtr openUTF8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status))
        throw Failure("The text couldn't be prepared for matching.");
    return UTextPtr(utext);
}

// ICU stops backtracking at 8 MB of saved state by default, which \w+ over a megabyte of text
// already needs twice over. Allow state in proportion to the text, within a fixed ceiling.
int32_t backtrackingLimit(std::size_t textBytes) {
    constexpr std::size_t perByte = 64, floor = std::size_t{8} << 20, ceiling = std::size_t{1} << 30;
    // Comparing by division first keeps the product from overflowing. 100,000 bytes want 6,400,000
    // and are raised to 8 MiB, 1 MiB gets 64 MiB, and anything above 16 MiB gets the 1 GiB
    // ceiling, which still fits an int32_t.
    const std::size_t wanted = textBytes > ceiling / perByte ? ceiling : textBytes * perByte;
    return static_cast<int32_t>(std::clamp(wanted, floor, ceiling));
}

std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern, UText* text,
                                              std::size_t textBytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
    if (U_FAILURE(status) || !matcher)
        throw Failure("The pattern couldn't be used.");
    matcher->reset(text);
    matcher->setStackLimit(backtrackingLimit(textBytes), status);
    return matcher;
}

// A search that ICU gave up on must not pass for "no match".
void checkMatching(UErrorCode status) {
    if (U_FAILURE(status))
        throw Failure("The text is too long to search with this pattern.");
}

Regex::Match currentMatch(icu::RegexMatcher& matcher) {
    Regex::Match match;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t count = matcher.groupCount();
    // groupCount() leaves out group 0, hence the <=. ICU reports -1 for a group that took no part:
    // (a)|(b) on "b" gives the range 0 to 1, an absent entry, then 0 to 1 again.
    for (int32_t group = 0; group <= count; ++group) {
        const int64_t start = matcher.start64(group, status);
        const int64_t end = matcher.end64(group, status);
        if (U_FAILURE(status) || start < 0)
            match.groups.emplace_back(std::nullopt);
        else
            match.groups.emplace_back(
                Regex::Range{static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)});
    }
    return match;
}

} // namespace

// Pass the same text that was searched, as the offsets mean nothing in another. An absent group
// and one that matched nothing both come back empty; look in groups to tell them apart.
std::string_view Regex::Match::group(std::string_view text, std::size_t index) const {
    if (index >= groups.size() || !groups[index])
        return {};
    return text.substr(groups[index]->location, groups[index]->length);
}

Regex::Regex(std::string_view pattern, unsigned options) : compiled_(std::make_unique<Compiled>()) {
    uint32_t flags = 0;
    if (options & caseInsensitive)
        flags |= UREGEX_CASE_INSENSITIVE;
    if (options & multiline)
        flags |= UREGEX_MULTILINE;
    if (options & dotMatchesLineSeparators)
        flags |= UREGEX_DOTALL;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    UTextPtr text = openUTF8(pattern);
    compiled_->pattern.reset(icu::RegexPattern::compile(text.get(), flags, parseError, status));
    if (U_FAILURE(status) || !compiled_->pattern)
        throw Failure("The pattern \"" + std::string(pattern) + "\" isn't a valid regular expression.");
}

// Defined here because unique_ptr needs the complete Compiled to destroy it. A moved-from Regex
// holds no pattern and may only be assigned to or destroyed.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view text) const {
    return firstMatch(text).has_value();
}

bool Regex::matchesWhole(std::string_view text) const {
    UTextPtr utext = openUTF8(text);
    auto matcher = matcherFor(*compiled_->pattern, utext.get(), text.size());
    UErrorCode status = U_ZERO_ERROR;
    // Backtracks until the match ends at the end of the text, so a|ab accepts "ab" here although a
    // plain search would stop after "a".
    const bool matched = matcher->matches(status);
    checkMatching(status);
    return matched;
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view text, std::size_t from) const {
    if (from > text.size())
        return std::nullopt;
    UTextPtr utext = openUTF8(text);
    auto matcher = matcherFor(*compiled_->pattern, utext.get(), text.size());
    UErrorCode status = U_ZERO_ERROR;
    // The text before from stays visible to the pattern: ^b doesn't match "ab" from 1. A from
    // equal to the size is allowed and can still find an empty match.
    const bool found = matcher->find(static_cast<int64_t>(from), status);
    checkMatching(status);
    if (!found)
        return std::nullopt;
    return currentMatch(*matcher);
}

std::vector<Regex::Match> Regex::allMatches(std::string_view text) const {
    UTextPtr utext = openUTF8(text);
    auto matcher = matcherFor(*compiled_->pattern, utext.get(), text.size());
    std::vector<Match> matches;
    UErrorCode status = U_ZERO_ERROR;
    // ICU moves on one character after an empty match, so x* on "ab" ends after matches at 0, 1
    // and 2. find() also returns false on failure, so the status is checked after the loop and a
    // partial list is never returned.
    while (matcher->find(status))
        matches.push_back(currentMatch(*matcher));
    checkMatching(status);
    return matches;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
    UTextPtr utext = openUTF8(text);
    auto matcher = matcherFor(*compiled_->pattern, utext.get(), text.size());
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString result =
        matcher->replaceAll(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                replacement.data(), static_cast<int32_t>(replacement.size()))),
                            status);
    // Tested ahead of checkMatching, which would blame the length of the text for a mistake in the
    // replacement.
    if (status == U_INDEX_OUTOFBOUNDS_ERROR || status == U_REGEX_INVALID_CAPTURE_GROUP_NAME)
        throw Failure("The replacement \"" + std::string(replacement) +
                      "\" names a group the pattern doesn't have.");
    checkMatching(status);
    std::string utf8;
    result.toUTF8String(utf8);
    return utf8;
}

} // namespace Platform
