#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"

namespace KilnhouseCore::BMPFormat {

// The picture of a BMP file; throws BakeError::image ("Could not decode NAME.") for data it can't take.
Platform::Bitmap read(std::span<const std::uint8_t> bytes, const std::string& name);

// The bytes of a 24-bit BMP file holding the bitmap, rows from the bottom; alpha is dropped, so the
// caller flattens first. Throws BakeError::image ("Could not allocate the output image.") for a
// bitmap that has no pixels or is too large for the format.
std::vector<std::uint8_t> write(const Platform::Bitmap& image);

} // namespace KilnhouseCore::BMPFormat
