#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace KilnhouseCore::DesignPreviews {

// A Clip Studio Paint document: extension "clip" and the "CSFCHUNK" signature.
bool isClip(std::span<const std::uint8_t> head, std::string_view ext);

} // namespace KilnhouseCore::DesignPreviews
