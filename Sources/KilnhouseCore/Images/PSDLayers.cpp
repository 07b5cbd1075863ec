/*
 * Splits a layered PSD into one PNG per layer and packs them into an archive. extract maps the
 * file and read walks it front to back: header, skipped sections, the layer records, then the
 * channel data in the same layer order. The records must all be parsed first, because the pixel
 * data starts after the last one and is located only by the lengths they give. Each finished layer
 * goes through the take callback into a scratch folder, and the archive is made once read returns,
 * so an error on the way leaves it unmade.
 */
#include "KilnhouseCore/Images/PSDLayers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <zlib.h>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "Platform/ByteCursor.h"
#include "Platform/CodePages.h"
#include "Platform/FileDescriptor.h"

namespace fs = std::filesystem;
using Platform::Bitmap;

namespace KilnhouseCore::PSDLayers {

namespace {

constexpr std::uint64_t smallestFile = 27;
// Exclusive, where smallestFile is inclusive: 27 bytes pass the size check, 2,147,483,648 bytes
// don't.
constexpr std::uint64_t largestFile = std::uint64_t{1} << 31;
constexpr std::int64_t maxLayers = 1999;
constexpr std::uint16_t maxChannels = 63;
constexpr std::int64_t maxLayerPixels = 100000000;
constexpr int macRoman = 10000;

std::string refusal(const std::string& name) {
    return name + " has layers Calyxa can't read (8-bit RGB or grayscale PSD only).";
}

// The failure handler for the cursor. It keeps a pointer, so the name must outlive every cursor
// built with it.
struct Refuse {
    const std::string* name;
    [[noreturn]] void operator()() const { throw BakeError::image(refusal(*name)); }
};
using Cursor = Platform::ByteCursor<Refuse>;

// Ids 0 to 2 are colour planes, -1 is transparency and lower ones are masks. The length includes
// the two-byte compression code ahead of the data.
struct Channel {
    std::int16_t id;
    std::uint32_t length;
};

// Bounds may be negative, as a layer can reach past the canvas; right and bottom are exclusive.
// Left -10 and right 30 give a width of 40. Held in 64 bits, the differences can't overflow.
struct Layer {
    std::string name;
    std::int64_t top, left, bottom, right;
    std::vector<Channel> channels;
    std::uint8_t opacity;
    bool hidden;
};

// Reads one layer record and leaves the cursor on the first byte after it, where the next record
// or the pixel data begins.
Layer record(Cursor& in, const std::string& name) {
    Layer layer;
    // The cast to 32 bits restores the sign before widening: 0xFFFFFFF6 becomes -10, not
    // 4,294,967,286.
    layer.top = static_cast<std::int32_t>(in.u32be());
    layer.left = static_cast<std::int32_t>(in.u32be());
    layer.bottom = static_cast<std::int32_t>(in.u32be());
    layer.right = static_cast<std::int32_t>(in.u32be());
    const std::uint16_t channels = in.u16be();
    if (channels > maxChannels)
        throw BakeError::image(refusal(name));
    layer.channels.reserve(channels);
    for (std::uint16_t i = 0; i < channels; ++i) {
        const auto id = static_cast<std::int16_t>(in.u16be());
        layer.channels.push_back({id, in.u32be()});
    }
    in.skip(8); // blend signature and mode key
    layer.opacity = in.u8();
    in.skip(1); // clipping
    layer.hidden = (in.u8() & 2) != 0;
    in.skip(1);
    const std::uint32_t extraLength = in.u32be();
    // The whole extra block must be present before its parts are read, which keeps the later seek
    // to extraEnd inside the data.
    in.require(in.offset(), extraLength);
    const std::uint64_t extraEnd = in.offset() + extraLength;
    in.skip(in.u32be()); // layer mask data
    in.skip(in.u32be()); // blending ranges
    const std::uint8_t nameLength = in.u8();
    layer.name = Platform::fromCodePage(in.takeText(nameLength), macRoman);
    // Only a name that had bytes but converted to nothing gets the substitute; a layer stored
    // without a name keeps an empty one.
    if (layer.name.empty() && nameLength > 0)
        layer.name = "Layer";
    // The mask, ranges and name carry lengths of their own, which together may overrun the block
    // that holds them.
    if (in.offset() > extraEnd)
        throw BakeError::image(refusal(name));
    // Skips the name's padding and any tagged blocks, so the next record is read from its true
    // start.
    in.seek(extraEnd);
    return layer;
}

// A zlib stream that inflates to exactly `size` bytes, or none. The file is under 2 GiB and a plane at
// most 100,000,000 bytes, so both fit zlib's 32-bit counts.
std::optional<std::vector<std::uint8_t>> inflated(std::span<const std::uint8_t> packed, std::uint64_t size) {
    // One byte more than the plane needs shows a stream that holds more than the plane.
    std::vector<std::uint8_t> out(size + 1);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    stream.next_in = const_cast<Bytef*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = ::inflate(&stream, Z_FINISH);
    const std::uint64_t produced = stream.total_out;
    inflateEnd(&stream);
    // A 100-byte plane gets a 101-byte buffer: a stream of 101 bytes fails on the count, and a
    // longer or truncated one never reaches Z_STREAM_END.
    if (status != Z_STREAM_END || produced != size)
        return std::nullopt;
    out.resize(size);
    return out;
}

// One channel's plane of width × height bytes from its data (the compression code read already), or
// none when it can't be decoded.
std::optional<std::vector<std::uint8_t>> plane(Cursor& in, std::uint16_t compression,
                                               std::uint64_t dataLength, std::uint64_t width,
                                               std::uint64_t height, const std::string& name) {
    if (compression == 0) {
        const auto bytes = in.take(width * height);
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    if (compression == 2 || compression == 3) {
        auto out = inflated(in.take(dataLength), width * height);
        // Prediction stores each byte as its difference from the one to its left in the row.
        if (out && compression == 3)
            for (std::uint64_t row = 0; row < height; ++row) {
                std::uint8_t* line = out->data() + row * width;
                // Runs left to right because each sum needs the neighbour already restored; the
                // first byte of a row is stored as it is. Stored 10, 5, 255 becomes 10, 15, 14,
                // wrapping at 256.
                for (std::uint64_t x = 1; x < width; ++x)
                    line[x] = static_cast<std::uint8_t>(line[x] + line[x - 1]);
            }
        return out;
    }
    // What remains is PackBits, code 1. For an unknown code the empty result makes read throw an
    // error that names the layer.
    if (compression != 1)
        return std::nullopt;
    std::vector<std::uint32_t> counts(height);
    // The two-byte lengths of all rows come ahead of the first row's data, so 100 rows take 200
    // bytes here.
    in.require(in.offset(), height * 2);
    for (std::uint32_t& count : counts)
        count = in.u16be();
    std::vector<std::uint8_t> out(width * height, 0);
    for (std::uint64_t row = 0; row < height; ++row) {
        const auto packed = in.take(counts[row]);
        std::uint8_t* line = out.data() + row * width;
        std::uint64_t filled = 0;
        for (std::size_t at = 0; at < packed.size();) {
            const auto n = static_cast<std::int8_t>(packed[at++]);
            // A control byte of -128 does nothing and has no data byte after it.
            if (n == -128)
                continue;
            if (n < 0) {
                // A run whose byte lies past the row's data is damage.
                if (at >= packed.size())
                    throw BakeError::image(refusal(name));
                // A control byte of -3 repeats the next byte four times.
                const std::uint64_t repeat = 1 - static_cast<std::int64_t>(n);
                for (std::uint64_t i = 0; i < repeat && filled < width; ++i)
                    line[filled++] = packed[at];
                ++at;
                continue;
            }
            // A control byte of 2 copies the next three bytes.
            const std::size_t literal = static_cast<std::size_t>(n) + 1;
            if (literal > packed.size() - at)
                throw BakeError::image(refusal(name));
            for (std::size_t i = 0; i < literal && filled < width; ++i)
                line[filled++] = packed[at + i];
            // Moves past the whole literal even when copying stopped at the width, so the next
            // control byte is found.
            at += literal;
        }
        // A short row stays padded with zeros; a long one was cut at the width.
    }
    return out;
}

// Unmaps the file on every way out of extract, exceptions included. Copying is disabled because
// two owners would unmap the same memory twice.
struct Mapping {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (data)
            ::munmap(const_cast<std::uint8_t*>(data), size);
    }
};

} // namespace

// Number 3, name "Sky/Sun" and hidden give "03 Sky-Sun (hidden)". Slashes and control characters
// would break a file name. The cast to unsigned char keeps UTF-8 bytes above 0x7F from counting as
// negative and being replaced.
std::string layerStem(std::size_t number, std::string_view name, bool hidden) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%02zu ", number);
    std::string stem = prefix;
    for (const char c : name)
        stem += c == '/' || static_cast<unsigned char>(c) < 0x20 ? '-' : c;
    return hidden ? stem + " (hidden)" : stem;
}

// Calls before ahead of each layer, even one that is then skipped, and take only for layers with
// all their colour planes. An exception from either stops the walk; layers already taken stay with
// the caller.
void read(std::span<const std::uint8_t> bytes, const std::string& name, const std::function<void()>& before,
          const Take& take) {
    if (bytes.size() < smallestFile || bytes.size() >= largestFile)
        throw BakeError::image(refusal(name));
    Cursor in(bytes, Refuse{&name});
    if (in.takeText(4) != "8BPS")
        throw BakeError::image(refusal(name));
    const std::uint16_t version = in.u16be();
    in.skip(6);
    in.skip(2 + 4 + 4); // channels, height, width
    const std::uint16_t depth = in.u16be();
    const std::uint16_t mode = in.u16be();
    // Mode 1 is grayscale and 3 is RGB. This test precedes the version test, so a 16-bit PSB gets
    // the general refusal, not the large-document message.
    if (depth != 8 || (mode != 1 && mode != 3))
        throw BakeError::image(refusal(name));
    if (version != 1)
        throw BakeError::image("Large-document (PSB) files aren't supported yet.");
    in.skip(in.u32be()); // colour mode data
    in.skip(in.u32be()); // image resources
    const std::uint32_t layerAndMask = in.u32be();
    // Without layer records (also when only the global mask is there) the picture is just its composite.
    const std::uint32_t layerInfo = layerAndMask >= 4 ? in.u32be() : 0;
    if (layerAndMask < 1 || layerInfo == 0)
        throw BakeError::image(name + " has a single flattened layer. Convert it to PNG instead.");
    // The sign only says something about the composite's transparency, so -5 still means five
    // layers. Widening before abs keeps -32768 in range.
    const auto rawCount = static_cast<std::int16_t>(in.u16be());
    const std::int64_t count = std::abs(static_cast<std::int64_t>(rawCount));
    if (count == 0 || count > maxLayers)
        throw BakeError::image(refusal(name));

    std::vector<Layer> layers;
    layers.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        layers.push_back(record(in, name));
    }

    const std::size_t planes = mode == 3 ? 3 : 1;
    for (std::size_t index = 0; index < layers.size(); ++index) {
        if (before)
            before();
        const Layer& layer = layers[index];
        const std::int64_t width = layer.right - layer.left;
        const std::int64_t height = layer.bottom - layer.top;
        // Dividing tests the area without multiplying, and height is known to be positive by then.
        // A height of 10,000 allows a width of up to 10,000.
        const bool drawable = width > 0 && height > 0 && width <= maxLayerPixels / height;
        std::map<int, std::vector<std::uint8_t>> decoded;
        for (const Channel& channel : layer.channels) {
            const std::uint64_t start = in.offset();
            // Masks have bounds of their own and are not used: read past, never decoded.
            if (drawable && channel.id >= -1 && channel.id <= 2) {
                const std::uint16_t compression = in.u16be();
                const std::uint64_t dataLength = channel.length >= 2 ? channel.length - 2 : 0;
                auto data = plane(in, compression, dataLength, static_cast<std::uint64_t>(width),
                                  static_cast<std::uint64_t>(height), name);
                // Leaving the layer out would lose it without a word.
                if (!data)
                    throw BakeError::image(name + " has a layer Calyxa can't decode: " +
                                           layerStem(index + 1, layer.name, layer.hidden) + ".");
                decoded[channel.id] = std::move(*data);
            }
            // Moves on by the declared length whether the channel was decoded or passed over.
            // Without this, one skipped mask or leftover byte would shift everything read after
            // it.
            in.seek(start + channel.length);
        }
        bool complete = drawable;
        for (std::size_t p = 0; p < planes; ++p)
            complete = complete && decoded.contains(static_cast<int>(p));
        // Layers without area or lacking a colour plane are passed over; a missing alpha plane is
        // no obstacle. Numbers follow the position in the file, so a skipped second layer leaves
        // 01 and 03.
        if (!complete)
            continue;

        const std::size_t pixels = static_cast<std::size_t>(width * height);
        // These pointers look into decoded, which must stay unchanged until the pixels are copied.
        // Grayscale uses its one plane for all three colours.
        const std::uint8_t* alpha = decoded.contains(-1) ? decoded[-1].data() : nullptr;
        const std::uint8_t* red = decoded[0].data();
        const std::uint8_t* green = planes == 3 ? decoded[1].data() : red;
        const std::uint8_t* blue = planes == 3 ? decoded[2].data() : red;
        // Straight alpha: the bitmap and PNG keep colours unscaled, which is what the premultiplied
        // composition gives back once the writer divides the alpha out again.
        std::vector<std::uint8_t> rgba(pixels * 4);
        for (std::size_t i = 0; i < pixels; ++i) {
            const unsigned t = alpha ? alpha[i] : 255;
            rgba[i * 4 + 0] = red[i];
            rgba[i * 4 + 1] = green[i];
            rgba[i * 4 + 2] = blue[i];
            // Layer opacity is folded into alpha, rounding down: 128 at opacity 128 gives 64.
            // Without an alpha plane the result is the opacity itself.
            rgba[i * 4 + 3] = static_cast<std::uint8_t>(t * layer.opacity / 255);
        }
        take(layerStem(index + 1, layer.name, layer.hidden),
             Bitmap::fromRGBA(static_cast<int>(width), static_cast<int>(height), rgba));
    }
}

void extract(const fs::path& path, const fs::path& output, const ConversionContext& context) {
    const std::string name = path.filename().string();
    // O_NONBLOCK keeps the open from hanging on a pipe nobody writes to; the regular-file test
    // below then refuses it.
    Platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw BakeError::image(refusal(name));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size < smallestFile || size >= largestFile)
        throw BakeError::image(refusal(name));
    Mapping mapping;
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (mapped == MAP_FAILED)
        throw BakeError::image(refusal(name));
    // Set only after mmap succeeded, so the destructor never gets MAP_FAILED. The mapping must
    // outlive read, whose cursor works directly on these bytes.
    mapping.data = static_cast<const std::uint8_t*>(mapped);
    mapping.size = size;

    const fs::path folder = context.scratch("psd-layers");
    fs::create_directories(folder);
    std::unordered_set<std::string> used;
    bool wrote = false;
    read(
        std::span(mapping.data, mapping.size), name,
        [&context] {
            // Checked between layers, so a cancelled job still finishes the layer it is on. The
            // exception leaves through read and no archive is made.
            if (context.job && context.job->isCancelled())
                throw BakeError::cancelled();
        },
        [&](const std::string& stem, const Bitmap& image) {
            ImageConverter::write(image, "public.png", folder / BakeEngine::uniqueName(stem, "png", used),
                                  1.0);
            wrote = true;
        });
    // A file whose layers were all passed over is refused here, not turned into an empty archive.
    if (!wrote)
        throw BakeError::image(refusal(name));
    BakeEngine::makeArchive(folder, output, context.job.get());
}

} // namespace KilnhouseCore::PSDLayers
