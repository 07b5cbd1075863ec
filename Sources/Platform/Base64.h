#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 with the standard alphabet and padding.
namespace Platform {

// The value 0 to 63 of a character of the standard alphabet; -1 for any other character.
int base64DigitValue(char c);

// The Base64 text of the bytes, padded, without line breaks.
std::string base64(std::string_view bytes);

// The bytes of Base64 text; white space anywhere and missing padding are accepted. None for any
// other character, text after the padding, or a dangling single character.
std::optional<std::string> fromBase64(std::string_view text);

// The bytes of Base64 text as mail and PEM carry it: every character outside the alphabet is skipped
// and "=" ends the data. None for a digit after the padding or a dangling single digit.
std::optional<std::string> fromLenientBase64(std::string_view text);

} // namespace Platform
