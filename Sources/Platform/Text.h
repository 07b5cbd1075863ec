#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Unicode and locale text helpers over ICU. All texts are UTF-8; invalid bytes become U+FFFD.
namespace Platform {

std::string composed(std::string_view text);    // canonical composition (NFC)
std::string caseFolded(std::string_view text);  // full Unicode case folding
std::string lowercased(std::string_view text);  // locale-independent
std::string uppercased(std::string_view text);  // locale-independent
std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);
inline char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
inline bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// White space: tab and the space separators (general category Zs). Line breaks: LF, VT, FF, CR,
// U+0085, U+2028 and U+2029.
bool isWhiteSpace(char32_t scalar);
bool isLineBreak(char32_t scalar);

// The byte length of the line-break character (as isLineBreak) starting at byte `at` (< size) of
// UTF-8 text, 0 when none starts there: a CR LF pair is two breaks.
inline std::size_t lineBreakCharacterLength(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x0A && c <= 0x0D)
        return 1;
    if (c == 0xC2 && text.substr(at + 1, 1) == "\x85")
        return 2;
    if (c == 0xE2 && (text.substr(at + 1, 2) == "\x80\xA8" || text.substr(at + 1, 2) == "\x80\xA9"))
        return 3;
    return 0;
}

// The same, with a carriage return and the line feed after it one break of two bytes.
inline std::size_t lineBreakLength(std::string_view text, std::size_t at) {
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
        return 2;
    return lineBreakCharacterLength(text, at);
}

// The text without white space at either end; line breaks stay.
std::string_view trimmed(std::string_view text);
// The text without white space and line breaks at either end.
std::string_view trimmedWithBreaks(std::string_view text);
// The text without white space and line breaks at its start, for a text cut off at its end.
std::string_view trimmedStartWithBreaks(std::string_view text);

// General categories Cc and Cf.
bool isControlCharacter(char32_t scalar);
bool containsControlCharacter(std::string_view text);

// The longest prefix of whole user-perceived characters (grapheme clusters) within maxBytes.
std::string_view prefixWithinBytes(std::string_view text, std::size_t maxBytes);

// The number with the user's locale digit grouping, e.g. "10,000". The C locale counts as US English.
std::string groupedDigits(std::int64_t number);

// A byte count in decimal units as a file manager shows it, e.g. "512 bytes", "12 KB", "2.1 GB".
std::string byteCount(std::int64_t bytes);

// The parts with the separator between them.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);
std::string joined(const std::vector<std::string_view>& parts, std::string_view separator);

} // namespace Platform
