/*
 * Recognises raster pictures by a few header fields and gives their pixel size and picture count
 * without decoding them. `read` opens the path once as a FileBytes and hands it to one reader per
 * format in turn; the first reader that accepts decides the result, and TGA comes last, by
 * extension only. Readers parse the buffered head and ask FileBytes for more where length fields
 * lead past it. A field outside the bytes at hand throws TooShort, which the two functions that
 * open files turn into no result. `maySign` repeats the readers' signatures and has to change
 * along with them.
 */
#include "KilnhouseCore/Images/ImageHeaders.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <unistd.h>
#include <vector>

#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "Platform/ByteCursor.h"
#include "Platform/FileSystem.h"

namespace KilnhouseCore::ImageHeaders {
namespace {

namespace fs = std::filesystem;
using Bytes = std::span<const std::uint8_t>;
using ByteSignatures::startsWith;

// Enough for the fixed-size headers (BMP, PSD, TGA, the JPEG 2000 codestream) and for an ICO
// directory of up to 255 entries (6 + 16 * 255 = 4086 bytes), so those need no further read.
constexpr std::size_t headBytes = 4096;
// Walks over chunk, entry and attribute lists stop here; real files stay far below.
constexpr int maxWalkSteps = 1024;

// A field past the bytes a reader checked for: caught at the entry points, which then give none.
struct TooShort {};
// The failure action given to ByteCursor: throwing leaves the whole reader at once, so the field
// helpers below can return plain integers.
struct ThrowTooShort {
    [[noreturn]] void operator()() const { throw TooShort{}; }
};
using Cursor = Platform::ByteCursor<ThrowTooShort>;

// In these helpers `at` counts from the start of the span passed in, which is the file's head in
// some calls and a small block read further in for others. The casts lose nothing, since the width
// asked for matches the type.
std::uint16_t le16(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>(Cursor(b).leAt(at, 2));
}
std::uint32_t le32(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(Cursor(b).leAt(at, 4));
}
std::uint16_t be16(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>(Cursor(b).beAt(at, 2));
}
std::uint32_t be32(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(Cursor(b).beAt(at, 4));
}
std::uint64_t be64(Bytes b, std::size_t at) {
    return Cursor(b).beAt(at, 8);
}
// Reinterprets the bits as two's complement: 0xFFFFFFFE becomes -2.
std::int32_t signed32(std::uint32_t value) {
    return static_cast<std::int32_t>(value);
}
// The result is a view, so the bytes behind the span must outlive it; callers keep the block they
// read in a local while they compare the type.
std::string_view fourCC(Bytes b, std::size_t at) {
    return ByteSignatures::asText(Cursor(b).bytesAt(at, 4));
}

// The file's first bytes, plus small reads further in where a format's length fields lead, all
// through one descriptor opened without blocking on a named pipe.
class FileBytes {
  public:
    // head_ is assigned only once the read has succeeded, so after any failure it stays empty and
    // each reader's opening signature or size test turns the file down. The read relies on a
    // freshly opened descriptor standing at the start of the file.
    explicit FileBytes(const fs::path& path) : url_(path) {
        try {
            file_ = Platform::openRegularFile(path);
            head_ = read(headBytes);
        } catch (const fs::filesystem_error&) {
            // A file that won't open or read has no header to find.
        }
    }

    Bytes head() const { return head_; }
    std::uint64_t size() const { return file_.size; }

    // At most count bytes from offset; fewer where the file ends.
    std::vector<std::uint8_t> upTo(std::uint64_t offset, std::size_t count) {
        // This test has to come first: past the end, the subtraction below would wrap round to a
        // huge count.
        if (offset >= size())
            return {};
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size() - offset));
        // Only a range lying wholly inside the head is served from memory. With a 4096-byte head,
        // 16 bytes from offset 4090 end at 4106, so all 16 are read from the file.
        if (offset + count <= head_.size())
            return {head_.begin() + static_cast<std::ptrdiff_t>(offset),
                    head_.begin() + static_cast<std::ptrdiff_t>(offset + count)};
        // Seek and read are two steps on one shared file position, so a FileBytes must not be used
        // from two threads at once.
        if (::lseek(file_.descriptor.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
            return {};
        try {
            return read(count);
        } catch (const fs::filesystem_error&) {
            return {};
        }
    }

    // Exactly count bytes from offset, or none.
    std::optional<std::vector<std::uint8_t>> at(std::uint64_t offset, std::size_t count) {
        std::vector<std::uint8_t> bytes = upTo(offset, count);
        if (bytes.size() != count)
            return std::nullopt;
        return bytes;
    }

  private:
    // At most count bytes from where the descriptor stands.
    std::vector<std::uint8_t> read(std::size_t count) const {
        const std::string bytes = Platform::readToEnd(file_, url_, count);
        // Trimmed to count, because callers take a longer result as wrong and `at` compares the
        // size exactly.
        return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), count))};
    }

    fs::path url_;
    Platform::OpenedFile file_;
    std::vector<std::uint8_t> head_;
};

Header make(std::string_view type, std::string_view ext, std::int64_t width, std::int64_t height,
            std::int64_t images = 1) {
    return {std::string(type), std::string(ext), width, height, images};
}

std::optional<Header> bmp(FileBytes& file) {
    const Bytes b = file.head();
    // 26 bytes hold the 14-byte file header and the smallest, 12-byte info header; the larger
    // headers need 28, tested below before the plane count at offset 26 is read.
    if (b.size() < 26 || !startsWith(b, "BM"))
        return std::nullopt;
    const std::uint32_t infoSize = le32(b, 14);
    if (infoSize == 12) { // OS/2 1.x: 16-bit unsigned sizes
        if (le16(b, 22) != 1 || le16(b, 18) == 0 || le16(b, 20) == 0)
            return std::nullopt;
        return make("com.microsoft.bmp", "BMP", le16(b, 18), le16(b, 20));
    }
    constexpr std::array<std::uint32_t, 7> infoSizes{16, 40, 52, 56, 64, 108, 124};
    if (std::find(infoSizes.begin(), infoSizes.end(), infoSize) == infoSizes.end() || b.size() < 28 ||
        le16(b, 26) != 1)
        return std::nullopt;
    // A negative height marks rows stored top-down.
    const std::int64_t width = signed32(le32(b, 18));
    const std::int64_t height = signed32(le32(b, 22));
    // The lowest 32-bit value is refused because its magnitude, 2147483648, doesn't fit a signed
    // 32-bit side. Any other negative height is returned as its magnitude: -480 gives 480.
    if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min())
        return std::nullopt;
    return make("com.microsoft.bmp", "BMP", width, height < 0 ? -height : height);
}

std::optional<Header> ico(FileBytes& file) {
    const Bytes b = file.head();
    if (b.size() < 6 || le16(b, 0) != 0 || le16(b, 2) != 1)
        return std::nullopt;
    const std::uint16_t count = le16(b, 4);
    // The directory is a 6-byte header and 16 bytes per entry, so picture data may not begin
    // before this offset: with 3 entries, not before 54.
    const std::uint64_t directoryEnd = 6 + 16ull * count;
    if (count == 0 || count > maxWalkSteps || directoryEnd > file.size())
        return std::nullopt;
    std::int64_t bestWidth = 0, bestHeight = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        // One entry that is missing or points outside the file rejects the whole icon, since the
        // count returned covers all entries.
        const auto entry = file.at(6 + 16ull * i, 16);
        if (!entry)
            return std::nullopt;
        const std::uint32_t length = le32(*entry, 8), offset = le32(*entry, 12);
        if (offset < directoryEnd || length == 0 || std::uint64_t(offset) + length > file.size())
            return std::nullopt;
        // A zero byte means 256; larger PNG entries carry their true size in their own header.
        std::int64_t width = (*entry)[0] ? (*entry)[0] : 256, height = (*entry)[1] ? (*entry)[1] : 256;
        // 24 bytes reach through the signature, the IHDR chunk's length and type, and its width
        // and height. If the file ends sooner or the data isn't PNG, the directory's size stands.
        if (const auto png = file.at(offset, 24);
            png && startsWith(*png, {0x89, 'P', 'N', 'G'}) && fourCC(*png, 12) == "IHDR") {
            width = be32(*png, 16);
            height = be32(*png, 20);
        }
        // PNG sides are unsigned 32-bit here; keeping both within the signed range also keeps the
        // area product below from overflowing 64 bits.
        if (width > std::numeric_limits<std::int32_t>::max() ||
            height > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        // The largest area wins and the first entry wins a tie. An entry with a zero side has area
        // 0 and is never chosen, so an icon made only of those ends with no result.
        if (width * height > bestWidth * bestHeight) {
            bestWidth = width;
            bestHeight = height;
        }
    }
    if (bestWidth <= 0 || bestHeight <= 0)
        return std::nullopt;
    return make("com.microsoft.ico", "ICO", bestWidth, bestHeight, count);
}

// Pixel size of each ICNS element that holds a picture; masks and metadata are absent.
std::optional<std::int64_t> icnsPixels(std::string_view type) {
    static constexpr std::pair<std::string_view, std::int64_t> sizes[] = {
        {"ICON", 32},  {"ICN#", 32},   {"icm#", 16},  {"ics#", 16},  {"is32", 16},
        {"il32", 32},  {"ih32", 48},   {"it32", 128}, {"icp4", 16},  {"icp5", 32},
        {"icp6", 64},  {"ic04", 16},   {"ic05", 32},  {"ic07", 128}, {"ic08", 256},
        {"ic09", 512}, {"ic10", 1024}, {"ic11", 32},  {"ic12", 64},  {"ic13", 256},
        {"ic14", 512}, {"icsb", 18},   {"icsB", 36},  {"sb24", 24},  {"SB24", 48}};
    for (const auto& [name, pixels] : sizes)
        if (name == type)
            return pixels;
    return std::nullopt;
}

std::optional<Header> icns(FileBytes& file) {
    const Bytes b = file.head();
    if (b.size() < 8 || !startsWith(b, "icns"))
        return std::nullopt;
    // The length counts the 8-byte file header too. The walk below is bounded by it and not by the
    // file size, so bytes after it are ignored.
    const std::uint64_t length = be32(b, 4);
    if (length < 8 || length > file.size())
        return std::nullopt;
    std::int64_t count = 0, largest = 0;
    std::uint64_t offset = 8;
    for (int step = 0; offset + 8 <= length; ++step) {
        const auto element = file.at(offset, 8);
        // A failed read becomes length 0, which the next test rejects before the element is
        // dereferenced.
        const std::uint32_t elementLength = element ? be32(*element, 4) : 0;
        // An element's length includes its own 8-byte header; a smaller one, such as 0, could
        // leave the walk standing still. Running out of steps gives none, not a partial count.
        if (step == maxWalkSteps || elementLength < 8 || offset + elementLength > length)
            return std::nullopt;
        if (const auto pixels = icnsPixels(fourCC(*element, 0))) {
            ++count;
            largest = std::max(largest, *pixels);
        }
        offset += elementLength;
    }
    if (count == 0)
        return std::nullopt;
    return make("com.apple.icns", "ICNS", largest, largest, count);
}

std::optional<Header> psd(FileBytes& file) {
    const Bytes b = file.head();
    if (b.size() < 26 || !startsWith(b, "8BPS"))
        return std::nullopt;
    // Version 1 is PSD (at most 30000 pixels a side), version 2 the large-document PSB.
    const std::uint16_t version = be16(b, 4);
    // An unknown version gets the limit 0, so any nonzero side exceeds it and the file is refused.
    // A side of 40000 fails in version 1 and passes in version 2.
    const std::uint32_t limit = version == 1 ? 30000 : version == 2 ? 300000 : 0;
    const std::uint32_t height = be32(b, 14), width = be32(b, 18);
    if (width == 0 || height == 0 || width > limit || height > limit)
        return std::nullopt;
    return make("com.adobe.photoshop-image", "PSD", width, height);
}

// A NUL-terminated name of at most maxLength bytes at offset; none when unterminated.
std::optional<std::string> exrName(FileBytes& file, std::uint64_t offset, std::size_t maxLength) {
    // One byte more than the longest name, so that a name of full length still shows its
    // terminator.
    const std::vector<std::uint8_t> bytes = file.upTo(offset, maxLength + 1);
    const auto end = std::find(bytes.begin(), bytes.end(), 0);
    if (end == bytes.end())
        return std::nullopt;
    return std::string(bytes.begin(), end);
}

// Walks the attributes, each stored as name, NUL, type, NUL, a 4-byte size and the value, until
// the data window turns up. The other attributes are skipped by their size without a look at the
// value.
std::optional<Header> exr(FileBytes& file) {
    const Bytes b = file.head();
    if (b.size() < 8 || !startsWith(b, {0x76, 0x2F, 0x31, 0x01}) || b[4] != 2)
        return std::nullopt;
    const std::size_t maxName = (b[5] & 0x04) ? 255 : 31; // the long-names flag, bit 10 of the version
    std::uint64_t offset = 8;
    for (int step = 0; step < maxWalkSteps; ++step) {
        const auto name = exrName(file, offset, maxName);
        if (!name || name->empty()) // an empty name ends the header without a data window
            return std::nullopt;
        const auto type = exrName(file, offset + name->size() + 1, maxName);
        if (!type)
            return std::nullopt;
        // The 2 stands for both terminators. "channels" with type "chlist" at offset 8 takes 8 + 6
        // + 2 = 16 bytes, so its size field is at 24 and its value at 28.
        offset += name->size() + type->size() + 2;
        const auto sizeField = file.at(offset, 4);
        if (!sizeField)
            return std::nullopt;
        const std::int32_t size = signed32(le32(*sizeField, 0));
        offset += 4;
        if (size < 0 || offset + static_cast<std::uint64_t>(size) > file.size())
            return std::nullopt;
        if (*name == "dataWindow") {
            const auto box = file.at(offset, 16);
            if (*type != "box2i" || size != 16 || !box)
                return std::nullopt;
            // The box holds xMin, yMin, xMax, yMax with both corners inclusive, hence the + 1:
            // from -10 to 9 is 20 pixels. Widening first matters because the difference of two
            // 32-bit extremes overflows 32 bits.
            const std::int64_t width = std::int64_t(signed32(le32(*box, 8))) - signed32(le32(*box, 0)) + 1;
            const std::int64_t height = std::int64_t(signed32(le32(*box, 12))) - signed32(le32(*box, 4)) + 1;
            if (width <= 0 || height <= 0)
                return std::nullopt;
            return make("com.ilm.openexr-image", "EXR", width, height);
        }
        offset += static_cast<std::uint64_t>(size);
    }
    return std::nullopt;
}

// The image header box of a JP2 file ("jp2h" holding "ihdr"), or the SIZ segment of a bare codestream.
std::optional<Header> jpeg2000(FileBytes& file) {
    const Bytes b = file.head();
    if (b.size() >= 24 && startsWith(b, {0xFF, 0x4F, 0xFF, 0x51})) {
        // The picture is the reference grid's extent less its origin offset: 1000 with offset 40
        // gives 960. Taking the smaller of the two keeps the unsigned subtraction from wrapping;
        // an offset of 1200 gives 0, which is refused.
        const std::uint32_t width = be32(b, 8) - std::min(be32(b, 16), be32(b, 8));
        const std::uint32_t height = be32(b, 12) - std::min(be32(b, 20), be32(b, 12));
        if (width == 0 || height == 0)
            return std::nullopt;
        return make("public.jpeg-2000", "JP2", width, height);
    }
    if (!startsWith(b, {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}))
        return std::nullopt;
    std::uint64_t offset = 12, end = file.size();
    for (int step = 0; step < maxWalkSteps && offset + 8 <= end; ++step) {
        // upTo and not at, because a short last box may have fewer than 16 bytes left; the full 16
        // matter only for the extended length.
        const std::vector<std::uint8_t> box = file.upTo(offset, 16);
        if (box.size() < 8)
            return std::nullopt;
        std::uint64_t length = be32(box, 0), headerLength = 8;
        // Length 1 means the real length follows as 64 bits after the type, and length 0 means the
        // box runs to the end of the enclosing range.
        if (length == 1) {
            if (box.size() < 16)
                return std::nullopt;
            length = be64(box, 8);
            headerLength = 16;
        } else if (length == 0) {
            length = end - offset;
        }
        // Compared with what remains instead of adding to offset, since a 64-bit length could
        // overflow the sum. The lower bound makes each skip move forward.
        if (length < headerLength || length > end - offset)
            return std::nullopt;
        const std::string_view type = fourCC(box, 4);
        if (type == "jp2h") { // the superbox: walk its children next
            // Narrowing the end confines the walk to the children, so a header box without "ihdr"
            // gives none and later boxes aren't searched.
            end = offset + length;
            offset += headerLength;
            continue;
        }
        if (type == "ihdr") {
            const auto fields = file.at(offset + headerLength, 8);
            if (!fields || be32(*fields, 0) == 0 || be32(*fields, 4) == 0)
                return std::nullopt;
            // The box stores height before width, so the two are swapped here.
            return make("public.jpeg-2000", "JP2", be32(*fields, 4), be32(*fields, 0));
        }
        offset += length;
    }
    return std::nullopt;
}

// TGA has no signature, so the 18-byte header must be self-consistent.
std::optional<Header> tga(FileBytes& file) {
    const Bytes b = file.head();
    if (b.size() < 18)
        return std::nullopt;
    const std::uint8_t mapType = b[1], imageType = b[2], mapEntryBits = b[7], depth = b[16],
                       descriptor = b[17];
    constexpr std::array<std::uint8_t, 6> imageTypes{1, 2, 3, 9, 10, 11};
    constexpr std::array<std::uint8_t, 5> depths{8, 15, 16, 24, 32};
    // Types 1 and 9 are the colour-mapped ones, plain and run-length encoded. They must come with
    // a colour map and the other types without one.
    const bool mapped = imageType == 1 || imageType == 9;
    if (mapType > 1 || std::find(imageTypes.begin(), imageTypes.end(), imageType) == imageTypes.end() ||
        mapped != (mapType == 1) || std::find(depths.begin(), depths.end(), depth) == depths.end() ||
        (descriptor & 0xC0) != 0 || (descriptor & 0x0F) > depth)
        return std::nullopt;
    if (mapType == 1 && mapEntryBits != 15 && mapEntryBits != 16 && mapEntryBits != 24 && mapEntryBits != 32)
        return std::nullopt;
    const std::uint16_t width = le16(b, 12), height = le16(b, 14);
    if (width == 0 || height == 0)
        return std::nullopt;
    return make("com.truevision.tga-image", "TGA", width, height);
}

} // namespace

std::optional<Header> read(const fs::path& path, std::string_view ext) {
    FileBytes file(path);
    try {
        // A reader that gives none lets the next one try, but a TooShort from any of them ends the
        // whole attempt, the TGA check included.
        for (auto* reader : {bmp, ico, icns, psd, exr, jpeg2000})
            if (auto header = reader(file))
                return header;
        if (ext == "tga")
            return tga(file);
    } catch (const TooShort&) { // a field past the checked bytes: none, as for any other damage
    }
    return std::nullopt;
}

// A test missing here would make callers skip files that `read` can handle, while a looser one
// costs only a needless open. The ICO bytes 0, 0, 1, 0 are its two little-endian fields 0 and 1,
// and the JPEG 2000 test compares 8 of the reader's 12 bytes.
bool maySign(std::span<const std::uint8_t> head, std::string_view ext) {
    // The first test of each reader above.
    return ext == "tga" || startsWith(head, "BM") || startsWith(head, {0, 0, 1, 0}) || startsWith(head, "icns") ||
           startsWith(head, "8BPS") || startsWith(head, {0x76, 0x2F, 0x31, 0x01}) ||
           startsWith(head, {0xFF, 0x4F, 0xFF, 0x51}) || startsWith(head, {0, 0, 0, 0x0C, 'j', 'P', ' ', ' '});
}

std::optional<std::int64_t> pngAnimationFrames(const fs::path& path) {
    FileBytes file(path);
    if (!startsWith(file.head(), {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}))
        return std::nullopt;
    std::uint64_t offset = 8;
    try {
        for (int step = 0; step < maxWalkSteps; ++step) {
            // Length, type and the first 4 data bytes. Even an empty chunk has 12 bytes, because
            // its checksum follows the type.
            const auto chunk = file.at(offset, 12);
            if (!chunk)
                return std::nullopt;
            const std::uint32_t length = be32(*chunk, 0);
            const std::string_view type = fourCC(*chunk, 4);
            // Reaching the image data first means a still picture, so an acTL chunk after it isn't
            // looked for.
            if (type == "IDAT" || type == "IEND" || length > 0x7FFFFFFF)
                return std::nullopt;
            if (type == "acTL") {
                // The frame count is the first of the chunk's two 4-byte fields. In a shorter
                // chunk the bytes at 8 might belong to the checksum, so it counts as 0 frames and
                // gives none.
                const std::uint32_t frames = length >= 8 ? be32(*chunk, 8) : 0;
                if (frames == 0)
                    return std::nullopt;
                return frames;
            }
            // The 12 covers length, type and checksum: past the 13-byte IHDR at 8, the next chunk
            // starts at 33.
            offset += 12ull + length;
        }
    } catch (const TooShort&) { // a field past the checked bytes: none, as for any other damage
    }
    return std::nullopt;
}

} // namespace KilnhouseCore::ImageHeaders
