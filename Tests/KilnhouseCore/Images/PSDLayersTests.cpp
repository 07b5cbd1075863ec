/*
 * Builds small layered PSDs byte by byte, hands them to PSDLayers::read and checks the names,
 * pixels and refusals that come back. A list of TestLayer goes through document to become a file;
 * layersOf then gathers what the reader's callback delivers, and sentenceOf takes the same route
 * for files that must fail. Damage is done to the finished bytes, so those tests depend on the
 * offsets document produces. The last test swaps the builder for ImageMagick and compares the
 * result with psd-tools. Every test calls ensureVips before it touches an image.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "CodecTestSupport.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/PSDFormat.h"
#include "KilnhouseCore/Images/PSDLayers.h"
#include "Platform/Vips.h"
#include "TestSupport.h"

namespace PSDLayersTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using Platform::Bitmap;

namespace {

// Filled by position in the tests, so the order of the fields matters: {"A", 0, 0, 2, 2, 255,
// true, 200, 255, 2} is a hidden, opaque 2 by 2 layer stored as ZIP. Bottom and right are
// exclusive, and equal edges make a layer without pixels. red is where each row's ramp starts;
// alpha is the same for the whole layer.
struct TestLayer {
    std::string name;
    int top, left, bottom, right;
    std::uint8_t opacity = 255;
    bool hidden = false;
    std::uint8_t red = 200, alpha = 255;
    std::uint16_t compression = 0; // 0 raw, 2 ZIP, 3 ZIP with prediction, anything else as it stands
};

// One channel's data as the layer's compression stores it.
std::vector<std::uint8_t> channelData(std::vector<std::uint8_t> plane, int width, std::uint16_t compression) {
    // Raw data and unknown codes both pass through unchanged, so a layer marked 7 carries ordinary
    // bytes under a code the reader doesn't know.
    if (compression != 2 && compression != 3)
        return plane;
    // Goes from right to left so that each sample loses its neighbour's original value: 200, 201,
    // 202 becomes 200, 1, 1. From the left, the neighbour would already have been replaced. Each
    // row starts afresh with its first sample whole.
    if (compression == 3)
        for (std::size_t row = 0; row < plane.size(); row += width)
            for (std::size_t x = width - 1; x > 0; --x)
                plane[row + x] = static_cast<std::uint8_t>(plane[row + x] - plane[row + x - 1]);
    // compressBound gives the worst case; compress2 then puts the real length into size, and the
    // vector is cut to it so that no padding ends up in the file.
    uLongf size = compressBound(plane.size());
    std::vector<std::uint8_t> packed(size);
    compress2(packed.data(), &size, plane.data(), plane.size(), 9);
    packed.resize(size);
    return packed;
}

// Appends the low bytes of value, highest first: be(out, 3, 2) adds 0 and 3. A negative number
// comes out in two's complement, because the conversion to 64 bits keeps its low bytes.
void be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A small RGB document with raw layer channels; the count is stored negative, as writers do when the
// first alpha channel holds the merged transparency.
std::vector<std::uint8_t> document(const std::vector<TestLayer>& layers, std::uint16_t version = 1) {
    // Signature, version, six reserved zeros, then 3 channels, height 8, width 8, depth 8 and mode
    // 3 for RGB make the 26-byte header. The depth's low byte is therefore at 23 and the mode's at
    // 25, where the refusal test patches them.
    std::vector<std::uint8_t> out{'8', 'B', 'P', 'S'};
    be(out, version, 2);
    out.insert(out.end(), 6, 0);
    be(out, 3, 2), be(out, 8, 4), be(out, 8, 4), be(out, 8, 2), be(out, 3, 2);
    // The colour mode and resources sections, both empty.
    be(out, 0, 4), be(out, 0, 4);
    // The format puts all layer records before all channel data, so the two are gathered apart and
    // joined at the end. Both grow in the same loop because the data has no labels and is matched
    // to the records by order alone.
    std::vector<std::uint8_t> records, data;
    // Two layers are stored as -2, that is 0xFFFE.
    be(records, static_cast<std::uint16_t>(-static_cast<int>(layers.size())), 2);
    for (const TestLayer& layer : layers) {
        // A layer without area still gets its record and four channels, each holding nothing but a
        // compression code when stored raw.
        const int pixels = std::max(0, layer.bottom - layer.top) * std::max(0, layer.right - layer.left);
        be(records, layer.top, 4), be(records, layer.left, 4), be(records, layer.bottom, 4),
            be(records, layer.right, 4);
        be(records, 4, 2);
        // -1, stored as 0xFFFF, is the layer's alpha; 0, 1 and 2 are red, green and blue.
        for (int id : {-1, 0, 1, 2}) {
            // Red rises along each row so that a prediction left in place shows.
            std::vector<std::uint8_t> plane(pixels, id == -1 ? layer.alpha : id == 0 ? layer.red : 10);
            // A row four wide with red 200 holds 200, 201, 202, 203. The ramp wraps past 255, so a
            // layer with red 255 goes on with 0.
            for (int i = 0; id == 0 && i < pixels; ++i)
                plane[i] = static_cast<std::uint8_t>(layer.red + i % std::max(1, layer.right - layer.left));
            const std::vector<std::uint8_t> stored =
                channelData(std::move(plane), layer.right - layer.left, layer.compression);
            be(records, static_cast<std::uint16_t>(id), 2);
            // The length includes the two-byte compression code: a raw 2 by 2 plane counts as 6.
            // Without it the reader would start every later channel at the wrong place.
            be(records, 2 + stored.size(), 4);
            be(data, layer.compression, 2);
            data.insert(data.end(), stored.begin(), stored.end());
        }
        records.insert(records.end(), {'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm'});
        records.push_back(layer.opacity);
        records.push_back(0);
        // Bit 1 of the flags, value 2, means the layer is not visible.
        records.push_back(layer.hidden ? 2 : 0);
        records.push_back(0);
        std::vector<std::uint8_t> extra;
        // Empty layer mask and blending range blocks, which come before the name.
        be(extra, 0, 4), be(extra, 0, 4);
        // The name is stored behind a single length byte, so it can have at most 255 bytes.
        // Padding rounds the block up to a multiple of four: for "A" it is 8 + 1 + 1 = 10, padded
        // to 12.
        extra.push_back(static_cast<std::uint8_t>(layer.name.size()));
        extra.insert(extra.end(), layer.name.begin(), layer.name.end());
        while (extra.size() % 4)
            extra.push_back(0);
        be(records, extra.size(), 4);
        records.insert(records.end(), extra.begin(), extra.end());
    }
    records.insert(records.end(), data.begin(), data.end());
    // The outer length covers the inner length field too, hence the 4. The file ends after this
    // section, without a merged composite.
    be(out, records.size() + 4, 4);
    be(out, records.size(), 4);
    out.insert(out.end(), records.begin(), records.end());
    return out;
}

struct Taken {
    std::string stem;
    Bitmap image;
};

// Keeps the layers in the order the callback gets them, which lets the tests check them by index.
std::vector<Taken> layersOf(const std::vector<std::uint8_t>& bytes) {
    std::vector<Taken> taken;
    PSDLayers::read(bytes, "art.psd", {}, [&taken](const std::string& stem, const Bitmap& image) {
        taken.push_back({stem, image});
    });
    return taken;
}

// Layers delivered before the failure are dropped; only the sentence counts.
std::string sentenceOf(const std::vector<std::uint8_t>& bytes) {
    return TestSupport::sentenceOf<BakeError>([&bytes] { layersOf(bytes); });
}

TEST(PSDLayers, NamesNumbersAndComposesEveryDrawableLayer) {
    Platform::ensureVips();
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, so
    // the 1 would otherwise become part of it.
    const auto taken = layersOf(document({{"Layer 1", 0, 0, 3, 4},
                                          {"Layer\x01"
                                           "1",
                                           1, 1, 2, 3, 255, false, 50, 0},
                                          {"Group", 0, 0, 0, 0},
                                          {"Sky/Clouds", 0, 0, 2, 2, 128, true, 255, 255}}));
    // The empty group isn't delivered but uses up its number, so the layer after it is 04. The
    // layer with alpha 0 does have pixels and is delivered. A slash and a control character each
    // turn into a dash.
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].stem, "01 Layer 1");
    EXPECT_EQ(taken[1].stem, "02 Layer-1");
    EXPECT_EQ(taken[2].stem, "04 Sky-Clouds (hidden)");
    EXPECT_EQ(taken[0].image.width(), 4);
    EXPECT_EQ(taken[0].image.height(), 3);
    EXPECT_EQ(taken[0].image.rgba()[0], 200);
    EXPECT_EQ(taken[1].image.rgba()[3], 0);
    const std::vector<std::uint8_t> sky = taken[2].image.rgba();
    // The layer's opacity is folded into alpha: 255 at opacity 128 gives 128, while the colours
    // stay as stored.
    EXPECT_EQ(std::vector<std::uint8_t>(sky.begin(), sky.begin() + 4),
              (std::vector<std::uint8_t>{255, 10, 10, 128}));
}

TEST(PSDLayers, DecodesEveryStoredCompressionAlike) {
    Platform::ensureVips();
    for (const std::uint16_t compression : {0, 2, 3}) {
        TestLayer layer{"A", 0, 0, 3, 5};
        layer.compression = compression;
        const auto taken = layersOf(document({layer}));
        ASSERT_EQ(taken.size(), 1u) << compression;
        const std::vector<std::uint8_t> rgba = taken[0].image.rgba();
        // i / 4 is the pixel and % 5 its column: pixel 7 is in column 2 and must be 202. If the
        // prediction weren't undone, the second pixel would read 1.
        for (std::size_t i = 0; i < rgba.size(); i += 4)
            ASSERT_EQ(rgba[i], 200 + i / 4 % 5) << compression << " " << i;
    }
}

// A layer that can't be decoded is named, not left out in silence.
TEST(PSDLayers, NamesALayerItCantDecode) {
    Platform::ensureVips();
    TestLayer unknown{"B", 0, 0, 2, 2};
    unknown.compression = 7;
    // The sentence uses the same number and name as the stem, and one layer that fails spoils the
    // file even though 01 A before it is sound.
    EXPECT_EQ(sentenceOf(document({{"A", 0, 0, 2, 2}, unknown})),
              "art.psd has a layer Calyxa can't decode: 02 B.");
    // A ZIP stream that stops short of the plane.
    std::vector<std::uint8_t> cut = document({{"A", 0, 0, 2, 2, 255, true, 200, 255, 2}});
    // Repeats the packing document did for the alpha plane, four samples of 255, so that the
    // stream can be found by its bytes. Alpha is the first channel written.
    const std::vector<std::uint8_t> stream = channelData(std::vector<std::uint8_t>(4, 255), 2, 2);
    const auto at = std::search(cut.begin(), cut.end(), stream.begin(), stream.end());
    // Guards the write below, which changes a byte beyond the two-byte zlib header, inside the
    // compressed data.
    ASSERT_NE(at, cut.end());
    *(at + 4) ^= 0xFF;
    EXPECT_EQ(sentenceOf(cut), "art.psd has a layer Calyxa can't decode: 01 A (hidden).");
}

TEST(PSDLayers, RefusesWhatItCantRead) {
    Platform::ensureVips();
    const std::string refusal = "art.psd has layers Calyxa can't read (8-bit RGB or grayscale PSD only).";
    // Only the version differs from a readable file, so the special sentence has to come from that
    // field.
    std::vector<std::uint8_t> psb = document({{"A", 0, 0, 2, 2}}, 2);
    EXPECT_EQ(sentenceOf(psb), "Large-document (PSB) files aren't supported yet.");
    std::vector<std::uint8_t> deep = document({{"A", 0, 0, 2, 2}});
    deep[23] = 16;
    EXPECT_EQ(sentenceOf(deep), refusal);
    std::vector<std::uint8_t> cmyk = document({{"A", 0, 0, 2, 2}});
    cmyk[25] = 4;
    EXPECT_EQ(sentenceOf(cmyk), refusal);
    // PSDFormat::write makes files without layers, which get advice rather than the general
    // refusal.
    EXPECT_EQ(sentenceOf(PSDFormat::write(Bitmap::fromRGBA(2, 2, std::vector<std::uint8_t>(16, 9)))),
              "art.psd has a single flattened layer. Convert it to PNG instead.");
    // Every cut of a good file is refused cleanly, never read past its end.
    const std::vector<std::uint8_t> good = document({{"A", 0, 0, 2, 2}, {"B", 0, 0, 2, 3}});
    // Begins with the empty file and stops one byte short of the whole. Where the cut falls
    // decides which of the two sentences appears, so either is accepted.
    for (std::size_t size = 0; size < good.size(); ++size) {
        const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        const std::string sentence = sentenceOf(cut);
        EXPECT_TRUE(sentence == refusal || sentence.find("single flattened") != std::string::npos) << size;
    }
}

// Damaged documents end in a sentence or in layers of their recorded size, never in a crash.
TEST(PSDLayers, DamagedBytesAreRefusedOrReadWithinTheirBounds) {
    Platform::ensureVips();
    const std::vector<std::uint8_t> good =
        document({{"A", 0, 0, 3, 4}, {"B", 1, 1, 2, 3, 128, true}, {"", 0, 0, 0, 0}});
    // The fixed seed gives the same 2000 damaged files on every run, so a failure can be repeated.
    std::uint32_t state = 12345;
    const auto next = [&state] { return state = state * 1103515245 + 12345; };
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> bytes = good;
        // One to four bytes are replaced. The replacement skips the generator's low eight bits,
        // which repeat soonest.
        for (int flips = 1 + next() % 4; flips > 0; --flips)
            bytes[next() % bytes.size()] = static_cast<std::uint8_t>(next() >> 8);
        // Only BakeError counts as a refusal; any other exception escapes and fails the test.
        // Damaged edges must not lead to an empty image being delivered either.
        try {
            PSDLayers::read(bytes, "art.psd", {}, [](const std::string&, const Bitmap& image) {
                EXPECT_GT(image.width() * image.height(), 0);
            });
        } catch (const BakeError&) {
        }
    }
}

// ImageMagick writes the layers, psd-tools reads them back independently.
TEST(PSDLayers, AgreesWithAnIndependentReaderOnImageMagickFiles) {
    const std::string convert = "/usr/bin/convert";
    if (!CodecTestSupport::hasPythonModule("psd_tools") || !TestSupport::hasProgram(convert))
        GTEST_SKIP() << "python3-psd-tools or ImageMagick is missing";
    Platform::ensureVips();
    const TestSupport::TemporaryFolder folder;
    // RLE layers, and ZIP layers as ImageMagick writes them by default for -compress Zip.
    for (const std::string compression : {"RLE", "Zip"}) {
        SCOPED_TRACE(compression);
        const fs::path file = folder / (compression + ".psd");
        // ImageMagick takes the first image as the merged composite and the two in brackets as
        // layers, which is why two layers are expected from three images.
        ASSERT_TRUE(TestSupport::run({convert,      "-size", "6x4",        "xc:#336699",
                                      "(",          "-size", "6x4",        "gradient:red-blue",
                                      "-set",       "label", "Sky/Clouds", ")",
                                      "(",          "-size", "3x2",        "xc:#33669980",
                                      "-set",       "label", "Second",     ")",
                                      "-depth",     "8",     "-compress",  compression,
                                      file.string()}));
        const auto taken = layersOf(CodecTestSupport::fileBytes(file));
        // For each layer the script prints a line with the name, a line with width and height, the
        // raw RGBA bytes and a newline.
        const TestSupport::Outcome reference = TestSupport::capture(
            {CodecTestSupport::python, "-c",
             // ImageMagick writes one blend key byte-swapped ("mron"), which psd-tools rejects; we skip the
             // key.
             "import io, sys\nfrom psd_tools import PSDImage\n"
             "data = open(sys.argv[1], 'rb').read().replace(b'8BIMmron', b'8BIMnorm')\n"
             "for l in PSDImage.open(io.BytesIO(data)):\n"
             "    im = l.topil().convert('RGBA'); sys.stdout.buffer.write(l.name.encode() + b'\\n' + "
             "bytes(str(im.size[0]) + ' ' + str(im.size[1]), 'ascii') + b'\\n' + im.tobytes() + b'\\n')",
             file.string()});
        ASSERT_EQ(reference.status, 0) << reference.err;
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].stem, "01 Sky-Clouds");
        EXPECT_EQ(taken[1].stem, "02 Second");
        std::size_t at = 0;
        for (const Taken& layer : taken) {
            // Skips the name line, as psd-tools reports "Sky/Clouds" while our stem has been
            // cleaned.
            at = reference.out.find('\n', at) + 1;
            const std::size_t sizeEnd = reference.out.find('\n', at);
            EXPECT_EQ(reference.out.substr(at, sizeEnd - at),
                      std::to_string(layer.image.width()) + " " + std::to_string(layer.image.height()));
            const std::vector<std::uint8_t> ours = layer.image.rgba();
            const std::string theirs = reference.out.substr(sizeEnd + 1, ours.size());
            // Only pixels that are opaque in our result are compared, so for a translucent layer
            // such as Second the size line is what gets checked.
            for (std::size_t i = 0; i < ours.size(); i += 4)
                for (std::size_t c = 0; c < 4; ++c)
                    if (ours[i + 3] == 255) {
                        // The cast is needed because char may be signed, which would turn 200 into
                        // -56.
                        EXPECT_NEAR(ours[i + c], static_cast<std::uint8_t>(theirs[i + c]), 1)
                            << layer.stem << " " << i;
                    }
            // Steps over the pixels by their count, 96 bytes for a 6 by 4 layer, because the raw
            // bytes may themselves contain a newline. The final 1 is the newline after them.
            at = sizeEnd + 1 + ours.size() + 1;
        }
    }
}

} // namespace

} // namespace PSDLayersTestsFile
