/*
 * Trims, cases, normalizes, cuts and joins UTF-8 text and formats numbers, leaving the Unicode
 * rules mostly to ICU. The trimming functions share two templates that step over whole scalars
 * from either end and return views into the caller's text, which must outlive them. Casing takes a
 * byte-wise shortcut for pure ASCII. Where an ICU error is checked, the function falls back to a
 * plainer result instead of failing. Digit grouping takes the user's locale from the environment,
 * while byte counts ignore the locale.
 */
#include "Platform/Text.h"

#include "Platform/Scalars.h"
#include "Platform/UTF8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/numfmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace Platform {
namespace {

bool isSpaceOrBreak(char32_t c) {
    return isWhiteSpace(c) || isLineBreak(c);
}

template <class Test> std::string_view trimmedStartBy(std::string_view text, Test test) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto [scalar, length] = scalarAt(text, start);
        if (!test(scalar))
            break;
        start += length;
    }
    return text.substr(start);
}

// Walks backwards one scalar at a time, so a multi-byte space such as U+3000 is removed whole.
// Text that passes the test throughout comes out empty.
template <class Test> std::string_view trimmedEndBy(std::string_view text, Test test) {
    std::size_t end = text.size();
    while (end > 0) {
        const auto [scalar, at] = scalarBefore(text, end);
        if (!test(scalar))
            break;
        end = at;
    }
    return text.substr(0, end);
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// ICU counts "C" and "POSIX" as en_US_POSIX, which groups no digits; users of the C locale
// still expect "10,000".
icu::Locale userLocale() {
    // The first variable that is set and not empty decides, even when it names the C locale.
    // Encoding and modifier are cut off before the comparison, so "C.UTF-8" counts as C and
    // "de_DE.UTF-8" becomes "de_DE".
    const char* names[] = {"LC_ALL", "LC_NUMERIC", "LANG"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string locale(value);
        if (auto dot = locale.find_first_of(".@"); dot != std::string::npos)
            locale.resize(dot);
        if (locale == "C" || locale == "POSIX")
            return icu::Locale("en_US");
        return icu::Locale(locale.c_str());
    }
    return icu::Locale("en_US");
}

// Only a number with a decimal point is touched, so "100" keeps its zeros; "2.10" becomes "2.1",
// and "1.0" loses the point as well.
std::string trimZeros(std::string number) {
    if (number.find('.') == std::string::npos)
        return number;
    while (!number.empty() && number.back() == '0')
        number.pop_back();
    if (!number.empty() && number.back() == '.')
        number.pop_back();
    return number;
}

} // namespace

// If ICU can't supply the normalizer or normalizing fails, the text comes back unchanged.
std::string composed(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return std::string(text);
    icu::UnicodeString result = nfc->normalize(fromUTF8(text), status);
    return U_FAILURE(status) ? std::string(text) : toUTF8(result);
}

std::string caseFolded(std::string_view text) {
    icu::UnicodeString value = fromUTF8(text);
    value.foldCase(U_FOLD_CASE_DEFAULT);
    return toUTF8(value);
}

std::string lowercased(std::string_view text) {
    // Plain ASCII cases the same way in every language, without the Unicode tables.
    if (isASCII(text))
        return asciiLowercased(text);
    icu::UnicodeString value = fromUTF8(text);
    // The root locale keeps the result independent of the user's language; under Turkish rules "I"
    // would become a dotless i.
    value.toLower(icu::Locale::getRoot());
    return toUTF8(value);
}

std::string uppercased(std::string_view text) {
    if (isASCII(text))
        return asciiUppercased(text);
    icu::UnicodeString value = fromUTF8(text);
    value.toUpper(icu::Locale::getRoot());
    return toUTF8(value);
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string asciiUppercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool isWhiteSpace(char32_t c) {
    return c == '\t' || c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string_view trimmed(std::string_view text) {
    return trimmedStartBy(trimmedEndBy(text, isWhiteSpace), isWhiteSpace);
}

std::string_view trimmedWithBreaks(std::string_view text) {
    return trimmedStartBy(trimmedEndBy(text, isSpaceOrBreak), isSpaceOrBreak);
}

std::string_view trimmedStartWithBreaks(std::string_view text) {
    return trimmedStartBy(text, isSpaceOrBreak);
}

bool isControlCharacter(char32_t scalar) {
    // Format characters count too, so a zero-width joiner or a soft hyphen is reported just like a
    // tab or a line feed.
    const auto type = u_charType(static_cast<UChar32>(scalar));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool containsControlCharacter(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT moves i past what it read and gives a negative value for ill-formed bytes, which
        // are skipped rather than reported.
        if (c >= 0 && isControlCharacter(static_cast<char32_t>(c)))
            return true;
    }
    return false;
}

// Asks ICU for the last character boundary at or before the limit. A first character longer than
// maxBytes gives an empty prefix.
std::string_view prefixWithinBytes(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        utext_close(utext);
        // Without break data fall back to whole code points.
        std::size_t cut = maxBytes;
        // Bytes of the form 10xxxxxx continue a scalar, so the cut moves back to a lead byte. The
        // index is in range because the text is longer than maxBytes here.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        return text.substr(0, cut);
    }
    breaks->setText(utext, status);
    // Native indexes of a UTF-8 UText are byte offsets. preceding(maxBytes + 1) would be one
    // character short whenever that offset falls inside a multi-byte character.
    const auto limit = static_cast<int32_t>(maxBytes);
    // When the limit is no boundary, isBoundary leaves the iterator on the next one after it, so
    // previous() gives the last one before. For "abé" with a two-byte é and a limit of 3, that is
    // 4, then 2.
    int32_t cut = breaks->isBoundary(limit) ? limit : breaks->previous();
    utext_close(utext);
    if (cut == icu::BreakIterator::DONE || cut < 0)
        cut = 0;
    return text.substr(0, static_cast<std::size_t>(cut));
}

std::string groupedDigits(std::int64_t number) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(userLocale(), status));
    if (U_FAILURE(status) || !format)
        return std::to_string(number);
    format->setGroupingUsed(true);
    icu::UnicodeString out;
    format->format(static_cast<int64_t>(number), out);
    return toUTF8(out);
}

// The magnitude picks the wording and unit while the signed count is what gets printed, so -1
// reads "-1 byte".
std::string byteCount(std::int64_t bytes) {
    if (bytes == 0)
        return "Zero KB";
    // Unsigned, so that the most negative count has a magnitude too.
    const std::uint64_t magnitude =
        bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
    if (magnitude == 1)
        return std::to_string(bytes) + " byte";
    if (magnitude < 1000)
        return std::to_string(bytes) + " bytes";
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // KB shows whole numbers, MB one decimal, larger units two.
    auto decimalsFor = [](std::size_t unit) { return unit == 0 ? 0 : (unit == 1 ? 1 : 2); };
    // Each step divides by 1000: 1,234,567 starts as 1234.567 KB, passes the 999.5 threshold and
    // becomes 1.234567, shown as "1.2 MB". A 64-bit count reaches about 9.22 EB at most, so the
    // units don't run out.
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // Move up as soon as the value would round to 1000, so 999,500 bytes reads "1 MB", not "1000 KB".
    while (unit + 1 < std::size(units) &&
           std::fabs(value) >= 1000.0 - 0.5 / std::pow(10.0, decimalsFor(unit))) {
        value /= 1000.0;
        ++unit;
    }
    // to_chars, unlike printf, ignores the process locale, which Qt sets from the user's.
    char buffer[64];
    const auto written = std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::fixed,
                                       decimalsFor(unit));
    return trimZeros(std::string(buffer, written.ptr)) + " " + units[unit];
}

// Separators depend on position, not content: an empty part still gets its own, so "a", "" and "b"
// with a comma give "a,,b".
template <class Part> std::string joinedParts(const std::vector<Part>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    return joinedParts(parts, separator);
}

std::string joined(const std::vector<std::string_view>& parts, std::string_view separator) {
    return joinedParts(parts, separator);
}

} // namespace Platform
