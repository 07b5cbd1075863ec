/*
 * Checks that a Bitmap keeps the samples it was given, widens them to four 8-bit channels on
 * request, refuses sizes that don't match, and shares its image between copies.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/Failure.h"

namespace BitmapTestsFile {

using Platform::Bitmap;

TEST(Bitmap, KeepsItsSamplesAndGivesRGBA) {
    struct Case {
        int bands, bits;
        std::vector<std::uint8_t> samples;
        std::vector<std::uint8_t> rgba;
    };
    // Both values read the same in either byte order, so the test doesn't depend on the machine.
    const std::uint16_t grey16[2] = {0x0000, 0xFFFF};
    std::vector<std::uint8_t> wide(reinterpret_cast<const std::uint8_t*>(grey16),
                                   reinterpret_cast<const std::uint8_t*>(grey16) + 4);
    // One or two bands repeat the grey value for red, green and blue. Without an alpha band, alpha
    // becomes 255.
    const Case cases[] = {
        {4, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {3, 8, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
        {2, 8, {10, 20, 30, 40}, {10, 10, 10, 20, 30, 30, 30, 40}},
        {1, 8, {0, 200}, {0, 0, 0, 255, 200, 200, 200, 255}},
        {1, 16, wide, {0, 0, 0, 255, 255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        const Bitmap bitmap = Bitmap::fromSamples(2, 1, c.bands, c.bits, c.samples);
        EXPECT_EQ(bitmap.width(), 2);
        EXPECT_EQ(bitmap.height(), 1);
        EXPECT_EQ(bitmap.bands(), c.bands);
        EXPECT_EQ(bitmap.bits(), c.bits);
        EXPECT_EQ(bitmap.samples(), c.samples) << c.bands << " bands";
        EXPECT_EQ(bitmap.rgba(), c.rgba) << c.bands << " bands";
    }
}

TEST(Bitmap, RefusesSamplesThatDontFitTheSize) {
    // Six bytes are too few for two RGBA pixels, which need 8, and for two pixels of three 16-bit
    // bands, which need 12.
    const std::vector<std::uint8_t> six(6);
    EXPECT_THROW(Bitmap::fromRGBA(2, 1, six), Platform::Failure);
    EXPECT_THROW(Bitmap::fromSamples(0, 1, 3, 8, {}), Platform::Failure);
    EXPECT_THROW(Bitmap::fromSamples(1, 2, 3, 16, six), Platform::Failure);
}

TEST(Bitmap, CopiesShareAndMovesEmpty) {
    const std::vector<std::uint8_t> pixel = {9, 8, 7, 6};
    Bitmap first = Bitmap::fromRGBA(1, 1, pixel);
    const Bitmap copy = first;
    Bitmap moved = std::move(first);
    EXPECT_FALSE(first);
    // Comparing the image itself, not its pixels, shows that copying and moving made no second
    // one.
    EXPECT_EQ(copy.image(), moved.image());
    moved = copy;
    EXPECT_EQ(moved.rgba(), pixel);
}

} // namespace BitmapTestsFile
