/*
 * Decodes a device-independent bitmap, either standing alone or inside an icon or cursor entry,
 * into RGBA rows stored top-down. header() reads and checks the fields first, so the size, depth,
 * compression and masks that the later steps index with are already within bounds. decode() then
 * locates palette and pixels, fills a Canvas through unpackRows() or unpackRLE(), and settles
 * transparency from the alpha channel and the icon's mask. bitmap() turns the resulting Picture
 * into a platform bitmap. Malformed input is reported by throwing Failure, or MissingColour for an
 * index beyond the known colours.
 */
#include "KilnhouseCore/Images/DIBPixels.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "Platform/ByteCursor.h"

namespace KilnhouseCore::DIBPixels {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Handed to ByteCursor as its failure action, so an out-of-range read surfaces as Failure like the
// other format errors here.
struct ThrowFailure {
    [[noreturn]] void operator()() const { throw Failure("The bitmap ends early."); }
};
using Cursor = Platform::ByteCursor<ThrowFailure>;

std::uint32_t le16(Bytes b, std::uint64_t at) {
    return static_cast<std::uint32_t>(Cursor(b).leAt(at, 2));
}
std::uint32_t le32(Bytes b, std::uint64_t at) {
    return static_cast<std::uint32_t>(Cursor(b).leAt(at, 4));
}

// One colour channel of bit-field pixels, scaled to 8 bits with rounding, so that the largest value
// becomes 255 and zero stays 0.
class Channel {
  public:
    // An absent channel has mask 0; a shift of 0 and a largest value of 1 keep the division valid
    // and make it read as 0.
    explicit Channel(std::uint32_t mask)
        : mask_(mask), shift_(mask ? std::countr_zero(mask) : 0),
          largest_(mask ? std::uint64_t(mask >> shift_) : 1) {}

    bool present() const { return mask_ != 0; }

    // The sum is 64-bit because a wide mask times 255 overflows 32 bits. For mask 0x7c00 a stored
    // 16 gives (16 * 255 + 15) / 31 = 132.
    std::uint8_t operator()(std::uint32_t pixel) const {
        const std::uint64_t value = (pixel & mask_) >> shift_;
        return static_cast<std::uint8_t>((value * 255 + largest_ / 2) / largest_);
    }

  private:
    std::uint32_t mask_;
    int shift_;
    std::uint64_t largest_;
};

// Channel scales by the shifted mask as the largest value, which holds only when the set bits are
// adjacent. 0x7c00 shifts to 0x1f, and 0x1f & 0x20 is 0; binary 101 leaves 101 & 110 = 100 and is
// refused. An empty mask counts as contiguous.
bool contiguous(std::uint32_t mask) {
    if (!mask)
        return true;
    const std::uint32_t shifted = mask >> std::countr_zero(mask);
    return (shifted & (shifted + 1)) == 0;
}

// Rows are padded to whole 32-bit units: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
// units, so 12 bytes.
std::uint64_t rowBytes(std::int64_t width, int bits) {
    return (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bits) + 31) / 32 * 4;
}

// Pixels being filled in: rows as stored (bottom-up unless the header says otherwise).
class Canvas {
  public:
    // The buffer starts zeroed. The narrowing to int and the size product rely on header() having
    // checked both sides against the limits.
    Canvas(const Header& header)
        : width_(static_cast<int>(header.width)), height_(static_cast<int>(header.height)),
          topDown_(header.topDown),
          rgba_(static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height) * 4) {}

    // The pixel at x of the stored row, as RGBA.
    std::uint8_t* at(std::int64_t x, std::int64_t storedRow) {
        // Callers count rows in file order and the flip happens here alone: with height 4, stored
        // row 0 of a bottom-up bitmap lands in output row 3.
        const std::int64_t row = topDown_ ? storedRow : height_ - 1 - storedRow;
        return rgba_.data() + (static_cast<std::size_t>(row) * static_cast<std::size_t>(width_) +
                               static_cast<std::size_t>(x)) *
                                  4;
    }
    void put(std::int64_t x, std::int64_t storedRow, const std::array<std::uint8_t, 4>& colour) {
        std::copy(colour.begin(), colour.end(), at(x, storedRow));
    }

    int width() const { return width_; }
    int height() const { return height_; }
    std::vector<std::uint8_t>& rgba() { return rgba_; }

  private:
    int width_;
    int height_;
    bool topDown_;
    std::vector<std::uint8_t> rgba_;
};

using Palette = std::vector<std::array<std::uint8_t, 4>>;

// The colours that are stored; indexes past them read black, as other readers do.
Palette palette(Bytes dib, const Header& header, std::uint64_t end) {
    if (header.bits > 8)
        return {};
    const std::uint64_t declared = std::min<std::uint64_t>(header.colours, 1u << header.bits);
    // Entries are read only up to `end`, where the pixels start. The comparison comes first
    // because the unsigned subtraction would wrap when the pixels begin before the palette.
    const std::uint64_t room =
        end > header.paletteOffset ? (end - header.paletteOffset) / std::uint64_t(header.paletteEntry) : 0;
    Palette colours(static_cast<std::size_t>(std::min(declared, room)));
    for (std::size_t i = 0; i < colours.size(); ++i) {
        // Entries are stored blue, green, red; a fourth byte, where the entry has one, is ignored
        // and the colour is made opaque.
        const Bytes entry = Cursor(dib).bytesAt(header.paletteOffset + i * header.paletteEntry, 3);
        colours[i] = {entry[2], entry[1], entry[0], 255};
    }
    // Filling up to 2^bits entries means every index that the pixel depth can express is a valid
    // subscript.
    colours.resize(std::size_t{1} << header.bits, {0, 0, 0, 255});
    return colours;
}

// Reads through raw pointers without bounds checks, so the caller must first ensure that `pixels`
// holds stride * height bytes. Indexes at or above `coloursKnown` throw, even though the padded
// palette has an entry for them.
void unpackRows(Bytes pixels, const Header& header, const Palette& colours, Canvas& canvas,
                std::uint64_t coloursKnown) {
    const std::uint64_t stride = rowBytes(header.width, header.bits);
    const Channel red(header.masks[0]), green(header.masks[1]), blue(header.masks[2]), alpha(header.masks[3]);
    for (std::int64_t y = 0; y < header.height; ++y) {
        const std::uint8_t* row = pixels.data() + static_cast<std::size_t>(stride * std::uint64_t(y));
        for (std::int64_t x = 0; x < header.width; ++x) {
            switch (header.bits) {
            case 1:
            case 4:
            case 8: {
                const std::uint64_t bit = std::uint64_t(x) * std::uint64_t(header.bits);
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12:
                // byte 1, shift 8 - 4 - 4 = 0, the low nibble.
                const unsigned shift = 8 - header.bits - static_cast<unsigned>(bit % 8);
                const unsigned index = (row[bit / 8] >> shift) & ((1u << header.bits) - 1);
                if (index >= coloursKnown)
                    throw MissingColour("A pixel refers to a missing palette colour.");
                canvas.put(x, y, colours[index]);
                break;
            }
            case 24: {
                const std::uint8_t* p = row + x * 3;
                canvas.put(x, y, {p[2], p[1], p[0], 255});
                break;
            }
            default: {
                const std::uint8_t* p = row + x * (header.bits / 8);
                // The top byte is widened before its shift, since shifting a promoted int by 24
                // could reach the sign bit.
                const std::uint32_t value = header.bits == 16 ? std::uint32_t(p[0] | p[1] << 8)
                                                              : std::uint32_t(p[0] | p[1] << 8 | p[2] << 16) |
                                                                    std::uint32_t(p[3]) << 24;
                canvas.put(x, y,
                           {red(value), green(value), blue(value),
                            alpha.present() ? alpha(value) : std::uint8_t(255)});
            }
            }
        }
    }
}

// RLE8 and RLE4: runs, literal stretches, row ends and jumps. Pixels the data skips keep colour 0
// of the palette. Every step consumes input, so the walk ends with the data.
void unpackRLE(Bytes data, const Header& header, const Palette& colours, Canvas& canvas) {
    const bool four = header.compression == rle4;
    std::int64_t x = 0, y = 0;
    auto put = [&](unsigned index) {
        // Pixels beyond the right edge are dropped while x still advances; x returns to 0 only at
        // an end-of-row code, so long stretches don't wrap into the next row.
        if (x < header.width && y < header.height)
            canvas.put(x, y, colours[index]);
        ++x;
    };
    std::size_t at = 0;
    while (at + 1 < data.size() && y < header.height) {
        const unsigned count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {
            // An RLE4 run alternates the two nibbles: count 3 with value 0x12 gives 1, 2, 1.
            for (unsigned i = 0; i < count && x < header.width; ++i)
                put(four ? (i % 2 ? value & 15 : value >> 4) : value);
            continue;
        }
        if (value == 0) { // end of row
            x = 0;
            ++y;
        } else if (value == 1) { // end of picture
            break;
        } else if (value == 2) { // jump right and up
            if (at + 1 >= data.size())
                break;
            x += data[at];
            y += data[at + 1];
            at += 2;
        } else { // literal pixels, padded to a 16-bit boundary
            // Five RLE4 literals take (5 + 1) / 2 = 3 bytes, and the padding below moves on by 4.
            // A stretch cut short by the end of data stops decoding and keeps the pixels drawn so
            // far.
            const std::size_t length = four ? (value + 1) / 2 : value;
            if (length > data.size() - at)
                break;
            for (unsigned i = 0; i < value; ++i) {
                const std::uint8_t byte = data[at + (four ? i / 2 : i)];
                put(four ? (i % 2 ? byte & 15 : byte >> 4) : byte);
            }
            at += length + length % 2;
        }
    }
}

} // namespace

// Reads either the 12-byte header, with 16-bit sides and 3-byte palette entries, or one of the
// longer layouts, whose optional fields are read only if the stated size covers them. Everything
// is validated before the result is returned, and decode() depends on that when it computes
// offsets and allocates.
Header header(Bytes dib, bool icon, Limits limits) {
    Header h;
    h.size = le32(dib, 0);
    std::int64_t height = 0;
    if (h.size == 12) {
        h.width = le16(dib, 4);
        height = le16(dib, 6);
        h.bits = static_cast<int>(le16(dib, 10));
        if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 24)
            throw Failure("The bitmap has an unsupported depth.");
        h.paletteEntry = 3;
        h.colours = h.bits <= 8 ? 1u << h.bits : 0;
    } else {
        constexpr std::array<std::uint32_t, 7> sizes{16, 40, 52, 56, 64, 108, 124};
        if (std::find(sizes.begin(), sizes.end(), h.size) == sizes.end())
            throw Failure("The bitmap header is unknown.");
        Cursor(dib).require(0, h.size);
        h.width = static_cast<std::int32_t>(le32(dib, 4));
        height = static_cast<std::int32_t>(le32(dib, 8));
        h.bits = static_cast<int>(le16(dib, 14));
        h.compression = h.size >= 20 ? le32(dib, 16) : rgb;
        h.colours = h.size >= 36 ? le32(dib, 32) : 0;
    }
    if (height < 0) {
        h.topDown = true;
        // Negating in 64 bits keeps the lowest 32-bit height from overflowing.
        height = -height;
    }
    if (icon) {
        if (h.topDown)
            throw Failure("An icon's bitmap can't be stored top-down.");
        // An icon's stated height covers the colour rows and the mask rows together: 64 means a
        // picture 32 rows high.
        height /= 2;
    }
    h.height = height;
    // Dividing the pixel limit avoids a product that could overflow; the zero test before it
    // protects the division and also catches an icon height of 1, halved to 0.
    if (h.width <= 0 || h.height <= 0 || h.width > limits.side || h.height > limits.side ||
        h.width > limits.pixels / h.height)
        throw Failure("The bitmap's size is out of bounds.");

    constexpr std::array<int, 6> depths{1, 4, 8, 16, 24, 32};
    if (std::find(depths.begin(), depths.end(), h.bits) == depths.end())
        throw Failure("The bitmap has an unsupported depth.");
    // Sizes 16 and 64 are OS/2 headers, whose compressions 3 and 4 mean Huffman coding and RLE24.
    const bool os2 = h.size == 16 || h.size == 64;
    const bool fields = !os2 && (h.compression == bitFields || h.compression == alphaBitFields);
    const bool fits = h.compression == rgb || (h.compression == rle8 && h.bits == 8) ||
                      (h.compression == rle4 && h.bits == 4) || (fields && (h.bits == 16 || h.bits == 32));
    // Top-down order is accepted for uncompressed and bit-field pixels, but not for run-length
    // data.
    if (!fits || (h.topDown && h.compression != rgb && !fields))
        throw Failure("The bitmap's compression is unsupported.");

    h.paletteOffset = h.size;
    if (fields) {
        h.explicitMasks = true;
        // With a 40-byte header the masks follow it, pushing the palette back by 12 or 16 bytes.
        // Larger headers contain them at the same offset 40, so the palette still starts at the
        // header's end.
        const int stated = h.size == 40 ? (h.compression == alphaBitFields ? 4 : 3) : (h.size >= 56 ? 4 : 3);
        for (int i = 0; i < stated; ++i)
            h.masks[std::size_t(i)] = le32(dib, 40 + 4 * std::uint64_t(i));
        if (h.size == 40)
            h.paletteOffset += 4 * std::uint64_t(stated);
        for (std::uint32_t mask : h.masks)
            if (!contiguous(mask))
                throw Failure("The bitmap's colour masks are not contiguous.");
    } else if (h.bits == 16) {
        h.masks = {0x7c00, 0x03e0, 0x001f, 0};
    } else if (h.bits == 32) {
        // The fourth byte is alpha in icons and in most 32-bit files; all zero reads as opaque.
        h.masks = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};
    }
    // A count of zero stands for the full palette, such as 256 colours at 8 bits.
    if (h.bits <= 8 && (h.colours == 0 || h.size == 12))
        h.colours = 1u << h.bits;
    return h;
}

// `pixelOffset` counts from the start of `dib`. Without it the pixels are taken to follow the
// palette directly, so the whole declared palette must be present; with it a shortened palette is
// tolerated and filled with black.
Picture decode(Bytes dib, bool icon, Limits limits, std::optional<std::uint64_t> pixelOffset,
               IconRules rules) {
    const bool cursor = rules == IconRules::cursor;
    const Header h = header(dib, icon, limits);
    // Under the cursor rules a colour count beside 16 to 32-bit pixels announces no palette.
    const std::uint64_t stored =
        cursor && h.bits > 8 ? 0 : std::uint64_t(h.colours) * std::uint64_t(h.paletteEntry);
    if (h.paletteOffset > dib.size() || (!pixelOffset && stored > dib.size() - h.paletteOffset))
        throw Failure("The bitmap's palette runs past its end.");
    // This uses the declared count, not the one palette() clamps: 300 colours at 8 bits still move
    // the pixels past 300 entries, though only 256 are loaded.
    const std::uint64_t start = pixelOffset.value_or(h.paletteOffset + stored);
    if (start > dib.size())
        throw Failure("The bitmap's pixels lie past its end.");
    const Palette colours = palette(dib, h, std::min<std::uint64_t>(start, dib.size()));

    const bool rle = h.compression == rle8 || h.compression == rle4;
    const std::uint64_t stride = rowBytes(h.width, h.bits);
    const std::uint64_t pixelBytes = stride * std::uint64_t(h.height);
    // Run-length data has no size known in advance, so unpackRLE() does its own bounds checks.
    if (!rle && pixelBytes > dib.size() - start)
        throw Failure("The bitmap's pixels run past its end.");

    Canvas canvas(h);
    const Bytes pixels = dib.subspan(static_cast<std::size_t>(start));
    if (rle) {
        // Run-length data may skip pixels, so they are preset to colour 0.
        for (std::int64_t y = 0; y < h.height; ++y)
            for (std::int64_t x = 0; x < h.width; ++x)
                canvas.put(x, y, colours[0]);
        unpackRLE(pixels, h, colours, canvas);
    } else {
        // Cursor rules refuse indexes past the declared count: with 10 colours at 4 bits, index 12
        // throws. Otherwise the count is the padded palette's size, and index 12 reads black.
        const std::uint64_t known =
            cursor ? std::min<std::uint64_t>(h.colours, std::uint64_t{1} << std::min(h.bits, 8))
                   : colours.size();
        unpackRows(pixels, h, colours, canvas, known);
    }

    std::vector<std::uint8_t>& rgba = canvas.rgba();
    bool carriesAlpha = false;
    // One non-zero alpha byte is enough to trust the channel. If all are zero, the picture would
    // vanish, so it becomes opaque.
    if (h.masks[3] && (!cursor || h.bits == 32)) {
        for (std::size_t i = 3; i < rgba.size() && !carriesAlpha; i += 4)
            carriesAlpha = rgba[i] != 0;
        if (!carriesAlpha)
            for (std::size_t i = 3; i < rgba.size(); i += 4)
                rgba[i] = 255;
    }

    // The AND mask: one bit a pixel, set where the icon is transparent. Some writers leave it out of
    // 32-bit entries, so a missing mask reads as all opaque.
    const std::uint64_t maskStride = rowBytes(h.width, 1);
    // The mask is skipped when real alpha was found, except under cursor rules, which apply both.
    // Testing `!rle` before the subtraction matters: only for uncompressed pixels has pixelBytes
    // been checked to fit, so that the difference can't wrap.
    if (icon && (cursor || !carriesAlpha) && !rle &&
        maskStride * std::uint64_t(h.height) <= dib.size() - start - pixelBytes) {
        const std::uint8_t* mask = pixels.data() + pixelBytes;
        for (std::int64_t y = 0; y < h.height; ++y)
            for (std::int64_t x = 0; x < h.width; ++x)
                if ((mask[std::uint64_t(y) * maskStride + std::uint64_t(x) / 8] >> (7 - x % 8)) & 1)
                    canvas.at(x, y)[3] = 0;
    }
    // The pixels are moved out of the canvas through the reference, so the canvas must not be used
    // afterwards.
    return {canvas.width(), canvas.height(), std::move(rgba)};
}

// Fully opaque pictures lose their alpha channel and become three-channel, 8-bit bitmaps: two
// pixels shrink from 8 bytes to 6. A single alpha below 255 keeps RGBA for the whole picture.
Platform::Bitmap bitmap(const Picture& picture) {
    const std::vector<std::uint8_t>& rgba = picture.rgba;
    bool opaque = true;
    for (std::size_t i = 3; i < rgba.size() && opaque; i += 4)
        opaque = rgba[i] == 255;
    if (!opaque)
        return Platform::Bitmap::fromRGBA(picture.width, picture.height, rgba);
    std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
    for (std::size_t from = 0, to = 0; from < rgba.size(); from += 4, to += 3)
        std::copy_n(rgba.begin() + static_cast<std::ptrdiff_t>(from), 3,
                    rgb.begin() + static_cast<std::ptrdiff_t>(to));
    return Platform::Bitmap::fromSamples(picture.width, picture.height, 3, 8, rgb);
}

} // namespace KilnhouseCore::DIBPixels
