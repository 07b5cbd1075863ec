#pragma once

#include <cstdint>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"

// What the TGA, PSD and OpenEXR readers share: the size a decode may reach and their one sentence.
namespace KilnhouseCore::CodecLimits {

// The image path's own ceiling: no picture above 100 megapixels is decoded.
constexpr std::int64_t pixelLimit = 100'000'000;

// Divides instead of multiplying, so that no declared size can overflow the test.
inline bool withinPixelLimit(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 && width <= pixelLimit / height;
}

inline BakeError undecodable(const std::string& name) {
    return BakeError::image("Could not decode " + name + ".");
}

} // namespace KilnhouseCore::CodecLimits
