#pragma once

// A generated photo shared by the benchmarks that need camera-like pictures.
#include <filesystem>

#include <vips/vips.h>

// Smooth noise in three bands with some grain, saved as a JPEG at quality 90: about as hard to
// encode as a camera photo.
inline bool makePhoto(const std::filesystem::path& file, int width, int height, int seed) {
    VipsImage* bands[3] = {};
    for (int band = 0; band < 3; ++band)
        if (vips_perlin(&bands[band], width, height, "cell_size", 200 + 40 * band, "seed", seed * 3 + band,
                        nullptr) != 0)
            return false;
    VipsImage *joined = nullptr, *grain = nullptr, *sum = nullptr, *scaled = nullptr, *photo = nullptr;
    bool made = vips_bandjoin(bands, &joined, 3, nullptr) == 0 &&
                vips_gaussnoise(&grain, width, height, "mean", 0.0, "sigma", 0.05, nullptr) == 0 &&
                vips_add(joined, grain, &sum, nullptr) == 0 &&
                vips_linear1(sum, &scaled, 110.0, 128.0, "uchar", TRUE, nullptr) == 0 &&
                vips_copy(scaled, &photo, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) == 0 &&
                vips_jpegsave(photo, file.c_str(), "Q", 90, nullptr) == 0;
    for (VipsImage* image : {bands[0], bands[1], bands[2], joined, grain, sum, scaled, photo})
        if (image)
            g_object_unref(image);
    return made;
}
