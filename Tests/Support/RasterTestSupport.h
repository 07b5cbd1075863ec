#pragma once

// Pictures as plain RGBA for comparing decoders with the files of other programs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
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

    bool operator==(const Pixels&) const = default;
};

inline Pixels pixelsOf(const Platform::Bitmap& image) {
    return {image.width(), image.height(), image.rgba()};
}

// Any picture the image library reads (PNG, PNM), as 8-bit RGBA.
inline Pixels readPicture(const std::filesystem::path& file) {
    Platform::ensureVips();
    VipsImage* image = vips_image_new_from_file(file.c_str(), nullptr);
    if (!image) {
        ADD_FAILURE() << "unreadable picture " << file;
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
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return out;
}

// A picture of up to `colours` distinct colours in a pattern no row repeats.
inline std::vector<std::uint8_t> patternRGB(int width, int height, int colours) {
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int c = (x * 7 + y * 13 + x * y) % colours;
            rgb.insert(rgb.end(), {static_cast<std::uint8_t>(c * 37 % 256), static_cast<std::uint8_t>(c * 91 % 256),
                                   static_cast<std::uint8_t>(255 - c * 53 % 256)});
        }
    return rgb;
}

} // namespace RasterTestSupport
