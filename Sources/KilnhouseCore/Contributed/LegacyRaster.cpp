/*
 * Decodes PCX images, cursors and the first frame of Aseprite documents from memory into RGBA
 * bitmaps. The decoders read fields through Bytes, whose end keeps a nested chunk from being read
 * past its limit, and test sizes before they allocate pixel buffers. For an animated cursor, ani
 * returns only the bytes of its first icon, which still have to be decoded. decodeFile and
 * convertFile wrap a decoder chosen by the caller: the file is loaded, decoded once and exported
 * to each output. Invalid input ends in a BakeError.
 */
#include "KilnhouseCore/Contributed/LegacyRaster.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include <zlib.h>

#include "KilnhouseCore/Contributed/ContributedRaster.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Images/DIBPixels.h"
#include "KilnhouseCore/Images/EmbeddedPictures.h"
#include "Platform/ByteCursor.h"

namespace KilnhouseCore::LegacyRaster {
namespace {

namespace fs = std::filesystem;

const char* const truncatedSentence = "The image is truncated or has invalid lengths.";
const char* const pixelsTruncatedSentence = "The image pixel data is truncated.";

// Handed to ByteCursor so that a short read there ends in the same error as one found by
// Bytes::read.
struct Truncated {
    [[noreturn]] void operator()() const { throw BakeError::image(truncatedSentence); }
};
using Cursor = Platform::ByteCursor<Truncated>;

} // namespace

// ---- Shared pieces ----

ByteSpan Bytes::read(std::int64_t count) {
    // end can lie beyond the data, so the smaller of the two is the limit.
    const std::int64_t limit = std::min<std::int64_t>(end, static_cast<std::int64_t>(data.size()));
    // Subtracting from limit, once offset is known not to exceed it, avoids the overflow that
    // offset + count could have.
    if (count < 0 || offset < 0 || offset > limit || limit - offset < count)
        throw BakeError::image(truncatedSentence);
    // The cursor is bounded by the reader's end, so it can't stray past the chunk.
    Cursor cursor(data.first(static_cast<std::size_t>(limit)));
    cursor.seek(static_cast<std::uint64_t>(offset));
    const ByteSpan taken = cursor.take(static_cast<std::uint64_t>(count));
    // Moves only after a successful read, so a failed one leaves offset unchanged.
    offset += count;
    return taken;
}

std::uint8_t Bytes::u8() {
    return read(1)[0];
}

std::uint16_t Bytes::u16() {
    const ByteSpan b = read(2);
    // Low byte first: 0x34 0x12 gives 0x1234.
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

std::uint32_t Bytes::u32() {
    const ByteSpan b = read(4);
    // Each byte is widened to unsigned before its shift, as shifting a promoted int by 24 could
    // reach the sign bit.
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

void dimensions(std::int64_t width, std::int64_t height) {
    using ContributedRaster::maxPixels, ContributedRaster::maxSide;
    // Dividing avoids a large product, and height is known to be at least 1 by the time it
    // divides.
    if (width < 1 || width > maxSide || height < 1 || height > maxSide || width > maxPixels / height)
        throw BakeError::image("This image exceeds the supported dimensions (8192 per side or 16 megapixels).");
}

// ---- PCX ----

Platform::Bitmap pcx(ByteSpan data, const std::shared_ptr<BakeJob>& job) {
    // Works in two stages: the run-length data is unpacked into planar in the file's own layout,
    // then a second pass turns planes or palette indexes into RGBA.
    checkCancelled(job);
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    // The size test has to come first, because the header bytes are indexed directly here and
    // below.
    if (size < 128 || data[0] != 0x0A || (data[1] != 2 && data[1] != 5) || data[2] != 1)
        throw BakeError::image("This PCX header or encoding isn't supported.");
    Bytes header(data);
    header.offset = 4;
    const std::int64_t xmin = header.u16(), ymin = header.u16(), xmax = header.u16(), ymax = header.u16();
    // Both corners belong to the image, so 0 to 319 is 320 pixels wide.
    const std::int64_t width = xmax - xmin + 1, height = ymax - ymin + 1;
    // An inverted window is caught before height divides. dimensions(0, 0) always throws and is
    // called for its message.
    if (xmax - xmin < 0 || xmax - xmin > 8191 || ymax - ymin < 0 || ymax - ymin > 8191 ||
        width > ContributedRaster::maxPixels / height)
        dimensions(0, 0);

    const int bits = data[3];
    const int planes = data[65];
    header.offset = 66;
    const std::int64_t bytesPerLine = header.u16();
    const bool layout =
        (bits == 8 && (planes == 1 || planes == 3)) || (bits == 1 && planes >= 1 && planes <= 4);
    // A scanline holds its planes one after another, each bytesPerLine long including padding.
    const std::int64_t scanline = planes * bytesPerLine;
    // Padding is allowed, a short row isn't: 10 pixels at 1 bit need (10 + 7) / 8 = 2 bytes.
    // Dividing by height limits the whole buffer to 64 MB without forming the product first.
    if (!layout || bytesPerLine == 0 || bytesPerLine < (bits * width + 7) / 8 || scanline > 1048576 ||
        scanline > 67108864 / height)
        throw BakeError::image("This PCX bit depth, plane layout or scanline size isn't supported.");
    const std::int64_t expected = scanline * height;

    std::array<std::array<std::uint8_t, 3>, 256> palette{};
    std::int64_t dataEnd = size;
    if (bits == 8 && planes == 1) {
        // The palette is the last 769 bytes, a 0x0C marker and 256 RGB triples; with the 128-byte
        // header that makes 897. dataEnd stops before the marker so that the palette isn't decoded
        // as pixels.
        if (size < 897 || data[static_cast<std::size_t>(size - 769)] != 0x0C)
            throw BakeError::image("The indexed PCX image is missing its 256-color palette.");
        for (std::size_t i = 0; i < 256; ++i)
            std::memcpy(palette[i].data(), data.data() + size - 768 + 3 * i, 3);
        dataEnd = size - 769;
    } else if (bits == 1) {
        // This palette sits in the header. Four one-bit planes give at most index 15, so 16
        // entries are enough.
        for (std::size_t i = 0; i < 16; ++i)
            std::memcpy(palette[i].data(), data.data() + 16 + 3 * i, 3);
    }

    std::vector<std::uint8_t> planar(static_cast<std::size_t>(expected));
    std::int64_t decoded = 0;
    std::int64_t at = 128;
    while (true) {
        if (decoded % 4096 == 0)
            checkCancelled(job);
        if (decoded == expected)
            break;
        if (at >= dataEnd)
            throw BakeError::image(pixelsTruncatedSentence);
        const std::uint8_t b = data[static_cast<std::size_t>(at++)];
        // A byte below 0xC0 stands for itself. From 0xC0 on, the low six bits are a run length and
        // the next byte is the value: 0xC5 0x07 writes 7 five times. A value of 0xC0 or more
        // therefore needs a run even when it occurs once.
        if (b < 0xC0) {
            planar[static_cast<std::size_t>(decoded++)] = b;
            continue;
        }
        const std::int64_t run = b & 0x3F;
        if (run == 0)
            throw BakeError::image("The PCX image contains a zero-length RLE run.");
        if (at >= dataEnd)
            throw BakeError::image(pixelsTruncatedSentence);
        const std::uint8_t value = data[static_cast<std::size_t>(at++)];
        // A run may go on into the next scanline but not past the image, as planar has exactly
        // expected bytes.
        if (run > expected - decoded)
            throw BakeError::image("A PCX RLE run exceeds its image size.");
        // The run may cross a multiple of 4096; the check above then waits for the next exact one, so
        // it is made here as well when a run steps over one.
        const std::int64_t before = decoded / 4096;
        std::memset(planar.data() + decoded, value, static_cast<std::size_t>(run));
        decoded += run;
        if (decoded / 4096 != before && decoded % 4096 != 0)
            checkCancelled(job);
    }
    // The pixel data has to end right at the palette marker, or at the end of the file when there
    // is no trailing palette.
    if (at != dataEnd)
        throw BakeError::image("The PCX image has unexpected trailing pixel data.");

    // Filling with 255 makes every pixel opaque; the loop writes only the three colour bytes.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height * 4), 255);
    for (std::int64_t y = 0; y < height; ++y) {
        checkCancelled(job);
        const std::uint8_t* row = planar.data() + y * scanline;
        std::uint8_t* out = rgba.data() + y * width * 4;
        for (std::int64_t x = 0; x < width; ++x, out += 4) {
            if (bits == 8 && planes == 3) {
                out[0] = row[x];
                out[1] = row[bytesPerLine + x];
                out[2] = row[2 * bytesPerLine + x];
                continue;
            }
            unsigned index = 0;
            if (bits == 8) {
                index = row[x];
            } else {
                // Takes one bit from each plane, plane 0 giving the lowest. At x 10 that is byte 1
                // shifted by 7 - 2 = 5; planes holding 1, 0, 1 make index 5.
                for (int p = 0; p < planes; ++p)
                    index |= ((row[p * bytesPerLine + x / 8] >> (7 - x % 8)) & 1u) << p;
            }
            std::memcpy(out, palette[index].data(), 3);
        }
    }
    return ContributedRaster::rgba(width, height, rgba);
}

// ---- Cursors ----

namespace {

bool isPNG(ByteSpan data) {
    return EmbeddedPictures::isPNG(data);
}

// High byte first, as PNG and zlib store numbers, unlike Bytes::u32. There is no bounds test: the
// caller has to know that four bytes follow offset.
std::uint32_t be32(ByteSpan data, std::size_t offset) {
    return std::uint32_t(data[offset]) << 24 | std::uint32_t(data[offset + 1]) << 16 |
           std::uint32_t(data[offset + 2]) << 8 | std::uint32_t(data[offset + 3]);
}

// Bytes in one bitmap row, rounded up to a multiple of four: 10 pixels at 24 bits give 271 / 8 / 4
// * 4 = 32.
std::uint64_t colourRow(std::int64_t bits, std::int64_t width) {
    return static_cast<std::uint64_t>((bits * width + 31) / 8 / 4 * 4);
}

// Sizes and end positions counted from the start of the bitmap header. layoutOf works them out
// from the header without comparing the ends with the data; validateIcon does that.
struct BitmapLayout {
    std::uint32_t headerSize = 0;
    int bits = 0;
    std::uint32_t compression = 0;
    std::uint64_t paletteSize = 0;
    // Size of the channel masks behind the header, not of the one-bit transparency mask that
    // maskEnd includes.
    std::uint64_t maskBytes = 0;
    std::uint64_t colourEnd = 0;
    std::uint64_t maskEnd = 0;
};

BitmapLayout layoutOf(ByteSpan data, std::int64_t width, std::int64_t height) {
    Bytes bytes(data);
    BitmapLayout layout;
    layout.headerSize = bytes.u32();
    if ((layout.headerSize != 40 && layout.headerSize != 108 && layout.headerSize != 124) ||
        layout.headerSize > data.size())
        throw BakeError::image("The cursor bitmap header isn't supported.");
    // Read as signed, so a negative height stays negative and fails the comparison below.
    const std::int64_t declaredWidth = static_cast<std::int32_t>(bytes.u32());
    const std::int64_t declaredHeight = static_cast<std::int32_t>(bytes.u32());
    const int planes = bytes.u16();
    layout.bits = bytes.u16();
    layout.compression = bytes.u32();
    const int b = layout.bits;
    const bool depth = b == 1 || b == 4 || b == 8 || b == 16 || b == 24 || b == 32;
    // The declared height covers the colour rows and the transparency mask together, so a 32 by 32
    // cursor declares 64.
    if (declaredWidth != width || declaredHeight != 2 * height || planes != 1 || !depth ||
        (layout.compression != 0 && layout.compression != 3) ||
        (layout.compression == 3 && b != 16 && b != 32))
        throw BakeError::image("The cursor bitmap dimensions or compression aren't supported.");
    bytes.offset = 32;
    const std::uint32_t used = bytes.u32();
    if (b <= 8) {
        // Zero means a full table, 16 entries at 4 bits. With a shorter table a pixel can point
        // past its end, which cursorBitmap reports as a missing colour.
        layout.paletteSize = used ? used : 1u << b;
        if (layout.paletteSize > (1u << b) || layout.paletteSize > 256)
            throw BakeError::image("The cursor color table is too large.");
    }
    // Only the 40-byte header has its masks behind it; the longer headers contain them, so they
    // are already counted in headerSize.
    layout.maskBytes = layout.compression == 3 && layout.headerSize == 40 ? 12 : 0;
    // For 32 by 32 at 4 bits the colours end at 40 + 64 + 16 * 32 = 616, and the mask adds 4 * 32,
    // which gives 744.
    layout.colourEnd = layout.headerSize + layout.maskBytes + 4 * layout.paletteSize +
                       colourRow(b, width) * static_cast<std::uint64_t>(height);
    layout.maskEnd = layout.colourEnd + colourRow(1, width) * static_cast<std::uint64_t>(height);
    return layout;
}

// Bit-field masks as the cursor reader accepts them: present, within the pixel, apart and contiguous.
void checkMasks(const std::array<std::uint32_t, 4>& masks, int bits) {
    const auto fits = [bits](std::uint32_t mask) { return bits == 32 || mask < 0x10000; };
    const auto contiguous = [](std::uint32_t mask) {
        // Moved down to bit 0, a solid block shares no bit with itself plus one: 0x7C00 becomes
        // 31, and 31 & 32 is 0. The mask 5 fails, as 5 & 6 is 4.
        const std::uint32_t shifted = mask >> std::countr_zero(mask);
        return (shifted & (shifted + 1)) == 0;
    };
    std::uint32_t taken = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t mask = masks[i];
        // Only the fourth mask, alpha, may be absent.
        if (i < 3 && mask == 0)
            throw BakeError::image("The cursor bitmap has invalid channel masks.");
        // taken holds the bits of the earlier masks, so an overlap shows up here.
        if (!fits(mask) || (mask & taken))
            throw BakeError::image("The cursor bitmap has invalid channel masks.");
        // A zero mask has to be kept out of contiguous: its trailing zero count is 32, and
        // shifting a 32-bit value that far is undefined.
        if (mask && !contiguous(mask))
            throw BakeError::image("The cursor bitmap uses noncontiguous channel masks.");
        taken |= mask;
    }
}

} // namespace

// Checks one image against its directory entry without decoding pixels and returns its bit depth;
// a PNG counts as 32.
int validateIcon(ByteSpan data, std::int64_t width, std::int64_t height) {
    if (isPNG(data)) {
        // 33 bytes are the 8-byte signature and the whole IHDR chunk (4 + 4 + 13 + 4), which keeps
        // the be32 reads below in bounds.
        if (data.size() < 33 || std::memcmp(data.data() + 12, "IHDR", 4) != 0)
            throw BakeError::image("A cursor PNG header is truncated.");
        if (be32(data, 8) != 13 || be32(data, 16) != width || be32(data, 20) != height)
            throw BakeError::image("A cursor PNG's dimensions don't match its directory.");
        return 32;
    }
    const BitmapLayout layout = layoutOf(data, width, height);
    // A 32-bit bitmap may end after its colours, since its pixels can carry alpha themselves.
    const bool enough =
        data.size() >= layout.maskEnd || (layout.bits == 32 && data.size() >= layout.colourEnd);
    if (!enough)
        throw BakeError::image("The cursor bitmap pixels are truncated.");
    return layout.bits;
}

// Tests the header and channel masks before DIBPixels decodes the pixels, and turns that decoder's
// failures into BakeError.
Platform::Bitmap cursorBitmap(ByteSpan data, std::int64_t width, std::int64_t height) {
    const BitmapLayout layout = layoutOf(data, width, height);
    if (layout.bits == 16 || layout.bits == 32) {
        std::array<std::uint32_t, 4> masks{};
        if (layout.compression == 0) {
            // Without stored bit fields the masks are fixed: five bits per channel at 16 bits,
            // eight at 32.
            masks = layout.bits == 16
                        ? std::array<std::uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                        : std::array<std::uint32_t, 4>{0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
        } else {
            Bytes fields(data);
            fields.offset = 40;
            // A braced list is evaluated from left to right, so the reads take red, green and blue
            // in file order.
            masks = {fields.u32(), fields.u32(), fields.u32(), 0};
            // After three reads the offset is 52, and only the 108 and 124-byte headers hold a
            // fourth mask there.
            if (layout.headerSize >= 56)
                masks[3] = fields.u32();
        }
        checkMasks(masks, layout.bits);
    }
    DIBPixels::Picture picture;
    try {
        picture = DIBPixels::decode(data, true, {256, 65536}, std::nullopt, DIBPixels::IconRules::cursor);
    } catch (const DIBPixels::MissingColour&) {
        throw BakeError::image("A cursor pixel refers to a missing palette color.");
    } catch (const DIBPixels::Failure&) {
        throw BakeError::image(truncatedSentence);
    }
    if (picture.width != width || picture.height != height)
        throw BakeError::image(truncatedSentence);
    return ContributedRaster::rgba(width, height, picture.rgba);
}

// Validates every directory entry but decodes only the first image, so a damaged later entry fails
// the whole file.
Platform::Bitmap cursor(ByteSpan data) {
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    Bytes bytes(data);
    if (size < 2)
        throw BakeError::image(truncatedSentence);
    if (bytes.u16() != 0)
        throw BakeError::image("The cursor directory is damaged.");
    const int type = bytes.u16();
    const std::int64_t count = bytes.u16();
    // The three reads above succeeded, so size is at least 6 here. The directory takes 6 bytes and
    // 16 for each entry.
    if ((type != 1 && type != 2) || count < 1 || count > 256 || (size - 6) / 16 < count)
        throw BakeError::image("The cursor image directory is invalid.");

    // Entries may refer to the same bytes, so the file size alone wouldn't limit the total.
    std::int64_t budget = 67108864;
    std::optional<ByteSpan> first;
    std::int64_t firstWidth = 0, firstHeight = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        Bytes entry(data, 6 + 16 * i, 6 + 16 * (i + 1));
        const std::uint8_t widthByte = entry.u8(), heightByte = entry.u8();
        // A byte can't hold 256, so 0 stands for it.
        const std::int64_t width = widthByte ? widthByte : 256;
        const std::int64_t height = heightByte ? heightByte : 256;
        entry.skip(1);
        const std::uint8_t reserved = entry.u8();
        const std::int64_t hotX = entry.u16(), hotY = entry.u16();
        const std::int64_t length = entry.u32(), offset = entry.u32();
        // An offset beyond the file is refused before size - offset is formed, and one inside the
        // directory is refused too. The hotspot is tested only for type 2, because icons use these
        // two fields for other values.
        if (reserved != 0 || length == 0 || offset < 6 + 16 * count || offset > size ||
            size - offset < length || (type == 2 && (hotX >= width || hotY >= height)))
            throw BakeError::image("A cursor image offset, size or hotspot is invalid.");
        budget -= length;
        if (budget < 0)
            throw BakeError::image("The cursor directory references more than 64 MB of image data.");
        const ByteSpan image =
            data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
        validateIcon(image, width, height);
        if (!first) {
            first = image;
            firstWidth = width;
            firstHeight = height;
        }
    }
    if (!first)
        throw BakeError::image("The cursor contains no image.");
    if (isPNG(*first)) {
        Platform::Bitmap image;
        try {
            image = EmbeddedPictures::png(*first, {256, 65536});
        } catch (const DIBPixels::Failure&) {
            throw BakeError::image("The cursor's PNG image couldn't be decoded.");
        }
        // validateIcon compared only the PNG's header with the directory; this compares the
        // decoded picture.
        if (image.width() != firstWidth || image.height() != firstHeight)
            throw BakeError::image("The cursor's PNG image couldn't be decoded.");
        return image;
    }
    return cursorBitmap(*first, firstWidth, firstHeight);
}

namespace {

// Walks the chunk tree of an animated cursor; the chunk and icon counts run across all levels. job
// is held by reference and firstIcon refers into data, so both have to outlive the walk.
struct AniWalk {
    const std::shared_ptr<BakeJob>& job;
    ByteSpan data;
    std::int64_t chunks = 0;
    std::optional<std::int64_t> frames;
    std::int64_t icons = 0;
    std::optional<ByteSpan> firstIcon;

    void visit(std::int64_t start, std::int64_t end, int depth, bool inFrames) {
        // Limits the recursion: the top level is 0, so eight nested lists pass and a ninth fails.
        if (depth > 8)
            throw BakeError::image("The animated cursor chunk hierarchy is too deep.");
        Bytes bytes(data, start, end);
        while (bytes.offset < bytes.end) {
            checkCancelled(job);
            if (++chunks > 100000)
                throw BakeError::image("The animated cursor has too many chunks.");
            const ByteSpan id = bytes.read(4);
            const std::int64_t length = bytes.u32();
            if (length > bytes.left())
                throw BakeError::image("An animated cursor chunk length is invalid.");
            // A chunk of odd length is followed by a pad byte, which has to be present: a body at
            // 20 with length 5 puts the next chunk at 26.
            if (length % 2 == 1 && bytes.left() - length < 1)
                throw BakeError::image(truncatedSentence);
            const std::int64_t body = bytes.offset;
            const std::int64_t next = body + length + length % 2;
            const auto is = [&id](const char* name) { return std::memcmp(id.data(), name, 4) == 0; };
            if (is("LIST")) {
                Bytes list(data, body, body + length);
                const ByteSpan kind = list.read(4);
                // The frame flag is set anew for each list, so icons in another kind of list
                // inside a frame list aren't counted.
                visit(body + 4, body + length, depth + 1, std::memcmp(kind.data(), "fram", 4) == 0);
            } else if (is("anih")) {
                header(Bytes(data, body, body + length), length);
            } else if (is("icon") && inFrames) {
                // Later icons are only counted, since ani compares their number with the header.
                if (++icons == 1)
                    firstIcon =
                        data.subspan(static_cast<std::size_t>(body), static_cast<std::size_t>(length));
            }
            // Goes to the computed position, so the body of a chunk, known or not, doesn't have to
            // be read here.
            bytes.offset = next;
        }
    }

    void header(Bytes fields, std::int64_t length) {
        // frames is set only once a header has passed, so a second header is refused here.
        if (frames || length != 36 || fields.u32() != 36)
            throw BakeError::image("The animated cursor header is invalid or duplicated.");
        const std::int64_t count = fields.u32(), steps = fields.u32();
        const std::int64_t width = fields.u32(), height = fields.u32();
        fields.skip(12);
        const std::uint32_t flags = fields.u32();
        // Bit 0 of the flags says that the frames are stored as icons, the only form the walk
        // collects.
        if (count < 1 || count > 100000 || steps < 1 || steps > 100000 || width > 256 || height > 256 ||
            !(flags & 1))
            throw BakeError::image("The animated cursor frame layout isn't supported.");
        frames = count;
    }
};

} // namespace

std::vector<std::uint8_t> ani(ByteSpan data, const std::shared_ptr<BakeJob>& job) {
    Bytes bytes(data);
    if (data.size() < 4)
        throw BakeError::image(truncatedSentence);
    if (std::memcmp(data.data(), "RIFF", 4) != 0)
        throw BakeError::image("This isn't an animated cursor.");
    bytes.offset = 4;
    const std::int64_t length = bytes.u32();
    const ByteSpan form = bytes.read(4);
    // The stored length leaves out the first 8 bytes, so a file of 1000 bytes has to say 992;
    // trailing bytes are refused.
    if (length != static_cast<std::int64_t>(data.size()) - 8 || std::memcmp(form.data(), "ACON", 4) != 0)
        throw BakeError::image("The animated cursor RIFF length is invalid.");
    AniWalk walk{job, data, 0, std::nullopt, 0, std::nullopt};
    walk.visit(12, static_cast<std::int64_t>(data.size()), 0, false);
    if (!walk.firstIcon || !walk.frames || walk.icons != *walk.frames)
        throw BakeError::image("The animated cursor header or icon frame count is invalid.");
    return {walk.firstIcon->begin(), walk.firstIcon->end()};
}

// ---- Aseprite ----

namespace {

// Bit 0 of flags marks a visible layer and bit 3 a background layer.
struct Layer {
    std::uint16_t flags = 0;
    std::uint8_t opacity = 255;
};

// One layer's picture in the first frame. x and y may lie outside the canvas, even below zero;
// bytes holds unpacked pixels at the document's depth.
struct Cel {
    std::int64_t layer = 0;
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    std::uint8_t opacity = 255;
    std::vector<std::uint8_t> bytes;
};

// A byte the chunk doesn't hold is the truncated-pixels sentence; wider fields keep the lengths one.
std::uint8_t byteOf(Bytes& bytes) {
    if (bytes.left() < 1 || bytes.offset < 0)
        throw BakeError::image(pixelsTruncatedSentence);
    return bytes.u8();
}

std::int16_t signed16(Bytes& bytes) {
    // Reads the 16 bits as two's complement: 0xFFFE becomes -2.
    return static_cast<std::int16_t>(bytes.u16());
}

using Palette = std::array<std::optional<std::array<std::uint8_t, 4>>, 256>;

// Each packet gives a number of entries to skip, a count and the RGB triples. The index runs on
// between packets: skip 2 with 3 entries, then skip 1, continues at entry 6.
void oldPalette(Bytes& chunk, bool sixBit, Palette& palette) {
    const std::int64_t packets = chunk.u16();
    if (packets > 256)
        throw BakeError::image("The Aseprite palette has too many packets.");
    std::int64_t index = 0;
    for (std::int64_t p = 0; p < packets; ++p) {
        index += byteOf(chunk);
        std::int64_t count = byteOf(chunk);
        if (count == 0)
            count = 256;
        if (index + count > 256)
            throw BakeError::image("The Aseprite palette packet exceeds 256 entries.");
        for (std::int64_t i = 0; i < count; ++i, ++index) {
            const ByteSpan rgb = chunk.read(3);
            std::array<std::uint8_t, 4> colour{rgb[0], rgb[1], rgb[2], 255};
            if (sixBit) {
                for (int c = 0; c < 3; ++c) {
                    if (colour[std::size_t(c)] >= 64)
                        throw BakeError::image("The Aseprite six-bit palette is invalid.");
                    // Spreads 0 to 63 over 0 to 255: 32 becomes 129 and 63 becomes 255. The test
                    // above keeps the result within a byte.
                    colour[std::size_t(c)] = static_cast<std::uint8_t>(colour[std::size_t(c)] * 255 / 63);
                }
            }
            palette[static_cast<std::size_t>(index)] = colour;
        }
    }
}

void newPalette(Bytes& chunk, Palette& palette) {
    const std::int64_t size = chunk.u32(), first = chunk.u32(), last = chunk.u32();
    chunk.skip(8);
    // last is itself written, so it has to stay below size, which the limit of 256 keeps inside
    // the table.
    if (size < 1 || size > 256 || last < first || last >= size)
        throw BakeError::image("The Aseprite palette range is invalid.");
    for (std::int64_t index = first; index <= last; ++index) {
        const std::uint16_t flags = chunk.u16();
        const ByteSpan rgba = chunk.read(4);
        palette[static_cast<std::size_t>(index)] =
            std::array<std::uint8_t, 4>{rgba[0], rgba[1], rgba[2], rgba[3]};
        // A flagged entry is followed by text with its length in front, which has to be skipped to
        // reach the next entry.
        if (flags & 1)
            chunk.skip(chunk.u16());
    }
}

} // namespace

// Tests the zlib header and checksum itself and lets zlib decode only the raw deflate data between
// them. expected is the exact size of the result, not an upper limit.
std::vector<std::uint8_t> inflate(ByteSpan data, std::int64_t expected, const std::shared_ptr<BakeJob>& job) {
    const char* const headerSentence = "An Aseprite cel has an invalid zlib header.";
    if (data.size() < 6 || expected < 1 || expected > 67108864)
        throw BakeError::image(headerSentence);
    const unsigned cmf = data[0], flg = data[1];
    // Requires the deflate method, a window of at most 32 KB, a header divisible by 31 and no
    // preset dictionary. 0x78 0x9C passes, as 30876 is 31 * 996.
    if ((cmf & 0x0F) != 8 || cmf >= 0x80 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20))
        throw BakeError::image(headerSentence);

    // One byte more than the cel needs shows a stream that holds more than the cel.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(expected) + 1);
    z_stream stream{};
    // Negative window bits select raw deflate, which has neither header nor trailer; raw leaves
    // both out.
    if (inflateInit2(&stream, -15) != Z_OK)
        throw BakeError::image("An Aseprite compressed cel has invalid or oversized pixels.");
    const ByteSpan raw = data.subspan(2, data.size() - 6);
    stream.next_in = const_cast<Bytef*>(raw.data());
    stream.avail_in = static_cast<uInt>(raw.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = ::inflate(&stream, Z_FINISH);
    // Saved before the stream is released, and the release comes before the test that can throw,
    // so zlib's state isn't leaked.
    const std::uint64_t produced = stream.total_out;
    inflateEnd(&stream);
    // A stream must end with its final block, having filled exactly the cel.
    if (status != Z_STREAM_END || produced != static_cast<std::uint64_t>(expected))
        throw BakeError::image("An Aseprite compressed cel has invalid or oversized pixels.");
    out.resize(static_cast<std::size_t>(expected));

    // Adler-32: a is 1 plus the sum of the bytes, b the sum of all values of a, both modulo 65521.
    // The last four bytes store b in the high half and a in the low one.
    std::uint32_t a = 1, b = 0;
    for (std::size_t at = 0; at < out.size(); at += 8192) {
        checkCancelled(job);
        const std::size_t stop = std::min(out.size(), at + 8192);
        for (std::size_t i = at; i < stop; ++i) {
            a += out[i];
            b += a;
        }
        // 8192 bytes can't overflow the sums before they are reduced.
        a %= 65521;
        b %= 65521;
    }
    const std::uint32_t stored = be32(data, data.size() - 4);
    if ((b << 16 | a) != stored)
        throw BakeError::image("An Aseprite compressed cel failed its checksum.");
    return out;
}

// Flattens the first frame: one pass over its chunks collects layers, cels and palette, then the
// cels are blended onto a transparent canvas. Palette indexes are resolved only after that pass,
// so a palette may follow the cels that use it.
Platform::Bitmap aseprite(ByteSpan data, const std::shared_ptr<BakeJob>& job) {
    checkCancelled(job);
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    // 128 bytes of file header and 16 of frame header, which the fixed reads below rely on.
    if (size < 144)
        throw BakeError::image("The Aseprite file is truncated.");
    Bytes file(data);
    const std::int64_t declared = file.u32();
    const std::uint16_t magic = file.u16();
    const std::int64_t frames = file.u16();
    const std::int64_t width = file.u16(), height = file.u16();
    const int depth = file.u16();
    const std::uint32_t flags = file.u32();
    if (declared != size || magic != 0xA5E0 || frames == 0)
        throw BakeError::image("The Aseprite file header is damaged.");
    dimensions(width, height);
    if (depth != 8 && depth != 16 && depth != 32)
        throw BakeError::image("This Aseprite color depth isn't supported.");
    const std::int64_t bpp = depth / 8;
    const std::uint8_t transparentIndex = data[28];

    Bytes frame(data);
    frame.offset = 128;
    const std::int64_t frameSize = frame.u32();
    const std::uint16_t frameMagic = frame.u16();
    const std::int64_t oldCount = frame.u16();
    frame.skip(4);
    const std::int64_t newCount = frame.u32();
    if (frameSize < 16 || frameSize > size - 128 || frameMagic != 0xF1FA)
        throw BakeError::image("The first Aseprite frame is damaged.");
    // 0xFFFF in the 16-bit field means that the count is in the 32-bit one.
    const std::int64_t chunkCount = oldCount == 0xFFFF ? newCount : oldCount;
    // A chunk takes at least 6 bytes, so a frame of 76 bytes can hold no more than (76 - 16) / 6 =
    // 10.
    if (chunkCount > 100000 || chunkCount > (frameSize - 16) / 6)
        throw BakeError::image("The Aseprite frame has too many chunks.");
    const std::int64_t frameEnd = 128 + frameSize;
    // Keeps later reads from running into the second frame.
    frame.end = frameEnd;

    std::vector<Layer> layers;
    std::vector<Cel> cels;
    std::vector<bool> layerHasCel;
    Palette palette{};
    std::int64_t celPixels = 0;
    for (std::int64_t c = 0; c < chunkCount; ++c) {
        checkCancelled(job);
        const std::int64_t start = frame.offset;
        const std::int64_t chunkSize = frame.u32();
        const std::uint16_t type = frame.u16();
        // The size includes the chunk's own 6 header bytes, so it is counted from start, not from
        // the current offset.
        if (chunkSize < 6 || chunkSize > frameEnd - start)
            throw BakeError::image("An Aseprite chunk length is invalid.");
        Bytes chunk(data, frame.offset, start + chunkSize);
        switch (type) {
        case 0x2004: {
            if (layers.size() >= 4096)
                throw BakeError::image("The Aseprite frame has too many layers.");
            Layer layer;
            layer.flags = chunk.u16();
            const int layerType = chunk.u16(), level = chunk.u16();
            chunk.skip(4);
            const int blend = chunk.u16();
            const std::uint8_t opacity = byteOf(chunk);
            chunk.skip(3);
            chunk.skip(chunk.u16());
            if (layerType != 0 || level != 0 || blend != 0)
                throw BakeError::image("Aseprite groups, tilemaps and non-normal blend modes aren't supported. Flatten those "
                     "layers first.");
            // Without bit 0 in the file's flags the stored layer opacity doesn't apply.
            layer.opacity = (flags & 1) ? opacity : 255;
            layers.push_back(layer);
            break;
        }
        case 0x2005: {
            Cel cel;
            cel.layer = chunk.u16();
            cel.x = signed16(chunk);
            cel.y = signed16(chunk);
            cel.opacity = byteOf(chunk);
            const int celType = chunk.u16();
            const std::int64_t z = signed16(chunk);
            chunk.skip(5);
            // A cel may come before its layer, so this list grows by cel number, to 65536 entries
            // at most. Whether the layer exists is tested after the loop.
            if (layerHasCel.size() <= static_cast<std::size_t>(cel.layer))
                layerHasCel.resize(static_cast<std::size_t>(cel.layer) + 1, false);
            if (z != 0 || (celType != 0 && celType != 2) || layerHasCel[static_cast<std::size_t>(cel.layer)])
                throw BakeError::image("Aseprite linked, tilemap, reordered or duplicate cels aren't supported in the first "
                     "frame.");
            cel.width = chunk.u16();
            cel.height = chunk.u16();
            dimensions(cel.width, cel.height);
            // Added up over all cels, because many cels of allowed size could still need too much
            // memory together.
            celPixels += cel.width * cel.height;
            if (celPixels > ContributedRaster::maxPixels || cels.size() >= 4096)
                throw BakeError::image("The Aseprite frame has too many cel pixels.");
            const std::int64_t needed = cel.width * cel.height * bpp;
            const ByteSpan rest = chunk.read(chunk.left());
            if (celType == 2)
                cel.bytes = inflate(rest, needed, job);
            else
                cel.bytes.assign(rest.begin(), rest.end());
            // Matters for uncompressed cels, which take whatever the chunk holds; inflate already
            // returns exactly this size.
            if (static_cast<std::int64_t>(cel.bytes.size()) != needed)
                throw BakeError::image("An Aseprite cel's pixels don't match its size.");
            layerHasCel[static_cast<std::size_t>(cel.layer)] = true;
            cels.push_back(std::move(cel));
            break;
        }
        case 0x2007: {
            const int profile = chunk.u16();
            const int profileFlags = chunk.u16();
            chunk.skip(12);
            // Colours go to the canvas unconverted, so a profile or gamma that would need
            // conversion is refused.
            if (profile >= 2 || (profileFlags & 1))
                throw BakeError::image("Aseprite embedded profiles and custom gamma aren't supported. Convert the document to "
                     "sRGB first.");
            break;
        }
        case 0x2019:
            newPalette(chunk, palette);
            break;
        case 0x0004:
        case 0x0011:
            oldPalette(chunk, type == 0x0011, palette);
            break;
        default:
            break;
        }
        // Steps by the declared size, which passes over unknown chunks and unread remainders.
        frame.offset = start + chunkSize;
    }
    const bool referencesValid = std::all_of(cels.begin(), cels.end(), [&](const Cel& cel) {
        return cel.layer < static_cast<std::int64_t>(layers.size());
    });
    // The chunks have to fill the frame exactly.
    if (frame.offset != frameEnd || layers.empty() || !referencesValid)
        throw BakeError::image("The Aseprite first frame has invalid layer references or chunk counts.");

    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(width * height * 4), 0);
    // Lower layers are painted first and end up underneath.
    std::stable_sort(cels.begin(), cels.end(), [](const Cel& a, const Cel& b) { return a.layer < b.layer; });
    for (const Cel& cel : cels) {
        const Layer& layer = layers[static_cast<std::size_t>(cel.layer)];
        if (!(layer.flags & 1))
            continue;
        // Ranges up to 255 * 255 = 65025, the divisor used below: layer 128 and cel 255 turn an
        // opaque pixel's alpha into 128.
        const std::uint32_t factor = std::uint32_t(layer.opacity) * cel.opacity;
        const bool background = layer.flags & 8;
        for (std::int64_t r = 0; r < cel.height; ++r) {
            checkCancelled(job);
            const std::int64_t y = cel.y + r;
            if (y < 0 || y >= height)
                continue;
            // Clips to the canvas: a cel 10 wide at x -3 on a canvas 5 wide uses columns 3 to 7. A
            // cel wholly outside gives an empty range.
            const std::int64_t from = std::max<std::int64_t>(0, -cel.x);
            const std::int64_t to = std::min<std::int64_t>(cel.width, width - cel.x);
            for (std::int64_t c = from; c < to; ++c) {
                const std::uint8_t* source = cel.bytes.data() + (r * cel.width + c) * bpp;
                std::array<std::uint8_t, 4> colour;
                if (bpp == 4) {
                    colour = {source[0], source[1], source[2], source[3]};
                } else if (bpp == 2) {
                    colour = {source[0], source[0], source[0], source[1]};
                } else if (source[0] == transparentIndex && !background) {
                    // On a background layer this index is an ordinary colour and goes through the
                    // palette.
                    colour = {0, 0, 0, 0};
                } else {
                    const auto& entry = palette[source[0]];
                    // An unset entry is an error only when a drawn pixel refers to it.
                    if (!entry)
                        throw BakeError::image("The indexed Aseprite frame is missing palette colors.");
                    colour = *entry;
                }
                std::uint8_t* out = canvas.data() + (y * width + cel.x + c) * 4;
                const std::uint32_t sa = colour[3] * factor / 65025;
                const std::uint32_t da = out[3];
                // Source alpha plus what it lets through of the canvas, rounded: 128 over 255
                // gives 128 + 127 = 255.
                const std::uint32_t oa = sa + ((255 - sa) * da + 127) / 255;
                // With both pixels transparent there is nothing to mix, and oa would divide by
                // zero below.
                if (oa == 0)
                    continue;
                for (int k = 0; k < 3; ++k) {
                    // Canvas colours aren't premultiplied, so each side is weighted by its alpha
                    // and the sum divided by the new alpha. 200 at alpha 128 over an opaque 100
                    // gives 9798885 / 65025 = 150.
                    const std::uint64_t mixed = (std::uint64_t(colour[std::size_t(k)]) * sa * 255 +
                                                 std::uint64_t(out[k]) * (255 - sa) * da + oa * 127) /
                                                (std::uint64_t(oa) * 255);
                    out[k] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, mixed));
                }
                out[3] = static_cast<std::uint8_t>(oa);
            }
        }
    }
    return ContributedRaster::rgba(width, height, canvas);
}

// ---- Reader shell ----

Platform::Bitmap decodeFile(const fs::path& path, const std::shared_ptr<BakeJob>& job,
                            const Decoder& decoder) {
    // The bytes live only until this function returns, so a decoder's bitmap mustn't refer to
    // them.
    const std::vector<std::uint8_t> data = ContributedRaster::load(path, fileLimit);
    return decoder(data, job);
}

bool convertFile(const SourceInfo& info, std::span<const fs::path> urls, const ConversionContext& context,
                 const Decoder& decoder) {
    if (context.options.format.category() == OutputFormat::Category::code)
        return false;
    // Decoded once before the first export, so a damaged file leaves no output written.
    const Platform::Bitmap image = decodeFile(info.url, context.job, decoder);
    for (const fs::path& url : urls)
        ContributedRaster::exportImage(image, url, context);
    return true;
}

} // namespace KilnhouseCore::LegacyRaster
