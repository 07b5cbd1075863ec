/*
 * Exercises the pictures made from text and fonts: syntax colouring, code pictures and font
 * specimens as PNG and PDF. The highlighter is tested on plain strings, while the rest writes
 * sources into a temporary folder, passes them through SourceInspector and the converter, and
 * examines the file that comes out. PNG results are judged by size and a few pixels, PDF results
 * by what pdftotext and pdffonts report. Font tests depend on installed fonts and tools and check
 * for them before starting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CodecTestSupport.h"
#include "KilnhouseCore/Documents/SyntaxHighlighter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Images/CreativeConverters.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Images/Visuals.h"
#include "Platform/Vips.h"
#include "TestSupport.h"

namespace TextPicturesTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using Platform::Bitmap;
using TestSupport::TemporaryFolder;

namespace {

// System fonts that may be absent, so the tests using them look for a file first and skip without
// it.
const fs::path dejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const fs::path dejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Repeats the line as given, so a line ending in a newline leaves the text ending in one too. The
// line-limit test depends on that.
std::string repeated(const std::string& line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += line;
    return text;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own folder and file
// names can repeat between tests.
class TextPictures : public ::testing::Test {
  protected:
    // Brings up the image library before a test body draws or decodes anything.
    void SetUp() override { Platform::ensureVips(); }
    // Each call makes fresh options and a fresh job but points at the same Work folder.
    // create_directories accepts a folder that already exists, so calling this several times in
    // one test is fine.
    ConversionContext context() const {
        ConversionContext made{BakeOptions{}, std::make_shared<BakeJob>(), folder / "Work"};
        fs::create_directories(made.work);
        return made;
    }
    // The picture written; its size as the file records it (decoding would scale tall ones down).
    SourceInfo code(const std::string& name, const std::string& text) const {
        // The PNG takes the full source name plus .png, so 300.txt and 300lf.txt don't overwrite
        // each other's picture.
        const fs::path source = folder.write(name, text);
        const fs::path png = folder / (name + ".png");
        CreativeConverters::codePicture(SourceInspector::inspect(source), png, context());
        return SourceInspector::inspect(png);
    }
    // The dash makes pdftotext write to standard output, which is captured, instead of to a file.
    std::string pdfText(const fs::path& pdf) const {
        return TestSupport::capture({"pdftotext", pdf.string(), "-"}).out;
    }
    TemporaryFolder folder;
};

TEST(SyntaxHighlighter, ColoursByTheExtensionsCommentFamily) {
    // Leaves out runs in the plain text colour 0x1F1F1F and brackets the others, with /i after
    // italic ones. The expected strings thus show exactly where a coloured run starts and ends.
    const auto roles = [](std::string_view text, std::string_view ext) {
        std::string out;
        for (const Platform::TextRun& run : SyntaxHighlighter::highlight(text, ext))
            if (run.colour != 0x1F1F1F)
                out += "[" + run.text + (run.italic ? "/i" : "") + "]";
        return out;
    };
    // In Python the hash opens the comment, and the // inside it doesn't start another.
    EXPECT_EQ(roles("x = 1 # c // d", "py"), "[1][# c // d/i]");
    // In SQL the hash is plain text, while -- comments and block comments both count. The newline
    // stays outside the -- run.
    EXPECT_EQ(roles("select 2 -- c\n# x /* b */", "sql"), "[select][2][-- c/i][/* b *//i]");
    EXPECT_EQ(roles("a /*/ b", "c"), "[/*/ b/i]");
    // An escaped quote doesn't end the string, but a newline does and belongs to its run. A
    // backtick string carries on across lines.
    EXPECT_EQ(roles("\"a\\\"b\nc `d\ne`", "js"), "[\"a\\\"b\n][`d\ne`]");
    // Digits inside a word aren't numbers, even when the word starts with a letter outside ASCII,
    // while 12px is coloured whole. Keywords match by case and by language, so None counts and
    // Return and NULL don't. The literal is split after \xBC because the letters b and e would
    // otherwise be read as more hex digits.
    EXPECT_EQ(roles("x2 abc_9 \xC3\xBC"
                    "ber1 0x1F 1.5e10 12px Return NULL None",
                    "py"),
              "[0x1F][1.5e10][12px][None]");
    EXPECT_TRUE(SyntaxHighlighter::highlight("", "c").empty());
    std::string joined;
    for (const auto& run : SyntaxHighlighter::highlight("int main() { return 0; } // end", "c"))
        joined += run.text;
    // The runs put together must give back the source text, plain parts included, so nothing is
    // lost or doubled.
    EXPECT_EQ(joined, "int main() { return 0; } // end");
}

TEST_F(TextPictures, CodePicturesTakeTheirSizeFromTheText) {
    const SourceInfo written = code("hello.py", "import sys\nprint('hi')\nsys.exit(0)\n");
    EXPECT_EQ(written.pixelWidth, 928);
    const Bitmap small = ImageConverter::decode(written, std::nullopt, 0);
    // Buttons at their places and colours; the corner outside the rounding stays clear.
    const std::vector<std::uint8_t> rgba = small.rgba();
    // Four bytes per pixel, rows from the top. The cast makes the product a size_t before it can
    // overflow an int.
    const auto pixel = [&rgba, &small](int x, int y) {
        const std::size_t at = (static_cast<std::size_t>(y) * small.width() + x) * 4;
        return std::vector<int>{rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
    };
    // Allows a difference of one per channel, which leaves room for rounding in drawing and
    // decoding.
    const auto near = [](const std::vector<int>& got, const std::vector<int>& want) {
        for (std::size_t i = 0; i < want.size(); ++i)
            if (std::abs(got[i] - want[i]) > 1)
                return false;
        return true;
    };
    EXPECT_TRUE(near(pixel(48, 36), {255, 94, 87, 255}));
    EXPECT_TRUE(near(pixel(88, 36), {255, 189, 46, 255}));
    EXPECT_TRUE(near(pixel(128, 36), {41, 201, 64, 255}));
    EXPECT_EQ(pixel(0, 0)[3], 0);

    // The limit is 300 lines. 299 repeats plus an unterminated line make exactly 300 and are shown
    // whole.
    const std::int64_t full = code("300.txt", repeated("line\n", 299) + "line").pixelHeight;
    const std::int64_t cut = code("301.txt", repeated("line\n", 300) + "line").pixelHeight;
    const std::int64_t trailing = code("300lf.txt", repeated("line\n", 300)).pixelHeight;
    const std::int64_t more = code("400.txt", repeated("line\n", 400)).pixelHeight;
    EXPECT_GT(cut, full);
    EXPECT_EQ(trailing, cut);
    // Past the limit the height stops growing: 400 lines are as tall as 301.
    EXPECT_EQ(more, cut);
}

TEST_F(TextPictures, OneHugeLineStaysWithinTheBox) {
    const TestSupport::ProcessorTimer started;
    // Sanitized builds run much slower, so they get a tenth of the length under the same time
    // limit.
    const std::size_t length = TestSupport::sanitizedBuild ? 500000 : 5000000;
    // The long line, 298 short ones and the empty one after the last newline make 300 lines, so
    // the cut by line count doesn't come into play and the line's own length has to be bounded.
    const SourceInfo huge = code("huge.js", std::string(length, 'x') + "\n" + repeated("y\n", 298));
    EXPECT_EQ(huge.pixelWidth, 2528);
    // The bound comes to 32,196 pixels.
    EXPECT_LE(huge.pixelHeight, 2 * (16000 + 98));
    EXPECT_LT(started.elapsed(), std::chrono::seconds(60));
}

TEST_F(TextPictures, FontSpecimensNameTheFaceAndEmbedIt) {
    if (!fs::exists(dejaVuSans) || !TestSupport::hasProgram("pdftotext"))
        GTEST_SKIP() << "fonts-dejavu-core or poppler-utils is missing";
    const fs::path font = folder / "DejaVuSans.ttf";
    fs::copy_file(dejaVuSans, font);
    const fs::path png = folder / "specimen.png";
    Visuals::fontSpecimen(SourceInspector::inspect(font), png, OutputFormat::png, context());
    const Bitmap picture = ImageConverter::decode(SourceInspector::inspect(png), 100000, 0);
    EXPECT_EQ(picture.width(), 1600);
    EXPECT_GT(picture.height(), 400);

    const fs::path pdf = folder / "specimen.pdf";
    Visuals::fontSpecimen(SourceInspector::inspect(font), pdf, OutputFormat::pdf, context());
    // The name and glyph count are read from the font by other tools, so the expectations follow
    // whichever release of the font is installed.
    const std::string fullName =
        TestSupport::capture({"fc-scan", "--format", "%{fullname}", font.string()}).out;
    // Printing with an empty end leaves no newline in the count, which goes into the middle of the
    // searched text.
    const std::string glyphs =
        TestSupport::capture({CodecTestSupport::python, "-c",
                              "import sys; from fontTools.ttLib import TTFont; "
                              "print(len(TTFont(sys.argv[1]).getGlyphOrder()), end='')",
                              font.string()})
            .out;
    const std::string text = pdfText(pdf);
    EXPECT_NE(text.find(fullName), std::string::npos) << text;
    EXPECT_NE(text.find("TTF \u00B7 " + glyphs + " glyphs"), std::string::npos) << text;
    EXPECT_NE(text.find("The quick brown fox"), std::string::npos);
    const std::string fonts = TestSupport::capture({"pdffonts", pdf.string()}).out;
    // The space after the name keeps a sibling such as DejaVuSans-Bold from matching.
    EXPECT_NE(fonts.find("DejaVuSans "), std::string::npos) << fonts;
    // Every font is embedded: the "emb" column, fifth from the end of each row, says yes.
    std::istringstream rows(fonts);
    std::string row;
    // Steps over the column titles and the dashed line beneath them.
    for (int header = 0; header < 2 && std::getline(rows, row); ++header) {
    }
    int embedded = 0;
    while (std::getline(rows, row)) {
        std::istringstream words(row);
        std::vector<std::string> columns{std::istream_iterator<std::string>(words), {}};
        // Guards the index on the next line. Columns are counted from the end because the type can
        // be two words, as in CID TrueType, which shifts the count from the front.
        ASSERT_GE(columns.size(), 5u) << row;
        EXPECT_EQ(columns[columns.size() - 5], "yes") << row;
        ++embedded;
    }
    // With no rows the loop above would check nothing and still pass.
    EXPECT_GE(embedded, 1);

    // Has a font's extension without a font's content, so the failure must come as a sentence
    // naming the file.
    const fs::path junk = folder.write("junk.ttf", "not a font at all");
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] {
                  Visuals::fontSpecimen(SourceInspector::inspect(junk), folder / "j.png", OutputFormat::png,
                                        context());
              }),
              "junk.ttf couldn't be opened as a font.");
}

// An icon font has no letters: its specimen shows its own glyphs, and no other face draws in its place.
TEST_F(TextPictures, IconFontSpecimensShowTheirOwnGlyphs) {
    const fs::path icons[] = {"/usr/share/fonts/opentype/font-awesome/FontAwesome.otf",
                              "/usr/share/qt6/doc/global/template/style/icomoon.ttf"};
    if (!TestSupport::hasProgram("pdffonts") || !TestSupport::hasProgram("pdftotext"))
        GTEST_SKIP() << "poppler-utils is missing";
    // Each font is tried only where it is installed.
    for (const fs::path& icon : icons) {
        if (!fs::exists(icon))
            continue;
        SCOPED_TRACE(icon.filename().string());
        const fs::path font = folder / icon.filename();
        fs::copy_file(icon, font);
        const fs::path pdf = folder / (icon.stem().string() + ".pdf");
        Visuals::fontSpecimen(SourceInspector::inspect(font), pdf, OutputFormat::pdf, context());
        // The pangram used for fonts with letters must be absent here.
        EXPECT_EQ(pdfText(pdf).find("quick brown"), std::string::npos);
        // Only the font itself and the labels' face.
        const std::string fonts = TestSupport::capture({"pdffonts", pdf.string()}).out;
        std::istringstream rows(fonts);
        std::string row;
        for (int header = 0; header < 2 && std::getline(rows, row); ++header) {
        }
        int own = 0;
        while (std::getline(rows, row)) {
            const std::string name = row.substr(0, row.find(' '));
            // A search instead of an equality test, because pdffonts puts a subset tag such as
            // ABCDEF+ before the name. Rows left over belong to the icon font.
            if (name.find("DejaVuSans") == std::string::npos)
                ++own;
        }
        EXPECT_GE(own, 1) << fonts;
        // Drawing the PNG only has to finish without throwing; its content isn't examined.
        Visuals::fontSpecimen(SourceInspector::inspect(font), folder / (icon.stem().string() + ".png"),
                              OutputFormat::png, context());
    }
}

TEST_F(TextPictures, CollectionsShowTheirFirstFace) {
    if (!fs::exists(dejaVuMono) || !CodecTestSupport::hasPythonModule("fontTools") ||
        !TestSupport::hasProgram("pdftotext"))
        GTEST_SKIP() << "fonts, python3-fonttools or poppler-utils is missing";
    const fs::path ttc = folder / "pair.ttc";
    // Builds the collection on the spot with the mono face first and the proportional one second.
    const TestSupport::Outcome made = TestSupport::capture(
        {CodecTestSupport::python, "-c",
         "import sys\nfrom fontTools.ttLib import TTFont\nfrom fontTools.ttLib.ttCollection import "
         "TTCollection\n"
         "c = TTCollection(); c.fonts = [TTFont(sys.argv[2]), TTFont(sys.argv[3])]; c.save(sys.argv[1])",
         ttc.string(), dejaVuMono.string(), dejaVuSans.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const fs::path pdf = folder / "pair.pdf";
    Visuals::fontSpecimen(SourceInspector::inspect(ttc), pdf, OutputFormat::pdf, context());
    const std::string text = pdfText(pdf);
    // Only the first face can supply this name, since the second is called DejaVu Sans without the
    // last word.
    EXPECT_NE(text.find("DejaVu Sans Mono"), std::string::npos) << text;
}

} // namespace

} // namespace TextPicturesTestsFile
