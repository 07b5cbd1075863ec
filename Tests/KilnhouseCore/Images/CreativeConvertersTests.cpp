/*
 * Checks the picture converters from end to end by comparing their output with fixed text or
 * reading it back with independent tools. A test paints a flat-coloured bitmap or has Python build
 * a package, runs one converter into a temporary folder, then examines what was written. ZIP
 * contents go through Python's zipfile, unzip and Pillow, so a fault shared by the project's
 * writer and reader can't hide itself. The fixture supplies the folder, the source pictures and
 * the conversion context. Checks that need icotool, xmllint or rsvg-convert are skipped where the
 * program is absent, while Python and unzip are required.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CodecTestSupport.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Images/CreativeConverters.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Images/Visuals.h"
#include "Platform/Vips.h"
#include "TestSupport.h"

namespace CreativeConvertersTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using Platform::Bitmap;
using TestSupport::TemporaryFolder;

namespace {

using TestSupport::bakeSentence;

// Runs a checking script with Debian's python; it prints what it found, or fails.
std::string python(const std::string& script, const std::vector<std::string>& arguments = {}) {
    // With -c the script is the program itself, so the first extra argument reaches it as
    // sys.argv[1].
    std::vector<std::string> command{CodecTestSupport::python, "-c", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const TestSupport::Outcome outcome = TestSupport::capture(command);
    // A failed script marks the test failed but doesn't stop it: the fatal ASSERT macros need a
    // void function, and this one returns text. The caller still gets whatever was printed, and
    // stderr, with any Python traceback, goes into the failure message.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.out;
}

// Like python() but for any command line. The program's name is put before its error text, since
// one test may run several tools.
std::string out(const std::vector<std::string>& command) {
    const TestSupport::Outcome outcome = TestSupport::capture(command);
    EXPECT_EQ(outcome.status, 0) << command.front() << ": " << outcome.err;
    return outcome.out;
}

// A bitmap of one flat colour. The colour must hold exactly four samples, or the buffer won't
// match width × height × 4. The pixel count is an int product, which is ample for the sizes used
// here.
Bitmap filled(int width, int height, std::vector<std::uint8_t> rgba) {
    std::vector<std::uint8_t> samples;
    samples.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int i = 0; i < width * height; ++i)
        samples.insert(samples.end(), rgba.begin(), rgba.end());
    return Bitmap::fromRGBA(width, height, samples);
}

// GoogleTest builds a new fixture for every test, so each one starts with its own folder and file
// names can repeat between tests.
class CreativeOutputs : public ::testing::Test {
  protected:
    // Comes before the test body because bitmaps are made straight away, in some tests without any
    // file being written first.
    void SetUp() override { Platform::ensureVips(); }

    // Gives every conversion a fresh job with default options, apart from the optional pixel
    // limit. The work folder is shared by all calls within a test; create_directories accepts one
    // that already exists, so calling this repeatedly is fine.
    ConversionContext context(std::optional<std::int64_t> limit = std::nullopt) const {
        ConversionContext made{BakeOptions{}, std::make_shared<BakeJob>(), folder / "Work"};
        fs::create_directories(made.work);
        made.options.maxPixelSize = limit;
        return made;
    }
    // Writes a flat picture into the test's folder and returns its path. The default red is fully
    // opaque and matches the pixel values the icon set check expects.
    fs::path picture(const std::string& name, int width, int height,
                     std::vector<std::uint8_t> rgba = {200, 30, 30, 255}) const {
        const fs::path file = folder / name;
        ImageConverter::write(filled(width, height, std::move(rgba)), "public.png", file, 1.0);
        return file;
    }
    // Holds everything a test writes: sources, outputs and the work folder.
    TemporaryFolder folder;
};

// A 300 × 150 picture fitted into 64 × 64 becomes 64 × 32, so it fills rows 16 to 47 and leaves 16
// clear rows above and below. Rows 4 and 59 must therefore be transparent, while row 32 is opaque
// right out to both side edges, which proves nothing was cropped or padded sideways.
TEST_F(CreativeOutputs, SquareCentresTheWholePictureOnTransparency) {
    const Bitmap icon = CreativeConverters::square(filled(300, 150, {0, 0, 255, 255}), 64);
    // Fatal checks, because the sample offsets below assume a 64 × 64 bitmap and could run past
    // the buffer otherwise.
    ASSERT_EQ(icon.width(), 64);
    ASSERT_EQ(icon.height(), 64);
    const std::vector<std::uint8_t> rgba = icon.rgba();
    // Samples lie row by row, four to a pixel with alpha last: (32, 4) is at (4 × 64 + 32) × 4 + 3
    // = 1155.
    const auto alpha = [&rgba](int x, int y) { return rgba[(static_cast<std::size_t>(y) * 64 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(32, 4), 0);
    EXPECT_EQ(alpha(32, 59), 0);
    EXPECT_EQ(alpha(0, 32), 255);
    EXPECT_EQ(alpha(63, 32), 255);
}

TEST_F(CreativeOutputs, IconSetHoldsTheFolderElevenIconsAndASortedCatalogue) {
    const fs::path source = picture("wide.png", 300, 150);
    const fs::path zip = folder / "wide.zip";
    CreativeConverters::appIconSet(SourceInspector::inspect(source), zip, context());

    const std::string listing = python(R"(
import sys, zipfile
print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))
)",
                                       {zip.string()});
    // Thirteen entries: the folder, the catalogue and eleven icons. The order is by byte value,
    // not by icon size: 128 comes before 16 because '2' < '6', and the plain icon before its @2x
    // twin because '.' < '@'.
    EXPECT_EQ(listing, "AppIcon.appiconset/\n"
                       "AppIcon.appiconset/Contents.json\n"
                       "AppIcon.appiconset/icon_128x128.png\n"
                       "AppIcon.appiconset/icon_128x128@2x.png\n"
                       "AppIcon.appiconset/icon_16x16.png\n"
                       "AppIcon.appiconset/icon_16x16@2x.png\n"
                       "AppIcon.appiconset/icon_256x256.png\n"
                       "AppIcon.appiconset/icon_256x256@2x.png\n"
                       "AppIcon.appiconset/icon_32x32.png\n"
                       "AppIcon.appiconset/icon_32x32@2x.png\n"
                       "AppIcon.appiconset/icon_512x512.png\n"
                       "AppIcon.appiconset/icon_512x512@2x.png\n"
                       "AppIcon.appiconset/icon_ios_1024.png\n")
        << "(the listing is sorted by the archiver)";

    // json.loads keeps keys in file order, so comparing them with their sorted selves tests the
    // written text. The images array runs by size instead. A side is points × scale, so 512 at 2x
    // gives 1024. The 2:1 source covers the middle half of the height: at side 64, rows 8 and 55
    // must be clear and both ends of row 32 plain red. Smaller icons get only the size check.
    const std::string checked = python(R"(
import io, json, sys, zipfile
from PIL import Image
z = zipfile.ZipFile(sys.argv[1])
text = z.read("AppIcon.appiconset/Contents.json").decode()
catalogue = json.loads(text)
def sorted_everywhere(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(sorted_everywhere(v) for v in value)
    return True
assert sorted_everywhere(catalogue), text
assert catalogue["info"] == {"author": "xcode", "version": 1}
rows = [(16, 1), (16, 2), (32, 1), (32, 2), (128, 1), (128, 2), (256, 1), (256, 2), (512, 1), (512, 2)]
want = [{"filename": "icon_%dx%d%s.png" % (p, p, "@2x" if s == 2 else ""), "idiom": "mac",
         "scale": "%dx" % s, "size": "%dx%d" % (p, p)} for p, s in rows]
want.append({"filename": "icon_ios_1024.png", "idiom": "universal", "platform": "ios", "size": "1024x1024"})
assert catalogue["images"] == want, catalogue["images"]
for entry, (p, s) in zip(catalogue["images"], rows + [(1024, 1)]):
    im = Image.open(io.BytesIO(z.read("AppIcon.appiconset/" + entry["filename"]))).convert("RGBA")
    side = p * s
    assert im.size == (side, side), (entry, im.size)
    if side >= 64:
        assert im.getpixel((side // 2, side // 8))[3] == 0
        assert im.getpixel((side // 2, side - 1 - side // 8))[3] == 0
        assert im.getpixel((0, side // 2)) == (200, 30, 30, 255), im.getpixel((0, side // 2))
        assert im.getpixel((side - 1, side // 2)) == (200, 30, 30, 255)
print("ok")
)",
                                       {zip.string()});
    EXPECT_EQ(checked, "ok\n");
}

// The source name carries quotes and an inner dot, so the manifest name must drop just the last
// extension and escape the quotes. The 40 × 40 source is smaller than several of the icons, which
// must still come out at full size.
TEST_F(CreativeOutputs, FaviconPackHoldsTheIconTheManifestAndTheSnippet) {
    const fs::path source = picture("Holiday \"Card\".final.png", 40, 40);
    const fs::path zip = folder / "pack.zip";
    CreativeConverters::faviconPack(SourceInspector::inspect(source), zip, context());
    const fs::path unpacked = folder / "unpacked";
    out({"/usr/bin/unzip", "-q", zip.string(), "-d", unpacked.string()});
    const fs::path pack = unpacked / "favicon";

    if (TestSupport::hasProgram("icotool")) {
        const std::string icons = out({"icotool", "-l", (pack / "favicon.ico").string()});
        const auto at16 = icons.find("--width=16");
        const auto at32 = icons.find("--width=32");
        const auto at48 = icons.find("--width=48");
        // Checking the last position is enough: npos is the largest value, so if 16 or 32 were
        // missing the ordering test below would fail.
        ASSERT_NE(at48, std::string::npos) << icons;
        EXPECT_TRUE(at16 < at32 && at32 < at48) << icons;
    }
    // Reads the name through a JSON parser, which proves that the escaping is valid; the raw text
    // is compared separately below.
    EXPECT_EQ(python(R"(
import json, sys
from PIL import Image
d = sys.argv[1]
print(json.load(open(d + "/site.webmanifest", encoding="utf-8"))["name"])
for name in ["favicon-16x16", "favicon-32x32", "apple-touch-icon", "android-chrome-192x192", "android-chrome-512x512"]:
    print(Image.open(d + "/" + name + ".png").size[0])
)",
                     {pack.string()}),
              "Holiday \"Card\".final\n16\n32\n180\n192\n512\n");
    EXPECT_EQ(TestSupport::readFile(pack / "add-to-head.html"),
              "<link rel=\"icon\" href=\"/favicon.ico\" sizes=\"any\">\n"
              "<link rel=\"icon\" type=\"image/png\" sizes=\"32x32\" href=\"/favicon-32x32.png\">\n"
              "<link rel=\"icon\" type=\"image/png\" sizes=\"16x16\" href=\"/favicon-16x16.png\">\n"
              "<link rel=\"apple-touch-icon\" href=\"/apple-touch-icon.png\">\n"
              "<link rel=\"manifest\" href=\"/site.webmanifest\">\n");
    // The first 40 characters run to the indent of the second key, pinning the escaped quotes, the
    // two-space indent and the name's place at the top.
    EXPECT_EQ(TestSupport::readFile(pack / "site.webmanifest").substr(0, 40),
              "{\n  \"name\": \"Holiday \\\"Card\\\".final\",\n  ");
}

TEST_F(CreativeOutputs, SVGWrappingEmbedsTheDecodedPictureAtItsSize) {
    const fs::path source = picture("strip.png", 100, 50);
    struct Case {
        std::optional<std::int64_t> limit;
        std::string size;
    };
    // Without a limit the size is kept; a limit of 40 caps the longer side, so 100 × 50 becomes 40
    // × 20.
    for (const Case& c : {Case{std::nullopt, "100x50"}, Case{40, "40x20"}}) {
        const std::string w = c.size.substr(0, c.size.find('x'));
        const std::string h = c.size.substr(c.size.find('x') + 1);
        // The size is part of the name because the converter refuses an existing output, so both
        // cases need their own file.
        const fs::path svg = folder / ("strip-" + c.size + ".svg");
        CreativeConverters::svgWrapping(SourceInspector::inspect(source), svg, context(c.limit));
        const std::string text = TestSupport::readFile(svg);
        // Compares everything up to and including "base64,", which is 7 characters long. The
        // encoded picture itself is left out, as its bytes depend on the PNG encoder.
        EXPECT_EQ(
            text.substr(0, text.find("base64,") + 7),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h + "\">\n  <image width=\"" + w +
                "\" height=\"" + h + "\" href=\"data:image/png;base64,");
        EXPECT_TRUE(text.ends_with("\"/>\n</svg>\n"));
        if (TestSupport::hasProgram("xmllint"))
            out({"xmllint", "--noout", svg.string()});
        // Draws the SVG with a separate renderer and measures the result, so the declared size is
        // tested in use and not just as text.
        if (TestSupport::hasProgram("rsvg-convert")) {
            const fs::path drawn = folder / ("drawn-" + c.size + ".png");
            out({"rsvg-convert", "-o", drawn.string(), svg.string()});
            const Bitmap back = ImageConverter::decode(SourceInspector::inspect(drawn), std::nullopt, 0);
            EXPECT_EQ(std::to_string(back.width()) + "x" + std::to_string(back.height()), c.size);
        }
        // An existing output is never overwritten.
        EXPECT_THROW(CreativeConverters::svgWrapping(SourceInspector::inspect(source), svg, context(c.limit)),
                     std::exception);
    }
}

TEST_F(CreativeOutputs, ASCIIArtFollowsTheRampAndTheLineCount) {
    // The counts fit 120 columns of characters twice as tall as they are wide: 120 × 800 / 1200 /
    // 2 = 40. A very flat picture works out at 0.6 and still gets one line, and a tall one gets
    // 6000 with no upper cap in the way.
    EXPECT_EQ(Visuals::asciiLines(1200, 800), 40);
    EXPECT_EQ(Visuals::asciiLines(1000, 10), 1);
    EXPECT_EQ(Visuals::asciiLines(10, 1000), 6000);
    EXPECT_EQ(Visuals::asciiCharacter(0), '@');
    EXPECT_EQ(Visuals::asciiCharacter(128), '+');
    EXPECT_EQ(Visuals::asciiCharacter(255), ' ');

    struct Case {
        std::string name;
        int width, height;
        std::uint8_t grey;
        std::size_t lines;
        std::string line;
    };
    const std::string black(120, '@');
    const std::string plus(120, '+');
    // The white case expects empty lines, not 120 spaces, so trailing blanks must be trimmed while
    // the line breaks stay. The tall case is only 10 pixels wide and must still fill 120 columns.
    for (const Case& c : {Case{"black", 1200, 800, 0, 40, black}, Case{"white", 1200, 800, 255, 40, ""},
                          Case{"grey", 1000, 10, 128, 1, plus}, Case{"tall", 10, 1000, 128, 6000, plus}}) {
        const fs::path source = picture(c.name + ".png", c.width, c.height, {c.grey, c.grey, c.grey, 255});
        const fs::path text = folder / (c.name + ".txt");
        Visuals::asciiArt(SourceInspector::inspect(source), text);
        std::string expected;
        for (std::size_t i = 0; i < c.lines; ++i)
            expected += c.line + "\n";
        EXPECT_EQ(TestSupport::readFile(text), expected) << c.name;
    }
    // Transparency counts as white.
    const fs::path clear = picture("clear.png", 240, 40, {0, 0, 0, 0});
    Visuals::asciiArt(SourceInspector::inspect(clear), folder / "clear.txt");
    // The pixels are black with zero alpha, so ignoring alpha would print '@'. At 240 × 40 the
    // count is 120 × 40 / 240 / 2 = 10 blank lines.
    EXPECT_EQ(TestSupport::readFile(folder / "clear.txt"), std::string(10, '\n'));
}

// An OpenRaster package from python's zipfile, with real PNG layers and hostile entries.
TEST_F(CreativeOutputs, OpenRasterGivesOnlyItsRealLayers) {
    const fs::path ora = folder / "art.ora";
    // Seven layers, of which the first, fifth and sixth are usable. The others name a wildcard, a
    // path leading out of the package, a text file and a missing entry. The "../x.png" entry does
    // exist and is a valid picture, so it has to be refused for its path.
    python(R"(
import io, sys, zipfile
from PIL import Image
def png(colour):
    b = io.BytesIO(); Image.new("RGBA", (4, 3), colour).save(b, "PNG"); return b.getvalue()
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("mimetype", "image/openraster")
    z.writestr("stack.xml", """<?xml version="1.0"?><image w="4" h="3"><stack>
<layer name="Sky/Clouds" src="data/a.png"/>
<layer name="All" src="*"/>
<layer name="Up" src="../x.png"/>
<layer name="Text" src="data/b.txt"/>
<layer src="data/c.png"/>
<layer name="Sky/Clouds" src="data/a.png"/>
<layer name="Gone" src="data/missing.png"/>
</stack></image>""")
    z.writestr("data/a.png", png((255, 0, 0, 255)))
    z.writestr("data/b.txt", "not a picture")
    z.writestr("data/c.png", png((0, 0, 255, 128)))
    z.writestr("../x.png", png((0, 255, 0, 255)))
)",
           {ora.string()});
    const fs::path zip = folder / "layers.zip";
    CreativeConverters::openRasterLayers(ora, zip, context());
    // Numbers follow the place in the stack, counting skipped layers, hence 01, 05 and 06; they
    // also keep the two layers of the same name apart. Slashes become hyphens, and the unnamed
    // layer takes its source path as its name, which is why it ends in ".png.png".
    EXPECT_EQ(python(R"(
import io, sys, zipfile
from PIL import Image
z = zipfile.ZipFile(sys.argv[1])
for name in z.namelist():
    im = Image.open(io.BytesIO(z.read(name))); im.load()
    print(name, im.size)
)",
                     {zip.string()}),
              "01 Sky-Clouds.png (4, 3)\n05 data-c.png.png (4, 3)\n06 Sky-Clouds.png (4, 3)\n");

    const fs::path empty = folder / "empty.ora";
    python("import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('stack.xml', "
           "'<image/>')",
           {empty.string()});
    // A layer list that is present but empty gets a different sentence from a package with no
    // stack.xml at all, which is the next case.
    EXPECT_EQ(bakeSentence([&] { CreativeConverters::openRasterLayers(empty, folder / "e.zip", context()); }),
              "empty.ora has no readable layers.");
    const fs::path bare = folder / "bare.ora";
    python("import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('mimetype', 'x')",
           {bare.string()});
    EXPECT_EQ(bakeSentence([&] { CreativeConverters::openRasterLayers(bare, folder / "b.zip", context()); }),
              "bare.ora has no layer list.");
}

// The preview is stored ahead of the thumbnail, yet the thumbnail must win, so the choice follows
// a fixed preference and not the order in the archive.
TEST_F(CreativeOutputs, PackagePreviewsAreTakenInTheirOrder) {
    const fs::path kra = folder / "Sketch.kra";
    python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("preview.png", "second")
    z.writestr("Thumbnail.png", "first")
)",
           {kra.string()});
    const fs::path got = CreativeConverters::embeddedPicture(kra, folder / "out");
    EXPECT_EQ(got, folder / "out" / "Sketch.png");
    // The entries are plain words, not pictures, so this also shows that the bytes are copied out
    // without being decoded.
    EXPECT_EQ(TestSupport::readFile(got), "first");

    // A PNG under some other name isn't taken as a preview, and a file that is no ZIP at all ends
    // in the same sentence instead of an archive error.
    const fs::path none = folder / "none.kra";
    python("import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('a.png', 'x')",
           {none.string()});
    EXPECT_EQ(bakeSentence([&] { CreativeConverters::embeddedPicture(none, folder / "out"); }),
              "none.kra has no picture Calyxa can read.");
    const fs::path junk = folder / "junk.kra";
    TestSupport::writeFile(junk, "not a zip");
    EXPECT_EQ(bakeSentence([&] { CreativeConverters::embeddedPicture(junk, folder / "out"); }),
              "junk.kra has no picture Calyxa can read.");
}

} // namespace

} // namespace CreativeConvertersTestsFile
