#include "KilnhouseCore/Images/PNGFormat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include <vips/vips.h>
#include <zlib.h>

#include "Platform/GObjectRef.h"

namespace KilnhouseCore::PNGFormat {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint32_t maxDimension = std::numeric_limits<std::int32_t>::max();
// Rows of the sample that chooses the coding: a band from each of four places down the picture.
constexpr int sampleBands = 4;
constexpr int sampleBandRows = 16;
// The level the library's saver compresses at, against which the sample is judged.
constexpr int matchingLevel = 4;
// Bytes handed to one IDAT chunk.
constexpr std::size_t chunkBytes = 1 << 16;

// The image's pixels as one block of memory, with the layout the format needs.
struct Pixels {
    Platform::GObjectRef<VipsImage> image;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bands = 0;
    const std::uint8_t* data = nullptr;

    const std::uint8_t* row(std::size_t y) const { return data + y * width * bands; }
};

bool isPlainLayout(VipsImage* image) {
    const int bands = vips_image_get_bands(image);
    const VipsInterpretation space = vips_image_get_interpretation(image);
    return vips_image_get_format(image) == VIPS_FORMAT_UCHAR && image->Coding == VIPS_CODING_NONE &&
           bands >= 1 && bands <= 4 &&
           space == (bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W);
}

std::optional<Pixels> pixelsOf(const Platform::Bitmap& bitmap) {
    if (!bitmap || !isPlainLayout(bitmap.image()))
        return std::nullopt;
    Pixels pixels{Platform::GObjectRef<VipsImage>(vips_image_copy_memory(bitmap.image())),
                  static_cast<std::size_t>(bitmap.width()), static_cast<std::size_t>(bitmap.height()),
                  static_cast<std::size_t>(bitmap.bands())};
    if (pixels.image)
        pixels.data = static_cast<const std::uint8_t*>(vips_image_get_data(pixels.image.get()));
    if (!pixels.data) {
        vips_error_clear();
        return std::nullopt;
    }
    return pixels;
}

// The average filter (type 3): each sample less the mean of its left and upper neighbours.
void averaged(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::size_t step,
              std::uint8_t* out) {
    out[0] = 3;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned left = i >= step ? row[i - step] : 0;
        const unsigned up = above ? above[i] : 0;
        out[i + 1] = static_cast<std::uint8_t>(row[i] - ((left + up) >> 1));
    }
}

class Deflater {
  public:
    explicit Deflater(int strategy)
        : ready_(deflateInit2(&stream_, matchingLevel, Z_DEFLATED, 15, 8, strategy) == Z_OK) {}
    ~Deflater() {
        if (ready_)
            deflateEnd(&stream_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses the bytes, handing every full buffer of output to `emit`; `finish` ends the stream.
    template <class Emit> bool add(Bytes bytes, bool finish, Emit emit) {
        if (!ready_)
            return false;
        // zlib reads the input through a pointer that isn't const.
        stream_.next_in = const_cast<Bytef*>(bytes.data());
        stream_.avail_in = static_cast<uInt>(bytes.size());
        for (;;) {
            stream_.next_out = buffer_.data() + used_;
            stream_.avail_out = static_cast<uInt>(buffer_.size() - used_);
            const int status = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR)
                return false;
            used_ = buffer_.size() - stream_.avail_out;
            if (used_ == buffer_.size() || (finish && status == Z_STREAM_END && used_ > 0)) {
                emit(Bytes(buffer_.data(), used_));
                used_ = 0;
            }
            if (finish ? status == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out > 0)
                return true;
        }
    }

  private:
    z_stream stream_{};
    bool ready_ = false;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(chunkBytes);
    std::size_t used_ = 0;
};

// The size of the bytes deflated with the strategy; the largest size on failure.
std::size_t deflatedSize(Bytes bytes, int strategy) {
    std::size_t size = 0;
    Deflater deflater(strategy);
    if (!deflater.add(bytes, true, [&size](Bytes out) { size += out.size(); }))
        return std::numeric_limits<std::size_t>::max();
    return size;
}

// A photo's filtered rows code as small by runs as by string matching; a drawing's, whose shapes
// and letters repeat, come out twice the size or more. Judged on bands of rows from four places down
// the picture, each filtered against the row above it as in the whole file.
bool codesAsRuns(const Pixels& pixels) {
    const std::size_t length = pixels.width * pixels.bands;
    const std::size_t rowsPerBand = std::min<std::size_t>(sampleBandRows, pixels.height);
    std::vector<std::uint8_t> sample;
    sample.reserve(sampleBands * rowsPerBand * (length + 1));
    std::vector<std::uint8_t> filtered(length + 1);
    std::size_t lastRow = 0;
    for (std::size_t band = 0; band < sampleBands; ++band) {
        const std::size_t first =
            std::max(lastRow, (pixels.height - rowsPerBand) * (2 * band + 1) / (2 * sampleBands));
        for (std::size_t y = first; y < std::min(first + rowsPerBand, pixels.height); ++y) {
            averaged(pixels.row(y), y > 0 ? pixels.row(y - 1) : nullptr, length, pixels.bands,
                     filtered.data());
            sample.insert(sample.end(), filtered.begin(), filtered.end());
            lastRow = y + 1;
        }
    }
    const std::size_t matched = deflatedSize(sample, Z_FILTERED);
    const std::size_t runs = deflatedSize(sample, Z_RLE);
    return runs <= matched + matched / 50;
}

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void appendChunk(std::vector<std::uint8_t>& out, std::string_view type, Bytes data) {
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    appendBigEndian(out, static_cast<std::uint32_t>(crc));
}

// Pixels per metre from the image's pixels per millimetre, as the library's saver writes them.
std::optional<std::uint32_t> perMetre(double perMillimetre) {
    const double value = std::round(perMillimetre * 1000);
    if (!std::isfinite(value) || value < 0 || value > maxDimension)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

} // namespace

std::optional<std::vector<std::uint8_t>> writePhoto(const Platform::Bitmap& image) {
    if (!image || !isPlainLayout(image.image()))
        return std::nullopt;
    VipsImage* in = image.image();
    const auto xResolution = perMetre(in->Xres);
    const auto yResolution = perMetre(in->Yres);
    if (!xResolution || !yResolution || static_cast<std::uint32_t>(image.width()) > maxDimension ||
        static_cast<std::uint32_t>(image.height()) > maxDimension)
        return std::nullopt;
    const std::optional<Pixels> pixels = pixelsOf(image);
    if (!pixels || !codesAsRuns(*pixels))
        return std::nullopt;

    static constexpr std::array<std::uint8_t, 5> colourTypes = {0, 0, 4, 2, 6};
    const std::size_t length = pixels->width * pixels->bands;
    std::vector<std::uint8_t> out;
    // A photo codes to about two fifths of its samples; reserved once rather than grown by copies.
    out.reserve(pixels->height * (length + 1) / 2 + 1024);
    out.assign({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
    std::vector<std::uint8_t> header;
    appendBigEndian(header, static_cast<std::uint32_t>(pixels->width));
    appendBigEndian(header, static_cast<std::uint32_t>(pixels->height));
    header.insert(header.end(), {8, colourTypes[pixels->bands], 0, 0, 0});
    appendChunk(out, "IHDR", header);
    std::vector<std::uint8_t> resolution;
    appendBigEndian(resolution, *xResolution);
    appendBigEndian(resolution, *yResolution);
    resolution.push_back(1);
    appendChunk(out, "pHYs", resolution);

    std::vector<std::uint8_t> filtered(length + 1);
    Deflater deflater(Z_RLE);
    const auto emit = [&out](Bytes data) { appendChunk(out, "IDAT", data); };
    for (std::size_t y = 0; y < pixels->height; ++y) {
        averaged(pixels->row(y), y > 0 ? pixels->row(y - 1) : nullptr, length, pixels->bands,
                 filtered.data());
        if (!deflater.add(filtered, y + 1 == pixels->height, emit))
            return std::nullopt;
    }
    appendChunk(out, "IEND", {});
    return out;
}

} // namespace KilnhouseCore::PNGFormat
