#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Images/PNGFormat.h"
#include "TestSupport.h"

namespace PNGFormatTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using Platform::Bitmap;

namespace {

// Smooth gradients under camera-like grain in every band, alpha included: what a resized photo is
// to the row filters.
Bitmap photo(int width, int height, int bands, std::uint32_t seed) {
    std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * height * bands);
    std::uint32_t state = seed * 2654435761u + 1;
    std::size_t at = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int band = 0; band < bands; ++band) {
                state = state * 1664525u + 1013904223u;
                const int grain = static_cast<int>(state >> 28) - 8;
                const int smooth =
                    (x * (band + 1) * 97 / std::max(1, width) + y * 151 / std::max(1, height)) % 200;
                samples[at++] = static_cast<std::uint8_t>(std::clamp(smooth + 28 + grain, 0, 255));
            }
    return Bitmap::fromSamples(width, height, bands, 8, samples);
}

// Lines of one small glyph on white, as text or a diagram: rows repeat what came a glyph earlier.
Bitmap drawing(int width, int height, int bands) {
    static const char* glyph[] = {"0110", "1001", "1111", "1001", "1001"};
    std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * height * bands, 255);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (y % 8 < 5 && x % 6 < 4 && glyph[y % 8][x % 6] == '1')
                for (int band = 0; band < bands; ++band)
                    samples[(static_cast<std::size_t>(y) * width + x) * bands + band] =
                        static_cast<std::uint8_t>(band == 3 ? 255 : 20 + 60 * band);
    return Bitmap::fromSamples(width, height, bands, 8, samples);
}

// The file's pixels as ImageMagick reads them, in 8-bit RGBA.
std::vector<std::uint8_t> readByImageMagick(const fs::path& file) {
    const TestSupport::Outcome outcome =
        TestSupport::capture({"/usr/bin/convert", file.string(), "-depth", "8", "rgba:-"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return {outcome.out.begin(), outcome.out.end()};
}

} // namespace

// Every layout a photo comes in round-trips exactly through the image library and through
// ImageMagick, whose libpng checks every chunk's CRC, at sizes that leave the sample a part of the
// picture, all of it, or a single row.
TEST(PNGFormat, PhotosRoundTripLosslesslyThroughIndependentReaders) {
    struct Case {
        int width, height, bands;
    };
    const Case cases[] = {{257, 70, 3}, {64, 48, 4}, {99, 31, 1}, {40, 130, 2}, {300, 1, 3}, {1, 5, 4}};
    const bool hasImageMagick = TestSupport::hasProgram("/usr/bin/convert");
    const TestSupport::TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.bands));
        const Bitmap source = photo(c.width, c.height, c.bands, static_cast<std::uint32_t>(c.width));
        const auto bytes = PNGFormat::writePhoto(source);
        ASSERT_TRUE(bytes);
        const fs::path file = TestSupport::writeFile(folder / (std::to_string(c.width) + ".png"),
                                                     std::string(bytes->begin(), bytes->end()));
        VipsImage* loaded = vips_image_new_from_file(file.c_str(), "fail_on", VIPS_FAIL_ON_WARNING, nullptr);
        ASSERT_NE(loaded, nullptr) << vips_error_buffer();
        const Bitmap back(loaded);
        EXPECT_EQ(back.bands(), c.bands);
        EXPECT_EQ(back.samples(), source.samples());
        if (hasImageMagick)
            EXPECT_EQ(readByImageMagick(file), source.rgba());
    }
}

// The resolution is kept as the library's saver keeps it; nothing else of the image goes along.
TEST(PNGFormat, CarriesTheResolution) {
    Bitmap source = photo(120, 90, 3, 7);
    source.image()->Xres = 72 / 25.4;
    source.image()->Yres = 300 / 25.4;
    const TestSupport::TemporaryFolder folder;
    const auto bytes = PNGFormat::writePhoto(source);
    ASSERT_TRUE(bytes);
    const fs::path file =
        TestSupport::writeFile(folder / "dpi.png", std::string(bytes->begin(), bytes->end()));
    const Bitmap back(vips_image_new_from_file(file.c_str(), nullptr));
    ASSERT_TRUE(back);
    EXPECT_NEAR(back.image()->Xres * 25.4, 72, 0.05);
    EXPECT_NEAR(back.image()->Yres * 25.4, 300, 0.05);
}

// Pictures whose rows repeat, and samples the writer doesn't lay out, go to the library's saver.
TEST(PNGFormat, LeavesDrawingsAndDeepSamplesToTheLibrary) {
    const std::vector<std::uint8_t> deep(32 * 32 * 2, 0x5a);
    const Bitmap cases[] = {drawing(640, 200, 3), drawing(300, 300, 1), drawing(200, 64, 4),
                            Bitmap::fromSamples(32, 32, 1, 16, deep), Bitmap()};
    for (std::size_t at = 0; at < std::size(cases); ++at)
        EXPECT_FALSE(PNGFormat::writePhoto(cases[at])) << "case " << at;
}

// Through the image path: a drawing comes out as small as the library's filtered deflate makes it,
// and a photo no larger than that either.
TEST(PNGFormat, EachPictureGetsTheSmallerCoding) {
    const TestSupport::TemporaryFolder folder;
    for (const Bitmap& picture : {photo(400, 300, 3, 3), drawing(400, 300, 3)}) {
        const fs::path ours = folder / "ours.png";
        const fs::path library = folder / "library.png";
        ImageConverter::write(picture, "public.png", ours, 1.0);
        ASSERT_EQ(vips_pngsave(picture.image(), library.c_str(), "compression", 4, "filter",
                               VIPS_FOREIGN_PNG_FILTER_ALL, "strip", TRUE, nullptr),
                  0);
        EXPECT_LE(static_cast<double>(fs::file_size(ours)),
                  1.01 * static_cast<double>(fs::file_size(library)))
            << fs::file_size(ours) << " against " << fs::file_size(library);
        fs::remove(ours);
        fs::remove(library);
    }
}

} // namespace PNGFormatTestsFile
