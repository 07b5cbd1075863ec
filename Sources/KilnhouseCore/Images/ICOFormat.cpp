/*
 * Reads and builds ICO containers: a 6-byte header, 16-byte directory entries, then the picture
 * data that the entries point to by offset and length. read() leans on count() for both the header
 * check and the index bound, then hands the entry's bytes to the PNG or the DIB decoder under the
 * same limits and turns either decoder's failure into one BakeError. write() encodes every picture
 * before it lays out the directory, because an entry states the length and offset of data that
 * comes later.
 */
#include "KilnhouseCore/Images/ICOFormat.h"

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/DIBPixels.h"
#include "KilnhouseCore/Images/EmbeddedPictures.h"
#include "Platform/Failure.h"

namespace KilnhouseCore::ICOFormat {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The directory stores sides in a byte, 0 meaning 256; larger pictures are not icons.
constexpr DIBPixels::Limits iconLimits{256, 256 * 256};
constexpr std::size_t directoryStart = 6, entrySize = 16;

// Starts at the highest byte and shifts towards the lowest, so the bytes 01 02 give 0x0201. The
// caller must have checked that at + width lies within b.
std::uint32_t le(Bytes b, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width; i-- > 0;)
        value = value << 8 | b[at + static_cast<std::size_t>(i)];
    return value;
}

void putLE(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

} // namespace

std::int64_t count(Bytes bytes) {
    if (bytes.size() < directoryStart || le(bytes, 0, 2) != 0 || le(bytes, 2, 2) != 1)
        return 0;
    const std::uint32_t entries = le(bytes, 4, 2);
    // Two entries need 6 + 2 * 16 = 38 bytes. Only the directory is checked here; read() checks
    // where each picture lies.
    if (directoryStart + entrySize * entries > bytes.size())
        return 0;
    return entries;
}

Platform::Bitmap read(Bytes bytes, const std::string& name, std::int64_t index) {
    const auto refuse = [&name]() { return BakeError::image("Could not decode " + name + "."); };
    if (index < 0 || index >= count(bytes))
        throw refuse();
    const std::size_t entry = directoryStart + entrySize * static_cast<std::size_t>(index);
    const std::uint64_t length = le(bytes, entry + 8, 4), offset = le(bytes, entry + 12, 4);
    // The subtraction comes after the offset test, so it can't wrap below zero.
    if (offset > bytes.size() || length > bytes.size() - offset)
        throw refuse();
    const Bytes data = bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    try {
        if (EmbeddedPictures::isPNG(data))
            return EmbeddedPictures::png(data, iconLimits);
        return DIBPixels::bitmap(DIBPixels::decode(data, true, iconLimits));
    } catch (const DIBPixels::Failure&) {
        throw refuse();
    } catch (const Platform::Failure&) {
        throw refuse();
    }
}

std::vector<std::uint8_t> write(std::span<const Platform::Bitmap> images) {
    if (images.empty() || images.size() > 0xffff)
        throw BakeError::image("Could not draw the icon.");
    std::vector<std::vector<std::uint8_t>> pngs;
    for (const Platform::Bitmap& image : images) {
        if (!image || image.width() > 256 || image.height() > 256)
            throw BakeError::image("Could not draw the icon.");
        try {
            pngs.push_back(EmbeddedPictures::pngRGBA(image));
        } catch (const DIBPixels::Failure&) {
            throw BakeError::image("Could not draw the icon.");
        }
    }
    std::vector<std::uint8_t> out;
    putLE(out, 0, 2);
    putLE(out, 1, 2); // an icon, not a cursor
    putLE(out, images.size(), 2);
    // With two pictures the first starts at byte 38; if its PNG takes 100 bytes, the second starts
    // at 138.
    std::uint64_t offset = directoryStart + entrySize * images.size();
    for (std::size_t i = 0; i < images.size(); ++i) {
        out.push_back(static_cast<std::uint8_t>(images[i].width() % 256));
        out.push_back(static_cast<std::uint8_t>(images[i].height() % 256));
        out.push_back(0); // no palette
        out.push_back(0);
        putLE(out, 1, 2);  // planes
        putLE(out, 32, 2); // bits a pixel
        putLE(out, pngs[i].size(), 4);
        putLE(out, offset, 4);
        offset += pngs[i].size();
    }
    // Offsets are 32-bit fields, so a file whose end lies beyond that range is refused before the
    // picture data is appended.
    if (offset > 0xffffffffu)
        throw BakeError::image("Could not draw the icon.");
    for (const auto& png : pngs)
        out.insert(out.end(), png.begin(), png.end());
    return out;
}

} // namespace KilnhouseCore::ICOFormat
