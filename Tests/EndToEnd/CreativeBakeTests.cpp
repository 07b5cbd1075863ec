/*
 * Runs the built command-line program on pictures, layered artwork, a script and, where the
 * machine allows, a font, a Photoshop file and a PostScript file, and judges what comes out by its
 * first bytes. The fixture makes its sources with a Python script before a test starts, so a test
 * names a file in the fixture's folder and passes it to convert. The program answers through its
 * exit status, its error text and the output path it prints first. The last test covers a font
 * that can't be read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "BuildPaths.h"

namespace CreativeBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

// Every source the pictures-from-pictures outputs take, made by independent tools.
const char* const sourcesScript = R"py(
import io, sqlite3, struct, sys, zipfile
from PIL import Image
out = sys.argv[1]
Image.new("RGBA", (300, 150), (200, 30, 30, 255)).save(out + "/logo.png")
Image.new("RGB", (240, 80), (0, 0, 0)).save(out + "/night.png")
def png(colour):
    b = io.BytesIO(); Image.new("RGBA", (8, 6), colour).save(b, "PNG"); return b.getvalue()
with zipfile.ZipFile(out + "/art.ora", "w") as z:
    z.writestr("mimetype", "image/openraster")
    z.writestr("stack.xml", '<image><stack><layer name="Ink" src="data/a.png"/><layer src="*"/></stack></image>')
    z.writestr("data/a.png", png((0, 0, 0, 255)))
    z.writestr("mergedimage.png", png((0, 0, 255, 255)))
with zipfile.ZipFile(out + "/sketch.kra", "w") as z:
    z.writestr("mimetype", "application/x-krita")
    z.writestr("preview.png", png((255, 0, 0, 255)))
    z.writestr("mergedimage.png", png((0, 255, 0, 255)))
db = out + "/canvas.sqlite"
c = sqlite3.connect(db)
c.execute("CREATE TABLE CanvasPreview (ImageData BLOB)")
c.execute("INSERT INTO CanvasPreview VALUES (?)", (png((0, 128, 0, 255)),))
c.commit(); c.close()
data = open(db, "rb").read()
open(out + "/canvas.clip", "wb").write(b"CSFCHUNK" + b"\0" * 16 + b"CHNKSQLi" + struct.pack(">q", len(data)) + data)
open(out + "/hello.py", "w").write("import sys\nprint('hi')  # greet\nsys.exit(0)\n")
)py";

class CreativeBake : public ::testing::Test {
  protected:
    // Runs before each test, the refusal test included. A failed assertion here keeps the test
    // body from running, so a machine without Python's PIL fails these tests with the script's
    // error text instead of skipping them.
    void SetUp() override {
        const Outcome made =
            TestSupport::capture({"/usr/bin/python3", "-c", sourcesScript, folder.path().string()});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    Outcome convert(const fs::path& source, const std::string& format) {
        return TestSupport::capture({BuildPaths::bake, "convert", "--format", format, source.string()});
    }
    TestSupport::TemporaryFolder folder;
};

TEST_F(CreativeBake, EveryOutputComesThroughTheEngine) {
    struct Case {
        std::string source;
        std::string format;
        std::string magic; // the output's first bytes
    };
    // The sources are names inside the fixture's folder, and the PK entries expect a ZIP archive.
    // The night picture is wholly black, so its ASCII art has to start with a run of the same
    // dense character.
    std::vector<Case> cases = {
        {"logo.png", "appIconSet", "PK"},     {"logo.png", "faviconPack", "PK"},
        {"logo.png", "svg", "<?xml"},         {"night.png", "asciiArt", "@@@@"},
        {"art.ora", "layers", "PK"},          {"art.ora", "jpeg", "\xFF\xD8"},
        {"sketch.kra", "jpeg", "\xFF\xD8"},   {"canvas.clip", "png", "\x89PNG"},
        {"hello.py", "codeImage", "\x89PNG"},
    };
    const fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (fs::exists(font)) {
        fs::copy_file(font, folder / "Sans.ttf");
        cases.push_back({"Sans.ttf", "png", "\x89PNG"});
        cases.push_back({"Sans.ttf", "pdf", "%PDF"});
    }
    if (TestSupport::hasProgram("/usr/bin/convert")) {
        // A coloured composite and 8 bits, or ImageMagick writes a grey or 16-bit document.
        ASSERT_TRUE(TestSupport::run({"/usr/bin/convert", "-size", "8x6", "xc:#336699", "(", "-size", "8x6",
                                      "xc:red", "-set", "label", "Back", ")", "-depth", "8",
                                      (folder / "layered.psd").string()}));
        cases.push_back({"layered.psd", "layers", "PK"});
    }
    // epstool puts a TIFF preview into the plain file, for which it needs Ghostscript, so both
    // programs must be present. The result starts with a binary header instead of the %! of plain
    // PostScript.
    if (TestSupport::hasProgram("epstool") && TestSupport::hasProgram("gs")) {
        const fs::path plain = folder.write("plain.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 30\n"
                                                         "0 0 40 30 rectfill showpage\n%%EOF\n");
        ASSERT_TRUE(TestSupport::run({"epstool", "--add-tiff-preview", "--device", "tiffg3", plain.string(),
                                      (folder / "poster.eps").string()}));
        cases.push_back({"poster.eps", "png", "\x89PNG"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " to " + c.format);
        const Outcome outcome = convert(folder / c.source, c.format);
        // A failed conversion ends the loop, since there would be no output path to read.
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        // The first line printed is the output's path. Without a newline find returns npos and
        // substr keeps the whole text.
        const fs::path output = outcome.out.substr(0, outcome.out.find('\n'));
        EXPECT_EQ(TestSupport::readFile(output).substr(0, c.magic.size()), c.magic) << output;
    }
}

TEST_F(CreativeBake, RefusalsReachTheUser) {
    const fs::path font = folder.write("broken.ttf", "not a font");
    const Outcome outcome = convert(font, "png");
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find("broken.ttf"), std::string::npos) << outcome.err;
}

} // namespace

} // namespace CreativeBakeTestsFile
