/*
 * Checks how geometry calls turn into SVG text and how drawing files are read as text. A
 * DrawingArt collects SVG elements in parts(), and svg() wraps them in a document whose box,
 * height and stroke width depend on what was drawn; write() puts that same text in a file. Bad
 * geometry is refused by the call that adds it, so the refusal tests make one call on a new
 * drawing and compare the sentence of the error. DrawingInput is tested apart from this, with real
 * files around its size and encoding rules.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Images/DrawingArt.h"
#include "KilnhouseCore/Images/DrawingInput.h"
#include "TestSupport.h"

namespace DrawingArtTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using TestSupport::sentenceOf;
using TestSupport::TemporaryFolder;

namespace {

const std::string limits = "The drawing exceeds the geometry limits.";
const std::string damaged = "The DXF geometry is damaged or unsupported.";

using TestSupport::bakeSentence;

// Whole numbers gain ".0", and other values use the fewest digits that read back as the same
// double, so 0.1 + 0.2 keeps all 17 digits. The notation changes between 0.0001 and 1e-05. The
// sign of -0.0 must survive, because the element tests below expect it where a y of 0 is negated.
TEST(SVGNumber, ShortestRoundTripWithOneDecimalOnWholeNumbers) {
    const std::pair<double, const char*> cases[] = {{12, "12.0"},
                                                    {-0.0, "-0.0"},
                                                    {0, "0.0"},
                                                    {0.5, "0.5"},
                                                    {1234.25, "1234.25"},
                                                    {0.0001, "0.0001"},
                                                    {1e-05, "1e-05"},
                                                    {2.5e-07, "2.5e-07"},
                                                    {-20, "-20.0"},
                                                    {10.0 / 600, "0.016666666666666666"},
                                                    {1e9, "1000000000.0"},
                                                    {0.1 + 0.2, "0.30000000000000004"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(svgNumber(value), text) << value;
}

// The line spans 10 units, and the box is 10 + 2 × 0.8 = 11.6 wide. A flat line has no height of
// its own, yet the box is 2.6 high: 1200 × 2.6 / 11.6 is about 268.97, written as 269. The stroke
// width is the span of 10 divided by 600.
TEST(DrawingArt, HorizontalLineGivesTheDocumentFrame) {
    DrawingArt art;
    art.line(0, 0, 10, 0, true);
    EXPECT_EQ(
        art.svg(),
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"269\" viewBox=\"-0.8 -0.8 11.6 "
        "2.6\">"
        "<g fill=\"none\" stroke=\"#26384b\" stroke-width=\"" +
            svgNumber(10.0 / 600) +
            "\" stroke-linecap=\"round\" stroke-linejoin=\"round\">\n"
            "<path d=\"M 0.0 -0.0 L 10.0 -0.0\" stroke=\"#26384b\" stroke-opacity=\"1\"/>\n</g></svg>\n");
}

// SVG's y axis points down, so y is negated: 2 becomes -2.0 and 0 becomes -0.0. A text's angle
// changes sign for the same reason, and the turn is made about the text's own position.
TEST(DrawingArt, ElementTexts) {
    DrawingArt art;
    art.line(1, 2, 3, 4, false);
    art.circle(5, 6, 2);
    // The four special characters here become entities, while the tab and the plain "lt;" pass
    // unchanged. Escaping the ampersand after the others would turn "&lt;" into "&amp;lt;".
    art.text(1, 2, 3, "a<b & c'\"\tlt;", 90);
    // An empty text is accepted and still yields an element.
    art.text(0, 0, 1, "", 0);
    const auto& parts = art.parts();
    EXPECT_EQ(parts[0], R"(<path d="M 1.0 -2.0 L 3.0 -4.0" stroke="#26384b" stroke-opacity="0.2"/>)");
    EXPECT_EQ(parts[1], R"(<circle cx="5.0" cy="-6.0" r="2.0"/>)");
    EXPECT_EQ(parts[2],
              "<text x=\"1.0\" y=\"-2.0\" font-size=\"3.0\" font-family=\"sans-serif\" fill=\"#26384b\" "
              "stroke=\"none\" transform=\"rotate(-90.0 1.0 -2.0)\">a&lt;b &amp; c&apos;&quot;\tlt;</text>");
    EXPECT_EQ(parts[3],
              "<text x=\"0.0\" y=\"-0.0\" font-size=\"1.0\" font-family=\"sans-serif\" fill=\"#26384b\" "
              "stroke=\"none\" transform=\"rotate(-0.0 0.0 -0.0)\"></text>");
}

// Both extents are zero here, so a ratio taken from the points alone would be 0 / 0. The box still
// gets 2.06 units on both sides, and equal sides give 1200 by 1200.
TEST(DrawingArt, CoincidentPointsGiveASquareDocument) {
    DrawingArt art;
    art.line(3, 3, 3, 3, true);
    const std::string svg = art.svg();
    EXPECT_NE(svg.find("width=\"1200\" height=\"1200\" viewBox=\""), std::string::npos) << svg;
    EXPECT_NE(svg.find(" 2.06 2.06\"><g"), std::string::npos) << svg;
}

TEST(DrawingArt, ArcSweepsAndFlags) {
    struct Case {
        double start, end;
        std::string starts;
    };
    // Equal angles count as a full turn, just as 0 to 360 does. An SVG arc whose ends coincide
    // draws nothing, so both have to become circles.
    const Case cases[] = {{0, 360, "<circle"}, {30, 30, "<circle"}, {350, 10, "<path"}, {10, 350, "<path"}};
    for (const Case& c : cases) {
        DrawingArt art;
        art.arc(0, 0, 1, c.start, c.end);
        EXPECT_TRUE(art.parts()[0].starts_with(c.starts)) << c.start << " " << c.end;
    }
    DrawingArt small, large;
    small.arc(0, 0, 1, 350, 10);
    large.arc(0, 0, 1, 10, 350);
    // After the two radii come the rotation, the large-arc flag and the sweep flag. 350 to 10
    // passes through 0 and covers 20 degrees, so large-arc is 0; 10 to 350 covers 340 and has 1.
    // The sweep flag is 0 in both, which is anticlockwise on the screen.
    EXPECT_NE(small.parts()[0].find(" A 1.0 1.0 0 0 0 "), std::string::npos) << small.parts()[0];
    EXPECT_NE(large.parts()[0].find(" A 1.0 1.0 0 1 0 "), std::string::npos) << large.parts()[0];
}

TEST(DrawingArt, Refusals) {
    const std::pair<std::function<void(DrawingArt&)>, std::string> cases[] = {
        {[](DrawingArt& a) { a.circle(0, 0, 0); }, damaged},
        {[](DrawingArt& a) { a.arc(0, 0, -1, 0, 90); }, damaged},
        {[](DrawingArt& a) { a.text(0, 0, 0, "x", 0); }, damaged},
        {[](DrawingArt& a) { a.text(0, 0, 1, std::string(8193, 'x'), 0); }, damaged},
        {[](DrawingArt& a) { a.text(0, 0, 1, "x", 1000000001); }, damaged},
        {[](DrawingArt& a) { a.text(0, 0, 1, "x", std::nan("")); }, damaged},
        {[](DrawingArt& a) { a.text(0, 0, 1, "a\nb", 0); },
         "DXF text contains unsupported control characters."},
        {[](DrawingArt& a) { a.text(0, 0, 1, "a\rb", 0); },
         "DXF text contains unsupported control characters."},
        {[](DrawingArt& a) { a.line(0, 0, 1000000001, 0, true); }, limits},
        {[](DrawingArt& a) { a.line(0, -1000000001, 0, 0, true); }, limits},
        {[](DrawingArt& a) { a.line(0, 0, INFINITY, 0, true); }, limits},
        {[](DrawingArt& a) { a.line(0, 0, 0, NAN, true); }, limits},
        {[](DrawingArt& a) { a.svg(); }, "The drawing has no supported geometry."},
    };
    // A new drawing per case keeps one case's parts out of the next; the svg() case depends on its
    // drawing being empty.
    for (const auto& [work, sentence] : cases) {
        DrawingArt art;
        EXPECT_EQ(bakeSentence([&] { work(art); }), sentence);
    }
    // The limits themselves are allowed: coordinates and an angle at exactly a billion, and a text
    // of exactly 8192 bytes.
    DrawingArt edge;
    edge.line(-1000000000, 1000000000, 1000000000, -1000000000, true);
    edge.text(0, 0, 1, std::string(8192, 'x'), -1000000000);
    EXPECT_EQ(edge.parts().size(), 2u);
}

// The limit counts different kinds of element together: 200,000 lines fit, and a circle after them
// is refused.
TEST(DrawingArt, PartLimit) {
    DrawingArt art;
    for (int i = 0; i < 200000; ++i)
        art.line(0, 0, 1, 1, true);
    EXPECT_EQ(art.parts().size(), 200000u);
    EXPECT_EQ(bakeSentence([&] { art.circle(0, 0, 1); }), limits);
}

TEST(DrawingArt, WriteSVGRefusesAnExistingFile) {
    const TemporaryFolder folder;
    DrawingArt art;
    art.line(0, 0, 1, 1, true);
    ConversionContext context;
    context.options.format = OutputFormat::svg;
    context.job = std::make_shared<BakeJob>();
    context.work = folder.path();
    const fs::path out = folder.write("out.svg", "keep");
    // An existing target raises the file system's own error, not a BakeError sentence.
    EXPECT_THROW(art.write(out, context), fs::filesystem_error);
    EXPECT_EQ(TestSupport::readFile(out), "keep");
    const fs::path fresh = folder / "fresh.svg";
    art.write(fresh, context);
    EXPECT_EQ(TestSupport::readFile(fresh), art.svg());
    // Cancelling comes last because the context keeps this job, so later writes with it stop. The
    // target must not even appear.
    context.job->cancel();
    EXPECT_TRUE(bakeSentence([&] { art.write(folder / "never.svg", context); }).starts_with("Cancelled"));
    EXPECT_FALSE(fs::exists(folder / "never.svg"));
}

TEST(DrawingInput, ThirtyTwoMebibytesOfUTF8WithoutNUL) {
    const TemporaryFolder folder;
    const std::string refused = "Drawings must be UTF-8 text smaller than 32 MB.";
    // A file of exactly maxTextBytes passes, and one more byte is refused.
    std::string exact(DrawingInput::maxTextBytes, 'a');
    EXPECT_EQ(DrawingInput::text(folder.write("exact.dxf", exact)).size(), exact.size());
    exact += 'a';
    EXPECT_EQ(bakeSentence([&] { DrawingInput::text(folder.write("over.dxf", exact)); }), refused);
    // The byte 0xff can't occur anywhere in UTF-8.
    EXPECT_EQ(bakeSentence([&] { DrawingInput::text(folder.write("bad.dxf", "a\xff")); }), refused);
    // The explicit length of 3 keeps the bytes from the NUL on, which a string built from the
    // plain literal would lose.
    EXPECT_EQ(bakeSentence([&] { DrawingInput::text(folder.write("nul.dxf", std::string("a\0b", 3))); }), refused);
    EXPECT_EQ(DrawingInput::text(folder.write("empty.dxf", "")), "");
    EXPECT_THROW(DrawingInput::text(folder / "missing.dxf"), fs::filesystem_error);
    // A named pipe without a writer is refused at once instead of waiting for one.
    ASSERT_EQ(::mkfifo((folder / "pipe.dxf").c_str(), 0600), 0);
    EXPECT_THROW(DrawingInput::text(folder / "pipe.dxf"), fs::filesystem_error);
}

} // namespace

} // namespace DrawingArtTestsFile
