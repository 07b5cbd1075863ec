#pragma once

// The pixels of a device-independent bitmap: the picture inside BMP files and the DIB entries of
// icons and cursors. Every reader of those formats unpacks rows, palettes, bit fields, RLE and the
// icon AND mask here.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "Platform/Bitmap.h"

namespace KilnhouseCore::DIBPixels {

// What the unpacking refuses; the callers turn it into their own sentence.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum Compression : std::uint32_t { rgb = 0, rle8 = 1, rle4 = 2, bitFields = 3, alphaBitFields = 6 };

struct Header {
    std::uint32_t size = 0; // 12 for the OS/2 core header, 16 to 124 for the others
    std::int64_t width = 0;
    std::int64_t height = 0; // of the picture, positive; halved already for icons
    bool topDown = false;
    int bits = 0;
    std::uint32_t compression = rgb;
    std::uint32_t colours = 0; // palette entries stored, as declared
    // Red, green, blue and alpha; all zero unless the pixels are bit fields (or 16 and 32 bits).
    std::array<std::uint32_t, 4> masks{};
    bool explicitMasks = false;      // the file states its masks
    std::uint64_t paletteOffset = 0; // from the start of the header
    int paletteEntry = 4;            // bytes per palette entry: 3 in the core header
};

// An index past the palette's colours, refused under the cursor rules.
class MissingColour : public Failure {
  public:
    using Failure::Failure;
};

// How an icon entry is read: as icon files are read everywhere, or by the cursor reader's stricter
// rules, under which the AND mask clears pixels whatever their alpha, only 32-bit pixels of zero alpha
// read as opaque, and an index past the palette's colours fails with MissingColour.
enum class IconRules { lenient, cursor };

// The largest picture the callers let through: sides and area, checked before anything is allocated.
struct Limits {
    std::int64_t side = 8192;
    std::int64_t pixels = 100'000'000;
};

// Straight RGBA rows from the top.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// The header at the start of dib. An icon's header declares the height of pixels and AND mask
// together, which is halved here. Throws Failure for a header this unpacking can't take.
Header header(std::span<const std::uint8_t> dib, bool icon, Limits limits);

// The picture of the DIB at the start of dib. Pixels begin at pixelOffset (from the start of dib)
// when given, else right after the palette, as in icons. For icons the AND mask follows the pixels
// and makes pixels transparent when the pixels carry no alpha of their own. 32-bit pixels whose
// alpha is zero everywhere are opaque. Throws Failure for data it can't take.
Picture decode(std::span<const std::uint8_t> dib, bool icon, Limits limits,
               std::optional<std::uint64_t> pixelOffset = std::nullopt, IconRules rules = IconRules::lenient);

// A bitmap of the picture: RGB when every pixel is opaque, else RGBA.
Platform::Bitmap bitmap(const Picture& picture);

} // namespace KilnhouseCore::DIBPixels
