#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Platform {

bool isValidUTF8(std::string_view bytes);
// Whether every byte is below 0x80.
bool isASCII(std::string_view bytes);
// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossyUTF8(std::string_view bytes);
// Text of unknown encoding as UTF-8: by its byte-order mark (UTF-8, UTF-16), else as UTF-8 when
// valid, else as Windows-1252. None for UTF-16 that doesn't decode.
std::optional<std::string> decodedText(std::string bytes);
// "%41" style escapes decoded; none when an escape is broken or the result isn't UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);
// The same for any bytes: none only when an escape is broken.
std::optional<std::string> percentDecodedBytes(std::string_view text);

} // namespace Platform
