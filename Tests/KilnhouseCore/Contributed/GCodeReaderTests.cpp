/*
 * Runs short G-code programs through the shared reader's claim, describe and convert steps and
 * compares the outcome as exact text. The fixture's svg() folds success and failure into one
 * string: either the SVG or the error sentence. moves() then cuts the path elements out of that
 * string, so a test can compare drawn moves in order. The expected sentences and attributes are
 * spelled out in full, so a changed word, quote or decimal in the reader's output fails here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KilnhouseCore/Contributed/GCodeReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace GCodeReaderTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using F = OutputFormat;
using TestSupport::TemporaryFolder;

namespace {

// The attribute that ends the path of a move with extrusion; its faint twin marks travel. Both are
// compared as text, so "1" and "1.0" would differ.
const std::string solid = "stroke-opacity=\"1\"";
const std::string faint = "stroke-opacity=\"0.2\"";

class GCodeReaderTest : public ::testing::Test {
  protected:
    // The SVG of the program, or the sentence it fails with.
    std::string svg(const std::string& program, const std::vector<fs::path>& extra = {}) {
        // The source name is the same on each call, while the output name below carries the
        // counter.
        const fs::path source = folder.write("part.gcode", program);
        SourceInfo info(source);
        // describe() runs first because convert() is handed the info that it fills in.
        GCodeReader::shared.describe(info, "gcode", {});
        ConversionContext context;
        context.options.format = F::svg;
        context.job = std::make_shared<BakeJob>();
        context.work = folder.path();
        // The counter gives out1.svg, out2.svg and so on, so text read back can't come from an
        // earlier conversion in the same test.
        const fs::path out = folder / ("out" + std::to_string(++count) + ".svg");
        // The real output comes first; extra paths exist to provoke the sentence about needing one
        // output file.
        std::vector<fs::path> urls = {out};
        urls.insert(urls.end(), extra.begin(), extra.end());
        std::string result;
        // If convert() throws, result stays empty and the sentence is returned instead. "(no
        // error)" is the value that marks a run without a BakeError.
        const std::string sentence = TestSupport::sentenceOf<BakeError>([&] {
            EXPECT_TRUE(GCodeReader::shared.convert(info, {}, urls, context));
            result = TestSupport::readFile(out);
        });
        return sentence == "(no error)" ? result : sentence;
    }
    // The path elements of the program's SVG, one per drawn move.
    std::vector<std::string> moves(const std::string& program) {
        const std::string text = svg(program);
        std::vector<std::string> found;
        // Each piece runs from "<path" up to, but without, the closing "/>". If no closing mark
        // follows, end is npos: the rest of the text is taken and the next search finds nothing,
        // which ends the loop.
        for (std::size_t at = 0; (at = text.find("<path", at)) != std::string::npos;) {
            const std::size_t end = text.find("/>", at);
            found.push_back(text.substr(at, end - at));
            at = end;
        }
        // A failure sentence holds no path element, so an unexpected error lands here and its text
        // becomes the failure message.
        if (found.empty())
            ADD_FAILURE() << text;
        return found;
    }
    TemporaryFolder folder;
    int count = 0;
};

TEST_F(GCodeReaderTest, ClaimsAndDescribes) {
    // Letter case, a line number and missing spaces don't matter: "n10 g0x1" counts as a G0 move.
    // A claim doesn't promise a conversion, since the program starting with G28 is claimed here
    // while G28 itself fails in Sentences.
    const std::pair<std::string, bool> heads[] = {
        {"; sliced\nG1 X1\n", true}, {"n10 g0x1\n", true}, {"G21\n", true},       {"G28\nG92 E0\n", true},
        {"G2 X1\n", false},          {"G10\n", false},     {"M104 S200\n", false}};
    for (const auto& [head, claimed] : heads)
        EXPECT_EQ(GCodeReader::shared.claims("gcode", TestSupport::bytes(head), "a.gcode"), claimed) << head;
    // The same text is claimed under "gco" but refused under "nc", so the extension counts as well
    // as the content.
    EXPECT_TRUE(GCodeReader::shared.claims("gco", TestSupport::bytes("G1 X1"), "a.gco"));
    EXPECT_FALSE(GCodeReader::shared.claims("nc", TestSupport::bytes("G1 X1"), "a.nc"));
    SourceInfo info("a.gcode");
    // describe() gets no leading bytes and the test writes no a.gcode, so the values checked below
    // don't depend on a program's text.
    GCodeReader::shared.describe(info, "gcode", {});
    EXPECT_EQ(info.family, FileFamily::drawing);
    EXPECT_TRUE(info.isText);
    EXPECT_EQ(info.detail, "G-code XY toolpath · solid extrusion, faint travel");
    EXPECT_EQ(GCodeReader::shared.extraRoutes(info), (std::vector<OutputFormat>{F::svg, F::pdf, F::png}));
}

TEST_F(GCodeReaderTest, Sentences) {
    // Some rows also fix which check comes first. X600000000 passes the number limit that
    // 1000000001 breaks, but two such relative moves add up to 1200000000 and fail the coordinate
    // range. The last row is 8196 characters long and must fail as an oversized line, not as an
    // invalid number.
    const std::pair<std::string, std::string> cases[] = {
        {"G1 X1 )\n", "A G-code comment isn't balanced."},
        {"G1 X1 (a (b)\n", "Nested G-code comments aren't supported."},
        {"G1 X1 (open\n", "A G-code comment isn't closed."},
        {"N10 G1 X5*34\n", "Checksummed or controller-specific G-code isn't supported."},
        {"$\n", "Checksummed or controller-specific G-code isn't supported."},
        {"G1 X1 #\n", "The G-code contains an unsupported token."},
        {"G1 X\n", "The G-code contains an invalid number."},
        {"G1 X1.2.3\n", "The G-code contains an invalid number."},
        {"G1 X1000000001\n", "The G-code contains an invalid number."},
        {"G1.5 X1\n", "Fractional G-code commands aren't supported."},
        {"M1001\n", "Fractional G-code commands aren't supported."},
        {"G1 X1 X2\n", "A G-code line repeats an axis or parameter."},
        {"G2 X1 Y1 I1 J0\n", "Rotary axes, arcs and offsets aren't supported in this toolpath preview."},
        {"G1 A5\n", "Rotary axes, arcs and offsets aren't supported in this toolpath preview."},
        {"G90 G1 X1\n", "Use one G command per line for toolpath conversion."},
        {"M3\n", "M3 isn't supported; its effect on the toolpath is unknown."},
        {"G28\n", "G28 motion or coordinate mode isn't supported; linear Cartesian moves only."},
        {"G2 X1\n", "G2 motion or coordinate mode isn't supported; linear Cartesian moves only."},
        {"G90 X5\n", "Coordinates on a non-motion command aren't supported."},
        {"M104 S200 X1\n", "Coordinates on a non-motion command aren't supported."},
        {"X5 Y5\n", "The G-code uses coordinates before selecting a motion mode."},
        {"G91\nG1 X600000000\nG1 X600000000\n", "The G-code has coordinates outside the supported range."},
        {"G1 Z0.2\nG1 Z0.4 E1\n", "The G-code has no XY moves to draw."},
        {"; only notes\n(and more)\n%\n", "The G-code has no XY moves to draw."},
        {"G1 X" + std::string(8192, '1') + "\n", "The G-code has too many or oversized lines."},
    };
    // The message shows at most 80 characters of the program, since the last one has over 8000.
    for (const auto& [program, sentence] : cases)
        EXPECT_EQ(svg(program), sentence) << program.substr(0, 80);
    EXPECT_EQ(svg("G1 X1\n", {folder / "second.svg"}), "A toolpath needs one output file.");
}

TEST_F(GCodeReaderTest, ModalState) {
    struct Case {
        std::string program;
        std::vector<std::string> expected; // the d value and opacity of each move
    };
    // Builds the same slice that moves() cuts out, hence no "/>" at the end. SVG's y axis points
    // down, so the expected y values are negated: Y10 becomes -10.0 and a y of zero prints as
    // -0.0.
    const auto move = [](const std::string& d, const std::string& opacity) {
        return "<path d=\"" + d + "\" stroke=\"#26384b\" " + opacity;
    };
    // A path appears only when X or Y changes, so "G1 X0 Y0" at the start adds none. The later
    // unit command wins: G21 then G20 makes X1 25.4 mm. G92 renames the position without moving:
    // at X10, "G92 X0" followed by X5 draws from 10 to 15. After "G92 E5", E5 extrudes nothing and
    // stays faint, as does a G0 move with E.
    const Case cases[] = {
        {"G1 X0 Y0\nG1 X10 Y10 E1\n", {move("M 0.0 -0.0 L 10.0 -10.0", solid)}},
        {"G1 X10 Y10\n", {move("M 0.0 -0.0 L 10.0 -10.0", faint)}},
        {"G92 E5\nG1 X10 Y10 E5\n", {move("M 0.0 -0.0 L 10.0 -10.0", faint)}},
        {"G0 X20 Y20 E5\n", {move("M 0.0 -0.0 L 20.0 -20.0", faint)}},
        {"g1 x10 y5 e1\n", {move("M 0.0 -0.0 L 10.0 -5.0", solid)}},
        {"G21\nG20\nG1 X1\n", {move("M 0.0 -0.0 L 25.4 -0.0", faint)}},
        {"G91\nG1 X5\nG1 X5\n",
         {move("M 0.0 -0.0 L 5.0 -0.0", faint), move("M 5.0 -0.0 L 10.0 -0.0", faint)}},
        // Relative extrusion lasts until M82: E1 then E-0.5 (retraction) then absolute E2 after M82.
        {"M83\nG1 X1 E1\nG1 X2 E-0.5\nM82\nG1 X3 E2\n",
         {move("M 0.0 -0.0 L 1.0 -0.0", solid), move("M 1.0 -0.0 L 2.0 -0.0", faint),
          move("M 2.0 -0.0 L 3.0 -0.0", solid)}},
        {"G1 X10\nG92 X0\nG1 X5\n",
         {move("M 0.0 -0.0 L 10.0 -0.0", faint), move("M 10.0 -0.0 L 15.0 -0.0", faint)}},
        {"G0 X1\nX5 Y5\n", {move("M 0.0 -0.0 L 1.0 -0.0", faint), move("M 1.0 -0.0 L 5.0 -5.0", faint)}},
        {"G1 X10 (halfway) Y2 ; note (with parenthesis\n", {move("M 0.0 -0.0 L 10.0 -2.0", faint)}},
        {"N10 G1 X5\nG1 Z0.2\nM104 S200\nM106\nM18\nM400\nG4 P100\nG1 F1200\n%\n",
         {move("M 0.0 -0.0 L 5.0 -0.0", faint)}},
    };
    for (const Case& c : cases) {
        // Comparing whole lists checks the number and order of the moves as well as their text.
        const auto found = moves(c.program);
        EXPECT_EQ(found, c.expected) << c.program;
    }
}

TEST_F(GCodeReaderTest, LineLimit) {
    std::string program = "G1 X1\n";
    // Counting starts at 1 because the G1 line is the first of the 250000 lines. That line also
    // gives the program something to draw, without which it would fail for another reason.
    for (int i = 1; i < 250000; ++i)
        program += "M400\n";
    EXPECT_TRUE(svg(program).starts_with("<svg"));
    // Empty lines don't count.
    EXPECT_TRUE(svg(program + "\n\r\n").starts_with("<svg"));
    // One more command makes 250001 lines, the smallest count that is refused.
    EXPECT_EQ(svg(program + "G1 X3\n"), "The G-code has too many or oversized lines.");
}

} // namespace

} // namespace GCodeReaderTestsFile
