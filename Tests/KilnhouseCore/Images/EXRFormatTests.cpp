/*
 * Tests reading and writing OpenEXR files against 8-bit sRGB pixels, in memory and through files
 * on disk. Pictures go through EXRFormat::write and back, while outside programs supply files to
 * read and examine a written one, so a mistake shared by both directions can still show.
 * Comparisons allow a difference of 1, as samples pass through linear light and are rounded back
 * to 8 bits. Damaged input is mostly made by altering or cutting a file that was just shown to
 * read correctly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "CodecTestSupport.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/EXRFormat.h"

namespace EXRFormatTestsFile {

using namespace KilnhouseCore;
using CodecTestSupport::fileBytes;
using CodecTestSupport::largestDifference;
using CodecTestSupport::python;

namespace {

const std::string convert = "/usr/bin/convert";

// Returns the message of the BakeError that the in-memory read throws. The name passed in is the
// one the message has to show.
std::string sentence(const std::vector<std::uint8_t>& bytes) {
    return TestSupport::sentenceOf<BakeError>([&] { (void)EXRFormat::read(bytes, "x.exr"); });
}

// Opaque corners and a half-transparent middle, as 8-bit sRGB.
std::vector<std::uint8_t> sampleRGBA() {
    // Seven columns by five rows, stored row by row. The casts wrap sums over 255: at x 6, y 4 the
    // first sample is 6 × 37 + 4 × 11 = 266, stored as 10. Column 3 has alpha 160, which makes 5
    // translucent pixels and 30 opaque ones.
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            rgba.insert(rgba.end(), {std::uint8_t(x * 37 + y * 11), std::uint8_t(y * 53 + 7),
                                     std::uint8_t(x * y * 29 + 100), std::uint8_t(x == 3 ? 160 : 255)});
    return rgba;
}

} // namespace

// Files from ImageMagick, re-tiled by exrmaketiled and given a preview by exrmakepreview, all decode to
// the sRGB picture they were made from. ImageMagick stores its pixels unchanged unless told to convert
// them to linear light ("-colorspace RGB"), which is what OpenEXR files hold.
TEST(EXRFormat, ReadsScanlineAndTiledFilesOfOtherWriters) {
    if (!CodecTestSupport::hasPythonModule("PIL") || !TestSupport::hasProgram(convert) ||
        !TestSupport::hasProgram("exrmaketiled") || !TestSupport::hasProgram("exrmakepreview"))
        GTEST_SKIP() << "python3-pil, ImageMagick or the openexr tools are missing";
    const TestSupport::TemporaryFolder folder;
    // The script leaves a PNG for ImageMagick and the same pixels as raw bytes for the comparison.
    // Converting to RGB first drops any alpha, so the raw copy has 255 throughout its fourth
    // channel.
    const std::string script = CodecTestSupport::pythonCard + R"(
import sys
im = card_image().convert('RGB')
im.save(sys.argv[1] + '/card.png')
open(sys.argv[1] + '/card.rgba', 'wb').write(im.convert('RGBA').tobytes())
)";
    ASSERT_TRUE(TestSupport::run({python, "-c", script, folder.path().string()}));
    const std::string scanline = (folder / "card.exr").string();
    ASSERT_TRUE(TestSupport::run({convert, (folder / "card.png").string(), "-colorspace", "RGB", scanline}));
    // Tiles of 4 × 4 don't divide 7 × 5 evenly: the right-hand ones hold 3 columns and the bottom
    // ones 1 row, so the reader has to handle partly filled tiles.
    ASSERT_TRUE(TestSupport::run({"exrmaketiled", "-t", "4", "4", scanline, (folder / "tiled.exr").string()}));
    ASSERT_TRUE(TestSupport::run({"exrmakepreview", scanline, (folder / "preview.exr").string()}));
    const auto expected = fileBytes(folder / "card.rgba");
    for (const char* name : {"card.exr", "tiled.exr", "preview.exr"}) {
        SCOPED_TRACE(name);
        const Platform::Bitmap image = EXRFormat::read(folder / name, name);
        EXPECT_EQ(image.width(), 7);
        EXPECT_EQ(image.height(), 5);
        EXPECT_LE(largestDifference(image.rgba(), expected), 1);
    }
}

TEST(EXRFormat, WritesHalfRGBAInLinearLightThatReadsBack) {
    const TestSupport::TemporaryFolder folder;
    const auto rgba = sampleRGBA();
    const auto target = folder / "out.exr";
    EXRFormat::write(Platform::Bitmap::fromRGBA(7, 5, rgba), target);
    EXPECT_LE(largestDifference(EXRFormat::read(target, "out.exr").rgba(), rgba), 1);

    // An opaque RGB picture is written with an alpha channel too, and reads back opaque.
    const auto rgbTarget = folder / "rgb.exr";
    EXRFormat::write(Platform::Bitmap::fromSamples(1, 1, 3, 8, std::vector<std::uint8_t>{255, 128, 0}), rgbTarget);
    EXPECT_LE(largestDifference(EXRFormat::read(rgbTarget, "rgb.exr").rgba(), {255, 128, 0, 255}), 1);

    // A skip leaves the test at this point. The round trips above have been checked by then, but
    // the ImageMagick comparison further down is left out as well.
    if (!TestSupport::hasProgram("exrheader"))
        GTEST_SKIP() << "exrheader is missing";
    const auto header = TestSupport::capture({"exrheader", target.string()});
    ASSERT_EQ(header.status, 0) << header.err;
    // Full 32-bit floats would pass the round trips above too, so the half precision is checked in
    // the header.
    for (const char* channel : {"A", "B", "G", "R"})
        EXPECT_NE(header.out.find(std::string("    ") + channel + ", 16-bit floating-point"), std::string::npos)
            << header.out;
    // The window's corners are inclusive, so 7 × 5 pixels end at (6 4).
    EXPECT_NE(header.out.find("dataWindow (type box2i): (0 0) - (6 4)"), std::string::npos) << header.out;

    // Linear light: ImageMagick, told the file is linear, reads the opaque pixels back as they went in.
    if (!TestSupport::hasProgram(convert))
        GTEST_SKIP() << "ImageMagick is missing";
    // Setting the colorspace to RGB labels the samples as linear without changing them, and
    // "-colorspace sRGB" then converts them. The result is raw bytes on standard output, 7 × 5 × 4
    // = 140 of them.
    const auto pixels = TestSupport::capture(
        {convert, target.string(), "-set", "colorspace", "RGB", "-colorspace", "sRGB", "-depth", "8", "rgba:-"});
    ASSERT_EQ(pixels.status, 0) << pixels.err;
    ASSERT_EQ(pixels.out.size(), rgba.size());
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        if (rgba[i + 3] != 255)
            continue;
        // The output is a string of char, which may be signed; without the cast a sample of 200
        // could read as -56.
        for (std::size_t c = 0; c < 4; ++c)
            EXPECT_NEAR(int(std::uint8_t(pixels.out[i + c])), int(rgba[i + c]), 1) << "sample " << i + c;
    }
}

// Writing must fail both when the file exists and when its folder doesn't, without creating that
// folder. The messages give the file's name alone, not its path.
TEST(EXRFormat, NeverReplacesOrLeavesAFile) {
    const TestSupport::TemporaryFolder folder;
    const auto image = Platform::Bitmap::fromRGBA(7, 5, sampleRGBA());
    const auto existing = folder.write("taken.exr", "keep me");
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { EXRFormat::write(image, existing); }),
              "Could not create taken.exr.");
    EXPECT_EQ(TestSupport::readFile(existing), "keep me");
    const auto nowhere = folder / "missing" / "out.exr";
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { EXRFormat::write(image, nowhere); }),
              "Could not create out.exr.");
    EXPECT_FALSE(std::filesystem::exists(nowhere.parent_path()));
}

TEST(EXRFormat, RefusesDamagedAndHostileFiles) {
    const TestSupport::TemporaryFolder folder;
    EXRFormat::write(Platform::Bitmap::fromRGBA(7, 5, sampleRGBA()), folder / "good.exr");
    const auto good = fileBytes(folder / "good.exr");
    // If the intact file failed to read, the cases below would pass for the wrong reason, so the
    // test stops here.
    ASSERT_NO_THROW((void)EXRFormat::read(good, "x.exr"));

    // The data window's four 32-bit corners follow its name, type and size.
    const std::string marker("dataWindow\0box2i\0\x10\0\0\0", 21);
    // The marker is 11 bytes of name, 6 of type and 4 of size, and needs its explicit length of 21
    // because it holds NULs. The size field is 16, for four corners of 4 bytes.
    const auto found = std::search(good.begin(), good.end(), marker.begin(), marker.end());
    ASSERT_NE(found, good.end());
    const std::size_t window = std::size_t(found - good.begin()) + marker.size();
    // Changes the corners in a copy and leaves the length and the pixel data of the 7 × 5 picture
    // as they were, so the header no longer matches what follows it.
    auto withWindow = [&](std::int32_t minX, std::int32_t minY, std::int32_t maxX, std::int32_t maxY) {
        auto bytes = good;
        const std::int32_t corners[] = {minX, minY, maxX, maxY};
        std::memcpy(bytes.data() + window, corners, sizeof corners); // little-endian, as the format
        return bytes;
    };
    // Inclusive corners make 0 to 19999 a side of 20000. From -1073741824 to 1073741823 the
    // difference is 2147483647, the largest signed 32-bit value, so adding 1 for the row count
    // would overflow one. The reversed window works out at 0 - 6 + 1 = -5 columns.
    std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"not OpenEXR", std::vector<std::uint8_t>(64, 0x76)},
        {"400 megapixels", withWindow(0, 0, 19999, 19999)},
        {"2^31 rows of one pixel", withWindow(0, -1073741824, 0, 1073741823)},
        {"reversed window", withWindow(6, 4, 0, 0)},
        {"8000 × 8000 without the chunks", withWindow(0, 0, 7999, 7999)},
    };
    // Cuts the file at every fifth length from 0 up, so the end falls at many different places in
    // its structure. The whole file isn't among them.
    for (std::size_t size = 0; size < good.size(); size += 5)
        cases.push_back({"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(size))});
    for (const auto& [what, bytes] : cases)
        EXPECT_EQ(sentence(bytes), "Could not decode x.exr.") << what << " (" << bytes.size() << " bytes)";
    // A file that doesn't exist gives the same sentence as one that can't be decoded.
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { (void)EXRFormat::read(folder / "none.exr", "none.exr"); }),
              "Could not decode none.exr.");
}

} // namespace EXRFormatTestsFile
