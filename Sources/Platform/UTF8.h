#pragma once

#include <string>
#include <string_view>

namespace Platform {

bool isValidUTF8(std::string_view bytes);
// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossyUTF8(std::string_view bytes);

} // namespace Platform
