#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"

namespace KilnhouseCore::ICNSFormat {

// How many pictures the ICNS file holds, in the order read() numbers them.
std::int64_t count(std::span<const std::uint8_t> bytes);

// The picture at the 0-based index; throws BakeError::image ("Could not decode NAME.") for data it
// can't take.
Platform::Bitmap read(std::span<const std::uint8_t> bytes, const std::string& name, std::int64_t index);

// The bytes of an ICNS file holding the square bitmaps, one entry each.
std::vector<std::uint8_t> write(std::span<const Platform::Bitmap> images);

} // namespace KilnhouseCore::ICNSFormat
