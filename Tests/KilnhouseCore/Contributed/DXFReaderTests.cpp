/*
 * Checks the DXF reader from recognising a file by its first bytes, through describing it, to
 * writing SVG or OBJ. The fixture writes DXF text to a temporary folder and passes it to describe,
 * which fills a SourceInfo with a family, a detail line and possibly a problem; convert then takes
 * that SourceInfo and the file it made is read back. Drawings and meshes follow separate routes,
 * and each declines the other's output format. Most inputs are built from small strings of group
 * code and value lines, so that one changed pair decides the outcome.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KilnhouseCore/Contributed/DXFReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "TestSupport.h"

namespace DXFReaderTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using F = OutputFormat;
using TestSupport::TemporaryFolder;

namespace {

const std::string damaged = "The DXF geometry is damaged or unsupported.";

// The ENTITIES section around the given pairs, and the end marker.
std::string dxf(const std::string& entities) {
    // DXF text is a run of pairs, a numeric group code on one line and its value on the next. The
    // entities must therefore end with a newline, or the closing pair would run into their last
    // value.
    return "0\nSECTION\n2\nENTITIES\n" + entities + "0\nENDSEC\n0\nEOF\n";
}

// Runs from (0, 0) to (1, 1): codes 10 and 20 hold the start, 11 and 21 the end.
const std::string line = "0\nLINE\n10\n0\n20\n0\n11\n1\n21\n1\n";
// The fourth corner repeats the third, which is how a 3DFACE expresses a triangle. The reader is
// expected to reduce it to a face of three vertices.
const std::string triangle = "0\n3DFACE\n10\n0\n20\n0\n30\n0\n11\n1\n21\n0\n31\n0\n12\n0\n22\n1\n32\n0\n"
                             "13\n0\n23\n1\n33\n0\n";

class DXFReaderTest : public ::testing::Test {
  protected:
    SourceInfo describe(const std::string& name, const std::string& text) {
        SourceInfo info(folder.write(name, text));
        // Only the first 1024 bytes are passed along, yet problems much further into the file are
        // reported too, so describe has to read the rest through info.url.
        DXFReader::shared.describe(info, "dxf", SourceInspector::header(info.url, 1024));
        return info;
    }
    std::string problem(const std::string& text) {
        // "(none)" stands for a file without a problem, so accepted and refused inputs can share
        // one table.
        return describe("case.dxf", text).problem.value_or("(none)");
    }
    // The output of a conversion, read back; empty when the reader declined.
    std::string convert(const SourceInfo& info, F format, const std::string& name) {
        ConversionContext context;
        context.options.format = format;
        context.job = std::make_shared<BakeJob>();
        context.work = folder.path();
        const fs::path out = folder / name;
        const std::vector<fs::path> urls = {out};
        // False means that the reader doesn't make this format from this source. Failures arrive
        // as exceptions instead, so an empty result isn't an error.
        if (!DXFReader::shared.convert(info, {}, urls, context))
            return {};
        return TestSupport::readFile(out);
    }
    TemporaryFolder folder;
};

TEST_F(DXFReaderTest, Claims) {
    // Spaces around the values and either line ending are accepted, but SECTIONS shows that the
    // whole word must match. A 999 comment takes its next line with it: in the last row the 0 is
    // comment text, which leaves SECTION where a group code belongs. The byte order mark is a
    // separate literal because a hex escape would otherwise absorb the 0 that follows it.
    const std::pair<std::string, bool> heads[] = {
        {"0\nSECTION\n", true},
        {"  0\r\n  SECTION\r\n", true},
        {"0\nSECTION", true},
        {"\xEF\xBB\xBF"
         "0\nSECTION\n",
         false},
        {"0\nSECTIONS\n", false},
        {"999\ncomment\n0\nSECTION\n", true},
        {"999\r\ndxflib 2.0\r\n999\r\n\r\n  0\r\nSECTION\r\n", true},
        {"999\ncomment\n", false},
        {"999\n0\nSECTION\n", false}};
    for (const auto& [head, claimed] : heads)
        EXPECT_EQ(DXFReader::shared.claims("dxf", TestSupport::bytes(head), "a.dxf"), claimed) << head;
    // Matching content isn't enough; the extension has to be dxf as well.
    EXPECT_FALSE(DXFReader::shared.claims("txt", TestSupport::bytes("0\nSECTION\n"), "a.txt"));
}

// Files written by dxflib and other tools begin with 999 comments; Debian installs some.
TEST_F(DXFReaderTest, InstalledFilesOpeningWithCommentsAreDrawings) {
    std::vector<fs::path> files;
    for (const char* folder : {"/usr/share/openscad/examples/Old", "/usr/share/assimp/models/DXF"}) {
        // With an error code a missing folder yields an empty loop and no exception, so either
        // package may be absent.
        std::error_code error;
        for (auto it = fs::directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error))
            if (it->path().extension() == ".dxf" && TestSupport::readFile(it->path()).starts_with("999"))
                files.push_back(it->path());
    }
    if (files.empty())
        GTEST_SKIP() << "openscad and assimp-testmodels are not installed";
    // Each is claimed; those without entities the reader refuses (dimensions) become pictures.
    std::size_t drawn = 0;
    for (const fs::path& file : files) {
        SourceInfo info(file);
        const auto head = SourceInspector::header(file, 1024);
        ASSERT_TRUE(DXFReader::shared.claims("dxf", head, file)) << file;
        DXFReader::shared.describe(info, "dxf", head);
        // Being claimed doesn't promise a drawing: the file may hold an entity that the reader
        // refuses, or a mesh. Such files are skipped, not counted as failures.
        if (info.problem || info.family != FileFamily::drawing)
            continue;
        const std::string svg = convert(info, F::svg, file.stem().string() + ".svg");
        EXPECT_NE(svg.find("<path"), std::string::npos) << file;
        ++drawn;
    }
    // Guards against a run in which every file was skipped and nothing was converted.
    EXPECT_GT(drawn, 0u);
}

TEST_F(DXFReaderTest, Sentences) {
    // Each row changes little from a valid file, so the sentence points to one rule. In the
    // polyface row with face 1, 2, -2 the minus only hides an edge, so vertex 2 appears twice and
    // two distinct vertices remain. The next polyface row has one vertex but refers to three. The
    // second MESH row lists 3, 0, 1, 3: a count of three, then indices from zero, and with three
    // vertices index 3 is out of range. Lines in BLOCKS don't count as geometry.
    const std::pair<std::string, std::string> cases[] = {
        {"", "The DXF is missing its EOF marker."},
        {"0\nSECTION\n2\nENTITIES\n" + line + "0\nENDSEC\n", "The DXF is missing its EOF marker."},
        {dxf(line) + "0\nEOF\n", damaged},
        {dxf(line) + "999\nx\n", damaged},
        {"0\nSECTION\n1\nENTITIES\n" + line + "0\nENDSEC\n0\nEOF\n", damaged},
        {dxf(line) + "0\n", damaged},
        {dxf(line + "1072\nx\n"), damaged},
        {dxf(line + "-1\nx\n"), damaged},
        {dxf(line + "8\n" + std::string(8193, 'x') + "\n"), damaged},
        {dxf("0\nINSERT\n2\nblock\n"), "DXF INSERT entities aren't supported yet."},
        {dxf("0\nSPLINE\n"), "DXF SPLINE entities aren't supported yet."},
        {dxf("0\nVERTEX\n10\n0\n20\n0\n"), "DXF VERTEX entities aren't supported yet."},
        {dxf(line + "31\n5\n"), "3D LINE projection isn't supported. Use mesh entities."},
        {dxf(line + "210\n1\n"), "DXF extrusion directions and thickness aren't supported."},
        {dxf(line + "230\n-1\n"), "DXF extrusion directions and thickness aren't supported."},
        {dxf(line + "39\n2\n"), "DXF extrusion directions and thickness aren't supported."},
        {dxf(line + "39\nthick\n"), damaged},
        {dxf("0\nLINE\n10\n0\n20\n0\n11\n1\n"), damaged},
        {dxf("0\nLINE\n10\nnan\n20\n0\n11\n1\n21\n1\n"), damaged},
        {dxf("0\nLINE\n10\n1000000001\n20\n0\n11\n1\n21\n1\n"), damaged},
        {dxf("0\nPOLYLINE\n70\n0\n0\nSEQEND\n"), "Only polyface POLYLINE meshes are supported."},
        {dxf("0\nPOLYLINE\n70\n64\n0\nVERTEX\n70\n192\n10\n0\n20\n0\n0\nSEQEND\n"), damaged},
        {dxf("0\nLWPOLYLINE\n90\n2\n10\n0\n20\n0\n10\n1\n20\n1\n42\n0.5\n"),
         "Curved or elevated DXF polylines aren't supported."},
        {dxf("0\nLWPOLYLINE\n90\n2\n38\n1\n10\n0\n20\n0\n10\n1\n20\n1\n"),
         "Curved or elevated DXF polylines aren't supported."},
        {dxf("0\nLWPOLYLINE\n90\n3\n10\n0\n20\n0\n10\n1\n20\n1\n"),
         "Curved or elevated DXF polylines aren't supported."},
        {dxf("0\nLWPOLYLINE\n10\n0\n20\n0\n10\n1\n20\n1\n"), damaged},
        {dxf("0\nCIRCLE\n10\n0\n20\n0\n30\n1\n40\n1\n"), "Elevated DXF drawings aren't supported."},
        {dxf("0\nCIRCLE\n10\n0\n20\n0\n40\n0\n"), damaged},
        {dxf("0\nARC\n10\n0\n20\n0\n40\n1\n50\n0\n"), damaged},
        {dxf("0\nTEXT\n10\n0\n20\n0\n40\n1\n1\nx\n72\n1\n"),
         "Aligned, mirrored or oblique DXF text isn't supported."},
        {dxf("0\nTEXT\n10\n0\n20\n0\n40\n1\n1\nx\n41\n2\n"),
         "Aligned, mirrored or oblique DXF text isn't supported."},
        {dxf("0\nTEXT\n10\n0\n20\n0\n40\n1\n1\nx\n72\n0.5\n"), damaged},
        {dxf("0\nPOLYLINE\n70\n64\n0\nVERTEX\n70\n192\n10\n0\n20\n0\n0\nVERTEX\n70\n192\n10\n1\n20\n0\n"
             "0\nVERTEX\n70\n192\n10\n0\n20\n1\n0\nVERTEX\n70\n128\n71\n1\n72\n2\n73\n-2\n0\nSEQEND\n"),
         "The DXF contains a face with fewer than three distinct vertices."},
        {dxf("0\nPOLYLINE\n70\n64\n0\nVERTEX\n70\n192\n10\n0\n20\n0\n0\nVERTEX\n70\n128\n71\n1\n72\n2\n73\n3"
             "\n"
             "0\nSEQEND\n"),
         damaged},
        {dxf("0\nMESH\n92\n3\n10\n0\n20\n0\n30\n0\n10\n1\n20\n0\n30\n0\n"), damaged},
        {dxf("0\nMESH\n92\n3\n10\n0\n20\n0\n30\n0\n10\n1\n20\n0\n30\n0\n10\n0\n20\n1\n30\n0\n93\n4\n90\n3\n90"
             "\n0\n"
             "90\n1\n90\n3\n"),
         damaged},
        {dxf(line + triangle), "Mixed 2D and mesh DXF drawings need separate exports."},
        {dxf(""), "The DXF has no supported geometry."},
        {"0\nSECTION\n2\nBLOCKS\n" + line + "0\nENDSEC\n0\nEOF\n", "The DXF has no supported geometry."},
        {dxf("0\nTEXT\n10\n0\n20\n0\n40\n1\n1\na\tb\n"), "(none)"},
    };
    // The message is cut to 200 characters because one row holds a value of more than 8000.
    for (const auto& [text, sentence] : cases)
        EXPECT_EQ(problem(text), sentence) << text.substr(0, 200);
}

TEST_F(DXFReaderTest, EntityAndMeshLimits) {
    const std::string circle = "0\nCIRCLE\n10\n0\n20\n0\n40\n1\n";
    std::string many;
    // The limit of 100,000 entities is inclusive: this many are accepted and one more circle is
    // refused.
    for (int i = 0; i < 100000; ++i)
        many += circle;
    EXPECT_EQ(problem(dxf(many)), "(none)");
    EXPECT_EQ(problem(dxf(many + circle)), "The DXF contains too many entities.");

    const std::string quad = "0\n3DFACE\n10\n0\n20\n0\n11\n1\n21\n0\n12\n1\n22\n1\n13\n0\n23\n1\n";
    std::string faces;
    // Each quad adds four vertices even though all of them lie in the same place, so 50,000 quads
    // reach exactly 200,000. One more makes 200,004 vertices, while the number of faces is still
    // far below the limit.
    for (int i = 0; i < 50000; ++i)
        faces += quad;
    EXPECT_EQ(problem(dxf(faces)), "(none)");
    EXPECT_EQ(problem(dxf(faces + quad)), "The DXF mesh exceeds 200,000 vertices or faces.");
}

TEST_F(DXFReaderTest, DrawingsBecomeSVG) {
    // The polyline carries a bulge (42) of 0, which counts as straight and is allowed. The text
    // has no value for code 1, and the circle's x is written with a plus sign; neither is an
    // error.
    const std::string text =
        dxf("0\nLWPOLYLINE\n70\n1\n90\n3\n10\n0\n20\n0\n42\n0\n10\n4\n20\n0\n10\n4\n20\n3\n"
            "0\nTEXT\n10\n0\n20\n0\n40\n1\n"
            "0\nCIRCLE\n10\n+2\n20\n2\n40\n1\n");
    const SourceInfo info = describe("plan.dxf", text);
    EXPECT_EQ(info.family, FileFamily::drawing);
    EXPECT_EQ(info.detail, "ASCII DXF drawing");
    EXPECT_TRUE(info.isText);
    EXPECT_FALSE(info.problem);
    EXPECT_EQ(DXFReader::shared.extraRoutes(info), (std::vector<OutputFormat>{F::svg, F::pdf, F::png}));
    const std::string svg = convert(info, F::svg, "plan.svg");
    std::size_t paths = 0;
    for (std::size_t at = 0; (at = svg.find("<path", at)) != std::string::npos; ++at)
        ++paths;
    EXPECT_EQ(paths, 3u);
    // The text has no content, so its element is empty. Negating a zero gives -0.0, and the
    // expected string keeps that sign.
    EXPECT_NE(svg.find("font-family=\"sans-serif\" fill=\"#26384b\" stroke=\"none\" transform=\"rotate(-0.0 "
                       "0.0 -0.0)\"></text>"),
              std::string::npos);
    // DXF's y axis points up and SVG's points down, so the centre (2, 2) is drawn at y -2.0.
    EXPECT_NE(svg.find("<circle cx=\"2.0\" cy=\"-2.0\" r=\"1.0\"/>"), std::string::npos);
    // A drawing has no faces to export, so OBJ is declined.
    EXPECT_EQ(convert(info, F::obj, "plan.obj"), "");

    // Line ends don't matter.
    std::string crlf;
    // Doubles each line end to CR LF and leaves the rest alone. The SVG must then match the first
    // one exactly, so no carriage return may end up in a value.
    for (const char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const SourceInfo windows = describe("windows.dxf", crlf);
    EXPECT_FALSE(windows.problem);
    EXPECT_EQ(convert(windows, F::svg, "windows.svg"), svg);
}

TEST_F(DXFReaderTest, MeshesBecomeOBJ) {
    // Unlike the triangle it gives no z values, and it has four different corners, so it stays one
    // face of four.
    const std::string quad = "0\n3DFACE\n10\n0\n20\n0\n11\n1\n21\n0\n12\n1\n22\n1\n13\n0\n23\n1\n";
    // A cube as a polyface mesh: 8 positions and 6 faces, some edges invisible (negative).
    std::string cube = "0\nPOLYLINE\n70\n64\n";
    // The bits of i give the corner: 5 is binary 101, so x is 1, y is 0 and z is 1. Polyface
    // indices start at 1, so face entry n means corner n - 1.
    for (int i = 0; i < 8; ++i)
        cube += "0\nVERTEX\n70\n192\n10\n" + std::to_string(i & 1) + "\n20\n" + std::to_string((i >> 1) & 1) +
                "\n30\n" + std::to_string(i >> 2) + "\n";
    const int faces[6][4] = {{1, 2, 4, 3}, {5, 6, 8, 7}, {1, 2, 6, 5},
                             {3, 4, 8, 7}, {1, 3, 7, 5}, {2, 4, 8, 6}};
    // The second and fourth indices are negative, which marks hidden edges. The sign must be
    // dropped, and the face stays whole.
    for (const auto& face : faces)
        cube += "0\nVERTEX\n70\n128\n71\n" + std::to_string(face[0]) + "\n72\n-" + std::to_string(face[1]) +
                "\n73\n" + std::to_string(face[2]) + "\n74\n-" + std::to_string(face[3]) + "\n";
    cube += "0\nSEQEND\n";
    // Code 92 announces four vertices and 93 a face list of five numbers: the count 4, then
    // indices 0 to 3. These start at zero, unlike those of the polyface mesh.
    const std::string mesh = "0\nMESH\n92\n4\n10\n0\n20\n0\n30\n0\n10\n1\n20\n0\n30\n0\n10\n1\n20\n1\n30\n0\n"
                             "10\n0\n20\n1\n30\n0\n93\n5\n90\n4\n90\n0\n90\n1\n90\n2\n90\n3\n94\n0\n";

    const SourceInfo info = describe("model.dxf", dxf(triangle + quad + cube + mesh));
    ASSERT_FALSE(info.problem) << *info.problem;
    EXPECT_EQ(info.family, FileFamily::model3D);
    EXPECT_EQ(info.detail, "ASCII DXF mesh · geometry only");
    EXPECT_TRUE(DXFReader::shared.extraRoutes(info).empty());
    EXPECT_EQ(convert(info, F::svg, "model.svg"), "");
    const std::string obj = convert(info, F::obj, "model.obj");
    EXPECT_TRUE(obj.starts_with("# DXF mesh geometry\nv 0.0 0.0 0.0\nv 1.0 0.0 0.0\nv 0.0 1.0 0.0\n")) << obj;
    // OBJ numbers vertices from 1 across the whole file, so each entity's indices are shifted by
    // the vertices before it. The triangle uses 1 to 3 and the quad 4 to 7. The cube starts at 8,
    // which turns its first face 1, 2, 4, 3 into 8 9 11 10.
    EXPECT_NE(obj.find("\nf 1 2 3\nf 4 5 6 7\nf 8 9 11 10\n"), std::string::npos) << obj;
    EXPECT_TRUE(obj.ends_with("f 16 17 18 19\n")) << obj;
    std::size_t vertices = 0, faceLines = 0;
    // Looks at the two characters after each line end. The first line is a comment, so skipping it
    // loses nothing, and after the final newline compare starts at the end of the string, which is
    // allowed and doesn't match.
    for (std::size_t at = 0; (at = obj.find('\n', at)) != std::string::npos; ++at) {
        vertices += obj.compare(at + 1, 2, "v ") == 0;
        faceLines += obj.compare(at + 1, 2, "f ") == 0;
    }
    // Triangle, quad, cube and mesh in that order. Corners shared between entities aren't merged.
    EXPECT_EQ(vertices, 3u + 4 + 8 + 4);
    EXPECT_EQ(faceLines, 1u + 1 + 6 + 1);
}

TEST_F(DXFReaderTest, ConversionNeedsOneOutput) {
    const SourceInfo info = describe("two.dxf", dxf(line));
    ConversionContext context;
    context.options.format = F::svg;
    context.job = std::make_shared<BakeJob>();
    context.work = folder.path();
    const std::vector<fs::path> urls = {folder / "a.svg", folder / "b.svg"};
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { DXFReader::shared.convert(info, {}, urls, context); }),
              "DXF conversion needs one output file.");
    // Cancelled only after the first check, because both calls use the same context. The second
    // call has a valid single output, so the cancel alone stops it, and no file may be left
    // behind.
    context.job->cancel();
    const std::vector<fs::path> one = {folder / "c.svg"};
    EXPECT_TRUE(TestSupport::sentenceOf<BakeError>([&] {
                    DXFReader::shared.convert(info, {}, one, context);
                }).starts_with("Cancelled"));
    EXPECT_FALSE(fs::exists(one.front()));
}

} // namespace

} // namespace DXFReaderTestsFile
