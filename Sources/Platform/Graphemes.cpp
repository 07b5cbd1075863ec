/*
 * Finds the boundaries of user-perceived characters with ICU's character break iterator in the
 * root locale. The functions that take text each open a UText over the caller's bytes, step an
 * iterator across it and close it again, keeping nothing between calls. When ICU can't provide
 * these, they treat each byte as one character. A returned prefix is a view into the caller's text
 * and lives no longer than that.
 */
#include "Platform/Graphemes.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

namespace Platform {

bool extendsGrapheme(char32_t scalar) {
    if (scalar < 0x300)
        return false; // nothing below the combining marks extends
    const auto value = u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return value == U_GCB_EXTEND || value == U_GCB_ZWJ || value == U_GCB_SPACING_MARK;
}

std::string_view graphemePrefix(std::string_view text, std::size_t count) {
    if (text.size() <= count)
        return text; // each character takes at least one byte
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without an iterator `count` is taken as bytes, which can't yield more characters than were
    // asked for.
    if (U_FAILURE(status) || !breaks) {
        utext_close(utext);
        return text.substr(0, count);
    }
    breaks->setText(utext, status);
    // Native indexes of a UTF-8 UText are byte offsets.
    int32_t cut = breaks->first();
    // For "e", U+0301 and "x" (4 bytes) with a count of 1, the first boundary is at 3, so the
    // accent stays with its letter.
    for (std::size_t n = 0; n < count && cut != icu::BreakIterator::DONE; ++n)
        cut = breaks->next();
    // The iterator reads through the UText, so this must come after the last next().
    utext_close(utext);
    // Running out of boundaries means the text holds fewer characters than asked for.
    if (cut == icu::BreakIterator::DONE || cut < 0)
        return text;
    return text.substr(0, static_cast<std::size_t>(cut));
}

void forEachGrapheme(std::string_view text, const std::function<void(std::size_t, std::size_t)>& each) {
    if (text.empty())
        return;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        utext_close(utext);
        // The ranges still cover the whole text in order and without gaps.
        for (std::size_t i = 0; i < text.size(); ++i)
            each(i, i + 1);
        return;
    }
    breaks->setText(utext, status);
    std::size_t start = 0;
    // The iterator starts at offset 0, so the first next() gives the end of the first character.
    // Each boundary closes one range and opens the next: the text "e", U+0301, "x" gives (0, 3)
    // and (3, 4).
    for (int32_t cut = breaks->next(); cut != icu::BreakIterator::DONE; cut = breaks->next()) {
        each(start, static_cast<std::size_t>(cut));
        start = static_cast<std::size_t>(cut);
    }
    utext_close(utext);
}

std::size_t graphemeCount(std::string_view text) {
    if (text.empty())
        return 0;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        utext_close(utext);
        // The byte length is an upper bound for the number of characters.
        return text.size();
    }
    breaks->setText(utext, status);
    std::size_t count = 0;
    // Each boundary after the start ends one character, so "\r\n" counts as one.
    for (int32_t cut = breaks->next(); cut != icu::BreakIterator::DONE; cut = breaks->next())
        ++count;
    utext_close(utext);
    return count;
}

} // namespace Platform
