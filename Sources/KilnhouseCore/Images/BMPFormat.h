#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"

namespace KilnhouseCore::BMPFormat {

// The picture of a BMP file; throws BakeError::image ("Could not decode NAME.") for data it can't take.
Platform::Bitmap read(std::span<const std::uint8_t> bytes, const std::string& name);

// The bytes of a BMP file holding the bitmap.
std::vector<std::uint8_t> write(const Platform::Bitmap& image);

} // namespace KilnhouseCore::BMPFormat
