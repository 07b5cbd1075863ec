#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Unicode scalars in and out of UTF-8 and UTF-16 byte text.
namespace Platform {

// Appends the UTF-8 bytes of a scalar (at most U+10FFFF, no surrogate).
void appendUTF8(std::string& out, char32_t scalar);

// The scalar starting at byte `at` of valid UTF-8 text and its length in bytes; a truncated
// sequence gives U+FFFD and length 1.
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t at);

// The scalar ending just before byte `end` (> 0) and where it starts; a broken sequence gives U+FFFD
// starting at end - 1.
std::pair<char32_t, std::size_t> scalarBefore(std::string_view text, std::size_t end);

// UTF-16 bytes (after any byte-order mark) as UTF-8; none for an odd length or unpaired surrogates.
std::optional<std::string> utf16ToUTF8(std::string_view bytes, bool littleEndian);

} // namespace Platform
