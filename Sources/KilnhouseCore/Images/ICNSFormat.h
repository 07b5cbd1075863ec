#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"

namespace KilnhouseCore::ICNSFormat {

// How many pictures the ICNS file holds: every element the inspector counts as a picture. read()
// numbers them largest first (elements of one size in file order), so picture 0 has the size the
// inspector records; 0 when the element framing is broken.
std::int64_t count(std::span<const std::uint8_t> bytes);

// The picture at the 0-based index: a PNG or JPEG 2000 element, RLE-packed RGB with its 8-bit mask
// element, RLE-packed ARGB or a one-bit icon. Sides above 1024 are refused. Throws
// BakeError::image ("Could not decode NAME.") for data it can't take.
Platform::Bitmap read(std::span<const std::uint8_t> bytes, const std::string& name, std::int64_t index);

// The bytes of an ICNS file holding the square bitmaps, one entry each, in order: sides 16, 32 and 48
// as RLE-packed RGB with an 8-bit mask, 64 to 1024 as PNG. Throws BakeError::image ("Could not draw
// the icon.") for no bitmaps or a bitmap of another shape or side.
std::vector<std::uint8_t> write(std::span<const Platform::Bitmap> images);

} // namespace KilnhouseCore::ICNSFormat
