#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"

namespace KilnhouseCore::ICOFormat {

// How many pictures the ICO file holds: its directory entries, numbered in directory order; 0 when the
// directory is not there.
std::int64_t count(std::span<const std::uint8_t> bytes);

// The picture at the 0-based index: a PNG entry, or a DIB entry with its AND mask applied. Sides
// above 256 are refused. Throws BakeError::image ("Could not decode NAME.") for data it can't take.
Platform::Bitmap read(std::span<const std::uint8_t> bytes, const std::string& name, std::int64_t index);

// The bytes of an ICO file holding the bitmaps (sides up to 256), one PNG entry each, in order.
// Throws BakeError::image ("Could not draw the icon.") for no bitmaps or a bitmap too large.
std::vector<std::uint8_t> write(std::span<const Platform::Bitmap> images);

} // namespace KilnhouseCore::ICOFormat
