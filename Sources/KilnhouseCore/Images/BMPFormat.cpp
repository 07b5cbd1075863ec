/*
 * Reads BMP files into bitmaps and writes bitmaps as 24-bit BMP bytes. Reading checks the 14-byte
 * file header here and hands everything after it to DIBPixels, with the pixel offset shifted to
 * count from there. Writing builds the complete file in memory, header fields first, then padded
 * rows. Both directions turn the platform's failures into BakeError::image.
 */
#include "KilnhouseCore/Images/BMPFormat.h"

#include <limits>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/DIBPixels.h"
#include "Platform/Failure.h"

namespace KilnhouseCore::BMPFormat {
namespace {

constexpr std::size_t fileHeader = 14;

// Lowest byte first, as BMP fields need: 54 in four bytes becomes 36 00 00 00 in hexadecimal.
void putLE(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

} // namespace

Platform::Bitmap read(std::span<const std::uint8_t> bytes, const std::string& name) {
    const auto refuse = [&name]() { return BakeError::image("Could not decode " + name + "."); };
    // The size test comes first, so the signature bytes and the offset bytes 10 to 13 exist when
    // they are read.
    if (bytes.size() < fileHeader + 4 || bytes[0] != 'B' || bytes[1] != 'M')
        throw refuse();
    // The pixel offset counts from the start of the file; the DIB starts after the file header.
    const std::uint64_t offset = std::uint64_t(bytes[10]) | std::uint64_t(bytes[11]) << 8 |
                                 std::uint64_t(bytes[12]) << 16 | std::uint64_t(bytes[13]) << 24;
    // The lower bound also keeps the unsigned offset - fileHeader below from wrapping around.
    if (offset < fileHeader || offset > bytes.size())
        throw refuse();
    try {
        return DIBPixels::bitmap(
            DIBPixels::decode(bytes.subspan(fileHeader), false, {}, offset - fileHeader));
    } catch (const DIBPixels::Failure&) {
        throw refuse();
    } catch (const Platform::Failure&) {
        throw refuse();
    }
}

std::vector<std::uint8_t> write(const Platform::Bitmap& image) {
    if (!image)
        throw BakeError::image("Could not allocate the output image.");
    std::vector<std::uint8_t> rgba;
    try {
        rgba = image.rgba();
    } catch (const Platform::Failure&) {
        throw BakeError::image("Could not allocate the output image.");
    }
    const std::uint64_t width = std::uint64_t(image.width()), height = std::uint64_t(image.height());
    // Rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
    const std::uint64_t stride = (width * 3 + 3) / 4 * 4;
    const std::uint64_t pixelBytes = stride * height;
    constexpr std::uint64_t headers = fileHeader + 40;
    // The file size field has 32 bits and the width field is signed.
    if (pixelBytes + headers > std::numeric_limits<std::uint32_t>::max() ||
        width > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
        throw BakeError::image("Could not allocate the output image.");

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(headers + pixelBytes));
    out.push_back('B');
    out.push_back('M');
    putLE(out, headers + pixelBytes, 4);
    putLE(out, 0, 4);
    putLE(out, headers, 4);
    putLE(out, 40, 4); // BITMAPINFOHEADER: the header every reader takes
    putLE(out, width, 4);
    putLE(out, height, 4); // positive: rows from the bottom
    putLE(out, 1, 2);
    putLE(out, 24, 2);
    putLE(out, 0, 4); // no compression
    putLE(out, pixelBytes, 4);
    putLE(out, 2835, 4); // 72 pixels an inch, in pixels a metre
    putLE(out, 2835, 4);
    putLE(out, 0, 4);
    putLE(out, 0, 4);
    // The test runs before the decrement, so the unsigned y still reaches row 0 and stops there.
    for (std::uint64_t y = height; y-- > 0;) {
        const std::uint8_t* row = rgba.data() + y * width * 4;
        for (std::uint64_t x = 0; x < width; ++x) {
            // BMP wants blue, green, red; the source bytes are red, green, blue, alpha.
            out.push_back(row[x * 4 + 2]);
            out.push_back(row[x * 4 + 1]);
            out.push_back(row[x * 4]);
        }
        out.resize(out.size() + static_cast<std::size_t>(stride - width * 3), 0);
    }
    return out;
}

} // namespace KilnhouseCore::BMPFormat
