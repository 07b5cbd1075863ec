#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Files that are themselves a text encoding of other bytes: Base64, hex dumps and data URIs.
namespace KilnhouseCore::CodeEmbed {

// Encoded files above this many bytes are refused.
inline constexpr std::uint64_t maxDecodeBytes = 268435456;
// How much encoded text naming the payload reads; enough for its leading bytes in any of the forms.
inline constexpr std::size_t namingPrefixBytes = 65536;

// Whether the first non-empty line starts with 6 to 16 hex digits, a colon and a blank.
bool isHexDump(std::string_view text);

// The bytes the file encodes. Throws BakeError::invalid when it is over 256 MB or not decodable, and
// std::filesystem::filesystem_error when it can't be read or isn't UTF-8 text.
std::vector<std::uint8_t> decode(const std::filesystem::path& url);

// The extension the decoded bytes would be saved under, without the dot; none when the file doesn't
// decode. Reads only the first namingPrefixBytes of a larger file, so damage further on goes unseen.
std::optional<std::string> decodedExtension(const std::filesystem::path& url);

} // namespace KilnhouseCore::CodeEmbed
