/*
 * Reads and writes icon files made of named, length-prefixed elements. For reading, elements
 * splits the file, pictures keeps the known types sorted by size, and decode turns one of them
 * into a bitmap by its leading bytes or its table entry; count and read share that list, so an
 * index below the count always names an element, though its data may still fail to decode. Writing
 * goes the other way: each bitmap becomes a PNG element or packed colour planes plus a mask, and
 * the file header is put around them last. Elements are views into the caller's bytes, which must
 * outlive them.
 */
#include "KilnhouseCore/Images/ICNSFormat.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/DIBPixels.h"
#include "KilnhouseCore/Images/EmbeddedPictures.h"
#include "Platform/Failure.h"

namespace KilnhouseCore::ICNSFormat {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The largest icon the format defines; an element holding more is not an icon.
constexpr DIBPixels::Limits elementLimits{1024, 1024 * 1024};
// Real files hold a few dozen elements.
constexpr int maxElements = 1024;

// Tells decode how to unpack an element whose data is neither PNG nor JPEG 2000; those two are
// recognised first, under any kind.
enum class Kind {
    mono,       // one bit a pixel, no mask
    monoMasked, // one bit a pixel, then its one-bit mask
    rgb,        // RLE-packed red, green and blue planes, with an 8-bit mask element
    other       // PNG, JPEG 2000 or RLE-packed ARGB
};

struct Type {
    std::string_view name;
    int side; // as the inspector reports it
    Kind kind;
    // The element holding the alpha plane, used for Kind::rgb only. Mask names have no entry of
    // their own in the table, so masks aren't counted as pictures.
    std::string_view mask = {};
};

// Several types share a side, such as ic08 and ic13 at 256, so a side alone doesn't identify an
// element.
constexpr Type types[] = {
    {"ICON", 32, Kind::mono},        {"ICN#", 32, Kind::monoMasked},   {"icm#", 16, Kind::monoMasked},
    {"ics#", 16, Kind::monoMasked},  {"is32", 16, Kind::rgb, "s8mk"},  {"il32", 32, Kind::rgb, "l8mk"},
    {"ih32", 48, Kind::rgb, "h8mk"}, {"it32", 128, Kind::rgb, "t8mk"}, {"icp4", 16, Kind::other},
    {"icp5", 32, Kind::other},       {"icp6", 64, Kind::other},        {"ic04", 16, Kind::other},
    {"ic05", 32, Kind::other},       {"ic07", 128, Kind::other},       {"ic08", 256, Kind::other},
    {"ic09", 512, Kind::other},      {"ic10", 1024, Kind::other},      {"ic11", 32, Kind::other},
    {"ic12", 64, Kind::other},       {"ic13", 256, Kind::other},       {"ic14", 512, Kind::other},
    {"icsb", 18, Kind::other},       {"icsB", 36, Kind::other},        {"sb24", 24, Kind::other},
    {"SB24", 48, Kind::other}};

// The result points into the constant table and stays valid; null means the element is not a
// picture this code knows, and pictures skips it.
const Type* typeNamed(std::string_view name) {
    for (const Type& type : types)
        if (type.name == name)
            return &type;
    return nullptr;
}

// Reads without a bounds check: the caller makes sure that four bytes exist from the given offset.
std::uint32_t be32(Bytes b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
           b[at + 3];
}

struct Element {
    std::string_view name;
    Bytes data;
};

// The elements of the file, or none when its framing is broken.
std::optional<std::vector<Element>> elements(Bytes bytes) {
    if (bytes.size() < 8 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != "icns")
        return std::nullopt;
    // The stated length covers the 8-byte header too. Bytes beyond it are ignored, but a file
    // shorter than it is refused.
    const std::uint64_t length = be32(bytes, 4);
    if (length < 8 || length > bytes.size())
        return std::nullopt;
    std::vector<Element> found;
    // Fewer than 8 bytes left can't hold another header and are passed over. The 64-bit offset
    // keeps the sums from wrapping.
    for (std::uint64_t offset = 8; offset + 8 <= length;) {
        const std::uint64_t size = be32(bytes, static_cast<std::size_t>(offset + 4));
        // A size includes its own header, so one below 8 would make the data length wrap, and zero
        // would never advance. An element at offset 8 with size 20 has 12 data bytes and the next
        // starts at 28. One bad element rejects the whole list.
        if (found.size() == maxElements || size < 8 || size > length - offset)
            return std::nullopt;
        found.push_back(
            {std::string_view(reinterpret_cast<const char*>(bytes.data() + offset), 4),
             bytes.subspan(static_cast<std::size_t>(offset + 8), static_cast<std::size_t>(size - 8))});
        offset += size;
    }
    return found;
}

// The picture elements, largest first; equal sides keep the file's order.
std::vector<std::pair<const Type*, Bytes>> pictures(Bytes bytes) {
    std::vector<std::pair<const Type*, Bytes>> found;
    if (const auto all = elements(bytes))
        for (const Element& element : *all)
            if (const Type* type = typeNamed(element.name))
                found.emplace_back(type, element.data);
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first->side > b.first->side; });
    return found;
}

// The format's byte runs: a byte below 128 starts that many plus one literal bytes, a byte of 128
// or more repeats the next byte (its value minus 125) times. Runs may cross from one plane into
// the next, as some writers let them.
std::vector<std::uint8_t> unpackRuns(Bytes data, std::size_t total) {
    std::vector<std::uint8_t> out;
    out.reserve(total);
    std::size_t at = 0;
    while (out.size() < total) {
        if (at >= data.size())
            throw DIBPixels::Failure("The icon's runs end early.");
        const unsigned code = data[at++];
        // Code 2 copies 3 bytes, code 128 repeats a byte 3 times and code 255 repeats it 130
        // times. The cut to the space left makes the result exactly total bytes long, which
        // fromPlanes relies on when it indexes the planes.
        const std::size_t count =
            std::min<std::size_t>(code < 128 ? code + 1 : code - 125, total - out.size());
        if (code >= 128) {
            if (at >= data.size())
                throw DIBPixels::Failure("The icon's runs end early.");
            out.insert(out.end(), count, data[at++]);
        } else {
            // Compares the shortened count, so a last run may promise more bytes than the data
            // holds if the picture is already full.
            if (count > data.size() - at)
                throw DIBPixels::Failure("The icon's runs end early.");
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(at + count));
            // Steps by the full run, not the shortened count. The two differ only when the output
            // is full, and then the loop ends before the offset is used again.
            at += code + 1;
        }
    }
    return out;
}

// The inverse of unpackRuns, appending to what out already holds. For example, 5 5 5 5 7 8 becomes
// 129 5 1 7 8: four fives, then two literals.
void packRuns(std::span<const std::uint8_t> plane, std::vector<std::uint8_t>& out) {
    std::size_t i = 0;
    while (i < plane.size()) {
        std::size_t run = 1;
        // 130 is the longest repeat one code can state, since 128 + 130 - 3 is 255.
        while (i + run < plane.size() && run < 130 && plane[i + run] == plane[i])
            ++run;
        // Two equal bytes stay among the literals, because the shortest repeat the codes can
        // express is three.
        if (run >= 3) {
            out.push_back(static_cast<std::uint8_t>(128 + run - 3));
            out.push_back(plane[i]);
            i += run;
            continue;
        }
        const std::size_t start = i;
        // Literals stop at 128 bytes or where three equal bytes begin. The test above has ruled
        // out such a triple at the start, so at least one byte is taken and the code below can't
        // go negative.
        while (i < plane.size() && i - start < 128 &&
               !(i + 2 < plane.size() && plane[i] == plane[i + 1] && plane[i] == plane[i + 2]))
            ++i;
        out.push_back(static_cast<std::uint8_t>(i - start - 1));
        out.insert(out.end(), plane.begin() + static_cast<std::ptrdiff_t>(start),
                   plane.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Planes one after another (A? R G B) into RGBA; a missing alpha plane is opaque.
DIBPixels::Picture fromPlanes(const std::vector<std::uint8_t>& planes, int side, bool alphaFirst,
                              Bytes mask) {
    const std::size_t n = std::size_t(side) * std::size_t(side);
    // With alpha first, the colours begin one plane later: at side 16 a plane has 256 bytes, so
    // red starts at 256, green at 512 and blue at 768.
    const std::size_t colour = alphaFirst ? n : 0;
    std::vector<std::uint8_t> rgba(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        rgba[i * 4] = planes[colour + i];
        rgba[i * 4 + 1] = planes[colour + n + i];
        rgba[i * 4 + 2] = planes[colour + 2 * n + i];
        // A separate mask counts only when it has exactly one byte a pixel; a missing or wrongly
        // sized one leaves the picture opaque.
        rgba[i * 4 + 3] = alphaFirst ? planes[i] : mask.size() == n ? mask[i] : 255;
    }
    return {side, side, std::move(rgba)};
}

DIBPixels::Picture mono(Bytes data, int width, int height, bool masked) {
    // The width must be a multiple of 8, as rows follow each other without padding. A masked 16 by
    // 12 picture has 24 bytes a plane and needs 48; extra bytes are ignored.
    const std::size_t rowBytes = std::size_t(width) / 8, planeBytes = rowBytes * std::size_t(height);
    if (data.size() < planeBytes * (masked ? 2 : 1))
        throw DIBPixels::Failure("The icon's bits end early.");
    std::vector<std::uint8_t> rgba(std::size_t(width) * std::size_t(height) * 4);
    for (std::size_t i = 0; i < std::size_t(width) * std::size_t(height); ++i) {
        // The highest bit comes first: pixel 10 is bit 5 of byte 1. A set bit is black here, and
        // opaque in the mask.
        const bool black = (data[i / 8] >> (7 - i % 8)) & 1;
        const bool opaque = !masked || ((data[planeBytes + i / 8] >> (7 - i % 8)) & 1);
        const std::uint8_t grey = black ? 0 : 255;
        rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = grey;
        rgba[i * 4 + 3] = opaque ? 255 : 0;
    }
    return {width, height, std::move(rgba)};
}

Platform::Bitmap decode(const Type& type, Bytes data, Bytes all) {
    // Signatures go before the type, so an element of any known type may hold a compressed
    // picture. Its size then comes from the picture itself, not from the table.
    if (EmbeddedPictures::isPNG(data))
        return EmbeddedPictures::png(data, elementLimits);
    if (EmbeddedPictures::isJPEG2000(data))
        return EmbeddedPictures::jpeg2000(data, elementLimits);
    const std::size_t n = std::size_t(type.side) * std::size_t(type.side);
    switch (type.kind) {
    case Kind::mono:
        return DIBPixels::bitmap(mono(data, type.side, type.side, false));
    case Kind::monoMasked:
        // The icm# picture is 16 wide but only 12 high; its table side gives the width.
        return DIBPixels::bitmap(mono(data, type.side, type.name == "icm#" ? 12 : type.side, true));
    case Kind::rgb: {
        // The 128-pixel element starts with four zero bytes.
        if (type.name == "it32")
            data = data.subspan(std::min<std::size_t>(4, data.size()));
        Bytes mask;
        // The mask is an element of its own, so the whole file is searched again. If the name
        // occurs twice the last one wins, and the view stays valid after the list is gone because
        // it points into the file's bytes.
        for (const auto& element : elements(all).value_or(std::vector<Element>{}))
            if (element.name == type.mask)
                mask = element.data;
        return DIBPixels::bitmap(fromPlanes(unpackRuns(data, 3 * n), type.side, false, mask));
    }
    case Kind::other:
        if (data.size() >= 4 && std::string_view(reinterpret_cast<const char*>(data.data()), 4) == "ARGB")
            return DIBPixels::bitmap(fromPlanes(unpackRuns(data.subspan(4), 4 * n), type.side, true, {}));
        break;
    }
    throw DIBPixels::Failure("The icon element's data is unknown.");
}

void putBE(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putElement(std::vector<std::uint8_t>& out, std::string_view name, std::span<const std::uint8_t> data) {
    out.insert(out.end(), name.begin(), name.end());
    // The size counts the name and the size field, matching what elements expects.
    putBE(out, static_cast<std::uint32_t>(8 + data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// The elements written for each icon side: legacy RLE with a mask up to 48, PNG above.
struct Written {
    int side;
    std::string_view name;
    std::string_view mask;
};
// Images must have one of these sides exactly, as write doesn't scale. An empty mask name is what
// selects PNG.
constexpr Written written[] = {{16, "is32", "s8mk"}, {32, "il32", "l8mk"}, {48, "ih32", "h8mk"},
                               {64, "icp6", {}},     {128, "ic07", {}},    {256, "ic08", {}},
                               {512, "ic09", {}},    {1024, "ic10", {}}};

} // namespace

std::int64_t count(Bytes bytes) {
    return static_cast<std::int64_t>(pictures(bytes).size());
}

Platform::Bitmap read(Bytes bytes, const std::string& name, std::int64_t index) {
    const auto refuse = [&name]() { return BakeError::image("Could not decode " + name + "."); };
    const auto found = pictures(bytes);
    // Index 0 is the largest picture. A file with broken framing gives an empty list, so every
    // index is refused here.
    if (index < 0 || index >= static_cast<std::int64_t>(found.size()))
        throw refuse();
    const auto& [type, data] = found[static_cast<std::size_t>(index)];
    try {
        return decode(*type, data, bytes);
    } catch (const DIBPixels::Failure&) {
        throw refuse();
    } catch (const Platform::Failure&) {
        throw refuse();
    }
}

std::vector<std::uint8_t> write(std::span<const Platform::Bitmap> images) {
    const auto refuse = []() { return BakeError::image("Could not draw the icon."); };
    if (images.empty())
        throw refuse();
    std::vector<std::uint8_t> body;
    for (const Platform::Bitmap& image : images) {
        const auto* choice = std::find_if(std::begin(written), std::end(written),
                                          [&](const Written& w) { return w.side == image.width(); });
        if (!image || image.width() != image.height() || choice == std::end(written))
            throw refuse();
        try {
            if (!choice->mask.empty()) {
                // Splits interleaved RGBA into three colour planes and a separate alpha plane, the
                // layout fromPlanes puts back together.
                const std::vector<std::uint8_t> rgba = image.rgba();
                const std::size_t n = rgba.size() / 4;
                std::vector<std::uint8_t> planes(n * 3), packed, mask(n);
                for (std::size_t i = 0; i < n; ++i) {
                    for (std::size_t c = 0; c < 3; ++c)
                        planes[c * n + i] = rgba[i * 4 + c];
                    mask[i] = rgba[i * 4 + 3];
                }
                // Packing each plane by itself keeps runs from crossing plane borders, though the
                // reader would accept that.
                for (std::size_t c = 0; c < 3; ++c)
                    packRuns(std::span(planes).subspan(c * n, n), packed);
                putElement(body, choice->name, packed);
                // The mask is stored unpacked, one byte a pixel, which is the length fromPlanes
                // demands.
                putElement(body, choice->mask, mask);
            } else {
                putElement(body, choice->name, EmbeddedPictures::pngRGBA(image));
            }
        } catch (const DIBPixels::Failure&) {
            throw refuse();
        } catch (const Platform::Failure&) {
            throw refuse();
        }
    }
    std::vector<std::uint8_t> out;
    // The file header has the same shape as an element's, a name and a total size, so it can be
    // written only when the body is complete.
    putElement(out, "icns", body);
    return out;
}

} // namespace KilnhouseCore::ICNSFormat
