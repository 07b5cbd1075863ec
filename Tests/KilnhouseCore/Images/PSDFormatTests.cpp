/*
 * Checks PSDFormat from both sides: composites made by ImageMagick and psd-tools must decode to
 * pixels known beforehand, and files from PSDFormat::write must come back unchanged through
 * PSDFormat::read and psd-tools. compressionOf looks at the stored bytes rather than the decoded
 * image, so a test can tell that the raw or the PackBits path was really the one taken. Expected
 * pixels for written files first pass through whiteWhereClear, because the colour under full
 * transparency doesn't survive storage. The refusal test patches or cuts one good file and wants
 * the same sentence every time. Tests that lean on outside programs skip when those are missing.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CodecTestSupport.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/PSDFormat.h"

namespace PSDFormatTestsFile {

using namespace KilnhouseCore;
using CodecTestSupport::fileBytes;
using CodecTestSupport::python;

namespace {

const std::string convert = "/usr/bin/convert";

// The name given to read comes back in the refusal, which is why the tests expect "Could not
// decode x.psd." word for word.
std::string sentence(const std::vector<std::uint8_t>& bytes) {
    return TestSupport::sentenceOf<BakeError>([&] { (void)PSDFormat::read(bytes, "x.psd"); });
}

// Overwrites width bytes in place, last byte first, so the value ends up big-endian: putBE(bytes,
// 12, 57, 2) leaves 0 at 12 and 57 at 13. Bits above the width are dropped. The field must already
// lie inside the vector, as nothing grows or checks it.
void putBE(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        bytes[at + std::size_t(i)] = std::uint8_t(value);
}

// A transparent composite is stored blended onto white, so where alpha is 0 the colour read back is white.
std::vector<std::uint8_t> whiteWhereClear(std::vector<std::uint8_t> rgba) {
    // Written as i + 3 < size rather than i < size - 3, which would wrap around for an empty
    // vector.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
        if (rgba[i + 3] == 0)
            rgba[i] = rgba[i + 1] = rgba[i + 2] = 255;
    return rgba;
}

// Returns the code in front of the composite's pixel data: 0 is raw, 1 is PackBits. It follows the
// lengths it finds without bounds checks, so it is for complete files only.
std::uint16_t compressionOf(const std::vector<std::uint8_t>& psd) {
    // Header, then three length-prefixed sections (the third eight bytes wide in a large document).
    std::size_t at = 26;
    // Byte 5 is the low half of the big-endian version at 4: 1 for PSD, 2 for PSB.
    const bool large = psd[5] == 2;
    for (int section = 0; section < 3; ++section) {
        const int width = section == 2 && large ? 8 : 4;
        std::uint64_t length = 0;
        for (int i = 0; i < width; ++i)
            length = length << 8 | psd[at + std::size_t(i)];
        // The length doesn't count its own field. With three empty sections in a PSD the walk goes
        // 26, 30, 34, 38, and the code is read at 38.
        at += std::size_t(width) + length;
    }
    return std::uint16_t(psd[at] << 8 | psd[at + 1]);
}

// The sources: the test card with alpha, the same opaque, and grey with and without alpha, each
// with its RGBA as PIL reads it.
const std::string sourcesScript = CodecTestSupport::pythonCard + R"(
import sys, os
out = sys.argv[1]
sources = {'card': card_image(), 'opaque': card_image().convert('RGB'),
           'grey': card_image().convert('L'), 'greya': card_image().convert('LA')}
for name, im in sources.items():
    im.save(os.path.join(out, name + '.png'))
    open(os.path.join(out, name + '.rgba'), 'wb').write(im.convert('RGBA').tobytes())
from psd_tools import PSDImage
for name in ['card', 'opaque', 'grey']:
    for compression in [0, 1]:
        PSDImage.frompil(sources[name], compression=compression).save(
            os.path.join(out, 'tools-%s-%d.psd' % (name, compression)))
)";

} // namespace

// Composites made by ImageMagick and psd-tools at 8 and 16 bits, grey and RGB, with and without alpha,
// raw and PackBits, in PSD and PSB, decode to exactly the source's pixels.
TEST(PSDFormat, ReadsCompositesOfIndependentWriters) {
    // Both programs are needed, as the table below mixes files from each.
    if (!CodecTestSupport::hasPythonModule("psd_tools") || !TestSupport::hasProgram(convert))
        GTEST_SKIP() << "python3-psd-tools or ImageMagick is missing";
    const TestSupport::TemporaryFolder folder;
    // Has to run before the loop: it makes the PNGs that ImageMagick converts, the RGBA files used
    // as expected pixels and the finished tools-*.psd files.
    ASSERT_TRUE(TestSupport::run({python, "-c", sourcesScript, folder.path().string()}));
    struct Case {
        std::string file;
        std::vector<std::string> options; // ImageMagick's; none for psd-tools' files, made above
        std::string source;
        // bands and bits describe the image that read returns, while compression is the code
        // stored in the file.
        int bands, bits, compression;
    };
    // Sixteen-bit RGB, with or without alpha, is expected back in 8 bits; 16-bit grey without
    // alpha keeps its depth. Each 16-bit layout appears in one row or two, so a change to that
    // rule shows up here.
    const std::vector<Case> cases = {
        {"im-rgb-raw.psd", {"-compress", "None"}, "opaque", 3, 8, 0},
        {"im-rgb-rle.psd", {"-compress", "RLE"}, "opaque", 3, 8, 1},
        {"im-rgba-rle.psd", {"-compress", "RLE"}, "card", 4, 8, 1},
        {"im-rgb16-raw.psd", {"-depth", "16", "-compress", "None"}, "opaque", 3, 8, 0},
        {"im-rgba16-rle.psd", {"-depth", "16", "-compress", "RLE"}, "card", 4, 8, 1},
        {"im-grey-rle.psd", {"-colorspace", "Gray", "-compress", "RLE"}, "grey", 1, 8, 1},
        {"im-greya-raw.psd", {"-colorspace", "Gray", "-compress", "None"}, "greya", 2, 8, 0},
        {"im-grey16-rle.psd", {"-colorspace", "Gray", "-depth", "16", "-compress", "RLE"}, "grey", 1, 16, 1},
        {"im-grey16-raw.psd", {"-colorspace", "Gray", "-depth", "16", "-compress", "None"}, "grey", 1, 16, 0},
        {"im-rgba.psb", {"-compress", "RLE"}, "card", 4, 8, 1},
        {"tools-card-0.psd", {}, "card", 4, 8, 0},
        {"tools-card-1.psd", {}, "card", 4, 8, 1},
        {"tools-opaque-1.psd", {}, "opaque", 3, 8, 1},
        {"tools-grey-0.psd", {}, "grey", 1, 8, 0},
        {"tools-grey-1.psd", {}, "grey", 1, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto file = folder / c.file;
        if (!c.options.empty()) {
            std::vector<std::string> command = {convert, (folder / (c.source + ".png")).string()};
            command.insert(command.end(), c.options.begin(), c.options.end());
            // The prefix tells ImageMagick which of the two formats to write, whatever the file's
            // extension.
            command.push_back((file.extension() == ".psb" ? "PSB:" : "PSD:") + file.string());
            ASSERT_TRUE(TestSupport::run(command));
        }
        const auto bytes = fileBytes(file);
        // Stops before compressionOf indexes into a file that has no more than its 26-byte header.
        ASSERT_GT(bytes.size(), 26u);
        EXPECT_EQ(compressionOf(bytes), c.compression);
        const Platform::Bitmap image = PSDFormat::read(bytes, "x.psd");
        EXPECT_EQ(image.width(), 7);
        EXPECT_EQ(image.height(), 5);
        EXPECT_EQ(image.bands(), c.bands);
        EXPECT_EQ(image.bits(), c.bits);
        const auto expected = fileBytes(folder / (c.source + ".rgba"));
        EXPECT_EQ(image.rgba(), expected);
        if (c.bits == 16) {
            // The 16 bits themselves, not just their top half: ImageMagick widens 8-bit values by 257.
            const auto samples = image.samples();
            ASSERT_EQ(samples.size(), 7u * 5u * 2u);
            // memcpy takes the samples in the machine's own byte order, which is therefore the
            // order read must deliver them in. A source value of 128 has to appear as 128 * 257 =
            // 32896, or 0x8080.
            std::uint16_t first = 0, last = 0;
            std::memcpy(&first, samples.data(), 2);
            std::memcpy(&last, samples.data() + samples.size() - 2, 2);
            EXPECT_EQ(first, expected[0] * 257);
            // The last byte of the expected RGBA is alpha, so the one before it, blue, is used; in
            // a grey picture it equals the grey value.
            EXPECT_EQ(last, expected[expected.size() - 2] * 257);
        }
    }
}

// Partial transparency: a composite is stored blended onto white, which the reader takes out again.
TEST(PSDFormat, TakesTheWhiteOutOfTransparentComposites) {
    // Four pixels: one half transparent, one opaque, one clear with a colour that gets lost, and
    // one white with alpha 200.
    const std::vector<std::uint8_t> rgba = {200, 100, 0, 128, 0, 0, 255, 255, 10, 20, 30, 0, 255, 255, 255, 200};
    const auto written = PSDFormat::write(Platform::Bitmap::fromRGBA(2, 2, rgba));
    const auto back = PSDFormat::read(written, "x.psd").rgba();
    // One step of rounding is allowed. Red 200 at alpha 128 is stored as 227, and taking the white
    // out gives (227 - 127) * 255 / 128, about 199.
    EXPECT_LE(CodecTestSupport::largestDifference(back, whiteWhereClear(rgba)), 1);
    // The stored red of the first pixel is 200 blended half onto white.
    ASSERT_EQ(compressionOf(written), 0);
    // Raw data is stored channel after channel, so four channels of four pixels fill the last 16
    // bytes and the first of them is red. The blend is (200 * 128 + 255 * 127) / 255, about 227.
    // The check above matters because this offset holds for raw data only.
    EXPECT_EQ(written[written.size() - 16], 227);
}

TEST(PSDFormat, RefusesWhatItCantTakeAndHostileFiles) {
    // One value throughout makes every row a single run, so the writer chooses PackBits and the
    // row-count cases below have a table to patch.
    const std::vector<std::uint8_t> good = PSDFormat::write(
        Platform::Bitmap::fromRGBA(16, 2, std::vector<std::uint8_t>(16 * 2 * 4, 77)));
    // Shows that the unpatched file is accepted, so each refusal below comes from its patch.
    ASSERT_NO_THROW((void)PSDFormat::read(good, "x.psd"));
    // Works on a copy, so the cases don't build on one another.
    auto patched = [&](std::size_t at, std::uint64_t value, int width) {
        auto bytes = good;
        putBE(bytes, at, value, width);
        return bytes;
    };
    // The header and three empty section lengths: 38, the offset of the compression code. It holds
    // as long as the writer leaves all three sections empty.
    const std::size_t dataAt = 26 + 4 + 4 + 4;
    // Offsets used here: version 4, channel count 12, height 14, width 18, depth 22, colour mode
    // 24, and the three section lengths at 26, 30 and 34.
    std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"signature", patched(0, 0x38425053 + 1, 4)},
        {"version 3", patched(4, 3, 2)},
        {"no channels", patched(12, 0, 2)},
        {"57 channels", patched(12, 57, 2)},
        {"zero height", patched(14, 0, 4)},
        {"zero width", patched(18, 0, 4)},
        {"32-bit", patched(22, 32, 2)},
        {"1-bit", patched(22, 1, 2)},
        {"bitmap mode", patched(24, 0, 2)},
        {"indexed mode", patched(24, 2, 2)},
        {"CMYK", patched(24, 4, 2)},
        {"multichannel", patched(24, 7, 2)},
        {"duotone", patched(24, 8, 2)},
        {"Lab", patched(24, 9, 2)},
        {"ZIP compression", patched(dataAt, 2, 2)},
        {"ZIP with prediction", patched(dataAt, 3, 2)},
        {"2-gigabyte colour mode section", patched(26, 0x7FFFFFFF, 4)},
        {"2-gigabyte resources section", patched(30, 0x80000000, 4)},
        {"4-gigabyte layer section", patched(34, 0xFFFFFFFF, 4)},
        {"10000 rows in a few bytes", patched(14, 10000, 4)},
        {"over 100 megapixels", [&] {
             // Two fields change here: 20000 by 20000 is 400 megapixels, while each side alone is
             // still modest.
             auto bytes = patched(14, 20000, 4);
             putBE(bytes, 18, 20000, 4);
             return bytes;
         }()},
        {"RGB with two channels", patched(12, 2, 2)},
    };
    // PackBits rows claiming more bytes than there are, and a row that decodes short of its width.
    EXPECT_EQ(compressionOf(good), 1);
    // The row counts come first, two bytes for each of 2 rows in 4 channels, so the first packed
    // row starts at 38 + 2 + 16 = 56. A header of 0xFE there means 257 - 254 = 3 copies, short of
    // the row's 16.
    const std::size_t firstRow = dataAt + 2 + 4 * 2 * 2;
    cases.push_back({"row count past the end", patched(dataAt + 2, 0xFFFF, 2)});
    cases.push_back({"row that stops short", patched(firstRow, 0xFE, 1)});
    cases.push_back({"run past the row's end", patched(firstRow, 0x80, 1)});
    // Large documents: eight-byte layer section length and four-byte row counts.
    auto psb = good;
    // The four zeros widen the layer section length to eight bytes, but the row counts stay two
    // bytes wide where a large document has four.
    putBE(psb, 4, 2, 2);
    psb.insert(psb.begin() + 34, {0, 0, 0, 0});
    cases.push_back({"PSB with a PSD row table", psb});
    auto hugePSB = psb;
    // The largest signed 64-bit value: adding any offset to it overflows signed arithmetic, so the
    // length has to be compared with what remains.
    putBE(hugePSB, 34, 0x7FFFFFFFFFFFFFFF, 8);
    cases.push_back({"PSB with an 8-exabyte layer section", hugePSB});
    // Every prefix of a good file: truncation anywhere is refused, never read past.
    for (std::size_t size = 0; size < good.size(); ++size)
        cases.push_back({"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(size))});
    // The size is printed because all the truncated cases share one label.
    for (const auto& [what, bytes] : cases)
        EXPECT_EQ(sentence(bytes), "Could not decode x.psd.") << what << " (" << bytes.size() << " bytes)";
}

// Our files: 8-bit RGB composites, a fourth channel only with alpha, no layers, PackBits when smaller;
// psd-tools and our reader both read them back.
TEST(PSDFormat, WritesFlatCompositesThatPsdToolsReads) {
    struct Case {
        const char* what;
        Platform::Bitmap image;
        int channels;
        // -1 leaves the writer's choice unchecked.
        int compression;
    };
    // Alpha alternates between 255 and 0 from pixel to pixel, and neighbouring samples differ, so
    // PackBits finds no runs and raw is smaller. Having only full or no alpha also keeps the white
    // blend exact, which the strict comparison below relies on.
    std::vector<std::uint8_t> noisy(16 * 16 * 4);
    for (std::size_t i = 0; i < noisy.size(); ++i)
        noisy[i] = i % 4 == 3 ? std::uint8_t(i % 8 == 3 ? 255 : 0) : std::uint8_t(i * 7919 % 251);
    // The first picture is opaque throughout and still gets a fourth channel: having an alpha band
    // decides, not the values in it.
    const std::vector<Case> cases = {
        {"flat colour with alpha", Platform::Bitmap::fromRGBA(64, 16, std::vector<std::uint8_t>(64 * 16 * 4, 255)), 4, 1},
        {"noise with alpha", Platform::Bitmap::fromRGBA(16, 16, noisy), 4, 0},
        {"grey without alpha",
         Platform::Bitmap::fromSamples(3, 2, 1, 8, std::vector<std::uint8_t>{0, 50, 100, 150, 200, 250}), 3, -1},
    };
    const bool tools = CodecTestSupport::hasPythonModule("psd_tools");
    const TestSupport::TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = PSDFormat::write(c.image);
        // Each of these is the low byte of a two-byte big-endian field.
        EXPECT_EQ(bytes[13], c.channels);
        EXPECT_EQ(bytes[23], 8);  // depth
        EXPECT_EQ(bytes[25], 3);  // RGB
        if (c.compression >= 0) {
            EXPECT_EQ(compressionOf(bytes), c.compression);
        }
        const auto rgba = whiteWhereClear(c.image.rgba());
        EXPECT_EQ(PSDFormat::read(bytes, "x.psd").rgba(), rgba);
        if (!tools)
            continue;
        const auto file = folder.write("out.psd", std::string(bytes.begin(), bytes.end()));
        // The script prints the number of layers and a space before the composite's bytes, so the
        // leading "0 " below proves that the file has no layers.
        const auto outcome = TestSupport::capture(
            {python, "-c",
             "import sys; from psd_tools import PSDImage; p = PSDImage.open(sys.argv[1]); "
             "sys.stdout.buffer.write(b'%d ' % len(list(p)) + p.composite().convert('RGBA').tobytes())",
             file.string()});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, "0 " + std::string(rgba.begin(), rgba.end()));
    }
    // Skips only after the loop, so the writer and our own reader have been checked even without
    // psd-tools.
    if (!tools)
        GTEST_SKIP() << "python3-psd-tools is missing";
}

} // namespace PSDFormatTestsFile
