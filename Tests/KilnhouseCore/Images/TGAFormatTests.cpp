/*
 * Holds TGAFormat to pixel-exact results from four directions. PIL writes a set of files and its
 * own decoding of them serves as the reference; hand-built byte arrays cover variants it doesn't
 * write; damaged headers and truncated data must end in one fixed sentence; and the writer's
 * output is read back by both TGAFormat and PIL. The hand-built files come from a small header
 * builder, so a case differs from its neighbours only in the fields it passes. Tests that need PIL
 * skip themselves where the module is missing, and the others need no outside program.
 */
#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/TGAFormat.h"

namespace TGAFormatTestsFile {

using namespace KilnhouseCore;
using CodecTestSupport::fileBytes;
using CodecTestSupport::python;

namespace {

// The read result is thrown away because only the BakeError matters here. The name x.tga is passed
// in because the expected sentence quotes it.
std::string sentence(const std::vector<std::uint8_t>& bytes) {
    return TestSupport::sentenceOf<BakeError>([&] { (void)TGAFormat::read(bytes, "x.tga"); });
}

// An 18-byte header followed by the given bytes.
std::vector<std::uint8_t> tga(std::uint8_t idLength, std::uint8_t mapType, std::uint8_t type, std::uint16_t mapLength,
                              std::uint8_t mapBits, std::uint16_t width, std::uint16_t height, std::uint8_t bits,
                              std::uint8_t descriptor, std::vector<std::uint8_t> rest) {
    // Two-byte fields are stored low byte first, so a width of 8000 (0x1F40) becomes 0x40, 0x1F.
    // The first map index and both image origins are fixed at zero; a case that needs another
    // value patches the bytes afterwards.
    std::vector<std::uint8_t> bytes = {idLength, mapType, type, 0, 0,
                                       std::uint8_t(mapLength), std::uint8_t(mapLength >> 8), mapBits, 0, 0, 0, 0,
                                       std::uint8_t(width), std::uint8_t(width >> 8), std::uint8_t(height),
                                       std::uint8_t(height >> 8), bits, descriptor};
    // The vector has to grow before the copy, since std::copy writes into existing elements and
    // doesn't append. The 18 header bytes stay as they are.
    bytes.resize(18 + rest.size());
    std::copy(rest.begin(), rest.end(), bytes.begin() + 18);
    return bytes;
}

} // namespace

// Every kind PIL writes, raw and run-length, from the bottom and from the top, decoded exactly as PIL
// decodes the same file.
TEST(TGAFormat, ReadsWhatPILWritesAsPILReadsIt) {
    // PIL both writes the files and supplies the expected pixels, so without it there is nothing
    // to compare.
    if (!CodecTestSupport::hasPythonModule("PIL"))
        GTEST_SKIP() << "python3-pil is missing";
    const TestSupport::TemporaryFolder folder;
    // For each picture the script leaves three files with one stem: the .tga itself, a .bands text
    // holding 3 or 4, and a .rgba file with the raw pixels as PIL decodes them. The id_section
    // puts an image ID before the pixels, which the reader must step over.
    const std::string script = CodecTestSupport::pythonCard + R"(
import sys, os
out = sys.argv[1]
for mode in ['RGBA', 'RGB', 'L', 'LA', 'P']:
    im = card_image()
    im = im.convert(mode) if mode != 'P' else im.convert('RGB').quantize(16)
    for rle in [False, True]:
        for orientation in [-1, 1]:
            name = os.path.join(out, '%s-%d-%d' % (mode, rle, orientation))
            im.save(name + '.tga', compression='tga_rle' if rle else None, orientation=orientation,
                    id_section=b'made by a test')
            back = Image.open(name + '.tga')
            open(name + '.bands', 'w').write('4' if back.mode in ('RGBA', 'LA') or 'transparency' in back.info else '3')
            open(name + '.rgba', 'wb').write(back.convert('RGBA').tobytes())
)";
    ASSERT_TRUE(TestSupport::run({python, "-c", script, folder.path().string()}));
    int cases = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        if (entry.path().extension() != ".tga")
            continue;
        // Counted so that the check after the loop can tell a complete run from one that found too
        // few files.
        ++cases;
        const auto stem = folder.path() / entry.path().stem();
        SCOPED_TRACE(entry.path().filename().string());
        const Platform::Bitmap image = TGAFormat::read(fileBytes(entry.path()), "card.tga");
        EXPECT_EQ(image.width(), 7);
        EXPECT_EQ(image.height(), 5);
        // The band count was written as text, so the number is turned into a string before
        // comparing.
        EXPECT_EQ(std::to_string(image.bands()), TestSupport::readFile(stem.string() + ".bands"));
        EXPECT_EQ(image.rgba(), fileBytes(stem.string() + ".rgba"));
    }
    // Five modes, two compressions and two orientations make 5 × 2 × 2 = 20 files. Without this
    // check an empty folder would pass.
    EXPECT_EQ(cases, 20);
}

// What PIL doesn't write: 15- and 16-bit colour with and without the attribute bit, colour maps of
// 16- and 32-bit entries starting past 0, right-to-left rows and run packets crossing rows. Each is a
// 2 × 2 picture; the expected RGBA is listed from the top-left.
TEST(TGAFormat, ReadsHandMadeVariants) {
    // The band count is checked apart from the pixels, because a picture can decode to fully
    // opaque RGBA and still count as four bands, as the all-zero alpha case below does.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
        int bands;
        std::vector<std::uint8_t> rgba;
    };
    // 16-bit ARGB1555: red opaque, green clear, blue opaque, white clear.
    const std::vector<std::uint8_t> argb = {0x00, 0xFC, 0xE0, 0x03, 0x1F, 0x80, 0xFF, 0x7F};
    // Descriptor bit 0x20 means the top row comes first and 0x10 means right to left; the low four
    // bits count attribute bits. With 0x01 the stored red, green, blue, white therefore comes out
    // as blue, white, red, green. Five-bit values widen to the full range: 1 becomes 8 and 16
    // becomes 132, not 128. A packet byte from 0x80 up is a run of its low seven bits plus one, so
    // 0x83 repeats one index over four pixels and 0x82 one colour over three.
    const std::vector<Case> cases = {
        {"16-bit with an attribute bit, bottom-up",
         tga(0, 0, 2, 0, 0, 2, 2, 16, 0x01, argb), 4,
         {0, 0, 255, 255, 255, 255, 255, 0, 255, 0, 0, 255, 0, 255, 0, 0}},
        {"16-bit without attribute bits is opaque",
         tga(0, 0, 2, 0, 0, 2, 2, 16, 0x20, argb), 3,
         {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}},
        {"15-bit, five bits widened",
         tga(0, 0, 2, 0, 0, 2, 2, 15, 0x20, {0x01, 0x00, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00}), 3,
         {0, 0, 8, 255, 8, 0, 0, 255, 0, 132, 0, 255, 0, 0, 0, 255}},
        {"right to left, image ID skipped",
         tga(3, 0, 3, 0, 0, 2, 2, 8, 0x30, {'i', 'd', '!', 10, 20, 30, 40}), 3,
         {20, 20, 20, 255, 10, 10, 10, 255, 40, 40, 40, 255, 30, 30, 30, 255}},
        {"map of 32-bit entries from index 2 (index 9 has no colour)",
         [] {
             // Colours are stored blue first, so the entry 1, 2, 3, 200 reads as 3, 2, 1, 200.
             // With the first entry at 2, index 2 picks that entry and index 3 the next; index 9
             // lies past the two entries and gives four zeros.
             auto f = tga(0, 1, 1, 2, 32, 2, 2, 8, 0x28, {1, 2, 3, 200, 4, 5, 6, 100, 2, 3, 3, 9});
             f[3] = 2; // first entry
             return f;
         }(),
         4, {3, 2, 1, 200, 6, 5, 4, 100, 6, 5, 4, 100, 0, 0, 0, 0}},
        {"run-length map of 16-bit entries, one run across both rows",
         tga(0, 1, 9, 1, 16, 2, 2, 8, 0x20, {0x00, 0x7C, 0x83, 0}), 3,
         {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255}},
        {"run-length 24-bit: a run of three then one literal",
         tga(0, 0, 10, 0, 0, 2, 2, 24, 0x20, {0x82, 1, 2, 3, 0x00, 7, 8, 9}), 3,
         {3, 2, 1, 255, 3, 2, 1, 255, 3, 2, 1, 255, 9, 8, 7, 255}},
        {"32-bit with no attribute bits and all alpha zero is opaque",
         tga(0, 0, 2, 0, 0, 1, 2, 32, 0x20, {1, 2, 3, 0, 4, 5, 6, 0}), 4,
         {3, 2, 1, 255, 6, 5, 4, 255}},
        {"32-bit with alpha declared keeps it",
         tga(0, 0, 2, 0, 0, 1, 2, 32, 0x28, {1, 2, 3, 0, 4, 5, 6, 7}), 4,
         {3, 2, 1, 0, 6, 5, 4, 7}},
        {"grey with alpha",
         tga(0, 0, 11, 0, 0, 2, 1, 16, 0x28, {0x81, 50, 60}), 4,
         {50, 50, 50, 60, 50, 50, 50, 60}},
    };
    for (const Case& c : cases) {
        // Names the case in any failure below, since the loop shares its expectations.
        SCOPED_TRACE(c.what);
        const Platform::Bitmap image = TGAFormat::read(c.file, "x.tga");
        EXPECT_EQ(image.bands(), c.bands);
        EXPECT_EQ(image.rgba(), c.rgba);
    }
}

TEST(TGAFormat, RefusesDamagedAndHostileFiles) {
    // The header claims 65535 × 65535 × 4 bytes, about 17 GB, from a file of 100 bytes.
    std::vector<std::uint8_t> huge = tga(0, 0, 2, 0, 0, 65535, 65535, 32, 0x28, {});
    huge.resize(100);
    // Within the pixel limit, so only the bytes left can refuse them.
    std::vector<std::uint8_t> large = tga(0, 0, 2, 0, 0, 8000, 8000, 32, 0x28, {});
    // 8000 × 8000 at four bytes needs 256,000,000 bytes, and 82 follow the header.
    large.resize(100);
    std::vector<std::uint8_t> largeRuns = tga(0, 0, 10, 0, 0, 8000, 8000, 32, 0x28, {});
    // Each 0xFF packet stands for 128 pixels, so the twenty cover 2,560 of the 64,000,000 claimed.
    for (int i = 0; i < 20; ++i)
        largeRuns.insert(largeRuns.end(), {0xFF, 1, 2, 3, 4});
    // The truncated cases stop at different places. The raw 2 × 2 picture needs 12 bytes and has
    // 6; the run packet 0x8F covers all 16 pixels but has two of its three colour bytes; the
    // literal packet 0x05 promises six pixels and brings one.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"short header", {0, 0, 2, 0, 0}},
        {"65535 × 65535 in 100 bytes", huge},
        {"8000 × 8000 in 100 bytes", large},
        {"8000 × 8000 claimed by 20 run packets", largeRuns},
        {"pixels cut short", tga(0, 0, 2, 0, 0, 2, 2, 24, 0, {1, 2, 3, 4, 5, 6})},
        {"run packets cut short", tga(0, 0, 10, 0, 0, 4, 4, 24, 0, {0x8F, 1, 2})},
        {"literal packet cut short", tga(0, 0, 10, 0, 0, 4, 4, 24, 0, {0x05, 1, 2, 3})},
        {"image ID past the end", tga(200, 0, 2, 0, 0, 1, 1, 24, 0, {1, 2, 3})},
        {"colour map past the end", tga(0, 1, 1, 300, 24, 1, 1, 8, 0, {0})},
        {"colour-mapped without a map", tga(0, 0, 1, 0, 0, 1, 1, 8, 0, {0})},
        {"map entries of 8 bits", tga(0, 1, 1, 1, 8, 1, 1, 8, 0, {0, 0})},
        {"no image", tga(0, 0, 0, 0, 0, 1, 1, 24, 0, {1, 2, 3})},
        {"unknown type", tga(0, 0, 32, 0, 0, 1, 1, 24, 0, {1, 2, 3})},
        {"8-bit true colour", tga(0, 0, 2, 0, 0, 1, 1, 8, 0, {1})},
        {"1-bit grey", tga(0, 0, 3, 0, 0, 8, 1, 1, 0, {1})},
        {"zero width", tga(0, 0, 2, 0, 0, 0, 1, 24, 0, {1, 2, 3})},
        {"interleaved rows", tga(0, 0, 2, 0, 0, 1, 1, 24, 0x40, {1, 2, 3})},
    };
    // Every refusal gives the same sentence, so the case's name is added to the failure message to
    // tell them apart.
    for (const auto& [what, bytes] : cases)
        EXPECT_EQ(sentence(bytes), "Could not decode x.tga.") << what;
}

TEST(TGAFormat, WritesTopDown32BitThatPILAndOurReaderRead) {
    // The alphas include 0, 1 and 128. Blue with alpha 0 must come back as blue, so a writer that
    // multiplied colour by alpha or cleared hidden pixels would fail.
    const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0,
                                            10, 20, 30, 255, 40, 50, 60, 1, 250, 251, 252, 255};
    const auto source = Platform::Bitmap::fromRGBA(3, 2, rgba);
    const std::vector<std::uint8_t> file = TGAFormat::write(source);
    // Stops the test here if the header is incomplete, because the next lines index into it.
    ASSERT_GE(file.size(), 18u);
    EXPECT_EQ(file[0], 0);     // no image ID
    EXPECT_EQ(file[2], 2);     // uncompressed true colour
    EXPECT_EQ(file[16], 32);   // bits
    EXPECT_EQ(file[17], 0x28); // top-left origin, 8 alpha bits
    EXPECT_EQ(TGAFormat::read(file, "x.tga").rgba(), rgba);

    // Opaque RGB in, opaque out: the alpha written is 255.
    const auto rgb = Platform::Bitmap::fromSamples(1, 1, 3, 8, std::vector<std::uint8_t>{7, 8, 9});
    EXPECT_EQ(TGAFormat::read(TGAFormat::write(rgb), "x.tga").rgba(), (std::vector<std::uint8_t>{7, 8, 9, 255}));

    // Checked this late so that the round trip above runs without PIL too.
    if (!CodecTestSupport::hasPythonModule("PIL"))
        GTEST_SKIP() << "python3-pil is missing";
    const TestSupport::TemporaryFolder folder;
    // Building the string from iterators keeps zero bytes, which a C string would end at.
    const auto written = folder.write("out.tga", std::string(file.begin(), file.end()));
    const auto outcome = TestSupport::capture(
        {python, "-c",
         "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
         "sys.stdout.buffer.write(im.mode.encode() + b' ' + im.convert('RGBA').tobytes())",
         written.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The script prints the mode, a space and the raw pixels, so one comparison covers both that
    // PIL sees an alpha channel and that the pixels survive.
    const std::string expected = "RGBA " + std::string(rgba.begin(), rgba.end());
    EXPECT_EQ(outcome.out, expected);
}

} // namespace TGAFormatTestsFile
