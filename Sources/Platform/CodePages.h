#pragma once

#include <string>
#include <string_view>

namespace Platform {

// Bytes of a Windows code page (1252, 1251, 932, 936 ...) as UTF-8; bytes the page doesn't map become
// U+FFFD. An unknown page reads as 1252.
std::string fromCodePage(std::string_view bytes, int codePage);

} // namespace Platform
