#include "KilnhouseCore/Images/TGAFormat.h"

#include <algorithm>
#include <array>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/CodecLimits.h"
#include "Platform/ByteCursor.h"

namespace KilnhouseCore::TGAFormat {
namespace {

using Pixel = std::array<std::uint8_t, 4>; // RGBA

struct Refuse {
    const std::string* name;
    [[noreturn]] void operator()() const { throw CodecLimits::undecodable(*name); }
};
using Cursor = Platform::ByteCursor<Refuse>;

constexpr std::size_t headerSize = 18;
constexpr std::uint8_t rightToLeft = 0x10;
constexpr std::uint8_t topToBottom = 0x20;

enum class Layout { mapped, trueColour, grey };

// How one stored value (a pixel or a colour map entry) becomes RGBA.
struct Sample {
    int bits = 0;
    Layout layout = Layout::trueColour;
    // 16-bit colour takes its top bit as alpha only when the descriptor declares an attribute bit.
    bool alphaBit = false;

    std::size_t bytes() const { return std::size_t(bits + 7) / 8; }
    bool hasAlpha() const {
        return (layout == Layout::trueColour && (bits == 32 || (bits == 16 && alphaBit))) ||
               (layout == Layout::grey && bits == 16);
    }
};

// Five bits widened by repeating the top bits, so that 31 becomes 255.
std::uint8_t widen5(unsigned value) {
    return static_cast<std::uint8_t>((value << 3) | (value >> 2));
}

Pixel colour(const std::uint8_t* at, const Sample& sample) {
    if (sample.layout == Layout::grey)
        return {at[0], at[0], at[0], sample.bits == 16 ? at[1] : std::uint8_t(255)};
    switch (sample.bits) {
    case 15:
    case 16: {
        const unsigned value = unsigned(at[0]) | unsigned(at[1]) << 8;
        const bool opaque = !sample.alphaBit || (value & 0x8000) != 0;
        return {widen5((value >> 10) & 31), widen5((value >> 5) & 31), widen5(value & 31),
                std::uint8_t(opaque ? 255 : 0)};
    }
    case 24:
        return {at[2], at[1], at[0], 255};
    default:
        return {at[2], at[1], at[0], at[3]};
    }
}

struct Header {
    std::uint8_t idLength, mapType, imageType;
    std::uint16_t mapFirst, mapLength;
    std::uint8_t mapBits;
    int width, height;
    std::uint8_t bits, descriptor;
};

Header header(Cursor& in) {
    Header h{};
    h.idLength = in.u8();
    h.mapType = in.u8();
    h.imageType = in.u8();
    h.mapFirst = in.u16le();
    h.mapLength = in.u16le();
    h.mapBits = in.u8();
    in.skip(4); // origin on the screen, not in the picture
    h.width = in.u16le();
    h.height = in.u16le();
    h.bits = in.u8();
    h.descriptor = in.u8();
    return h;
}

bool validColourBits(int bits) {
    return bits == 15 || bits == 16 || bits == 24 || bits == 32;
}

// The header's promises, checked before anything is read or allocated.
bool plausible(const Header& h, Layout layout) {
    if (h.mapType > 1 || h.width < 1 || h.height < 1 || (h.descriptor & 0xC0) != 0)
        return false;
    if (h.mapType == 1 && !validColourBits(h.mapBits))
        return false;
    switch (layout) {
    case Layout::mapped:
        return h.mapType == 1 && h.mapLength >= 1 && (h.bits == 8 || h.bits == 16);
    case Layout::trueColour:
        return validColourBits(h.bits);
    case Layout::grey:
        return h.bits == 8 || h.bits == 16;
    }
    return false;
}

// Writes pixels in the file's order into their place in rows from the top, left to right.
class Placer {
  public:
    Placer(const Header& h, std::size_t bands, std::vector<std::uint8_t>& out)
        : width_(std::size_t(h.width)), height_(std::size_t(h.height)), bands_(bands), out_(out),
          flipX_((h.descriptor & rightToLeft) != 0), flipY_((h.descriptor & topToBottom) == 0) {}

    std::size_t total() const { return width_ * height_; }

    void put(std::size_t index, const Pixel& pixel) {
        std::size_t row = index / width_;
        std::size_t column = index % width_;
        if (flipY_)
            row = height_ - 1 - row;
        if (flipX_)
            column = width_ - 1 - column;
        std::copy_n(pixel.begin(), bands_, out_.begin() + std::ptrdiff_t((row * width_ + column) * bands_));
    }

  private:
    std::size_t width_, height_, bands_;
    std::vector<std::uint8_t>& out_;
    bool flipX_, flipY_;
};

} // namespace

Platform::Bitmap read(std::span<const std::uint8_t> bytes, const std::string& name) {
    Cursor in(bytes, Refuse{&name});
    const Header h = header(in);
    const int kind = h.imageType & 7;
    const bool packed = (h.imageType & 8) != 0;
    if ((h.imageType & ~0x0B) != 0 || kind < 1 || kind > 3)
        throw CodecLimits::undecodable(name);
    const Layout layout = kind == 1 ? Layout::mapped : kind == 2 ? Layout::trueColour : Layout::grey;
    if (!plausible(h, layout) || !CodecLimits::withinPixelLimit(h.width, h.height))
        throw CodecLimits::undecodable(name);

    const bool alphaBit = (h.descriptor & 0x0F) != 0;
    const Sample pixelSample{h.bits, layout, alphaBit};
    const Sample mapSample{h.mapBits, Layout::trueColour, alphaBit};
    in.skip(h.idLength);

    // The map is read (or skipped) whatever the type, since it sits before the pixels.
    std::vector<Pixel> map;
    if (h.mapType == 1) {
        const auto stored = in.take(std::uint64_t(h.mapLength) * mapSample.bytes());
        if (layout == Layout::mapped) {
            map.reserve(h.mapLength);
            for (std::size_t i = 0; i < h.mapLength; ++i)
                map.push_back(colour(stored.data() + i * mapSample.bytes(), mapSample));
        }
    }

    const bool alpha = layout == Layout::mapped ? mapSample.hasAlpha() : pixelSample.hasAlpha();
    const std::size_t bands = alpha ? 4 : 3;
    const std::size_t pixelBytes = pixelSample.bytes();
    const std::uint64_t pixels = std::uint64_t(h.width) * std::uint64_t(h.height);
    // Raw pixels must all be there; a run packet (one header byte and at least one value) gives at most
    // 128 pixels, so the bytes left bound what a packed picture can hold.
    const std::uint64_t reachable = packed ? in.remaining() / (1 + pixelBytes) * 128 : in.remaining() / pixelBytes;
    if (pixels > reachable)
        throw CodecLimits::undecodable(name);

    std::vector<std::uint8_t> out(pixels * bands);
    Placer placer(h, bands, out);
    const Pixel none{0, 0, 0, std::uint8_t(alpha ? 0 : 255)};
    auto decode = [&](const std::uint8_t* at) -> Pixel {
        if (layout != Layout::mapped)
            return colour(at, pixelSample);
        const unsigned index = pixelBytes == 1 ? at[0] : unsigned(at[0]) | unsigned(at[1]) << 8;
        // Values below the map's first entry, or past its end, have no colour.
        return index >= h.mapFirst && index - h.mapFirst < map.size() ? map[index - h.mapFirst] : none;
    };

    if (!packed) {
        const auto stored = in.take(pixels * pixelBytes);
        for (std::size_t i = 0; i < pixels; ++i)
            placer.put(i, decode(stored.data() + i * pixelBytes));
    } else {
        // Packets may run on from one row into the next, so the pixels are counted across rows.
        for (std::size_t i = 0; i < pixels;) {
            const std::uint8_t packet = in.u8();
            const std::size_t count = std::min<std::size_t>((packet & 0x7F) + 1, pixels - i);
            if (packet & 0x80) {
                const Pixel pixel = decode(in.take(pixelBytes).data());
                for (std::size_t k = 0; k < count; ++k)
                    placer.put(i++, pixel);
            } else {
                const auto stored = in.take(std::uint64_t((packet & 0x7F) + 1) * pixelBytes);
                for (std::size_t k = 0; k < count; ++k)
                    placer.put(i++, decode(stored.data() + k * pixelBytes));
            }
        }
    }

    // Many writers fill the fourth byte of 32-bit pixels with zeros and declare no attribute bits:
    // such a picture is opaque, not invisible.
    if (alpha && !alphaBit && h.bits == 32) {
        bool allClear = true;
        for (std::size_t i = 3; i < out.size() && allClear; i += 4)
            allClear = out[i] == 0;
        if (allClear)
            for (std::size_t i = 3; i < out.size(); i += 4)
                out[i] = 255;
    }
    return Platform::Bitmap::fromSamples(h.width, h.height, int(bands), 8, out);
}

std::vector<std::uint8_t> write(const Platform::Bitmap& image) {
    const int width = image.width();
    const int height = image.height();
    if (width < 1 || height < 1 || width > 0xFFFF || height > 0xFFFF)
        throw BakeError::image("The picture is too large for a TGA file.");
    const std::vector<std::uint8_t> rgba = image.rgba();

    std::vector<std::uint8_t> out;
    out.reserve(headerSize + rgba.size() + 26);
    auto u16 = [&out](int value) {
        out.push_back(std::uint8_t(value & 0xFF));
        out.push_back(std::uint8_t(value >> 8));
    };
    out.insert(out.end(), {0, 0, 2}); // no image ID, no colour map, uncompressed true colour
    out.insert(out.end(), 5, 0);      // colour map fields
    u16(0);
    u16(0);
    u16(width);
    u16(height);
    out.push_back(32);
    out.push_back(topToBottom | 8); // rows from the top, eight attribute (alpha) bits
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        out.insert(out.end(), {rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]});
    // The version 2 footer with no extension or developer areas: it marks the file as TGA for readers
    // that look for it.
    out.insert(out.end(), 8, 0);
    const std::string_view signature("TRUEVISION-XFILE.", 18);
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

} // namespace KilnhouseCore::TGAFormat
