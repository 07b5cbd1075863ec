#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace KilnhouseCore {

namespace DesignPreviews {
// A Clip Studio Paint document: extension "clip" and the "CSFCHUNK" signature.
bool isClip(std::span<const std::uint8_t> head, std::string_view ext);
} // namespace DesignPreviews

namespace MHTML {
// A saved web page: extension mht or mhtml and a MIME header in the first 2048 bytes.
bool isMHTML(std::span<const std::uint8_t> head, std::string_view ext);
} // namespace MHTML

} // namespace KilnhouseCore
