#pragma once

// PNG and JPEG 2000 pictures held inside other files: icon entries and icon elements.
#include <cstdint>
#include <span>

#include "KilnhouseCore/Images/DIBPixels.h"
#include "Platform/Bitmap.h"

namespace KilnhouseCore::EmbeddedPictures {

bool isPNG(std::span<const std::uint8_t> bytes);
// A JP2 box file or a bare codestream.
bool isJPEG2000(std::span<const std::uint8_t> bytes);

// The decoded picture, checked against the limits before its pixels are decoded; the bytes are no
// longer needed once this returns. Throws DIBPixels::Failure for anything it can't take.
Platform::Bitmap png(std::span<const std::uint8_t> bytes, DIBPixels::Limits limits);
Platform::Bitmap jpeg2000(std::span<const std::uint8_t> bytes, DIBPixels::Limits limits);

// PNG bytes of the bitmap as 8-bit RGBA, without metadata. Throws DIBPixels::Failure.
std::vector<std::uint8_t> pngRGBA(const Platform::Bitmap& image);

} // namespace KilnhouseCore::EmbeddedPictures
