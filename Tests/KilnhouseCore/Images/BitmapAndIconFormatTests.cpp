// The BMP, ICO and ICNS readers and writers against independent producers and readers: ImageMagick,
// python3-pil, icoutils and icnsutils, plus the icons and bitmaps Debian packages ship.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/BMPFormat.h"
#include "KilnhouseCore/Images/EmbeddedPictures.h"
#include "KilnhouseCore/Images/ICNSFormat.h"
#include "KilnhouseCore/Images/ICOFormat.h"
#include "TestSupport.h"

namespace BitmapAndIconFormatTestsFile {

namespace {

using namespace KilnhouseCore;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using TestSupport::TemporaryFolder;

constexpr const char* magick = "/usr/bin/convert";
constexpr const char* python = "/usr/bin/python3";

// The common form in which our readers, the other programs and the test patterns are compared:
// rows from the top, four bytes a pixel in the order red, green, blue, alpha.
struct Pixels {
    int width = 0;
    int height = 0;
    Bytes rgba;
    // Compares the size and each sample exactly, with no tolerance for rounding.
    bool operator==(const Pixels&) const = default;
};

// GoogleTest prints a failed comparison through this, so a mismatch shows sizes instead of
// thousands of bytes.
std::ostream& operator<<(std::ostream& out, const Pixels& p) {
    return out << p.width << "x" << p.height << " (" << p.rgba.size() << " bytes)";
}

Pixels pixelsOf(const Platform::Bitmap& bitmap) {
    return {bitmap.width(), bitmap.height(), bitmap.rgba()};
}

// Every pixel distinct enough to catch a swapped channel, a flipped row or a shifted column; alpha
// runs from clear to opaque across each row when asked.
Pixels pattern(int width, int height, bool alpha) {
    // The size is computed in size_t, before the multiplication could overflow an int.
    Pixels p{width, height, Bytes(std::size_t(width) * std::size_t(height) * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* at = p.rgba.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
            // Spreads the column over 0 to 255; for width 5 the values are 0, 63, 127, 191 and
            // 255. max(1, ...) avoids a division by zero for a picture one pixel wide, and the
            // next line does the same for the height.
            at[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
            at[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
            // Mixes column and row, so that blue differs from the other two channels.
            at[2] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
            // The first column is clear and the rest start above 40: at width 16, x = 1 gives 40 +
            // 215 / 15 = 54, and the last column gives 255. Just that column is affected by how a
            // program treats the colour of clear pixels.
            at[3] =
                alpha ? static_cast<std::uint8_t>(x == 0 ? 0 : 40 + x * 215 / std::max(1, width - 1)) : 255;
        }
    return p;
}

// The reverse of pixelsOf.
Platform::Bitmap bitmapOf(const Pixels& p) {
    return Platform::Bitmap::fromRGBA(p.width, p.height, p.rgba);
}

// The input pictures for the outside programs come from the project's own PNG encoder, so a fault
// there shows up in many of the tests below.
fs::path writePNG(const TemporaryFolder& folder, const std::string& name, const Pixels& p) {
    const Bytes png = EmbeddedPictures::pngRGBA(bitmapOf(p));
    return folder.write(name, std::string(png.begin(), png.end()));
}

Bytes bytesOf(const fs::path& file) {
    return TestSupport::bytes(TestSupport::readFile(file));
}

// Success means exit status 0; the captured output is dropped.
bool run(const std::vector<std::string>& arguments) {
    return TestSupport::capture(arguments).status == 0;
}

bool hasPIL() {
    // The static keeps the answer, so Python is started at most once for this question, and not at
    // all when the interpreter is missing.
    static const bool present = fs::exists(python) && run({python, "-c", "import PIL"});
    return present;
}

// How python3-pil reads the file, as RGBA.
std::optional<Pixels> pilRead(const fs::path& file) {
    // The script prints the width and height on one line, then the raw samples. Converting to RGBA
    // gives the same layout for palette, grey and colour files.
    const auto outcome =
        TestSupport::capture({python, "-c",
                              "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                              "sys.stdout.buffer.write(b'%d %d\\n' % im.size + im.convert('RGBA').tobytes())",
                              file.string()});
    // An empty result means that Pillow could not read the file, and the caller decides whether
    // that is a failure or a reason to pass over it.
    if (outcome.status != 0)
        return std::nullopt;
    Pixels p;
    std::istringstream head(outcome.out.substr(0, outcome.out.find('\n')));
    head >> p.width >> p.height;
    // Splits at the first newline alone, since later bytes are samples and may have the value of a
    // newline too.
    p.rgba = TestSupport::bytes(std::string_view(outcome.out).substr(outcome.out.find('\n') + 1));
    return p;
}

// How ImageMagick reads the file, as RGBA.
std::optional<Pixels> magickRead(const fs::path& file) {
    // Raw RGBA output carries no dimensions, so a second program has to report them.
    const auto size = TestSupport::capture({"/usr/bin/identify", "-format", "%w %h", file.string()});
    // A depth of 8 forces one byte per sample, whatever the file stores.
    const auto samples = TestSupport::capture({magick, file.string(), "-depth", "8", "rgba:-"});
    if (size.status != 0 || samples.status != 0)
        return std::nullopt;
    Pixels p;
    std::istringstream(size.out) >> p.width >> p.height;
    p.rgba = TestSupport::bytes(samples.out);
    return p;
}

// The colours alone: pixels that are fully transparent may carry any colour.
Pixels visible(Pixels p) {
    // Sets clear pixels to zero on both sides of a comparison. Alpha is still compared: a pixel
    // that is clear on one side and not on the other remains a difference.
    for (std::size_t i = 0; i < p.rgba.size(); i += 4)
        if (p.rgba[i + 3] == 0)
            std::fill_n(p.rgba.begin() + static_cast<std::ptrdiff_t>(i), 4, 0);
    return p;
}

// Catches BakeError and nothing else, so another exception escapes and fails the test instead of
// passing as a refusal.
template <class Call> std::string sentenceOf(Call call) {
    try {
        call();
    } catch (const BakeError& error) {
        return error.errorDescription();
    }
    return "no error";
}

void putLE(Bytes& out, std::uint64_t value, int width) {
    // Widths above 8 write zeros for the further bytes. Callers use this for blank stretches of 16
    // or 24 bytes, where shifting by 64 or more would be undefined.
    for (int i = 0; i < width; ++i)
        out.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0);
}

// A BMP file around a BITMAPINFOHEADER DIB: the caller gives the header fields, palette and pixels.
Bytes bmpFile(std::int32_t width, std::int32_t height, int bits, std::uint32_t compression,
              const Bytes& palette, const Bytes& pixels) {
    Bytes out{'B', 'M'};
    // 54 is the 14-byte file header plus the 40-byte DIB header.
    putLE(out, 54 + palette.size() + pixels.size(), 4);
    putLE(out, 0, 4);
    // Where the pixels start. Whatever is passed as palette sits between header and pixels, which
    // is how the bit-field cases place their masks.
    putLE(out, 54 + palette.size(), 4);
    putLE(out, 40, 4);
    // A negative size keeps its two's complement bytes: -2 becomes FE FF FF FF.
    putLE(out, std::uint32_t(width), 4);
    putLE(out, std::uint32_t(height), 4);
    putLE(out, 1, 2);
    putLE(out, std::uint64_t(bits), 2);
    putLE(out, compression, 4);
    putLE(out, pixels.size(), 4);
    // Resolution, colours used and important colours stay zero, which completes the 40 bytes.
    putLE(out, 0, 16);
    out.insert(out.end(), palette.begin(), palette.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// ---- BMP ----

// Each producer writes the same picture its own way; our reading must match an independent reader
// of that very file, and the source itself where the variant is lossless.
TEST(BMPFormat, ReadsWhatOtherProducersWrite) {
    // The table mixes commands of both programs, so the whole test needs both.
    if (!fs::exists(magick) || !hasPIL())
        GTEST_SKIP() << "ImageMagick or python3-pil is not installed";
    struct Case {
        const char* label;
        std::vector<std::string> command; // {in} and {out} stand for the files
        bool alpha;                       // the source has alpha
        bool lossless;                    // the file holds the source's pixels exactly
        enum { pil, magick, none } peer;  // the independent reader that agrees on this layout
    };
    const std::string pil = "from PIL import Image; import sys; ";
    // The ImageMagick commands carry placeholders, some inside a prefix such as bmp3:, which picks
    // the header version. The Python commands have none and get both paths as arguments. Where
    // colours are reduced or rounded, lossless is false and the other reader is the sole
    // reference.
    const std::vector<Case> cases = {
        {"PIL 1-bit",
         {python, "-c", pil + "Image.open(sys.argv[1]).convert('1').save(sys.argv[2])"},
         false,
         false,
         Case::pil},
        {"PIL 8-bit palette",
         {python, "-c", pil + "Image.open(sys.argv[1]).convert('P').save(sys.argv[2])"},
         false,
         false,
         Case::pil},
        {"PIL 24-bit",
         {python, "-c", pil + "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2])"},
         false,
         true,
         Case::pil},
        // PIL reads the fourth byte of its own 32-bit files as padding: the source is the reference.
        {"PIL 32-bit with alpha",
         {python, "-c", pil + "Image.open(sys.argv[1]).save(sys.argv[2])"},
         true,
         true,
         Case::none},
        {"ImageMagick 1-bit",
         {magick, "{in}", "-colors", "2", "-type", "palette", "bmp3:{out}"},
         false,
         false,
         Case::pil},
        {"ImageMagick 4-bit",
         {magick, "{in}", "-colors", "16", "-type", "palette", "bmp3:{out}"},
         false,
         false,
         Case::pil},
        {"ImageMagick RLE8",
         {magick, "{in}", "-colors", "200", "-type", "palette", "-compress", "RLE", "bmp3:{out}"},
         false,
         false,
         Case::pil},
        {"ImageMagick RGB565",
         {magick, "{in}", "-define", "bmp:subtype=RGB565", "{out}"},
         false,
         false,
         Case::magick},
        {"ImageMagick RGB555",
         {magick, "{in}", "-define", "bmp:subtype=RGB555", "{out}"},
         false,
         false,
         Case::magick},
        {"ImageMagick OS2 core header", {magick, "{in}", "bmp2:{out}"}, false, true, Case::pil},
        {"ImageMagick V5 header", {magick, "{in}", "{out}"}, false, true, Case::magick},
        {"ImageMagick V5 alpha bit fields", {magick, "{in}", "{out}"}, true, true, Case::magick},
    };
    const TemporaryFolder folder;
    for (const bool alpha : {false, true}) {
        // Odd sizes leave padding at the end of every row for every depth.
        const Pixels source = pattern(23, 7, alpha);
        // At 24 bits a row of 23 pixels is 69 bytes and is padded to 72.
        const fs::path in = writePNG(folder, alpha ? "alpha.png" : "opaque.png", source);
        for (const Case& c : cases) {
            if (c.alpha != alpha)
                continue;
            SCOPED_TRACE(c.label);
            const fs::path out = folder / (std::string(c.label) + ".bmp");
            std::vector<std::string> command;
            for (std::string argument : c.command) {
                // Replaces the placeholder within the argument, so a format prefix in front of it
                // stays.
                if (const auto at = argument.find("{in}"); at != std::string::npos)
                    argument.replace(at, 4, in.string());
                if (const auto at = argument.find("{out}"); at != std::string::npos)
                    argument.replace(at, 5, out.string());
                command.push_back(argument);
            }
            // Python sees these as argv[1] and argv[2], in this order.
            if (c.command[0] == python)
                command.insert(command.end(), {in.string(), out.string()});
            // A failed conversion stops the whole test, since no file would be left to compare.
            ASSERT_TRUE(run(command));
            const Pixels ours = pixelsOf(BMPFormat::read(bytesOf(out), "in.bmp"));
            if (c.peer != Case::none) {
                // Reads the same file that we read, so loss in the producer affects both sides
                // equally.
                const auto peer = c.peer == Case::magick ? magickRead(out) : pilRead(out);
                ASSERT_TRUE(peer);
                EXPECT_EQ(ours, *peer);
            }
            // Comparing with the source catches what agreement between two readers would hide,
            // such as an error they share.
            if (c.lossless) {
                EXPECT_EQ(ours, source);
            }
        }
    }
}

// Layouts no installed producer writes, built by hand: top-down rows, RLE4 with a jump, bit fields in a
// 40-byte header, 32-bit with the alpha byte left zero.
TEST(BMPFormat, ReadsHandBuiltLayouts) {
    // Palette entries are stored as blue, green, red and a spare byte: index 0 is black, 1 white,
    // 2 red and 3 blue.
    const Bytes greyPalette = {0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 0, 255, 0, 0, 0};
    const std::array<std::uint8_t, 4> black{0, 0, 0, 255}, white{255, 255, 255, 255}, red{255, 0, 0, 255},
        blue{0, 0, 255, 255};
    using Row = std::vector<std::array<std::uint8_t, 4>>;
    struct Case {
        const char* label;
        Bytes file;
        std::vector<Row> rows; // from the top
        bool pilAgrees;        // python3-pil reads the layout the same way
    };
    // In the 24-bit case a row is 6 bytes of pixels and 2 of padding, and the height of -2 makes
    // the first stored row the top one. In the RLE4 literal, 0 and 3 announce three single pixels,
    // and 0x12 0x30 holds the indices 1, 2 and 3 with an unused last nibble. The RLE8 literal has
    // three index bytes and one more to reach an even length.
    const std::vector<Case> cases = {
        {"24-bit top-down",
         bmpFile(2, -2, 24, 0, {}, {0, 0, 255, 255, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0}),
         {{red, blue}, {black, white}},
         true},
        // PIL 9 reads the last nibble of an odd RLE4 literal as 0 and drops what follows a jump.
        {"RLE4 literal",
         bmpFile(3, 1, 4, 2, greyPalette, {0, 3, 0x12, 0x30, 0, 1}),
         {{white, red, blue}},
         false},
        // Row 0 (bottom): a run of three (colours 2, 3, 2), then end of row; row 1 (top): a jump of
        // one pixel, a run of two (1, 3), end of picture. The skipped pixel is colour 0.
        {"RLE4 with a jump",
         bmpFile(3, 2, 4, 2, greyPalette, {3, 0x23, 0, 0, 0, 2, 1, 0, 2, 0x13, 0, 1}),
         {{black, white, blue}, {red, blue, red}},
         false},
        {"RLE8 literal and run",
         bmpFile(3, 1, 8, 1, greyPalette, {0, 3, 1, 2, 3, 0, 0, 1}),
         {{white, red, blue}},
         true},
        // 16-bit 5-6-5 masks after a 40-byte header: pure red and pure blue.
        {"bit fields after a 40-byte header",
         [] {
             // The masks travel as the palette, so the pixels start at 54 + 12 = 66. The pixel
             // bytes 00 F8 are 0xF800, the full red mask, and 1F 00 is the full blue one.
             Bytes masks;
             putLE(masks, 0xf800, 4);
             putLE(masks, 0x07e0, 4);
             putLE(masks, 0x001f, 4);
             Bytes file = bmpFile(2, 1, 16, 3, masks, {0x00, 0xf8, 0x1f, 0x00});
             return file;
         }(),
         {{red, blue}},
         true},
        {"32-bit with zero alpha is opaque",
         bmpFile(2, 1, 32, 0, {}, {0, 0, 255, 0, 255, 0, 0, 0}),
         {{red, blue}},
         false},
    };
    const TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The size comes from the expected rows, so a case states its picture once.
        Pixels expected{int(c.rows[0].size()), int(c.rows.size()), {}};
        for (const Row& row : c.rows)
            for (const auto& pixel : row)
                expected.rgba.insert(expected.rgba.end(), pixel.begin(), pixel.end());
        const Platform::Bitmap read = BMPFormat::read(c.file, "in.bmp");
        EXPECT_EQ(pixelsOf(read), expected);
        // This holds for the 32-bit case too: when the fourth byte is zero throughout, it is taken
        // as unused and not as a fully clear picture.
        EXPECT_FALSE(read.hasAlpha());
        // The handwritten expectation was already checked, so a missing Pillow costs just the
        // second opinion.
        if (c.pilAgrees && hasPIL()) {
            const auto peer = pilRead(folder.write("case.bmp", std::string(c.file.begin(), c.file.end())));
            ASSERT_TRUE(peer);
            EXPECT_EQ(*peer, expected);
        }
    }
}

TEST(BMPFormat, RefusesDamagedOrOversizedFiles) {
    // Two rows of 6 bytes padded to 8 give the 16 bytes of pixels.
    const Bytes good = bmpFile(2, 2, 24, 0, {}, Bytes(16, 0));
    // Patches a fresh copy of the good file, so one case cannot affect the next.
    auto with = [&good](std::size_t at, std::vector<std::uint8_t> bytes) {
        Bytes file = good;
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        return file;
    };
    // The offsets are those of bmpFile: 10 pixel start, 14 header size, 18 width, 22 height, 28
    // depth, 30 compression. Width 01 20 is 0x2001 = 8193, one above the limit. A height of -2^31
    // has no positive counterpart in 32 bits, so it cannot simply be negated. The mask 0x05 has a
    // gap between its two bits.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"no signature", with(0, {'X', 'M'})},
        {"pixels cut short", Bytes(good.begin(), good.end() - 1)},
        {"pixel offset past the end", with(10, {0xff, 0xff, 0, 0})},
        {"unknown header size", with(14, {41})},
        {"width above 8192", with(18, {0x01, 0x20, 0, 0})},
        {"height of -2^31", with(22, {0, 0, 0, 0x80})},
        {"100 megapixels declared in a small file", with(18, {0x00, 0x20, 0, 0, 0x00, 0x20, 0, 0})},
        {"depth 7", with(28, {7})},
        {"RLE8 at 24 bits", with(30, {1})},
        {"JPEG inside", with(30, {4})},
        {"non-contiguous masks",
         bmpFile(1, 1, 16, 3, {0x05, 0, 0, 0, 0xe0, 0x07, 0, 0, 0x1f, 0, 0, 0}, {0, 0, 0, 0})},
    };
    for (const auto& [label, file] : cases) {
        SCOPED_TRACE(label);
        // Whatever the damage, the user gets one sentence with the name of the file.
        EXPECT_EQ(sentenceOf([&] { BMPFormat::read(file, "odd.bmp"); }), "Could not decode odd.bmp.");
    }
}

TEST(BMPFormat, WritesBottomUp24BitThatOthersRead) {
    const Pixels source = pattern(5, 3, false);
    const Bytes file = BMPFormat::write(bitmapOf(source));
    EXPECT_EQ(file.size(), 54u + 16 * 3); // rows of 15 bytes padded to 16
    // The low byte of the bit depth in the DIB header.
    EXPECT_EQ(file[28], 24);
    // Puts the height together from its four bytes; a positive value means that the bottom row
    // comes first.
    EXPECT_GT(static_cast<std::int32_t>(file[22] | file[23] << 8 | file[24] << 16 | file[25] << 24), 0);
    // The round trip is checked before the skip below, so it runs without Pillow too.
    EXPECT_EQ(pixelsOf(BMPFormat::read(file, "out.bmp")), source);
    if (!hasPIL())
        GTEST_SKIP() << "python3-pil is not installed";
    const TemporaryFolder folder;
    const auto peer = pilRead(folder.write("out.bmp", std::string(file.begin(), file.end())));
    ASSERT_TRUE(peer);
    EXPECT_EQ(*peer, source);
}

// ---- ICO ----

TEST(ICOFormat, ReadsEveryEntryThatIcotoolWrites) {
    if (!fs::exists("/usr/bin/icotool"))
        GTEST_SKIP() << "icoutils is not installed";
    const TemporaryFolder folder;
    const Pixels large = pattern(48, 48, true), small = pattern(16, 16, true),
                 medium = pattern(32, 32, false);
    // Written as PNG because that is what icotool takes as input.
    const fs::path largePNG = writePNG(folder, "48.png", large), smallPNG = writePNG(folder, "16.png", small),
                   mediumPNG = writePNG(folder, "32.png", medium);
    // DIB entries (32-bit with alpha and AND mask) mixed with a raw PNG entry, in this order.
    const fs::path icon = folder / "mixed.ico";
    // -r stores the next picture as it is, here the 48-pixel one. Entries keep the order of the
    // command, which the indices below rely on.
    ASSERT_TRUE(run({"/usr/bin/icotool", "-c", "-o", icon.string(), smallPNG.string(), "-r",
                     largePNG.string(), mediumPNG.string()}));
    const Bytes bytes = bytesOf(icon);
    ASSERT_EQ(ICOFormat::count(bytes), 3);
    // icotool blanks the colour of clear pixels in its DIB entries.
    EXPECT_EQ(visible(pixelsOf(ICOFormat::read(bytes, "mixed.ico", 0))), visible(small));
    // This entry is the PNG itself, so even the colours under clear pixels must survive and no
    // masking by visible() is needed.
    EXPECT_EQ(pixelsOf(ICOFormat::read(bytes, "mixed.ico", 1)), large);
    // The picture is opaque, so an exact comparison works for a DIB entry as well.
    EXPECT_EQ(pixelsOf(ICOFormat::read(bytes, "mixed.ico", 2)), medium);

    // Palette entries: icotool keeps the colours and turns clear pixels into the AND mask.
    Pixels fewColours = pattern(16, 16, false);
    // Red and blue take two values each and green is fixed, which gives at most four opaque
    // colours. Each fifth pixel is clear: pixel 0 is clear with 10, 30, 250, and pixel 1 is opaque
    // with 200, 30, 90.
    for (std::size_t i = 0; i < fewColours.rgba.size(); i += 4) {
        const bool clear = (i / 4) % 5 == 0;
        fewColours.rgba[i] = (i / 4) % 3 ? 200 : 10;
        fewColours.rgba[i + 1] = 30;
        fewColours.rgba[i + 2] = (i / 4) % 2 ? 90 : 250;
        fewColours.rgba[i + 3] = clear ? 0 : 255;
    }
    const fs::path fewPNG = writePNG(folder, "few.png", fewColours);
    for (const char* depth : {"8", "4", "1"}) {
        SCOPED_TRACE(std::string("depth ") + depth);
        const fs::path paletted = folder / (std::string("paletted") + depth + ".ico");
        ASSERT_TRUE(run({"/usr/bin/icotool", "-c", "-b", depth, "-o", paletted.string(), fewPNG.string()}));
        // A folder for each depth, so the first file found in it belongs to this icon.
        const fs::path extracted = folder / depth;
        fs::create_directories(extracted);
        ASSERT_TRUE(run({"/usr/bin/icotool", "-x", "-o", extracted.string(), paletted.string()}));
        // Dereferencing the iterator of an empty folder would be undefined, so this has to come
        // first.
        ASSERT_TRUE(fs::directory_iterator(extracted) != fs::directory_iterator());
        const Bytes png = bytesOf(fs::directory_iterator(extracted)->path());
        const Pixels peer = pixelsOf(EmbeddedPictures::png(png, {}));
        // The reference is what icotool extracts and not fewColours, so changes that icotool makes
        // for a small palette do not count against our reader.
        EXPECT_EQ(visible(pixelsOf(ICOFormat::read(bytesOf(paletted), "p.ico", 0))), visible(peer));
    }
}

TEST(ICOFormat, WritesPNGEntriesThatIcotoolLists) {
    const std::vector<Platform::Bitmap> images = {
        bitmapOf(pattern(16, 16, true)), bitmapOf(pattern(32, 32, true)), bitmapOf(pattern(256, 256, false))};
    const Bytes file = ICOFormat::write(images);
    ASSERT_EQ(ICOFormat::count(file), 3);
    // Entries come back in the order given to write(), unlike the ICNS elements further down.
    for (std::int64_t i = 0; i < 3; ++i)
        EXPECT_EQ(pixelsOf(ICOFormat::read(file, "out.ico", i)), pixelsOf(images[std::size_t(i)]));
    if (!fs::exists("/usr/bin/icotool"))
        GTEST_SKIP() << "icoutils is not installed";
    const TemporaryFolder folder;
    const auto listed = TestSupport::capture(
        {"/usr/bin/icotool", "-l", folder.write("out.ico", std::string(file.begin(), file.end())).string()});
    ASSERT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("--width=16 --height=16"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("--width=32 --height=32"), std::string::npos) << listed.out;
    // 256 does not fit the one-byte size fields of an icon entry, where 0 stands for it.
    EXPECT_NE(listed.out.find("--width=256 --height=256"), std::string::npos) << listed.out;
}

TEST(ICOFormat, RefusesDamagedEntriesAndOversizedPictures) {
    // One entry, so its 16-byte record starts at offset 6, right after the icon header.
    const Bytes good = ICOFormat::write(std::vector{bitmapOf(pattern(16, 16, true))});
    auto with = [&good](std::size_t at, std::vector<std::uint8_t> bytes) {
        Bytes file = good;
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        return file;
    };
    // A DIB entry declaring 512 × 512 (height doubled) with enough bytes for its header only.
    Bytes bigDIB = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 22, 0, 0, 0};
    // The DIB header starts at offset 22, as the entry says, and fills exactly the 40 bytes it
    // announces.
    putLE(bigDIB, 40, 4);
    putLE(bigDIB, 512, 4);
    // In an icon the DIB height covers the colour rows and the mask rows, so 512 is stored as
    // 1024.
    putLE(bigDIB, 1024, 4);
    putLE(bigDIB, 1, 2);
    putLE(bigDIB, 32, 2);
    putLE(bigDIB, 0, 24);
    // Offset 4 holds the number of entries, 14 the length of the first one and 18 its position.
    // The cut PNG keeps its first 60 bytes, so its signature is still there. The last case
    // declares 65535 entries in a file that has one.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"entry past the end", with(18, {0xff, 0xff, 0, 0})},
        {"length past the end", with(14, {0xff, 0xff, 0xff, 0x7f})},
        {"PNG cut short", with(14, {60, 0, 0, 0})},
        {"DIB larger than 256", bigDIB},
        {"too many entries declared", with(4, {0xff, 0xff})},
    };
    for (const auto& [label, file] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(sentenceOf([&] { ICOFormat::read(file, "odd.ico", 0); }), "Could not decode odd.ico.");
    }
    // The file is intact, but index 1 is past its single entry.
    EXPECT_EQ(sentenceOf([&] { ICOFormat::read(good, "odd.ico", 1); }), "Could not decode odd.ico.");
    // One pixel above the 256 limit. Writing fails with a sentence of its own, which has no file
    // name.
    EXPECT_EQ(sentenceOf([] { ICOFormat::write(std::vector{bitmapOf(pattern(257, 1, false))}); }),
              "Could not draw the icon.");
}

// ---- ICNS ----

TEST(ICNSFormat, ReadsWhatPng2icnsWritesLargestFirst) {
    if (!fs::exists("/usr/bin/png2icns") || !fs::exists("/usr/bin/icns2png"))
        GTEST_SKIP() << "icnsutils is not installed";
    const TemporaryFolder folder;
    // png2icns picks is32/il32/ih32/it32 with 8-bit masks up to 128 and JPEG 2000 for 256.
    std::vector<std::string> command = {"/usr/bin/png2icns", (folder / "made.icns").string()};
    // Given in ascending order, while the reader must return the largest first, so the test shows
    // that it sorts by size rather than keeping this order.
    for (const int side : {16, 32, 48, 128, 256})
        command.push_back(
            writePNG(folder, std::to_string(side) + ".png", pattern(side, side, true)).string());
    ASSERT_TRUE(run(command));
    const Bytes bytes = bytesOf(folder / "made.icns");
    // Five pictures; the masks stored beside the smaller ones are not counted.
    ASSERT_EQ(ICNSFormat::count(bytes), 5);
    const fs::path extracted = folder / "x";
    fs::create_directories(extracted);
    ASSERT_TRUE(run({"/usr/bin/icns2png", "-x", "-o", extracted.string(), (folder / "made.icns").string()}));
    // The expected order of the indices.
    const std::vector<int> sides = {256, 128, 48, 32, 16};
    for (std::size_t i = 0; i < sides.size(); ++i) {
        const int side = sides[i];
        SCOPED_TRACE(side);
        const Pixels ours = pixelsOf(ICNSFormat::read(bytes, "made.icns", std::int64_t(i)));
        ASSERT_EQ(ours.width, side);
        // icns2png names its files made_SIDExSIDEx32.png.
        const fs::path peerFile =
            extracted / ("made_" + std::to_string(side) + "x" + std::to_string(side) + "x32.png");
        ASSERT_TRUE(fs::exists(peerFile));
        // Holds for the JPEG 2000 picture as well, where both decoders have to arrive at the same
        // samples.
        EXPECT_EQ(ours, pixelsOf(EmbeddedPictures::png(bytesOf(peerFile), {})));
        // JPEG 2000 may change samples, so the 256-pixel picture is compared with the other reader
        // and not with the pattern.
        if (side != 256) { // the RLE elements are lossless
            EXPECT_EQ(ours, pattern(side, side, true));
        }
    }
}

TEST(ICNSFormat, WritesTheElementOfEachSideThatOthersRead) {
    const std::vector<int> sides = {16, 32, 48, 64, 128, 256, 512, 1024};
    std::vector<Platform::Bitmap> images;
    for (const int side : sides)
        images.push_back(bitmapOf(pattern(side, side, true)));
    const Bytes file = ICNSFormat::write(images);
    ASSERT_EQ(ICNSFormat::count(file), 8);
    // Index 0 is the last side, 1024, and index 7 is 16, because reading runs from large to small.
    for (std::size_t i = 0; i < sides.size(); ++i)
        EXPECT_EQ(pixelsOf(ICNSFormat::read(file, "out.icns", std::int64_t(i))),
                  pattern(sides[sides.size() - 1 - i], sides[sides.size() - 1 - i], true));
    // An ICNS element stands for a fixed side, and there is none for 20.
    EXPECT_EQ(sentenceOf([] { ICNSFormat::write(std::vector{bitmapOf(pattern(20, 20, false))}); }),
              "Could not draw the icon.");
    if (!fs::exists("/usr/bin/icns2png"))
        GTEST_SKIP() << "icnsutils is not installed";
    const TemporaryFolder folder;
    const fs::path written = folder.write("out.icns", std::string(file.begin(), file.end()));
    const auto listed = TestSupport::capture({"/usr/bin/icns2png", "-l", written.string()});
    ASSERT_EQ(listed.status, 0);
    // Eight pictures take eleven elements: 16, 32 and 48 are stored as a colour element with a
    // separate mask, and the five larger sides as one element each.
    for (const char* element : {"'is32'", "'s8mk'", "'il32'", "'l8mk'", "'ih32'", "'h8mk'", "'icp6'",
                                "'ic07'", "'ic08'", "'ic09'", "'ic10'"})
        EXPECT_NE(listed.out.find(element), std::string::npos) << element << "\n" << listed.out;
    // icns2png decodes the RLE elements and their masks itself.
    const fs::path extracted = folder / "x";
    fs::create_directories(extracted);
    ASSERT_TRUE(run({"/usr/bin/icns2png", "-x", "-o", extracted.string(), written.string()}));
    // An exact match shows that colour and mask were both written as another program expects them.
    EXPECT_EQ(pixelsOf(EmbeddedPictures::png(bytesOf(extracted / "out_48x48x32.png"), {})),
              pattern(48, 48, true));
}

TEST(ICNSFormat, RefusesDamagedElements) {
    // A single picture, so the first element header starts at offset 8 and its length at offset
    // 12.
    const Bytes good = ICNSFormat::write(std::vector{bitmapOf(pattern(16, 16, true))});
    auto with = [&good](std::size_t at, std::vector<std::uint8_t> bytes) {
        Bytes file = good;
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        return file;
    };
    // The element has four data bytes. 0x85 repeats the value 7 eight times, since 0x85 - 125 = 8,
    // and 2 announces three single values although one byte is left. A 16-pixel picture needs 768.
    Bytes truncatedRuns = {'i', 'c', 'n', 's', 0, 0, 0, 20, 'i', 's', '3', '2', 0, 0, 0, 12, 0x85, 7, 2, 1};
    Bytes hugePNG = {'i', 'c',  'n', 's', 0,    0,    0,    41,   'i',  'c', '1', '0', 0,  0,   0,
                     33,  0x89, 'P', 'N', 'G',  '\r', '\n', 0x1a, '\n', 0,   0,   0,   13, 'I', 'H',
                     'D', 'R',  0,   0,   0x10, 0,    0,    0,    0x10, 0,   8,   6,   0,  0,   0};
    // The lengths are set from the real size, 45 for the file and 37 for the element, so that they
    // are consistent and the declared side of 0x1000 = 4096 pixels is what stands out. One byte is
    // enough, as both values are below 256 and the lengths are big-endian.
    hugePNG[7] = static_cast<std::uint8_t>(hugePNG.size());
    hugePNG[15] = static_cast<std::uint8_t>(hugePNG.size() - 8);
    // Offset 4 is the length of the whole file and 12 that of the first element. Both are replaced
    // by 0x1000 = 4096, more than the file has.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"length past the end", with(4, {0, 0, 0x10, 0})},
        {"element past the end", with(12, {0, 0, 0x10, 0})},
        {"runs end early", truncatedRuns},
        {"PNG larger than 1024", hugePNG},
    };
    for (const auto& [label, file] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(sentenceOf([&] { ICNSFormat::read(file, "odd.icns", 0); }), "Could not decode odd.icns.");
    }
}

// ---- Files shipped by Debian packages ----

TEST(BitmapAndIconFormats, ReadShippedFilesAsOtherReadersDo) {
    if (!hasPIL() || !fs::exists("/usr/bin/icotool"))
        GTEST_SKIP() << "python3-pil or icoutils is not installed";
    std::vector<fs::path> found;
    std::error_code error;
    // The error code overloads keep an unreadable folder from ending the test with an exception.
    // The limit of 40 files keeps the running time in bounds.
    for (auto it = fs::recursive_directory_iterator("/usr/share",
                                                    fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator() && found.size() < 40; it.increment(error)) {
        const std::string ext = it->path().extension().string();
        // Matches lower-case extensions only.
        if (it->is_regular_file(error) && (ext == ".bmp" || ext == ".ico"))
            found.push_back(it->path());
    }
    if (found.empty())
        GTEST_SKIP() << "no shipped BMP or ICO files";
    const TemporaryFolder folder;
    // Counts across files and entries, so that each extraction gets a new folder and its first
    // file is the right one.
    int index = 0;
    for (const fs::path& file : found) {
        SCOPED_TRACE(file.string());
        const Bytes bytes = bytesOf(file);
        if (file.extension() == ".bmp") {
            // A file that Pillow cannot read has no reference and is passed over, not counted as a
            // failure.
            const auto peer = pilRead(file);
            if (!peer)
                continue;
            EXPECT_EQ(visible(pixelsOf(BMPFormat::read(bytes, "shipped.bmp"))), visible(*peer));
            continue;
        }
        const std::int64_t entries = ICOFormat::count(bytes);
        for (std::int64_t i = 0; i < entries; ++i) {
            const fs::path extracted = folder / std::to_string(index++);
            fs::create_directories(extracted);
            // icotool counts entries from 1 and our reader from 0. An entry that it cannot
            // extract, or for which it writes nothing, is passed over; the folder is looked at
            // after the command has run, because the two conditions are evaluated in order.
            if (!run({"/usr/bin/icotool", "-x", "-i", std::to_string(i + 1), "-o", extracted.string(),
                      file.string()}) ||
                fs::directory_iterator(extracted) == fs::directory_iterator())
                continue;
            const Pixels peer =
                pixelsOf(EmbeddedPictures::png(bytesOf(fs::directory_iterator(extracted)->path()), {}));
            // Programs differ in the colour they leave under clear pixels, so both sides go
            // through visible().
            EXPECT_EQ(visible(pixelsOf(ICOFormat::read(bytes, "shipped.ico", i))), visible(peer))
                << "entry " << i;
        }
    }
}

} // namespace

} // namespace BitmapAndIconFormatTestsFile
