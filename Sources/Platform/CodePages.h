#pragma once

#include <string>
#include <string_view>

namespace Platform {

// Bytes of a Windows code page (1252, 1251, 932, 936 ...) as UTF-8; bytes the page doesn't map become
// U+FFFD. An unknown page reads as 1252.
std::string fromCodePage(std::string_view bytes, int codePage);

// Text whose encoding nothing names: by its byte-order mark, as UTF-8 when it is valid, else in the
// encoding ICU's detector finds likeliest (ISO-8859-9, Windows-1251, Shift_JIS ...); Windows-1252 when
// the detector finds none. Bytes that don't decode become U+FFFD.
std::string detectedText(std::string_view bytes);

} // namespace Platform
