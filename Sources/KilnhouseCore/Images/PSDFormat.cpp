#include "KilnhouseCore/Images/PSDFormat.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/CodecLimits.h"
#include "KilnhouseCore/Images/PackBits.h"
#include "Platform/ByteCursor.h"

namespace KilnhouseCore::PSDFormat {
namespace {

struct Refuse {
    const std::string* name;
    [[noreturn]] void operator()() const { throw CodecLimits::undecodable(*name); }
};
using Cursor = Platform::ByteCursor<Refuse>;
// For the optional hints, whose damage throws Platform::Failure.
using HintCursor = Platform::ByteCursor<>;

enum Mode : std::uint16_t { greyMode = 1, rgbMode = 3 };
enum Compression : std::uint16_t { raw = 0, packBits = 1 };
constexpr std::uint16_t alphaIdentifiersResource = 1053;
// A PackBits row of two bytes (a run) gives at most 128; every row needs at least that many.
constexpr std::uint64_t packBitsGain = 128;

struct Header {
    bool large = false; // PSB: 4-byte row counts, 8-byte section lengths
    std::uint16_t channels = 0;
    std::uint32_t height = 0, width = 0;
    std::uint16_t depth = 0, mode = 0;
};

// The hints the file gives on whether the composite's first extra channel is its transparency.
struct Transparency {
    bool negativeLayerCount = false;
    bool mergedBlock = false;
    std::optional<std::vector<std::uint32_t>> alphaIdentifiers;

    // As Photoshop marks it: a negative layer count or a merged-transparency block says so; a file
    // that names all its extra channels as saved selections (identifiers above 0) says otherwise;
    // without either, an extra channel is taken as transparency, as flat files from most writers mean.
    bool present() const {
        if (negativeLayerCount || mergedBlock)
            return true;
        if (alphaIdentifiers && !alphaIdentifiers->empty())
            return std::find(alphaIdentifiers->begin(), alphaIdentifiers->end(), 0u) != alphaIdentifiers->end();
        return true;
    }
};

Header header(Cursor& in, const std::string& name) {
    if (in.takeText(4) != "8BPS")
        throw CodecLimits::undecodable(name);
    Header h;
    const std::uint16_t version = in.u16be();
    if (version != 1 && version != 2)
        throw CodecLimits::undecodable(name);
    h.large = version == 2;
    in.skip(6);
    h.channels = in.u16be();
    h.height = in.u32be();
    h.width = in.u32be();
    h.depth = in.u16be();
    h.mode = in.u16be();
    const std::uint16_t colourChannels = h.mode == rgbMode ? 3 : 1;
    const bool supported = (h.mode == rgbMode || h.mode == greyMode) && (h.depth == 8 || h.depth == 16) &&
                           h.channels >= colourChannels && h.channels <= 56;
    if (!supported || !CodecLimits::withinPixelLimit(h.width, h.height))
        throw CodecLimits::undecodable(name);
    return h;
}

template <class AnyCursor> std::uint64_t length(AnyCursor& in, bool wide) {
    return wide ? in.u64be() : in.u32be();
}

std::vector<std::uint32_t> alphaIdentifiers(HintCursor in) {
    std::vector<std::uint32_t> identifiers;
    for (std::uint64_t left = in.remaining() / 4; left > 0; --left)
        identifiers.push_back(in.u32be());
    return identifiers;
}

// Image resources: a signature, an identifier, an even-padded Pascal name and even-padded data.
void readResources(HintCursor in, Transparency& found) {
    while (in.remaining() >= 12) {
        if (in.takeText(4) != "8BIM")
            return;
        const std::uint16_t id = in.u16be();
        const std::uint8_t nameLength = in.u8();
        in.skip(nameLength + ((nameLength + 1) % 2));
        const std::uint32_t size = in.u32be();
        const auto data = in.take(size);
        if (id == alphaIdentifiersResource)
            found.alphaIdentifiers = alphaIdentifiers(HintCursor(data));
        if (size % 2 && !in.atEnd())
            in.skip(1);
    }
}

// Tagged blocks whose length is eight bytes wide in large documents.
bool wideBlock(std::string_view key) {
    static constexpr std::string_view keys[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                                "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// The layer count's sign, read from a layer info block (the section's own or a 16/32-bit one).
void readLayerInfo(HintCursor in, Transparency& found) {
    if (in.remaining() >= 2 && static_cast<std::int16_t>(in.u16be()) < 0)
        found.negativeLayerCount = true;
}

bool atBlock(const HintCursor& in) {
    if (in.remaining() < 12)
        return false;
    const auto signature = in.textAt(in.offset(), 4);
    return signature == "8BIM" || signature == "8B64";
}

void readLayerSection(HintCursor in, bool large, Transparency& found) {
    readLayerInfo(HintCursor(in.take(length(in, large))), found);
    in.skip(in.u32be()); // global layer mask
    while (atBlock(in)) {
        in.skip(4);
        const auto key = in.takeText(4);
        const auto data = in.take(length(in, large && wideBlock(key)));
        if (key == "Mtrn" || key == "Mt16" || key == "Mt32")
            found.mergedBlock = true;
        if (key == "Lr16" || key == "Lr32")
            readLayerInfo(HintCursor(data), found);
        // Blocks are meant to be padded to four bytes, which some writers count in the length and
        // some don't.
        for (int pad = 0; pad < 3 && !atBlock(in) && !in.atEnd(); ++pad)
            in.skip(1);
    }
}

// The hints are optional: damage there costs the alpha guess, never the picture.
template <class Read> void tolerant(Read read) {
    try {
        read();
    } catch (const Platform::Failure&) {
    }
}

} // namespace

Platform::Bitmap read(std::span<const std::uint8_t> bytes, const std::string& name) {
    Cursor in(bytes, Refuse{&name});
    const Header h = header(in, name);
    in.skip(in.u32be()); // colour mode data: palettes and duotone curves, which neither mode has

    Transparency transparency;
    const auto resources = in.take(in.u32be());
    const auto layers = in.take(length(in, h.large));
    const std::uint16_t colourChannels = h.mode == rgbMode ? 3 : 1;
    const bool extraChannel = h.channels > colourChannels;
    if (extraChannel) {
        tolerant([&] { readResources(HintCursor(resources), transparency); });
        tolerant([&] { readLayerSection(HintCursor(layers), h.large, transparency); });
    }
    const bool alpha = extraChannel && transparency.present();

    const std::uint16_t compression = in.u16be();
    if (compression != raw && compression != packBits)
        throw CodecLimits::undecodable(name);

    const std::uint64_t width = h.width, height = h.height;
    const std::uint64_t sampleBytes = h.depth / 8;
    const std::uint64_t rowBytes = width * sampleBytes;
    const std::uint64_t planeBytes = rowBytes * height;
    const std::uint64_t rowCounts = std::uint64_t(h.channels) * height;
    const std::uint64_t countWidth = h.large ? 4 : 2;
    // Every plane of every channel is there, so the bytes left bound the size before any allocation.
    if (compression == raw && planeBytes * h.channels > in.remaining())
        throw CodecLimits::undecodable(name);
    if (compression == packBits &&
        (rowCounts * countWidth > in.remaining() ||
         planeBytes * h.channels > (in.remaining() - rowCounts * countWidth) * packBitsGain))
        throw CodecLimits::undecodable(name);

    // Where each row of each channel starts and how long it is.
    std::vector<std::uint8_t> row(rowBytes);
    const auto counts = compression == packBits ? in.take(rowCounts * countWidth) : Cursor::Bytes{};
    const std::uint64_t dataStart = in.offset();
    std::uint64_t packedOffset = dataStart;
    auto planeRows = [&](std::size_t channel, auto&& useRow) {
        for (std::uint64_t y = 0; y < height; ++y) {
            if (compression == raw) {
                useRow(y, in.bytesAt(dataStart + (channel * height + y) * rowBytes, rowBytes));
                continue;
            }
            const std::uint64_t size = Cursor(counts, Refuse{&name}).beAt((channel * height + y) * countWidth, countWidth);
            if (!PackBits::unpack(in.bytesAt(packedOffset, size), row))
                throw CodecLimits::undecodable(name);
            packedOffset += size;
            useRow(y, std::span<const std::uint8_t>(row));
        }
    };
    // 16-bit grey without alpha keeps its depth; everything else becomes 8-bit.
    const bool keep16 = h.depth == 16 && h.mode == greyMode && !alpha;
    const std::size_t bands = colourChannels + (alpha ? 1 : 0);
    const std::size_t outSample = keep16 ? 2 : 1;
    std::vector<std::uint16_t> wide(keep16 || h.depth == 8 ? 0 : width * height * bands);
    std::vector<std::uint8_t> out(width * height * bands * outSample);
    auto sampleAt = [&](std::span<const std::uint8_t> from, std::uint64_t x) -> std::uint32_t {
        return sampleBytes == 1 ? from[x] : (std::uint32_t(from[2 * x]) << 8 | from[2 * x + 1]);
    };

    // Planes are stored one after another and the transparency is the first extra one, so the planes
    // used are the first `bands`; later ones (saved selections, spot colours) are never read.
    for (std::size_t channel = 0; channel < bands; ++channel) {
        planeRows(channel, [&](std::uint64_t y, std::span<const std::uint8_t> from) {
            for (std::uint64_t x = 0; x < width; ++x) {
                const std::uint64_t at = (y * width + x) * bands + channel;
                const std::uint32_t value = sampleAt(from, x);
                if (keep16) {
                    // Native byte order, as the bitmap takes 16-bit samples.
                    const auto v = static_cast<std::uint16_t>(value);
                    std::memcpy(out.data() + at * 2, &v, 2);
                } else if (h.depth == 16) {
                    wide[at] = static_cast<std::uint16_t>(value);
                } else {
                    out[at] = static_cast<std::uint8_t>(value);
                }
            }
        });
    }

    // A transparent composite is stored blended onto white; take the white back out.
    const std::uint32_t full = h.depth == 16 ? 65535 : 255;
    auto unblend = [full](std::uint32_t value, std::uint32_t a) -> std::uint32_t {
        if (a == 0 || a == full)
            return value;
        const std::int64_t straight = (std::int64_t(value) + a - full) * full;
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>((straight + a / 2) / a, 0, full));
    };
    const std::size_t pixels = width * height;
    for (std::size_t p = 0; p < pixels; ++p) {
        if (h.depth == 8) {
            if (!alpha)
                continue;
            std::uint8_t* pixel = out.data() + p * bands;
            for (std::size_t c = 0; c < colourChannels; ++c)
                pixel[c] = static_cast<std::uint8_t>(unblend(pixel[c], pixel[colourChannels]));
            continue;
        }
        if (keep16)
            break;
        const std::uint16_t* pixel = wide.data() + p * bands;
        for (std::size_t c = 0; c < bands; ++c) {
            const std::uint32_t value = c < colourChannels && alpha ? unblend(pixel[c], pixel[colourChannels]) : pixel[c];
            out[p * bands + c] = static_cast<std::uint8_t>((value * 255 + 32767) / 65535);
        }
    }
    return Platform::Bitmap::fromSamples(int(width), int(height), int(bands), keep16 ? 16 : 8, out);
}

std::vector<std::uint8_t> write(const Platform::Bitmap& image) {
    const int width = image.width();
    const int height = image.height();
    // Beyond this a large-document file would be needed.
    if (width < 1 || height < 1 || width > 30000 || height > 30000)
        throw BakeError::image("The picture is too large for a PSD file.");
    const bool alpha = image.hasAlpha();
    const std::vector<std::uint8_t> rgba = image.rgba();
    const std::size_t channels = alpha ? 4 : 3;
    const std::size_t w = std::size_t(width), h = std::size_t(height);

    std::vector<std::uint8_t> out = {'8', 'B', 'P', 'S'};
    auto u16 = [&out](std::uint32_t v) {
        out.push_back(std::uint8_t(v >> 8));
        out.push_back(std::uint8_t(v));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    };
    u16(1);
    out.insert(out.end(), 6, 0);
    u16(std::uint32_t(channels));
    u32(std::uint32_t(height));
    u32(std::uint32_t(width));
    u16(8);
    u16(rgbMode);
    u32(0); // colour mode data
    u32(0); // image resources
    u32(0); // layer and mask information: a flat file, the composite alone

    // Planes one after another; a transparent composite is stored blended onto white, as readers
    // expect of it.
    std::vector<std::uint8_t> planes(w * h * channels);
    for (std::size_t p = 0; p < w * h; ++p) {
        const std::uint8_t* pixel = rgba.data() + p * 4;
        const std::uint32_t a = pixel[3];
        for (std::size_t c = 0; c < channels; ++c) {
            std::uint32_t value = pixel[c];
            if (alpha && c < 3)
                value = 255 - ((255 - value) * a + 127) / 255;
            planes[c * w * h + p] = static_cast<std::uint8_t>(value);
        }
    }

    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> counts;
    for (std::size_t r = 0; r < channels * h; ++r) {
        const std::size_t before = packed.size();
        PackBits::pack(std::span(planes).subspan(r * w, w), packed);
        const std::size_t size = packed.size() - before;
        counts.push_back(std::uint8_t(size >> 8));
        counts.push_back(std::uint8_t(size));
    }
    if (counts.size() + packed.size() < planes.size()) {
        u16(packBits);
        out.insert(out.end(), counts.begin(), counts.end());
        out.insert(out.end(), packed.begin(), packed.end());
    } else {
        u16(raw);
        out.insert(out.end(), planes.begin(), planes.end());
    }
    return out;
}

} // namespace KilnhouseCore::PSDFormat
