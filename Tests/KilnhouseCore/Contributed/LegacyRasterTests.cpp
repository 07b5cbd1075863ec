/*
 * Builds small PCX, cursor, animated cursor and Aseprite files in memory, decodes them and
 * compares pixels or failure sentences exactly. The builder structs keep header values as plain
 * fields and bytes() writes them out unchecked, so a test can break one rule by setting one field.
 * failureOf() turns a thrown BakeError into its sentence, and pixelsOf() turns a decoded picture
 * into comparable bytes. Two further tests take their reference pictures from command-line tools
 * and are skipped when these aren't installed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "KilnhouseCore/Contributed/ContributedCursorReader.h"
#include "KilnhouseCore/Contributed/ContributedPCXReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Contributed/LegacyRaster.h"
#include "RasterTestSupport.h"
#include "TestSupport.h"

namespace LegacyRasterTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using Bytes = std::vector<std::uint8_t>;
using RasterTestSupport::Pixels;
using RasterTestSupport::pixelsOf;
using TestSupport::TemporaryFolder;

namespace {

// A decoder that accepts a damaged file yields "no failure", which then shows up as a mismatch
// with the expected sentence. Exceptions other than BakeError pass through and fail the test.
std::string failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const BakeError& error) {
        return error.errorDescription();
    }
    return "no failure";
}

// Overwrites two bytes in place, low byte first: 0xA5E0 is stored as E0 A5. The buffer must
// already reach at + 1, because indexing doesn't grow it.
void put16(Bytes& b, std::size_t at, unsigned v) {
    b[at] = v & 0xFF;
    b[at + 1] = (v >> 8) & 0xFF;
}
// The four-byte form of put16, with the same need for existing room: 0x12345678 is stored as 78 56
// 34 12.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = (v >> (8 * i)) & 0xFF;
}
// Grows the buffer by two bytes, low byte first; bits above the sixteenth are dropped.
void append16(Bytes& b, unsigned v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
void append32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back((v >> (8 * i)) & 0xFF);
}
// Copies the characters without the closing zero, so a tag such as "RIFF" takes exactly four
// bytes.
void appendText(Bytes& b, const char* text) {
    b.insert(b.end(), text, text + std::strlen(text));
}

// ---- PCX ----

struct PCX {
    // The defaults describe a 2 x 1 indexed image with one byte per pixel, two literal data bytes
    // and a palette at the end.
    int version = 5;
    int bits = 8;
    int planes = 1;
    // Both ends belong to the window, so xmax = 1 with xmin = 0 is a width of 2, and ymax = 0 is a
    // height of 1.
    unsigned xmin = 0, ymin = 0, xmax = 1, ymax = 0;
    // The stored length of one plane's line, padding included. It isn't derived from the window,
    // which lets a test make the two disagree.
    unsigned bytesPerLine = 2;
    // Run-length data, copied as it stands. A byte from 0xC0 up holds a repeat count in its low
    // six bits and the next byte is the value; a smaller byte stands for itself.
    Bytes encoded{0x01, 0x02};
    bool trailingPalette = true;
    int marker = 0x0C;

    // Lays the file out as a 128-byte header, the encoded data and, if wanted, the palette.
    // Nothing is checked or adjusted to fit.
    Bytes bytes() const {
        Bytes b(128, 0);
        b[0] = 0x0A;
        b[1] = std::uint8_t(version);
        b[2] = 1;
        b[3] = std::uint8_t(bits);
        put16(b, 4, xmin);
        put16(b, 6, ymin);
        put16(b, 8, xmax);
        put16(b, 10, ymax);
        for (int i = 0; i < 16; ++i) // header palette: entry i is (16i, 16i + 1, 16i + 2)
            for (int c = 0; c < 3; ++c)
                b[16 + 3 * std::size_t(i) + std::size_t(c)] = std::uint8_t(16 * i + c);
        b[65] = std::uint8_t(planes);
        put16(b, 66, bytesPerLine);
        b.insert(b.end(), encoded.begin(), encoded.end());
        // The marker and 256 colours take 769 bytes, so with the header an indexed file needs at
        // least 897. Entry i is (i, 255 - i, i / 2), which makes a wrong index visible in each
        // pixel: entry 7 is (7, 248, 3).
        if (trailingPalette) {
            b.push_back(std::uint8_t(marker));
            for (int i = 0; i < 256; ++i)
                b.insert(b.end(), {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2)});
        }
        return b;
    }
};

// Each decode gets a fresh job that hasn't been cancelled.
Pixels decodePCX(const Bytes& data) {
    return pixelsOf(LegacyRaster::pcx(data, std::make_shared<BakeJob>()));
}

TEST(LegacyRasterPCX, SentencesOfDamagedFiles) {
    // Starts each case from the default file, so a case differs from it only in what its lambda
    // sets.
    const auto with = [](const std::function<void(PCX&)>& change) {
        PCX file;
        change(file);
        return file.bytes();
    };
    Bytes tooShort = PCX{}.bytes();
    // One byte less than the header.
    tooShort.resize(127);
    // Without the palette the file is 130 bytes long, too short to hold 769 palette bytes after
    // the header.
    Bytes noMarkerRoom = with([](PCX& f) { f.trailingPalette = false; });
    struct Case {
        const char* name;
        Bytes data;
        std::string sentence;
    };
    // The expected sentences also fix the order of the checks: a file with two faults must report
    // the one that is checked first.
    const std::vector<Case> cases = {
        {"127 bytes", tooShort, "This PCX header or encoding isn't supported."},
        {"version 3", with([](PCX& f) { f.version = 3; }), "This PCX header or encoding isn't supported."},
        {"version 0", with([](PCX& f) { f.version = 0; }), "This PCX header or encoding isn't supported."},
        {"reversed window", with([](PCX& f) {
             // The width comes to 4 - 5 + 1 = 0, and an empty window is reported with the same
             // sentence as one that is too large.
             f.xmin = 5;
             f.xmax = 4;
         }),
         "This image exceeds the supported dimensions (8192 per side or 16 megapixels)."},
        {"8192 x 1954", with([](PCX& f) {
             // 8192 x 1954 is 16007168 pixels, just over 16 million, while 8192 x 1953 in the next
             // case is 15998976 and passes.
             f.xmax = 8191;
             f.ymax = 1953;
             // This is a layout fault too, so getting the sentence about dimensions shows that the
             // window is checked before the layout.
             f.bytesPerLine = 0;
         }),
         "This image exceeds the supported dimensions (8192 per side or 16 megapixels)."},
        // Past the window rule, the file fails only at its layout.
        {"8192 x 1953", with([](PCX& f) {
             f.xmax = 8191;
             f.ymax = 1952;
             f.bytesPerLine = 0;
         }),
         "This PCX bit depth, plane layout or scanline size isn't supported."},
        {"bytes per line 0", with([](PCX& f) { f.bytesPerLine = 0; }),
         "This PCX bit depth, plane layout or scanline size isn't supported."},
        {"bytes per line short", with([](PCX& f) { f.bytesPerLine = 1; }),
         "This PCX bit depth, plane layout or scanline size isn't supported."},
        {"8 bits 2 planes", with([](PCX& f) { f.planes = 2; }),
         "This PCX bit depth, plane layout or scanline size isn't supported."},
        {"no palette marker", with([](PCX& f) { f.marker = 0x0B; }),
         "The indexed PCX image is missing its 256-color palette."},
        {"under 897 bytes", noMarkerRoom, "The indexed PCX image is missing its 256-color palette."},
        {"zero-length run", with([](PCX& f) {
             // 0xC0 is a run with a count of 0. It is refused instead of being skipped, although a
             // literal follows.
             f.encoded = {0xC0, 0x05, 0x01};
         }),
         "The PCX image contains a zero-length RLE run."},
        {"run past the image", with([](PCX& f) {
             // 0xC3 asks for three bytes where the image has room for two.
             f.encoded = {0xC3, 0x05};
         }),
         "A PCX RLE run exceeds its image size."},
        {"data ends early", with([](PCX& f) { f.encoded = {0x01}; }), "The image pixel data is truncated."},
        {"run value missing", with([](PCX& f) {
             // The literal fills the first byte and 0xC1 then announces one more, but the data
             // ends there. The palette marker that follows in the file must not be taken as the
             // missing value.
             f.encoded = {0x01, 0xC1};
         }),
         "The image pixel data is truncated."},
        {"one trailing byte", with([](PCX& f) {
             // Two literals already fill the image, so the third is left over.
             f.encoded = {0x01, 0x02, 0x03};
         }),
         "The PCX image has unexpected trailing pixel data."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { decodePCX(c.data); }), c.sentence) << c.name;
}

TEST(LegacyRasterPCX, RunsLiteralsPaddingAndPalettes) {
    // 3 x 1 indexed with even bytes per line: a run of one, a literal 0xBF, a padding byte never read.
    PCX indexed;
    indexed.xmax = 2;
    indexed.bytesPerLine = 4;
    // 0xBF is the largest byte that can be stored as itself. Through the trailing palette, index 7
    // gives (7, 248, 3), index 191 gives (191, 64, 95) and index 0 gives (0, 255, 0).
    indexed.encoded = {0xC1, 0x07, 0xBF, 0x00, 0x00};
    const Pixels a = decodePCX(indexed.bytes());
    EXPECT_EQ(a.rgba, (Bytes{7, 248, 3, 255, 0xBF, 0x40, 0x5F, 255, 0, 255, 0, 255}));

    // 1 x 1 window, 1 bit in 4 planes, every bit set: index 15 of the header palette.
    PCX planar;
    planar.bits = 1;
    planar.planes = 4;
    planar.xmax = 0;
    planar.bytesPerLine = 1;
    // The run of four spreads 0x80 over the four one-byte plane lines. The pixel's top bit is then
    // set in each plane, which gives index 15 and the header colour (240, 241, 242).
    planar.encoded = {0xC4, 0x80};
    planar.trailingPalette = false;
    EXPECT_EQ(decodePCX(planar.bytes()).rgba, (Bytes{240, 241, 242, 255}));

    // One plane: the two colours are header entries 0 and 1 as stored.
    PCX mono = planar;
    mono.planes = 1;
    mono.xmax = 1;
    // 0x40 is 01000000 in binary: the leftmost pixel is 0 and the next is 1, so both colours
    // appear, highest bit first.
    mono.encoded = {0x40};
    EXPECT_EQ(decodePCX(mono.bytes()).rgba, (Bytes{0, 1, 2, 255, 16, 17, 18, 255}));

    // Direct colour: a run crosses from the red plane into the green one.
    PCX rgb;
    rgb.planes = 3;
    rgb.xmax = 0;
    rgb.bytesPerLine = 1;
    // 0xC2 0x10 fills red and green with 0x10, and the literal 0x20 is blue. A decoder that ended
    // runs at plane borders would fail here.
    rgb.encoded = {0xC2, 0x10, 0x20};
    rgb.trailingPalette = false;
    EXPECT_EQ(decodePCX(rgb.bytes()).rgba, (Bytes{0x10, 0x10, 0x20, 255}));
}

TEST(LegacyRasterPCX, CancelledJobStopsTheDecode) {
    auto job = std::make_shared<BakeJob>();
    // Cancelling before the decode starts keeps the result independent of timing.
    job->cancel();
    PCX file;
    try {
        LegacyRaster::pcx(file.bytes(), job);
        FAIL() << "decoded a cancelled job";
    } catch (const BakeError& error) {
        // Cancellation arrives as the same exception type as a damaged file, so the flag is what
        // tells them apart.
        EXPECT_TRUE(error.isCancelled());
    }
}

TEST(LegacyRasterPCX, MatchesNetpbmAndImageMagick) {
    if (!fs::exists("/usr/bin/ppmtopcx") || !fs::exists("/usr/bin/pcxtoppm"))
        GTEST_SKIP() << "netpbm is missing";
    const TemporaryFolder folder;
    struct Variant {
        std::vector<std::string> options;
        int colours;
    };
    // The colour count has to fit the layout that the options ask for: 16 colours for four one-bit
    // planes, 2 for a single plane, and 4000 for direct colour, beyond what a 256-entry palette
    // can hold.
    const std::vector<Variant> variants = {
        {{}, 200}, {{"-24bit"}, 4000}, {{"-planes=4"}, 16}, {{"-packed"}, 2}, {{"-planes=1"}, 2}};
    const int width = 37, height = 11; // odd width: plane lines carry padding
    int index = 0;
    for (const Variant& variant : variants) {
        const auto rgb = RasterTestSupport::patternRGB(width, height, variant.colours);
        const fs::path source = folder.write("source" + std::to_string(index) + ".ppm",
                                             RasterTestSupport::ppm(width, height, rgb));
        std::vector<std::string> command = {"/usr/bin/ppmtopcx"};
        command.insert(command.end(), variant.options.begin(), variant.options.end());
        command.push_back(source.string());
        // ppmtopcx writes the picture to standard output, so the captured text is the PCX file
        // itself.
        const auto made = TestSupport::capture(command);
        ASSERT_EQ(made.status, 0) << made.err;
        const fs::path pcx = folder.write("made" + std::to_string(index) + ".pcx", made.out);
        const auto back = TestSupport::capture({"/usr/bin/pcxtoppm", pcx.string()});
        ASSERT_EQ(back.status, 0) << back.err;
        const fs::path reference = folder.write("back" + std::to_string(index) + ".ppm", back.out);
        const Pixels ours = decodePCX(Bytes(made.out.begin(), made.out.end()));
        // Two references are used: first what pcxtoppm reads from the same file, then the colours
        // the pattern started with. The second would also reveal a loss during encoding.
        EXPECT_EQ(ours, RasterTestSupport::readPicture(reference)) << variant.options.size();
        EXPECT_EQ(ours.rgba, RasterTestSupport::opaque(rgb));
        ++index;
    }

    // A plain return keeps the netpbm results above as a pass; skipping here would mark the whole
    // test as skipped.
    if (!fs::exists("/usr/bin/convert"))
        return;
    const fs::path source =
        folder.write("magick.ppm",
                     RasterTestSupport::ppm(width, height, RasterTestSupport::patternRGB(width, height, 50)));
    const fs::path pcx = folder / "magick.pcx";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/convert", source.string(), pcx.string()}));
    const auto back = TestSupport::capture({"/usr/bin/pcxtoppm", pcx.string()});
    ASSERT_EQ(back.status, 0);
    const fs::path reference = folder.write("magick-back.ppm", back.out);
    const std::string made = TestSupport::readFile(pcx);
    // Only pcxtoppm's reading serves as the reference for this file.
    EXPECT_EQ(decodePCX(Bytes(made.begin(), made.end())), RasterTestSupport::readPicture(reference));
}

TEST(LegacyRasterPCX, ReaderClaimsAndDescribes) {
    const ContributedPCXReader& reader = ContributedPCXReader::shared;
    PCX file;
    file.xmin = 3;
    file.xmax = 12;
    file.ymax = 4;
    const Bytes head = file.bytes();
    // The reader needs the complete 128-byte header: one byte less is refused, and so is a
    // different extension with the whole file at hand.
    EXPECT_TRUE(reader.claims("pcx", std::span(head).first(128), {}));
    EXPECT_FALSE(reader.claims("pcx", std::span(head).first(127), {}));
    EXPECT_FALSE(reader.claims("pc", head, {}));
    SourceInfo info(fs::path("a.pcx"));
    reader.describe(info, "pcx", head);
    EXPECT_EQ(info.detail, "PCX raster");
    EXPECT_EQ(info.family, FileFamily::image);
    // The inclusive window gives 12 - 3 + 1 = 10 across and 4 - 0 + 1 = 5 down.
    EXPECT_EQ(info.pixelWidth, 10);
    EXPECT_EQ(info.pixelHeight, 5);
    SourceInfo shortHead(fs::path("b.pcx"));
    // The window's last byte is at offset 11, so eleven bytes end just before it. The size then
    // stays 0 instead of being computed from part of the header.
    reader.describe(shortHead, "pcx", std::span(head).first(11));
    EXPECT_EQ(shortHead.pixelWidth, 0);
}

// ---- Cursors ----

// A bitmap entry: header, palette, colour rows bottom first, then the mask rows unless left out.
struct DIB {
    // The size matches the 2 x 2 that directory() declares by default.
    int width = 2, height = 2, bits = 8;
    // The colour count is a field of its own and doesn't follow the palette's length, so a test
    // that changes one has to consider the other.
    std::uint32_t headerSize = 40, compression = 0, coloursUsed = 4;
    std::vector<std::uint32_t> masks; // written after a 40-byte header for compression 3
    // Written low byte first, an entry becomes blue, green, red, zero. Index 1 is therefore red, 2
    // green and 3 blue.
    std::vector<std::uint32_t> palette{0x00000000, 0x00FF0000, 0x0000FF00, 0x000000FF};
    std::vector<Bytes> rows;     // top first, unpadded
    std::vector<Bytes> maskRows; // top first, unpadded; empty leaves the mask out
    int declaredHeight = 0;      // 0: twice the height

    // Writes the fields in the order a decoder reads them: header, channel masks, palette, colour
    // rows and mask rows. Lengths that disagree are kept as they are.
    Bytes bytes() const {
        Bytes b;
        append32(b, headerSize);
        append32(b, std::uint32_t(width));
        // A cursor's bitmap height covers the colour rows and the mask rows together, so a picture
        // 2 high declares 4.
        append32(b, std::uint32_t(declaredHeight ? declaredHeight : 2 * height));
        append16(b, 1);
        append16(b, unsigned(bits));
        append32(b, compression);
        // Fills offsets 20 to 31 with zeros so that the colour count lands at offset 32.
        b.resize(32, 0);
        append32(b, coloursUsed);
        // Pads with zeros up to the declared header length. A headerSize below 36 would cut off
        // fields already written.
        b.resize(headerSize, 0);
        // In a longer header the masks lie inside, from offset 40. put32 needs that room to exist,
        // so headerSize must be at least 40 plus four bytes for each mask.
        if (headerSize > 40)
            for (std::size_t i = 0; i < masks.size(); ++i)
                put32(b, 40 + 4 * i, masks[i]);
        // After a plain 40-byte header the masks follow it and push the pixels back.
        if (headerSize == 40)
            for (std::uint32_t mask : masks)
                append32(b, mask);
        // Direct-colour entries get no palette here, whatever the palette field holds.
        if (bits <= 8)
            for (std::uint32_t entry : palette)
                append32(b, entry);
        // Bitmap rows take a multiple of four bytes: 1 byte becomes 4, and the 6 bytes of two
        // 24-bit pixels become 8.
        const auto padded = [](Bytes row) {
            row.resize((row.size() + 3) / 4 * 4, 0);
            return row;
        };
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            const Bytes p = padded(*row);
            b.insert(b.end(), p.begin(), p.end());
        }
        // The mask has one bit per pixel, highest bit leftmost, and is stored bottom row first
        // like the colours.
        for (auto row = maskRows.rbegin(); row != maskRows.rend(); ++row) {
            const Bytes p = padded(*row);
            b.insert(b.end(), p.begin(), p.end());
        }
        return b;
    }
};

// A directory of type 2 (or 1) around the entries' data.
Bytes directory(const std::vector<Bytes>& images, int type = 2, std::vector<std::array<int, 4>> sizes = {}) {
    Bytes b;
    append16(b, 0);
    append16(b, unsigned(type));
    append16(b, unsigned(images.size()));
    // The data starts after the 6-byte header and 16 bytes for each entry: at offset 22 for one
    // image and 38 for two. Tests that patch entries rely on these offsets.
    std::uint32_t offset = 6 + 16 * std::uint32_t(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        // The four numbers are width, height, hotspot x and hotspot y. Images without an entry in
        // sizes get 2 x 2 with the hotspot at the corner.
        const std::array<int, 4> s = i < sizes.size() ? sizes[i] : std::array<int, 4>{2, 2, 0, 0};
        b.insert(b.end(), {std::uint8_t(s[0]), std::uint8_t(s[1]), 0, 0});
        append16(b, unsigned(s[2]));
        append16(b, unsigned(s[3]));
        append32(b, std::uint32_t(images[i].size()));
        append32(b, offset);
        // The images follow one another without gaps, so each offset is the previous one plus the
        // previous size.
        offset += std::uint32_t(images[i].size());
    }
    for (const Bytes& image : images)
        b.insert(b.end(), image.begin(), image.end());
    return b;
}

DIB paletted() {
    DIB dib;
    dib.rows = {{1, 2}, {3, 0}};
    // 0x40 sets the second bit of the top row, so the pixel at (1, 0) is the one masked out.
    dib.maskRows = {{0x40}, {0x00}};
    return dib;
}

TEST(LegacyRasterCursor, PalettedEntryWithMask) {
    const Pixels p = pixelsOf(LegacyRaster::cursor(directory({paletted().bytes()})));
    // The indices 1, 2, 3, 0 give red, green, blue and black. The masked green pixel keeps its
    // colour and loses just its alpha.
    EXPECT_EQ(p.rgba, (Bytes{255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255, 0, 0, 0, 255}));
}

TEST(LegacyRasterCursor, TrueColourEntries) {
    // 32 bits with alpha all zero: opaque, except where the mask is set.
    DIB zeroAlpha;
    zeroAlpha.bits = 32;
    // Pixels are stored as blue, green, red, alpha, so 1, 2, 3 comes out as 3, 2, 1.
    zeroAlpha.rows = {{1, 2, 3, 0, 4, 5, 6, 0}, {7, 8, 9, 0, 10, 11, 12, 0}};
    zeroAlpha.maskRows = {{0x80}, {0x00}};
    EXPECT_EQ(pixelsOf(LegacyRaster::cursor(directory({zeroAlpha.bytes()}))).rgba,
              (Bytes{3, 2, 1, 0, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));

    // Alpha of its own is kept, and the mask still clears pixels.
    DIB ownAlpha = zeroAlpha;
    // A single non-zero alpha makes the channel count for the whole picture: the pixel 4, 5, 6
    // with alpha 0 now stays clear, where it was opaque above.
    ownAlpha.rows = {{1, 2, 3, 9, 4, 5, 6, 0}, {7, 8, 9, 128, 10, 11, 12, 255}};
    // The mask bit falls on the bottom right pixel, whose own alpha is 255, and still clears it.
    ownAlpha.maskRows = {{0x00}, {0x40}};
    EXPECT_EQ(pixelsOf(LegacyRaster::cursor(directory({ownAlpha.bytes()}))).rgba,
              (Bytes{3, 2, 1, 9, 6, 5, 4, 0, 9, 8, 7, 128, 12, 11, 10, 0}));

    // A 32-bit entry may leave its mask out.
    DIB noMask = zeroAlpha;
    // Without the rows the file ends after the colours, although the declared height still counts
    // a mask.
    noMask.maskRows.clear();
    EXPECT_EQ(pixelsOf(LegacyRaster::cursor(directory({noMask.bytes()}))).rgba[3], 255);

    // 16-bit bit fields, 5-6-5.
    DIB fields;
    fields.bits = 16;
    fields.compression = 3;
    fields.masks = {0xF800, 0x07E0, 0x001F};
    // The little-endian values are 0xF800, 0x07E0, 0x001F and 0xFFFF: full red, green, blue and
    // white. A full five-bit or six-bit channel must scale to 255, not to 248 or 252.
    fields.rows = {{0x00, 0xF8, 0xE0, 0x07}, {0x1F, 0x00, 0xFF, 0xFF}};
    fields.maskRows = {{0}, {0}};
    EXPECT_EQ(pixelsOf(LegacyRaster::cursor(directory({fields.bytes()}))).rgba,
              (Bytes{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}));
}

TEST(LegacyRasterCursor, SentencesOfDamagedFiles) {
    const Bytes good = paletted().bytes();
    const auto dib = [](const std::function<void(DIB&)>& change) {
        DIB d = paletted();
        change(d);
        return d.bytes();
    };
    Bytes reserved = directory({good});
    // Byte 0 belongs to the directory's reserved word, which must be zero.
    reserved[0] = 1;
    Bytes entryReserved = directory({good});
    // Offset 9 is byte 3 of the first entry, after the 6-byte directory header.
    entryReserved[9] = 1;
    // The PNG signature, the length and the name of the first chunk, cut off just before the width
    // and height.
    Bytes pngShort = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    Bytes pngSized = pngShort;
    // Unlike the rest of the directory, PNG stores numbers high byte first: this is 3 x 2, while
    // the directory says 2 x 2.
    for (std::uint8_t v : {0, 0, 0, 3, 0, 0, 0, 2})
        pngSized.push_back(v);
    // 33 bytes are the 8-byte signature and the complete 25-byte IHDR chunk, so the header isn't
    // cut and the size is what fails.
    pngSized.resize(33, 0);
    DIB fifteen;
    fifteen.bits = 4;
    // Four bits can express index 15, but 15 entries end at index 14. The byte 0x0F holds pixel 0
    // in its high half and pixel 15 in its low half.
    fifteen.coloursUsed = 15;
    fifteen.palette.assign(15, 0x00102030);
    fifteen.rows = {{0x0F}, {0x00}};
    fifteen.maskRows = {{0}, {0}};
    struct Case {
        const char* name;
        Bytes data;
        std::string sentence;
    };
    // The row named "count beyond the file" declares two entries in 22 bytes, which hold the
    // header and one entry. The hotspot row uses x = 2 in a picture 2 wide, where 1 is the last
    // column.
    const std::vector<Case> cases = {
        {"one byte", {0}, "The image is truncated or has invalid lengths."},
        {"reserved", reserved, "The cursor directory is damaged."},
        {"five bytes", {0, 0, 2, 0, 1}, "The image is truncated or has invalid lengths."},
        {"type 3", directory({good}, 3), "The cursor image directory is invalid."},
        {"count beyond the file", Bytes{0, 0, 2, 0, 2, 0, 2, 2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 22, 0, 0, 0},
         "The cursor image directory is invalid."},
        {"entry reserved byte", entryReserved, "A cursor image offset, size or hotspot is invalid."},
        {"hotspot at the width", directory({good}, 2, {{2, 2, 2, 0}}),
         "A cursor image offset, size or hotspot is invalid."},
        {"png header cut", directory({pngShort}), "A cursor PNG header is truncated."},
        {"png size differs", directory({pngSized}), "A cursor PNG's dimensions don't match its directory."},
        {"header 56", directory({dib([](DIB& d) { d.headerSize = 56; })}),
         "The cursor bitmap header isn't supported."},
        {"height not doubled", directory({dib([](DIB& d) { d.declaredHeight = 2; })}),
         "The cursor bitmap dimensions or compression aren't supported."},
        {"bit fields on 8 bits", directory({dib([](DIB& d) { d.compression = 3; })}),
         "The cursor bitmap dimensions or compression aren't supported."},
        {"300 colours", directory({dib([](DIB& d) { d.coloursUsed = 300; })}),
         "The cursor color table is too large."},
        {"24 bits without mask", directory({dib([](DIB& d) {
             d.bits = 24;
             d.rows = {Bytes(6, 1), Bytes(6, 2)};
             // At 24 bits the mask is required. The zero-alpha 32-bit entry without a mask in
             // TrueColourEntries decodes.
             d.maskRows.clear();
         })}),
         "The cursor bitmap pixels are truncated."},
        {"index equal to the palette size", directory({fifteen.bytes()}),
         "A cursor pixel refers to a missing palette color."},
        {"green over red", directory({dib([](DIB& d) {
             d.bits = 32;
             d.compression = 3;
             // 0x01FF00 and 0xFF0000 share bit 16, so a pixel's red and green couldn't be told
             // apart.
             d.masks = {0xFF0000, 0x01FF00, 0xFF};
             d.rows = {Bytes(8, 1), Bytes(8, 2)};
         })}),
         "The cursor bitmap has invalid channel masks."},
        {"red with a gap", directory({dib([](DIB& d) {
             d.bits = 32;
             d.compression = 3;
             // The red mask covers bits 20 to 23 and 28 to 31 and leaves out the four between
             // them.
             d.masks = {0xF0F00000, 0xFF00, 0xFF};
             d.rows = {Bytes(8, 1), Bytes(8, 2)};
         })}),
         "The cursor bitmap uses noncontiguous channel masks."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { LegacyRaster::cursor(c.data); }), c.sentence) << c.name;

    // A damaged second entry fails the file, although only the first is shown.
    Bytes second = good;
    // Changes the second image's header size from 40 to 12; the first image stays intact.
    second[0] = 12;
    EXPECT_EQ(failureOf([&] {
                  LegacyRaster::cursor(directory({good, second}));
              }),
              "The cursor bitmap header isn't supported.");
}

TEST(LegacyRasterCursor, TwoHugeEntriesBreakTheBudgetFirst) {
    // Sizes adding up past 64 MB fail before the second entry's data is looked at.
    Bytes data = directory({paletted().bytes(), paletted().bytes()});
    // 33 MB stays below the limit for a single entry, while two of them add up to 66 MB.
    const std::uint32_t big = 33u << 20;
    // An entry's data size is at its offset 8, so the two fields are at 14 and 30 in the file.
    put32(data, 6 + 8, big);
    put32(data, 6 + 16 + 8, big);
    // Makes the file long enough for one entry of the enlarged size, starting at offset 38.
    data.resize(6 + 32 + std::size_t(big), 0);
    // The first entry is valid data followed by zeros (entries may be longer than they need).
    const Bytes dib = paletted().bytes();
    std::copy(dib.begin(), dib.end(), data.begin() + 38);
    // Points the second entry at the first one's data. Both ranges then lie inside the file, and
    // their sum is the rule that breaks.
    put32(data, 6 + 16 + 12, 38);
    EXPECT_EQ(failureOf([&] { LegacyRaster::cursor(data); }),
              "The cursor directory references more than 64 MB of image data.");
}

// The stored length counts the body alone. An odd body is followed by a zero byte that the length
// leaves out, so a walker must round up to find the next chunk.
Bytes chunk(const char* id, const Bytes& body) {
    Bytes b;
    appendText(b, id);
    append32(b, std::uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() % 2)
        b.push_back(0);
    return b;
}

// Writes the header as nine 32-bit values, 36 bytes: its own size, the frame and step counts, four
// zeros, the default rate and the flags. A larger size is declared and filled up with zeros, which
// yields a header that is longer but consistent.
Bytes anihBody(std::uint32_t frames, std::uint32_t flags = 1, std::uint32_t size = 36) {
    Bytes b;
    append32(b, size);
    for (std::uint32_t v : {frames, frames, 0u, 0u, 0u, 0u, 10u, flags})
        append32(b, v);
    b.resize(size, 0);
    return b;
}

// Shorthand for a header chunk of the regular size; flag 1 says that the frames are stored as
// icons.
Bytes anih(std::uint32_t frames, std::uint32_t flags = 1) {
    return chunk("anih", anihBody(frames, flags));
}

Bytes riff(const std::vector<Bytes>& chunks) {
    Bytes body;
    appendText(body, "ACON");
    for (const Bytes& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    appendText(b, "RIFF");
    // The RIFF length counts "ACON" and the chunks but not the eight bytes before them, so it is
    // the file size minus 8.
    append32(b, std::uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Puts the frames as "icon" chunks into one LIST of type "fram", the place where they are counted.
Bytes frames(const std::vector<Bytes>& icons) {
    Bytes list;
    appendText(list, "fram");
    for (const Bytes& icon : icons) {
        const Bytes c = chunk("icon", icon);
        list.insert(list.end(), c.begin(), c.end());
    }
    return chunk("LIST", list);
}

TEST(LegacyRasterCursor, AnimatedCursors) {
    const auto job = std::make_shared<BakeJob>();
    // The first frame is an icon directory and the others are cursor directories, so an exact
    // match below also shows which frame was returned.
    const Bytes first = directory({paletted().bytes()}, 1);
    DIB other = paletted();
    other.rows = {{0, 0}, {0, 0}};
    const Bytes second = directory({other.bytes()}, 2);
    // Three bytes make the "rate" chunk odd, so its pad byte has to be skipped to reach the frames
    // after it.
    Bytes odd = {1, 2, 3};
    Bytes info;
    appendText(info, "INFO");
    const Bytes good =
        riff({chunk("LIST", info), anih(3), chunk("rate", odd), frames({first, second, second})});
    // ani() hands back the first frame's bytes unchanged, its type 1 directory included; cursor()
    // then decodes them like a type 2 directory.
    EXPECT_EQ(LegacyRaster::ani(good, job), first);
    EXPECT_EQ(pixelsOf(LegacyRaster::cursor(LegacyRaster::ani(good, job))),
              pixelsOf(LegacyRaster::cursor(directory({paletted().bytes()}))));

    Bytes badLength = good;
    // The correct value is the size minus 8, so this is one byte too long.
    put32(badLength, 4, std::uint32_t(good.size() - 7));
    Bytes oddAtEnd = riff({anih(1), frames({first}), chunk("rate", odd)});
    oddAtEnd.pop_back();
    // Removing the pad byte shortened the file, so the length is written again. Otherwise the RIFF
    // length check would fail before the missing pad byte is reached.
    put32(oddAtEnd, 4, std::uint32_t(oddAtEnd.size() - 8));
    Bytes deep = frames({first});
    // The "fram" list is one level and the loop wraps it nine times, which makes ten.
    for (int i = 0; i < 9; ++i) {
        Bytes list;
        appendText(list, "abcd");
        list.insert(list.end(), deep.begin(), deep.end());
        deep = chunk("LIST", list);
    }
    struct Case {
        const char* name;
        Bytes data;
        std::string sentence;
    };
    // The header's frame count must equal the number of icons inside "fram". In the "icon outside
    // fram" row, two icons exist for two frames, but the one outside the list doesn't count.
    const std::vector<Case> cases = {
        {"three bytes", {'R', 'I', 'F'}, "The image is truncated or has invalid lengths."},
        {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0}, "This isn't an animated cursor."},
        {"length", badLength, "The animated cursor RIFF length is invalid."},
        {"two icons for three frames", riff({anih(3), frames({first, second})}),
         "The animated cursor header or icon frame count is invalid."},
        {"icon outside fram", riff({anih(2), frames({first}), chunk("icon", second)}),
         "The animated cursor header or icon frame count is invalid."},
        {"anih of 40 bytes", riff({chunk("anih", anihBody(1, 1, 40)), frames({first})}),
         "The animated cursor header is invalid or duplicated."},
        {"anih twice", riff({anih(1), anih(1), frames({first})}),
         "The animated cursor header is invalid or duplicated."},
        {"raw frames", riff({anih(1, 0), frames({first})}),
         "The animated cursor frame layout isn't supported."},
        {"chunk longer than the file", riff({Bytes{'j', 'u', 'n', 'k', 50, 0, 0, 0}}),
         "An animated cursor chunk length is invalid."},
        {"odd chunk without pad", oddAtEnd, "The image is truncated or has invalid lengths."},
        {"ten levels", riff({anih(1), deep}), "The animated cursor chunk hierarchy is too deep."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { LegacyRaster::ani(c.data, job); }), c.sentence) << c.name;
}

TEST(LegacyRasterCursor, MatchesIcotool) {
    if (!fs::exists("/usr/bin/icotool") || !fs::exists("/usr/bin/convert"))
        GTEST_SKIP() << "icoutils or ImageMagick is missing";
    const TemporaryFolder folder;
    // Pictures whose colour counts lead icotool to 1, 4, 8, 24 and 32 bits; the last has soft alpha,
    // the others only fully opaque or fully clear pixels.
    struct Variant {
        int colours;
        int bits;
        bool softAlpha;
        // With raw set, icotool is given -r and stores the PNG itself in the cursor; otherwise it
        // converts the picture to a bitmap of the given depth.
        bool raw;
    };
    const std::vector<Variant> variants = {{2, 1, false, false},    {12, 4, false, false},
                                           {200, 8, false, false},  {4000, 24, false, false},
                                           {4000, 32, true, false}, {4000, 32, true, true}};
    int index = 0;
    for (const Variant& v : variants) {
        const int side = 24;
        const auto rgb = RasterTestSupport::patternRGB(side, side, v.colours);
        std::vector<std::uint8_t> rgba = RasterTestSupport::opaque(rgb);
        // Changes the alpha of each seventh pixel. Soft values run from 30 to 229, so none is
        // fully clear or fully opaque: pixel 7 gets 37 and pixel 196 gets 226.
        for (int i = 0; i < side * side; ++i)
            if (i % 7 == 0)
                rgba[std::size_t(i) * 4 + 3] = v.softAlpha ? std::uint8_t(i % 200 + 30) : 0;
        const std::string name = "cursor" + std::to_string(index++);
        const fs::path png = folder / (name + ".png");
        ASSERT_EQ(vips_pngsave(Platform::Bitmap::fromRGBA(side, side, rgba).image(), png.c_str(), nullptr),
                  0);
        const fs::path cur = folder / (name + ".cur");
        // The hotspot (3, 4) lies inside the 24 x 24 picture.
        std::vector<std::string> command = {"/usr/bin/icotool", "-c", "--cursor", "-X", "3", "-Y", "4", "-o",
                                            cur.string()};
        if (v.raw)
            command.push_back("-r");
        else
            command.insert(command.end(), {"-b", std::to_string(v.bits)});
        command.push_back(png.string());
        const auto made = TestSupport::capture(command);
        ASSERT_EQ(made.status, 0) << made.err;
        // Each cursor gets its own folder, so the first directory entry found below is the picture
        // just extracted.
        const fs::path extracted = folder / (name + "-x");
        fs::create_directories(extracted);
        ASSERT_TRUE(TestSupport::run({"/usr/bin/icotool", "-x", "-o", extracted.string(), cur.string()}));
        const fs::path back = fs::directory_iterator(extracted)->path();
        const std::string data = TestSupport::readFile(cur);
        const Pixels ours = pixelsOf(LegacyRaster::cursor(Bytes(data.begin(), data.end())));
        Pixels reference = RasterTestSupport::readPicture(back);
        // The decoder under test applies the mask, so the reference has to lose the same pixels:
        // alpha 37 becomes 0 and 226 stays. A raw PNG entry has no mask and is compared as
        // extracted.
        if (v.bits == 32 && !v.raw) {
            // icotool ignores a 32-bit entry's AND mask; cleared pixels here are those its mask marks.
            for (std::size_t i = 3; i < reference.rgba.size(); i += 4)
                if (reference.rgba[i] <= 127)
                    reference.rgba[i] = 0;
        }
        EXPECT_EQ(ours, reference) << name << " bits " << v.bits;
    }
}

TEST(LegacyRasterCursor, ReaderClaimsOnlyCursors) {
    const ContributedCursorReader& reader = ContributedCursorReader::shared;
    const Bytes cursor = directory({paletted().bytes()});
    const Bytes icon = directory({paletted().bytes()}, 1);
    // The claim depends on extension and directory type together: an icon directory is refused
    // even when it is named "cur".
    EXPECT_TRUE(reader.claims("cur", cursor, {}));
    EXPECT_FALSE(reader.claims("cur", icon, {}));
    EXPECT_FALSE(reader.claims("ico", icon, {}));
    const Bytes animated = riff({anih(1), frames({icon})});
    EXPECT_TRUE(reader.claims("ani", animated, {}));
    // "RIFF", the length and "ACON" take 12 bytes, so eleven can't show the whole type.
    EXPECT_FALSE(reader.claims("ani", std::span(animated).first(11), {}));
    SourceInfo info(fs::path("a.ani"));
    reader.describe(info, "ani", animated);
    EXPECT_EQ(info.detail, "Animated cursor · first icon only; timing and hotspots omitted");
    // The same info is described again, so the detail must be replaced and not kept from the first
    // call.
    reader.describe(info, "cur", cursor);
    EXPECT_EQ(info.detail, "Windows cursor · first icon; hotspot omitted");

    const TemporaryFolder folder;
    const fs::path file = folder.write("pointer.ani", std::string(animated.begin(), animated.end()));
    // Goes from a file on disk through frame extraction and cursor decoding, and must match
    // decoding the icon directly.
    const auto picture = reader.image(file, std::make_shared<BakeJob>());
    ASSERT_TRUE(picture);
    EXPECT_EQ(pixelsOf(*picture), pixelsOf(LegacyRaster::cursor(icon)));
}

// ---- Aseprite ----

// A document builder: the header, one frame and its chunks.
struct Sprite {
    int width = 4, height = 2, depth = 32;
    // With bit 0 set, the opacity stored in each layer counts.
    std::uint32_t flags = 1;
    // The palette index that means "no colour" on layers other than the background.
    std::uint8_t transparentIndex = 0;
    std::vector<Bytes> chunks;
    int oldCount = -1; // -1: the number of chunks
    // Read in place of the old count when that is 0xFFFF.
    std::uint32_t newCount = 0;
    // Added to the correct file size in the header, to make that field wrong on purpose.
    int sizeSlack = 0;

    // The chunk size counts its own six header bytes, so an empty body gives 6. Chunks stay in the
    // order they are added, which matters because cels refer to layers by position and later
    // palettes overwrite earlier ones.
    void add(unsigned type, const Bytes& body) {
        Bytes c;
        append32(c, std::uint32_t(body.size() + 6));
        append16(c, type);
        c.insert(c.end(), body.begin(), body.end());
        chunks.push_back(c);
    }
    // By default the layer is visible, opaque and normally blended. The first layer added is index
    // 0 for cel(). The body ends with a one-letter name and its length.
    void layer(unsigned layerFlags = 1, std::uint8_t opacity = 255, unsigned type = 0, unsigned blend = 0) {
        Bytes b;
        append16(b, layerFlags);
        append16(b, type);
        append16(b, 0);
        append32(b, 0);
        append16(b, blend);
        b.push_back(opacity);
        b.insert(b.end(), 3, 0);
        append16(b, 1);
        b.push_back('L');
        add(0x2004, b);
    }
    // Adds pixels for one layer at a position that may lie partly off the canvas. The pixel bytes
    // aren't checked against w and h, so a test can pass too few or too many.
    void cel(unsigned layerIndex, int x, int y, int w, int h, const Bytes& pixels, bool compressed = false,
             std::uint8_t opacity = 255, int z = 0) {
        Bytes b;
        append16(b, layerIndex);
        // Negative positions are stored in two's complement: -3 becomes 0xFFFD.
        append16(b, unsigned(std::uint16_t(std::int16_t(x))));
        append16(b, unsigned(std::uint16_t(std::int16_t(y))));
        b.push_back(opacity);
        // Cel type 0 holds plain pixels and type 2 a zlib stream; both follow the width and
        // height.
        append16(b, compressed ? 2 : 0);
        append16(b, unsigned(std::uint16_t(std::int16_t(z))));
        b.insert(b.end(), 5, 0);
        append16(b, unsigned(w));
        append16(b, unsigned(h));
        if (compressed) {
            // compressBound gives room for the worst case and compress() sets length to what it
            // used. Without the resize after it, unused zeros would follow the stream.
            uLongf length = compressBound(uLong(pixels.size()));
            Bytes packed(length);
            compress(packed.data(), &length, pixels.data(), uLong(pixels.size()));
            packed.resize(length);
            b.insert(b.end(), packed.begin(), packed.end());
        } else {
            b.insert(b.end(), pixels.begin(), pixels.end());
        }
        add(0x2005, b);
    }
    // Joins the chunks first, because the frame header in front of them needs their total size.
    Bytes bytes() const {
        Bytes frame;
        for (const Bytes& c : chunks)
            frame.insert(frame.end(), c.begin(), c.end());
        Bytes b(128, 0);
        put16(b, 4, 0xA5E0);
        put16(b, 6, 1);
        put16(b, 8, unsigned(width));
        put16(b, 10, unsigned(height));
        put16(b, 12, unsigned(depth));
        put32(b, 14, flags);
        b[28] = transparentIndex;
        // The frame size includes the 16 bytes of its own header.
        append32(b, std::uint32_t(16 + frame.size()));
        append16(b, 0xF1FA);
        append16(b, unsigned(oldCount >= 0 ? oldCount : int(chunks.size())));
        append32(b, 0);
        append32(b, newCount);
        b.insert(b.end(), frame.begin(), frame.end());
        // The file size is written last, once everything has been appended.
        put32(b, 0, std::uint32_t(b.size()) + std::uint32_t(sizeSlack));
        return b;
    }
};

Pixels decodeSprite(const Sprite& s) {
    return pixelsOf(LegacyRaster::aseprite(s.bytes(), std::make_shared<BakeJob>()));
}

TEST(LegacyRasterAseprite, CompositesNormalLayers) {
    Sprite s;
    s.layer(1 | 8);  // background, opaque red
    // The visible bit is missing, so the blue cel added to this layer must not show up.
    s.layer(0);      // hidden
    s.layer(1, 128); // opacity 128, but header flag bit 0 clear below
    // With bit 0 clear, the layer opacity of 128 is ignored and the green pixel covers the red one
    // completely.
    s.flags = 0;
    s.cel(0, 0, 0, 4, 2, {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
                          255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255});
    s.cel(1, 0, 0, 1, 1, {0, 0, 255, 255});
    // At x = -3: only the cel's column 3 lands on the canvas, opaque green at (0, 1).
    s.cel(2, -3, 1, 4, 1, {1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 0, 255, 0, 255}, true);
    const Pixels p = decodeSprite(s);
    EXPECT_EQ(p.width, 4);
    Bytes expected;
    for (int i = 0; i < 8; ++i)
        expected.insert(expected.end(), {255, 0, 0, 255});
    // Byte 16 starts the fifth pixel, which is (0, 1) on a canvas 4 wide. Its red goes to 0 and
    // its green to 255; blue and alpha are right already.
    expected[16] = 0;
    expected[17] = 255;
    EXPECT_EQ(p.rgba, expected);

    // Half-transparent blue over red, and a transparent pixel over nothing.
    Sprite blend;
    blend.width = 2;
    blend.height = 1;
    blend.layer();
    blend.layer();
    blend.cel(0, 0, 0, 1, 1, {255, 0, 0, 255});
    blend.cel(1, 0, 0, 2, 1, {0, 0, 255, 128, 9, 9, 9, 0});
    // An alpha of 128 leaves 127 parts of 255 of the red and adds 128 of blue. The pixel 9, 9, 9
    // with alpha 0 over nothing comes out as four zeros, without its colour.
    EXPECT_EQ(decodeSprite(blend).rgba, (Bytes{127, 0, 128, 255, 0, 0, 0, 0}));
}

TEST(LegacyRasterAseprite, IndexedAndGreyDocuments) {
    Sprite indexed;
    indexed.depth = 8;
    indexed.width = 3;
    indexed.height = 1;
    indexed.transparentIndex = 2;
    Bytes palette;
    // The palette chunk starts with its size of 4 and the first and last index it changes, 0 and
    // 3, followed by eight reserved bytes.
    for (std::uint32_t v : {4u, 0u, 3u})
        append32(palette, v);
    palette.insert(palette.end(), 8, 0);
    // Each entry is a 16-bit flag and four colour bytes. Flag 1 means that a name follows, here
    // "ab" with its length, which must be skipped for the later entries to line up.
    for (Bytes entry : {Bytes{0, 0, 10, 20, 30, 255}, Bytes{1, 0, 40, 50, 60, 255, 2, 0, 'a', 'b'},
                        Bytes{0, 0, 70, 80, 90, 255}, Bytes{0, 0, 1, 2, 3, 4}})
        palette.insert(palette.end(), entry.begin(), entry.end());
    indexed.add(0x2019, palette);
    // An old six-bit palette chunk overwrites entry 3: values 0, 1, 32 and 63 scale to 0, 4, 129 and 255.
    indexed.add(0x0011, Bytes{1, 0, 3, 1, 1, 32, 63});
    indexed.layer(1);
    // Index 2 is the transparent index and comes out clear although the palette gives it a colour.
    // Index 3 is opaque, because the old palette chunk replaces the alpha of 4 as well.
    indexed.cel(0, 0, 0, 3, 1, {0, 2, 3});
    EXPECT_EQ(decodeSprite(indexed).rgba, (Bytes{10, 20, 30, 255, 0, 0, 0, 0, 4, 129, 255, 255}));

    Sprite background = indexed;
    // Removes the cel and then the layer, and keeps both palette chunks in front of them.
    background.chunks.pop_back();
    background.chunks.pop_back();
    // On a background layer the transparent index has no special meaning, so index 2 now shows its
    // colour (70, 80, 90).
    background.layer(1 | 8);
    background.cel(0, 0, 0, 3, 1, {0, 2, 3});
    EXPECT_EQ(decodeSprite(background).rgba, (Bytes{10, 20, 30, 255, 70, 80, 90, 255, 4, 129, 255, 255}));

    Sprite grey;
    grey.depth = 16;
    grey.width = 2;
    grey.height = 1;
    grey.layer();
    // Grey pixels are pairs of value and alpha: 100 spreads to the three colour channels, and 7
    // with alpha 0 comes out as zeros.
    grey.cel(0, 0, 0, 2, 1, {100, 255, 7, 0}, true);
    EXPECT_EQ(decodeSprite(grey).rgba, (Bytes{100, 100, 100, 255, 0, 0, 0, 0}));
}

TEST(LegacyRasterAseprite, SentencesOfDamagedFiles) {
    // The change runs after the layer and the cel have been added, so pop_back() in a case removes
    // the cel and leaves the layer.
    const auto sprite = [](const std::function<void(Sprite&)>& change) {
        Sprite s;
        s.width = 1;
        s.height = 1;
        s.layer();
        s.cel(0, 0, 0, 1, 1, {1, 2, 3, 255});
        change(s);
        return s.bytes();
    };
    Bytes short143 = sprite([](Sprite&) {});
    // The file header and the frame header take 128 + 16 = 144 bytes; this is one less.
    short143.resize(143);
    Bytes badSize = sprite([](Sprite& s) { s.sizeSlack = 1; });
    // Four empty chunks take 24 bytes, which makes a 40-byte frame with its header. Five chunks
    // need at least 30 bytes, so the declared count can't fit.
    Bytes fiveInForty = sprite([](Sprite& s) {
        s.chunks.clear();
        for (int i = 0; i < 4; ++i)
            s.add(0x9999, {});
        s.oldCount = 5;
    });
    Bytes wrongAdler = sprite([](Sprite& s) {
        s.chunks.pop_back();
        s.cel(0, 0, 0, 1, 1, {1, 2, 3, 255}, true);
        // The cel is the last chunk and its stream ends with the checksum, so flipping a bit in
        // the last byte leaves the pixel data intact.
        s.chunks.back().back() ^= 1;
    });
    Bytes oversized = sprite([](Sprite& s) {
        // Drops the plain cel first; a second cel on layer 0 would be refused as a duplicate.
        s.chunks.pop_back();
        // The stream unpacks to five bytes where one 32-bit pixel needs four.
        s.cel(0, 0, 0, 1, 1, {1, 2, 3, 255, 9}, true);
    });
    struct Case {
        const char* name;
        Bytes data;
        std::string sentence;
    };
    const std::string groups =
        "Aseprite groups, tilemaps and non-normal blend modes aren't supported. Flatten those layers first.";
    const std::string cels =
        "Aseprite linked, tilemap, reordered or duplicate cels aren't supported in the first frame.";
    const std::vector<Case> cases = {
        {"143 bytes", short143, "The Aseprite file is truncated."},
        {"size one off", badSize, "The Aseprite file header is damaged."},
        {"depth 24", sprite([](Sprite& s) { s.depth = 24; }), "This Aseprite color depth isn't supported."},
        {"canvas 8193", sprite([](Sprite& s) { s.width = 8193; }),
         "This image exceeds the supported dimensions (8192 per side or 16 megapixels)."},
        {"five chunks in forty bytes", fiveInForty, "The Aseprite frame has too many chunks."},
        {"group layer", sprite([](Sprite& s) { s.layer(1, 255, 1); }), groups},
        {"blend mode", sprite([](Sprite& s) { s.layer(1, 255, 0, 3); }), groups},
        {"two cels for a layer", sprite([](Sprite& s) {
             // The layer already has a cel from the common setup.
             s.cel(0, 0, 0, 1, 1, {1, 1, 1, 1});
         }),
         cels},
        {"z-index", sprite([](Sprite& s) {
             s.layer();
             // The cel sits on a layer of its own, so the z-index of 1 is the one thing out of
             // order.
             s.cel(1, 0, 0, 1, 1, {1, 1, 1, 1}, false, 255, 1);
         }),
         cels},
        {"pixels short", sprite([](Sprite& s) {
             s.layer();
             // Three bytes for a pixel that needs four.
             s.cel(1, 0, 0, 1, 1, {1, 1, 1});
         }),
         "An Aseprite cel's pixels don't match its size."},
        {"profile", sprite([](Sprite& s) {
             s.add(0x2007, Bytes(16, 0));
             // The body starts after the six-byte chunk header, so this sets the profile type to
             // 2, an embedded profile.
             s.chunks.back()[6] = 2;
         }),
         "Aseprite embedded profiles and custom gamma aren't supported. Convert the document to sRGB first."},
        {"palette range", sprite([](Sprite& s) {
             Bytes p;
             // A palette of size 2 ends at index 1, so a last index of 2 is out of range.
             for (std::uint32_t v : {2u, 0u, 2u})
                 append32(p, v);
             p.resize(20, 0);
             s.add(0x2019, p);
         }),
         "The Aseprite palette range is invalid."},
        {"six-bit 64", sprite([](Sprite& s) {
             // Six-bit values end at 63.
             s.add(0x0011, Bytes{1, 0, 0, 1, 64, 0, 0});
         }),
         "The Aseprite six-bit palette is invalid."},
        {"packet past 256", sprite([](Sprite& s) {
             // The packet skips 255 entries and then sets two, and the second of them would be
             // index 256.
             s.add(0x0004, Bytes{1, 0, 255, 2, 0, 0, 0, 0, 0, 0});
         }),
         "The Aseprite palette packet exceeds 256 entries."},
        {"packets 257", sprite([](Sprite& s) {
             // The packet count is stored low byte first: 1, 1 means 257.
             s.add(0x0004, Bytes{1, 1});
         }),
         "The Aseprite palette has too many packets."},
        {"packet byte missing", sprite([](Sprite& s) {
             // One packet is announced, but the data ends after its skip byte, before the number
             // of colours.
             s.add(0x0004, Bytes{1, 0, 0});
         }),
         "The image pixel data is truncated."},
        {"layer reference", sprite([](Sprite& s) {
             // Only layer 0 exists, so index 5 refers to nothing.
             s.cel(5, 0, 0, 1, 1, {1, 1, 1, 1});
         }),
         "The Aseprite first frame has invalid layer references or chunk counts."},
        {"no chunks", sprite([](Sprite& s) { s.chunks.clear(); }),
         "The Aseprite first frame has invalid layer references or chunk counts."},
        {"wrong checksum", wrongAdler, "An Aseprite compressed cel failed its checksum."},
        {"oversized stream", oversized, "An Aseprite compressed cel has invalid or oversized pixels."},
        {"missing palette colour", sprite([](Sprite& s) {
             s.depth = 8;
             s.chunks.pop_back();
             // Index 5 is used without a palette chunk in the document.
             s.cel(0, 0, 0, 1, 1, {5});
         }),
         "The indexed Aseprite frame is missing palette colors."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { LegacyRaster::aseprite(c.data, std::make_shared<BakeJob>()); }), c.sentence)
            << c.name;

    // A chunk count of 0xFFFF means the new count; any other old count stands.
    EXPECT_NO_THROW(LegacyRaster::aseprite(sprite([](Sprite& s) {
                                               s.oldCount = 0xFFFF;
                                               // The two chunks are the layer and the cel, so this
                                               // count matches what is there.
                                               s.newCount = 2;
                                           }),
                                           std::make_shared<BakeJob>()));
    EXPECT_NO_THROW(
        LegacyRaster::aseprite(sprite([](Sprite& s) { s.newCount = 7; }), std::make_shared<BakeJob>()));
}

// The caller states the unpacked size, and the stream must match it exactly: 19999 and 20001 fail
// for 20000 bytes of data.
TEST(LegacyRasterAseprite, InflateChecksHeaderSizeAndSum) {
    const auto job = std::make_shared<BakeJob>();
    const Bytes plain(20000, 7);
    uLongf length = compressBound(uLong(plain.size()));
    Bytes packed(length);
    compress(packed.data(), &length, plain.data(), uLong(plain.size()));
    packed.resize(length);
    EXPECT_EQ(LegacyRaster::inflate(packed, 20000, job), plain);
    EXPECT_EQ(failureOf([&] { LegacyRaster::inflate(packed, 19999, job); }),
              "An Aseprite compressed cel has invalid or oversized pixels.");
    EXPECT_EQ(failureOf([&] { LegacyRaster::inflate(packed, 20001, job); }),
              "An Aseprite compressed cel has invalid or oversized pixels.");
    Bytes dictionary = packed;
    // Bit 0x20 of the second header byte announces a preset dictionary, which is refused.
    dictionary[1] |= 0x20;
    EXPECT_EQ(failureOf([&] { LegacyRaster::inflate(dictionary, 20000, job); }),
              "An Aseprite cel has an invalid zlib header.");
    // Zeros aren't a zlib header, since its low four bits must name method 8.
    EXPECT_EQ(failureOf([&] { LegacyRaster::inflate(Bytes(5, 0), 1, job); }),
              "An Aseprite cel has an invalid zlib header.");
    Bytes sum = packed;
    // The sum is at the end of the stream, so the data still unpacks to the right size and only
    // the final comparison fails.
    sum.back() ^= 0xFF;
    EXPECT_EQ(failureOf([&] { LegacyRaster::inflate(sum, 20000, job); }),
              "An Aseprite compressed cel failed its checksum.");
}

} // namespace

} // namespace LegacyRasterTestsFile
