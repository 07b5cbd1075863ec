#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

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
std::vector<std::uint8_t> decode(const std::filesystem::path& path);

// The extension the decoded bytes would be saved under, without the dot; none when the file doesn't
// decode. Reads only the first namingPrefixBytes of a larger file, so damage further on goes unseen.
std::optional<std::string> decodedExtension(const std::filesystem::path& path);

// Files written as source code, Base64, hex dumps and data URIs, and encoded files decoded back.

// Files above these sizes are refused: as Base64, hex or a data URI, and as source code.
inline constexpr std::uint64_t maxEncodingBytes = 134217728;
inline constexpr std::uint64_t maxSourceBytes = 16777216;

// Writes the source as `format` (one of the ten languages, base64, hex, dataURI or decoded) into
// the new file `target`.
void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format);

// The whole output text of one of the ten languages; `text` is set for a source of UTF-8 text.
std::string code(OutputFormat format, std::string_view symbol, std::string_view data,
                 const std::optional<std::string_view>& text, std::string_view file);

// A lower camel case identifier made of the ASCII words of the stem.
std::string identifier(std::string_view stem);
std::string wrapped(std::string_view text, std::size_t width);
// The default layout of xxd.
std::string hexDump(std::string_view bytes);
// "application/octet-stream" when the extension names no type.
std::string mimeType(const std::filesystem::path& path);
// Lines with their line feed; long lines cut after about 16,000 bytes at a character's end.
std::vector<std::string_view> split(std::string_view text);
std::vector<std::string> rows(std::string_view bytes, std::size_t perRow, const char* pattern);
std::string escapeC(std::string_view text);
std::string escapeJava(std::string_view text);
std::string pythonString(std::string_view text);
std::string escapeRust(std::string_view text);

} // namespace KilnhouseCore::CodeEmbed
