/*
 * Brings pictures from different sources to one form, 8-bit RGBA rows without padding, so tests
 * can compare them with ==. readPicture chooses by file extension: PNM files go through the small
 * parser here, others through libvips and Platform::Bitmap. The remaining helpers make test input:
 * a colour pattern, its PPM file and the opaque RGBA expected back.
 */
#pragma once

// Pictures as plain RGBA for comparing decoders with the files of other programs.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "Platform/Bitmap.h"
#include "Platform/Vips.h"

namespace RasterTestSupport {

struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    // Compares the sizes too, so a 2x3 and a 3x2 picture with equal bytes differ.
    bool operator==(const Pixels&) const = default;
};

inline Pixels pixelsOf(const Platform::Bitmap& image) {
    return {image.width(), image.height(), image.rgba()};
}

// A binary PBM, PGM or PPM with 8-bit samples; the image library keeps these loaders from files.
inline Pixels readPNM(const std::string& data) {
    std::size_t at = 2;
    const auto number = [&]() {
        // Comments run from # to the end of the line and may stand before a number.
        while (at < data.size() && (std::isspace(static_cast<unsigned char>(data[at])) || data[at] == '#')) {
            if (data[at] == '#')
                while (at < data.size() && data[at] != '\n')
                    ++at;
            else
                ++at;
        }
        int value = 0;
        while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at])))
            value = value * 10 + (data[at++] - '0');
        return value;
    };
    const char kind = data.size() > 1 ? data[1] : '0';
    Pixels p;
    p.width = number();
    p.height = number();
    // Bitmaps (P4) have no maximum value in the header. For the others it is read past and samples
    // are not scaled by it.
    if (kind != '4')
        number();
    // Exactly one byte separates header and samples; skipping all whitespace would swallow a first
    // sample of, say, 10.
    ++at;
    // Samples missing from a short file read as 0: black in P5 and P6, white in P4.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(i < data.size() ? data[i] : 0); };
    // P4 rows are padded to whole bytes: a width of 10 takes 2.
    const std::size_t stride = static_cast<std::size_t>(p.width + 7) / 8;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * p.width + x);
            if (kind == '4') {
                // The highest bit is the leftmost pixel and a set bit is black: x = 10 is bit 5 of
                // the row's second byte.
                const bool black =
                    (byte(at + std::size_t(y) * stride + std::size_t(x) / 8) >> (7 - x % 8)) & 1;
                const std::uint8_t v = black ? 0 : 255;
                p.rgba.insert(p.rgba.end(), {v, v, v, 255});
            } else if (kind == '5') {
                const std::uint8_t v = byte(at + i);
                p.rgba.insert(p.rgba.end(), {v, v, v, 255});
            } else {
                p.rgba.insert(p.rgba.end(),
                              {byte(at + 3 * i), byte(at + 3 * i + 1), byte(at + 3 * i + 2), 255});
            }
        }
    return p;
}

// Any picture the image library reads (PNG), or a PNM file, as 8-bit RGBA.
inline Pixels readPicture(const std::filesystem::path& file) {
    if (file.extension() == ".ppm" || file.extension() == ".pbm" || file.extension() == ".pgm") {
        std::ifstream in(file, std::ios::binary);
        return readPNM({std::istreambuf_iterator<char>(in), {}});
    }
    Platform::ensureVips();
    VipsImage* image = vips_image_new_from_file(file.c_str(), nullptr);
    if (!image) {
        ADD_FAILURE() << "unreadable picture " << file;
        // Empties libvips's error buffer, so this message doesn't show up in a later failure.
        vips_error_clear();
        return {};
    }
    return pixelsOf(Platform::Bitmap(image));
}

// A binary PPM of RGB rows.
inline std::string ppm(int width, int height, const std::vector<std::uint8_t>& rgb) {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    out.append(rgb.begin(), rgb.end());
    return out;
}

// Opaque RGBA of RGB rows.
inline std::vector<std::uint8_t> opaque(const std::vector<std::uint8_t>& rgb) {
    std::vector<std::uint8_t> out;
    out.reserve(rgb.size() / 3 * 4);
    // An incomplete last triple is dropped: 7 bytes give two pixels.
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return out;
}

// A picture of up to `colours` distinct colours in a pattern no row repeats.
inline std::vector<std::uint8_t> patternRGB(int width, int height, int colours) {
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Needs colours above 0. With 16, x = 2 and y = 1 give 29 % 16 = 13, the colour (225,
            // 159, 78). Channels wrap at 256, so more than 256 colours can't occur.
            const int c = (x * 7 + y * 13 + x * y) % colours;
            rgb.insert(rgb.end(),
                       {static_cast<std::uint8_t>(c * 37 % 256), static_cast<std::uint8_t>(c * 91 % 256),
                        static_cast<std::uint8_t>(255 - c * 53 % 256)});
        }
    return rgb;
}

} // namespace RasterTestSupport
