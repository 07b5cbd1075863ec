/*
 * Checks the decoders for QOI, XBM, XPM and WBMP pictures, and the reader that claims, describes
 * and converts such files. Hand-made files come first: builders assemble valid input, the tests
 * damage one thing at a time, and the result is compared as RGBA bytes or as the exact error
 * sentence. Later tests decode files written by other programs or installed on the machine and
 * compare them with the source pixels or with ImageMagick's decoding. Those depend on what is
 * installed and are skipped when the tools or files are absent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KilnhouseCore/Contributed/Contributed.h"
#include "KilnhouseCore/Contributed/SmallRasterReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "RasterTestSupport.h"
#include "TestSupport.h"

namespace SmallRasterReaderTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using Bytes = std::vector<std::uint8_t>;
using RasterTestSupport::Pixels;
using RasterTestSupport::pixelsOf;
using TestSupport::TemporaryFolder;

namespace {

using Decoder = Platform::Bitmap (*)(SmallRasterReader::ByteSpan, const std::shared_ptr<BakeJob>&);

// Returns the sentence of a BakeError, or "no failure" when the work succeeds, so that a file
// wrongly accepted shows up as a plain text mismatch. Other exceptions aren't caught and fail the
// test directly.
std::string failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const BakeError& error) {
        return error.errorDescription();
    }
    return "no failure";
}

Bytes bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// The common path for the four decoders: a fresh job for each call, then conversion to RGBA so
// results can be compared byte by byte. Decoder errors pass through, which lets failureOf wrap
// this call.
Pixels decode(Decoder decoder, const Bytes& data) {
    return pixelsOf(decoder(data, std::make_shared<BakeJob>()));
}

const std::string damaged = "This raster image has damaged or unsupported data.";
const std::string megapixels = "This image exceeds the contributed reader's 16 megapixel limit.";

// ---- QOI ----

Bytes qoiFile(std::uint32_t width, std::uint32_t height, const Bytes& chunks, int space = 0,
              bool marker = true) {
    // Builds the 14-byte header, the given chunks and the eight-byte end marker. The channel count
    // lands at byte 12 and the colour space at byte 13, and tests below overwrite those positions
    // directly.
    Bytes b = bytesOf("qoif");
    // Width and height are stored with the highest byte first, so 5 becomes 0, 0, 0, 5 on any
    // machine.
    for (std::uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(std::uint8_t(v >> s));
    b.push_back(4);
    b.push_back(std::uint8_t(space));
    b.insert(b.end(), chunks.begin(), chunks.end());
    if (marker)
        b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    return b;
}

TEST(SmallRasterQOI, ChunksAndColourSpaces) {
    // RGB, a run of one, INDEX back to the start pixel's slot, DIFF and LUMA steps, then RGBA.
    const Bytes chunks = {0xFE, 128, 10, 20, 0xC0, 0x40 | 0x3F, 0x80 | 32, 0x88, 0xFF, 1, 2, 3, 4};
    // 0xFE gives 128, 10, 20 with alpha 255, and 0xC0 repeats it once. 0x7F adds 1 to red, green
    // and blue, which makes 129, 11, 21. The pair 0xA0, 0x88 codes a change of zero, so that pixel
    // repeats, and 0xFF sets all four channels.
    const Pixels p = decode(&SmallRasterReader::qoi, qoiFile(5, 1, chunks));
    EXPECT_EQ(p.rgba,
              (Bytes{128, 10, 20, 255, 128, 10, 20, 255, 129, 11, 21, 255, 129, 11, 21, 255, 1, 2, 3, 4}));
    // Linear values are lightened: 128 becomes 188; alpha stays.
    const Pixels linear = decode(&SmallRasterReader::qoi, qoiFile(1, 1, {0xFF, 128, 0, 255, 77}, 1));
    // 128 / 255 is about 0.502, which the sRGB curve raises to about 0.737, or 188 of 255. The
    // ends of the scale, 0 and 255, stay where they are.
    EXPECT_EQ(linear.rgba, (Bytes{188, 0, 255, 77}));
}

TEST(SmallRasterQOI, SentencesOfDamagedFiles) {
    const std::string end = "The QOI end marker or pixel count is invalid.";
    // The chunk 0xC0 is a run of one pixel, which fills this 1 x 1 image from the decoder's start
    // colour. The rest of the file is therefore valid, and the changed byte is the sole reason for
    // refusal.
    Bytes badChannels = qoiFile(1, 1, {0xC0});
    badChannels[12] = 5;
    Bytes badMarker = qoiFile(1, 1, {0xC0});
    badMarker.back() = 2;
    struct Case {
        const char* name;
        Bytes data;
        std::string sentence;
    };
    // Header and marker alone take 14 + 8 = 22 bytes, so cutting one byte off gives a file too
    // short to hold both.
    const Bytes whole = qoiFile(1, 1, {});
    // The sentences separate the ways a pixel count can go wrong. A chunk left over after the last
    // pixel is an end error, and 0xC2, a run of three in a two-pixel image, is a run error. Chunks
    // that end early are damage: the marker's zero bytes would pass for INDEX chunks, so decoding
    // has to stop in front of them.
    const std::vector<Case> cases = {
        {"21 bytes", Bytes(whole.begin(), whole.begin() + 21), damaged},
        {"five channels", badChannels, damaged},
        {"end marker", badMarker, end},
        {"extra chunk", qoiFile(1, 1, {0xC0, 0xC0}), end},
        {"run past the image", qoiFile(2, 1, {0xC2}), "The QOI run exceeds its image size."},
        {"chunks end early", qoiFile(3, 1, {0xC0}), damaged},
        {"chunk into the marker", qoiFile(2, 1, {0xC0, 0xFE, 1}), damaged},
        {"4000 x 4001", qoiFile(4000, 4001, {}), megapixels},
        // Past the size rule, a file without chunks fails on its data.
        {"4000 x 4000", qoiFile(4000, 4000, {}), damaged},
        {"no width", qoiFile(0, 5, {}), megapixels},
    };
    // The case name is printed on failure, because several cases share a sentence and the text
    // alone wouldn't tell them apart.
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { decode(&SmallRasterReader::qoi, c.data); }), c.sentence) << c.name;
}

// ---- XBM ----

std::string xbm(const std::string& values, const std::string& type = "static unsigned char", int width = 10,
                const std::string& bitsName = "icon") {
    // The defaults describe a 10 x 2 image. Ten pixels need two bytes, so a char array must have
    // four values. The "//" inside the block comment checks that it isn't taken for a line
    // comment. The array's name can be set apart from that of the defines to make them disagree.
    return "/* a comment with // inside */\n#define icon_width " + std::to_string(width) +
           "\n#define icon_height 2\n" + type + " " + bitsName + "_bits[] = {\n " + values + "};\n";
}

TEST(SmallRasterXBM, ValuesAndSentences) {
    // Bit 0 is the leftmost pixel; a set bit is black.
    const Pixels p = decode(&SmallRasterReader::xbm, bytesOf(xbm("0x01, 0X82, 0377, 03u,")));
    ASSERT_EQ(p.width, 10);
    // Looks at red alone, which is enough to tell black from white.
    const auto black = [&p](int x, int y) { return p.rgba[std::size_t(y * 10 + x) * 4] == 0; };
    EXPECT_TRUE(black(0, 0));
    EXPECT_FALSE(black(1, 0));
    EXPECT_TRUE(black(9, 0));
    EXPECT_TRUE(black(7, 0) == false && black(8, 0) == false);
    EXPECT_TRUE(black(0, 1) && black(7, 1) && black(8, 1) && black(9, 1));
    EXPECT_EQ(p.rgba[3], 255);

    // A short array holds 16 pixels a value.
    const Pixels wide = decode(&SmallRasterReader::xbm, bytesOf(xbm("0x8001, 0", "short", 16)));
    // 0x8001 sets bits 0 and 15, so both ends of the first row are black and the pixel at x = 1
    // stays white.
    EXPECT_EQ(wide.rgba[0], 0);
    EXPECT_EQ(wide.rgba[15 * 4], 0);
    EXPECT_EQ(wide.rgba[4], 255);

    struct Case {
        const char* name;
        std::string text;
        std::string sentence;
    };
    // Too many values count as damage, while too few have a sentence of their own. A leading zero
    // means octal, so 08 isn't a number. The oversized file has no array at all, which shows that
    // the size is judged as soon as the defines are read.
    const std::vector<Case> cases = {
        {"one value too many", xbm("1, 2, 3, 4, 5"), damaged},
        {"one value too few", xbm("1, 2, 3"), "The XBM bitmap doesn't match its dimensions."},
        {"two commas", xbm("1, 2, 3, 4,,"), damaged},
        {"256 in a char array", xbm("256, 2, 3, 4"), damaged},
        {"not a number", xbm("1, 2, 3, 0x"), damaged},
        {"octal digit 8", xbm("1, 2, 3, 08"), damaged},
        {"another name", xbm("1, 2, 3, 4", "static char", 10, "other"),
         "Only char or legacy short XBM arrays are supported."},
        {"int array", xbm("1, 2, 3, 4", "static int"), "Only char or legacy short XBM arrays are supported."},
        {"open comment", "#define a_width 1\n#define a_height 1\n/* never closed",
         "An image comment is not closed."},
        {"no height", "#define a_width 1\nstatic char a_bits[] = {1};",
         "The XBM dimensions are missing or invalid."},
        {"too large", "#define a_width 4001\n#define a_height 4000\n", megapixels},
        {"not UTF-8", "#define a_width 1\n\xff", damaged},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { decode(&SmallRasterReader::xbm, bytesOf(c.text)); }), c.sentence) << c.name;

    // Some producers keep the file's extension in the name.
    const std::string dotted = "#define gs.xbm_width 2\n#define gs.xbm_height 1\n"
                               "static unsigned char gs.xbm_bits[] = {0x02};\n";
    // 0x02 sets bit 1, so the left pixel is white and the right one black. The dot would end a C
    // identifier, so the name has to be matched more loosely than C allows.
    EXPECT_EQ(decode(&SmallRasterReader::xbm, bytesOf(dotted)).rgba,
              (Bytes{255, 255, 255, 255, 0, 0, 0, 255}));
}

// ---- XPM ----

std::string xpm(const std::string& values, const std::vector<std::string>& palette,
                const std::vector<std::string>& rows) {
    // Writes the header line, the palette and the rows as quoted C strings, each followed by a
    // comma, even the last. Nothing is escaped, so text with quotes or backslashes has to be
    // written out by hand, as some cases below do.
    std::string out = "/* XPM */\nstatic char *x[] = {\n\"" + values + "\",\n";
    for (const std::string& entry : palette)
        out += "\"" + entry + "\",\n";
    for (const std::string& row : rows)
        out += "\"" + row + "\",\n";
    return out + "};\n";
}

TEST(SmallRasterXPM, ColoursFormsAndSentences) {
    const Pixels p =
        decode(&SmallRasterReader::xpm,
               bytesOf(xpm("4 1 4 1", {". c None", "a c #FFF", "b c #FFFFFF m black", "d c #FFFFFFFFFFFF"},
                           {".abd"})));
    // None gives a fully transparent pixel of four zeros. Three, six and twelve hex digits all
    // reach 255, so short and long forms are scaled to the same range. The "m black" entry is for
    // monochrome displays and must not replace the colour after "c".
    EXPECT_EQ(p.rgba, (Bytes{0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}));

    // Two characters a pixel, named colours, a colour of two words up to the next key.
    const Pixels named =
        decode(&SmallRasterReader::xpm,
               bytesOf(xpm("2 1 2 2 0 0", {"aa c Green s name", "bb  m white c Orange"}, {"bbaa"})));
    // The two extra zeros in the header are a hotspot and don't change the picture. The row names
    // "bb" first, so orange comes before green. Green is the web's 0, 128, 0 and not X's brighter
    // 0, 255, 0.
    EXPECT_EQ(named.rgba, (Bytes{255, 165, 0, 255, 0, 128, 0, 255}));

    // X's own names, without case or blanks; the common web names keep their web values.
    const Pixels x11 =
        decode(&SmallRasterReader::xpm,
               bytesOf(xpm("5 1 5 1",
                           {"a c gray100", "b c Light Blue", "c c LightSteelBlue4", "d c grey50", "e c gray"},
                           {"abcde"})));
    // The two kinds of grey show the order of precedence: "gray" is the web's 128, where X has
    // 190, while the numbered "grey50" exists in X alone and gives 127. "Light Blue" is found
    // although the palette line has a blank in it.
    EXPECT_EQ(x11.rgba, (Bytes{255, 255, 255, 255, 173, 216, 230, 255, 110, 123,
                               139, 255, 127, 127, 127, 255, 128, 128, 128, 255}));

    // This form has plain lines in place of C strings, here with carriage returns. The key "#" is
    // also the character that starts a hex colour, so the key must be taken by its position at the
    // start of the line.
    const std::string xpm2 = "! XPM2\r\n2 1 2 1\r\n# c #102030\r\n- c navy\r\n#-\r\n";
    EXPECT_EQ(decode(&SmallRasterReader::xpm, bytesOf(xpm2)).rgba, (Bytes{16, 32, 48, 255, 0, 0, 128, 255}));

    // Holds \x, a valid escape in C that this decoder refuses. It is used in the table of cases
    // further down.
    const std::string escaped = "/* XPM */ static char *x[] = { \"1 1 1 1\", \"\\x c red\", \"\\\\\" };";
    const std::string octal = "/* XPM */ static char *x[] = { \"1 1 1 1\", \"\\101 c red\", \"A\" };";
    // \101 is octal for 65, the letter A. The palette key and the pixel in the row therefore match
    // only once the escape has been decoded.
    EXPECT_EQ(decode(&SmallRasterReader::xpm, bytesOf(octal)).rgba, (Bytes{255, 0, 0, 255}));
    struct Case {
        const char* name;
        std::string text;
        std::string sentence;
    };
    // The header takes four fields, or six with a hotspot, so five and seven are both refused. The
    // "as written" case shows that the message keeps the capitals and the blank of the file,
    // although lookup ignores them. The oversized picture has a row that is far too short, so its
    // sentence proves that the size is checked before the rows.
    const std::vector<Case> cases = {
        {"unknown name", xpm("1 1 1 1", {"a c lightbluish"}, {"a"}),
         "The XPM color 'lightbluish' is unsupported. Use hexadecimal colors or common CSS color names."},
        {"as written", xpm("1 1 1 1", {"a c Light Bluish"}, {"a"}),
         "The XPM color 'Light Bluish' is unsupported. Use hexadecimal colors or common CSS color names."},
        {"monochrome only", xpm("1 1 1 1", {"a m black"}, {"a"}),
         "The XPM palette needs explicit color entries."},
        {"repeated key", xpm("1 1 2 1", {"a c red", "a c blue"}, {"a"}),
         "The XPM palette repeats a pixel key."},
        {"one string more", xpm("1 1 1 1", {"a c red"}, {"a", "a"}), "The XPM row count is invalid."},
        {"extension field", xpm("1 1 1 1 XPMEXT", {"a c red"}, {"a"}),
         "The XPM header or row count is invalid."},
        {"seven fields", xpm("1 1 1 1 0 0 XPMEXT", {"a c red"}, {"a"}),
         "The XPM header or row count is invalid."},
        {"nine characters a pixel", xpm("1 1 1 9", {"aaaaaaaaa c red"}, {"aaaaaaaaa"}),
         "The XPM header or row count is invalid."},
        {"short row", xpm("2 1 1 1", {"a c red"}, {"a"}), "An XPM row doesn't match its width."},
        {"unknown key", xpm("1 1 1 1", {"a c red"}, {"b"}), "An XPM pixel has no palette entry."},
        {"five hex digits", xpm("1 1 1 1", {"a c #12345"}, {"a"}), damaged},
        {"bad hex", xpm("1 1 1 1", {"a c #GGG"}, {"a"}), damaged},
        {"escape", escaped, "The XPM uses an unsupported C escape."},
        {"open comment", "/* XPM */ static char *x[] = { /* open", damaged},
        {"open string", "/* XPM */ static char *x[] = { \"1 1", damaged},
        {"no strings", "/* XPM */", damaged},
        {"too large", xpm("4001 4000 1 1", {"a c red"}, {"a"}), megapixels},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { decode(&SmallRasterReader::xpm, bytesOf(c.text)); }), c.sentence) << c.name;
}

// ---- WBMP ----

TEST(SmallRasterWBMP, BitsAndSentences) {
    // The bytes are type 0, a zero header byte, width 8, height 2 and one byte per row. The
    // highest bit is the leftmost pixel and a set bit is white, both the reverse of XBM. So 0x80
    // lights x = 0 in the first row and 0x01 lights x = 7 in the second.
    const Pixels p = decode(&SmallRasterReader::wbmp, Bytes{0, 0, 8, 2, 0x80, 0x01});
    ASSERT_EQ(p.width, 8);
    EXPECT_EQ(p.rgba[0], 255);
    EXPECT_EQ(p.rgba[4], 0);
    EXPECT_EQ(p.rgba[(8 + 7) * 4], 255);
    // A dimension of two bytes: 0x81 0x00 is 128.
    EXPECT_EQ(decode(&SmallRasterReader::wbmp,
                     [] {
                         // Each byte of a dimension carries seven bits, and its top bit says that
                         // another follows: 1 * 128 + 0 = 128. One row of 128 pixels takes 16
                         // bytes after the five header bytes, and the length has to match exactly.
                         Bytes b{0, 0, 0x81, 0x00, 1};
                         b.resize(5 + 16, 0xFF);
                         return b;
                     }())
                  .width,
              128);
    struct Case {
        const char* name;
        Bytes data;
        std::string sentence;
    };
    // A dimension may take five bytes at most, so a fifth with its top bit set is an error in
    // itself. 0x90 followed by three 0x80 and a 0x00 does end in time, but means 16 * 2^28 = 2^32,
    // one more than 32 bits can hold. A height of zero gets the size sentence.
    const std::vector<Case> cases = {
        {"type 1", {1, 0, 8, 1, 0}, "Only type 0 WBMP bitmaps are supported."},
        {"three bytes", {0, 0, 8}, "Only type 0 WBMP bitmaps are supported."},
        {"a byte short", {0, 0, 8, 2, 0}, "The WBMP bitmap doesn't match its dimensions."},
        {"a byte over", {0, 0, 8, 1, 0, 0}, "The WBMP bitmap doesn't match its dimensions."},
        {"fifth byte continues", {0, 0, 0x81, 0x80, 0x80, 0x80, 0x80, 1}, "A WBMP dimension is invalid."},
        {"five bytes too large", {0, 0, 0x90, 0x80, 0x80, 0x80, 0x00, 1}, damaged},
        {"ends in a dimension", {0, 0, 8, 0x81}, damaged},
        {"no height", {0, 0, 8, 0}, megapixels},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { decode(&SmallRasterReader::wbmp, c.data); }), c.sentence) << c.name;
}

// ---- The reader ----

TEST(SmallRasterReader, ClaimsDescribesAndConverts) {
    const SmallRasterReader& reader = SmallRasterReader::shared;
    struct Claim {
        const char* ext;
        Bytes head;
        bool claimed;
    };
    // Extension and content must agree, so QOI bytes named "png" aren't claimed. WBMP has no
    // signature beyond its zero bytes, and there the dimensions count too: 0xA0, 0 is 32 * 128 =
    // 4096, and 4096 x 4096 exceeds 16 megapixels.
    const std::vector<Claim> claims = {
        {"qoi", qoiFile(1, 1, {0xC0}), true},
        {"qoi", bytesOf("qoi"), false},
        {"xbm", bytesOf("#define a_width 3\n"), true},
        {"xbm", bytesOf("a_width 3\n"), false},
        {"xpm", bytesOf("\n  /* XPM */\n"), true},
        {"xpm", bytesOf("! XPM2\n"), true},
        {"xpm", bytesOf("/* XPM3 */"), false},
        {"wbmp", {0, 0, 8, 1, 0}, true},
        {"wbmp", {1, 0, 8, 1, 0}, false},
        {"wbmp", {0, 0, 0xA0, 0, 0xA0, 0}, false},
        {"png", qoiFile(1, 1, {0xC0}), false},
    };
    for (const Claim& c : claims)
        EXPECT_EQ(reader.claims(c.ext, c.head, {}), c.claimed) << c.ext << " " << c.head.size();

    struct Description {
        const char* ext;
        Bytes head;
        const char* detail;
        std::int64_t width, height;
        bool problem;
    };
    // The heads hold little more than the dimensions, and the XPM one breaks off after its first
    // string, so describing must not need the pixel data. An oversized QOI keeps its description
    // but reports a problem and leaves width and height at 0.
    const std::vector<Description> descriptions = {
        {"qoi", qoiFile(3, 2, {}), "QOI lossless image", 3, 2, false},
        {"qoi", qoiFile(4000, 4001, {}), "QOI lossless image", 0, 0, true},
        {"wbmp", {0, 0, 8, 2}, "WBMP · black and white", 8, 2, false},
        {"xbm", bytesOf("#define b_width 7\n#define b_height 9\n"), "XBM · black and white", 7, 9, false},
        {"xpm", bytesOf("/* XPM */\n\"12 34 2 1\","), "XPM · local palette colors", 12, 34, false},
    };
    for (const Description& d : descriptions) {
        SourceInfo info(fs::path("x"));
        reader.describe(info, d.ext, d.head);
        EXPECT_EQ(info.family, FileFamily::image);
        EXPECT_EQ(info.detail, d.detail);
        EXPECT_EQ(info.pixelWidth, d.width) << d.ext;
        EXPECT_EQ(info.pixelHeight, d.height) << d.ext;
        EXPECT_EQ(info.problem.has_value(), d.problem) << d.ext;
        // The extension is a C string, so it is wrapped in a string_view to compare the characters
        // and not the addresses.
        EXPECT_EQ(info.isText, std::string_view(d.ext) == "xbm" || std::string_view(d.ext) == "xpm");
    }

    const TemporaryFolder folder;
    // The length is given because the data starts with zero bytes, at which a plain C string would
    // end. The file is an 8 x 1 bitmap with one byte of pixels.
    const fs::path file = folder.write("dot.wbmp", std::string("\0\0\x08\x01\x0f", 5));
    SourceInfo source(file);
    ConversionContext context;
    context.job = std::make_shared<BakeJob>();
    context.work = folder.path();
    context.options.format = OutputFormat::png;
    const std::vector<fs::path> two = {folder / "a.png", folder / "b.png"};
    EXPECT_EQ(failureOf([&] { reader.convert(source, {}, two, context); }),
              "Raster conversion needs one output file.");
    context.options.format = OutputFormat::c;
    // The same two destinations no longer raise an error: for a format this reader doesn't write,
    // convert returns false before it looks at the number of outputs.
    EXPECT_FALSE(reader.convert(source, {}, two, context));
    // Compares addresses, so the lookup must return the shared reader itself and not merely an
    // equal one.
    ASSERT_EQ(Contributed::reader(source), &reader);
}

// ---- Against the programs that write these formats ----

std::string pbm(int width, int height) {
    std::string out = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    // P4 rows are packed eight pixels to a byte and rounded up, so a width of 21 takes three bytes
    // and leaves three spare bits.
    const int stride = (width + 7) / 8;
    // Mixes row and byte position so that swapped rows or bytes change the picture. The spare bits
    // get pattern values too, and a decoder that treated them as pixels would be caught.
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < stride; ++i)
            out += static_cast<char>((y * 31 + i * 17 + (y ^ i) * 5) & 0xFF);
    return out;
}

Pixels decodeFile(Decoder decoder, const fs::path& file) {
    const std::string data = TestSupport::readFile(file);
    return decode(decoder, Bytes(data.begin(), data.end()));
}

TEST(SmallRasterProducers, BitmapsFromNetpbm) {
    // Both programs are needed, because the loop below doesn't check for them one by one.
    if (!fs::exists("/usr/bin/pbmtoxbm") || !fs::exists("/usr/bin/pbmtowbmp"))
        GTEST_SKIP() << "netpbm is missing";
    const TemporaryFolder folder;
    const fs::path source = folder.write("source.pbm", pbm(21, 9));
    // The source picture is read without the decoders under test, so a fault in one of them can't
    // hide in the expected pixels.
    const Pixels expected = RasterTestSupport::readPicture(source);
    struct Producer {
        const char* program;
        const char* name;
        Decoder decoder;
    };
    for (const Producer& p : {Producer{"/usr/bin/pbmtoxbm", "made.xbm", &SmallRasterReader::xbm},
                              Producer{"/usr/bin/pbmtowbmp", "made.wbmp", &SmallRasterReader::wbmp}}) {
        const auto made = TestSupport::capture({p.program, source.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(decodeFile(p.decoder, folder.write(p.name, made.out)), expected) << p.program;
    }
}

TEST(SmallRasterProducers, PixmapsFromNetpbm) {
    if (!fs::exists("/usr/bin/ppmtoxpm"))
        GTEST_SKIP() << "netpbm is missing";
    const TemporaryFolder folder;
    for (int colours : {5, 300}) { // one and two characters a pixel
        // 23 * 7 is 161 pixels, so the picture can't hold more than 161 different colours even
        // when 300 are asked for.
        const auto rgb = RasterTestSupport::patternRGB(23, 7, colours);
        const fs::path source = folder.write("source.ppm", RasterTestSupport::ppm(23, 7, rgb));
        // -hexonly makes the program write hex colours in place of names, which keeps this test
        // apart from the table of colour names.
        const auto made = TestSupport::capture({"/usr/bin/ppmtoxpm", "-hexonly", source.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(decodeFile(&SmallRasterReader::xpm, folder.write("made.xpm", made.out)).rgba,
                  RasterTestSupport::opaque(rgb))
            << colours;
    }
}

// The pixmaps and bitmaps Debian packages install, decoded as ImageMagick decodes them.
TEST(SmallRasterProducers, InstalledPicturesMatchImageMagick) {
    const std::string convert = "/usr/bin/convert";
    if (!TestSupport::hasProgram(convert))
        GTEST_SKIP() << "ImageMagick is missing";
    std::vector<fs::path> files;
    for (const char* folder : {"/usr/share/pixmaps", "/usr/share/ghostscript"}) {
        std::error_code error;
        // The error_code forms of the iterator don't throw. A missing folder sets the error and
        // the loop is passed over, and a failure while moving on ends the search of that folder
        // with the files found so far.
        for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
             it.increment(error))
            // Of Ghostscript's icons, the ones whose array bears the name of their defines.
            if (it->path().extension() == ".xpm" ||
                (it->path().extension() == ".xbm" && it->path().filename().string().starts_with("gs_l")))
                files.push_back(it->path());
    }
    if (files.empty())
        GTEST_SKIP() << "no installed XPM or XBM files";
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        // Asks for bare RGBA bytes on standard output, eight bits a channel and without a header,
        // so the two results can be compared by index. The size check below must come first, since
        // the loop reads both at the same positions.
        const auto reference = TestSupport::capture({convert, file.string(), "-depth", "8", "rgba:-"});
        ASSERT_EQ(reference.status, 0) << reference.err;
        const Pixels ours =
            decodeFile(file.extension() == ".xpm" ? &SmallRasterReader::xpm : &SmallRasterReader::xbm, file);
        ASSERT_EQ(ours.rgba.size(), reference.out.size());
        for (std::size_t i = 0; i < ours.rgba.size(); i += 4) {
            const auto theirs = [&](std::size_t c) {
                // char may be signed, so without the cast a level of 255 could be read as -1.
                return static_cast<std::uint8_t>(reference.out[i + c]);
            };
            ASSERT_EQ(ours.rgba[i + 3], theirs(3)) << i / 4;
            // Alpha has to match exactly, but colour may differ by 1 to allow for rounding. Where
            // the reference is fully transparent the colour can't be seen, and programs may store
            // different values there, so it isn't compared.
            for (std::size_t c = 0; c < 3 && theirs(3) > 0; ++c)
                ASSERT_NEAR(ours.rgba[i + c], theirs(c), 1) << i / 4;
        }
    }
}

TEST(SmallRasterProducers, QOIFromQoiconvAndFFmpeg) {
    const TemporaryFolder folder;
    const int width = 33, height = 17;
    std::vector<std::uint8_t> rgba =
        RasterTestSupport::opaque(RasterTestSupport::patternRGB(width, height, 40));
    // Alpha runs through 255, 225 and so on down to 75 and then starts again. Neighbouring pixels
    // thus differ in alpha, and the encoders can't manage with chunks that keep it unchanged.
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        rgba[i + 3] = static_cast<std::uint8_t>(255 - (i / 4) % 7 * 30);
    const fs::path png = folder / "source.png";
    ASSERT_EQ(vips_pngsave(Platform::Bitmap::fromRGBA(width, height, rgba).image(), png.c_str(), nullptr), 0);
    // Counts the writers that produced a file. One is enough for the test to count, and with none
    // it is skipped at the end.
    int made = 0;
    if (fs::exists("/usr/bin/qoiconv")) {
        const fs::path qoi = folder / "qoiconv.qoi";
        ASSERT_TRUE(TestSupport::run({"/usr/bin/qoiconv", png.string(), qoi.string()}));
        EXPECT_EQ(decodeFile(&SmallRasterReader::qoi, qoi).rgba, rgba);
        // The same chunks declared linear come out through the sRGB curve.
        std::string linear = TestSupport::readFile(qoi);
        // Byte 13 is the colour space. Changing it leaves the chunks as they were, so any
        // difference in the result comes from the conversion alone.
        linear[13] = 1;
        const Pixels lightened = decode(&SmallRasterReader::qoi, Bytes(linear.begin(), linear.end()));
        EXPECT_EQ(lightened.rgba[3], rgba[3]);
        // Greater than the value less one means at least the value, since the curve never darkens.
        // Just the first pixel is checked, the exact figures being covered by the hand-made file
        // above.
        EXPECT_GT(lightened.rgba[0], rgba[0] == 0 ? -1 : rgba[0] - 1);
        ++made;
    }
    if (fs::exists("/usr/bin/ffmpeg")) {
        const fs::path qoi = folder / "ffmpeg.qoi";
        // A failing ffmpeg isn't an error here, as a build may lack the QOI encoder. It simply
        // isn't counted.
        if (TestSupport::run({"/usr/bin/ffmpeg", "-v", "error", "-i", png.string(), qoi.string()})) {
            EXPECT_EQ(decodeFile(&SmallRasterReader::qoi, qoi).rgba, rgba);
            ++made;
        }
    }
    if (!made)
        GTEST_SKIP() << "no QOI writer";
}

} // namespace

} // namespace SmallRasterReaderTestsFile
