#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Bitmap.h"

// PNG for photos. Once its rows are filtered a photo is noise that deflate's string matching barely
// shortens: coding runs alone gives the same size at a fraction of the time.
namespace KilnhouseCore::PNGFormat {

// The bytes of a PNG holding an 8-bit grey, grey and alpha, RGB or RGBA bitmap, its rows averaged
// and run-length coded, when a sample of its rows comes out no larger that way than through string
// matching, as a photo's does; nullopt for any other bitmap (drawings, text, 16-bit samples) or when
// its pixels can't be computed, which the image library's saver then writes. Carries no metadata but
// the resolution.
std::optional<std::vector<std::uint8_t>> writePhoto(const Platform::Bitmap& image);

} // namespace KilnhouseCore::PNGFormat
