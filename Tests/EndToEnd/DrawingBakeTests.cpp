/*
 * Turns DXF drawings and meshes, G-code toolpaths and diagram files into SVG, PDF, PNG and OBJ
 * with the command-line program, and measures the results with outside tools. Sources come from
 * library scripts or literals; the tests compare the line that inspect prints and then convert.
 * The fixture's checkSVG parses and draws an SVG and holds the picture's size against the SVG's
 * own attributes, while pngSize reads sizes for the PNG checks. Drawings outside the supported
 * range must be answered with the reason.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"

namespace DrawingBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

// Writes the drawings with the DXF library: plans with every supported 2D entity, and meshes of 3DFACE
// triangles and quads, a polyface cube with invisible (negative) edges and, from R2000 on, a MESH.
const char* const ezdxfScript = R"(
import sys, ezdxf
out = sys.argv[1]
for version in ("R12", "R2000"):
    doc = ezdxf.new(version)
    msp = doc.modelspace()
    msp.add_line((0, 0), (10, 0))
    msp.add_circle((5, 5), 2)
    msp.add_arc((5, 5), 3, 350, 10)
    msp.add_text("Part <A> & B", dxfattribs={"height": 1.5, "insert": (1, 8), "rotation": 30})
    if version != "R12":
        msp.add_lwpolyline([(0, 0), (4, 0), (4, 3)], close=True)
    doc.saveas(f"{out}/plan-{version}.dxf")

    doc = ezdxf.new(version)
    msp = doc.modelspace()
    msp.add_3dface([(0, 0, 0), (1, 0, 0), (0, 1, 0)])
    msp.add_3dface([(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)])
    cube = msp.add_polyface()
    p = [(x, y, z) for z in (2, 3) for y in (0, 1) for x in (0, 1)]
    for face in ((0, 1, 3, 2), (4, 5, 7, 6), (0, 1, 5, 4), (2, 3, 7, 6), (0, 2, 6, 4), (1, 3, 7, 5)):
        cube.append_face([p[i] for i in face])
    cube.optimize()
    for face in cube.faces():
        face[-1].dxf.vtx1 = -abs(face[-1].dxf.vtx1)
    if version != "R12":
        mesh = msp.add_mesh()
        with mesh.edit_data() as data:
            data.vertices = [(5, 0, 0), (6, 0, 0), (6, 1, 0), (5, 1, 0), (5.5, 0.5, 1)]
            data.faces = [(0, 1, 2, 3), (0, 1, 4), (1, 2, 4)]
    doc.saveas(f"{out}/mesh-{version}.dxf")
)";

// A draw.io file whose one page is stored as the editor stores it: percent-encoded, raw DEFLATE, Base64.
const char* const drawioScript = R"(
import sys, zlib, base64, urllib.parse
page = ('<mxGraphModel><root><mxCell id="0"/><mxCell id="1" parent="0"/>'
        '<mxCell id="a" value="Start &amp; go" style="rounded=1" vertex="1" parent="1">'
        '<mxGeometry width="100" height="60" as="geometry"/></mxCell>'
        '<mxCell id="b" value="End" style="ellipse" vertex="1" parent="1">'
        '<mxGeometry x="300" width="100" height="60" as="geometry"/></mxCell>'
        '<mxCell id="e" value="next" edge="1" parent="1" source="a" target="b">'
        '<mxGeometry relative="1" as="geometry"/></mxCell></root></mxGraphModel>')
deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
data = deflate.compress(urllib.parse.quote(page).encode()) + deflate.flush()
with open(sys.argv[1], "w") as f:
    f.write('<mxfile host="test"><diagram id="p1" name="Page-1">' + base64.b64encode(data).decode() +
            '</diagram></mxfile>')
)";

class DrawingBake : public BakeTestSupport::BakeTest {
  protected:
    static bool tools(std::initializer_list<const char*> programs) {
        return std::all_of(programs.begin(), programs.end(), [](const char* p) { return fs::exists(p); });
    }
    // vipsheader prints a number and a newline. The leading 0 makes empty output read as 0 instead
    // of making stol throw; "01200" still reads as 1200 because stol works in base 10 by default.
    static std::pair<long, long> pngSize(const fs::path& png) {
        const auto width = TestSupport::capture({"/usr/bin/vipsheader", "-f", "width", png.string()}).out;
        const auto height = TestSupport::capture({"/usr/bin/vipsheader", "-f", "height", png.string()}).out;
        return {std::stol("0" + width), std::stol("0" + height)};
    }
    // Finds the attribute's first use in the text. The leading space keeps width from matching
    // inside stroke-width. For width the number starts 8 characters on, 5 for the name and 3 for
    // the space, the equals sign and the quote; stol stops at the closing quote. A missing
    // attribute gives -1, which no picture size equals.
    static long svgAttribute(const std::string& svg, const std::string& name) {
        const std::size_t at = svg.find(" " + name + "=\"");
        return at == std::string::npos ? -1 : std::stol(svg.substr(at + name.size() + 3));
    }
    // The SVG is well-formed and the SVG library draws it at its own width and height.
    void checkSVG(const fs::path& svg) {
        SCOPED_TRACE(svg.string());
        EXPECT_EQ(TestSupport::capture({"/usr/bin/xmllint", "--noout", svg.string()}).status, 0);
        const fs::path drawn = folder / (svg.stem().string() + "-drawn.png");
        ASSERT_EQ(TestSupport::capture({"/usr/bin/rsvg-convert", svg.string(), "-o", drawn.string()}).status,
                  0);
        const std::string text = TestSupport::readFile(svg);
        EXPECT_EQ(pngSize(drawn), std::make_pair(svgAttribute(text, "width"), svgAttribute(text, "height")));
    }

    // The decoder's temporary drawings land here, where the test can see that none is left.
    TestSupport::TemporaryFolder temporary;
    // Must stay below temporary, because members are initialised in the order of declaration and
    // this one needs the folder's path. The programs started by a test inherit the variable.
    TestSupport::ScopedVariable tmpdir{"TMPDIR", temporary.path().string()};
};

TEST_F(DrawingBake, DXFFromTheDrawingLibrary) {
    if (!tools({"/usr/bin/xmllint", "/usr/bin/rsvg-convert", "/usr/bin/pdfinfo", "/usr/bin/vipsheader",
                "/usr/bin/assimp"}) ||
        TestSupport::capture({"/usr/bin/python3", "-c", "import ezdxf"}).status != 0)
        GTEST_SKIP()
            << "python3-ezdxf, librsvg2-bin, poppler-utils, libvips-tools or assimp-utils are missing";
    const fs::path in = folder / "in";
    fs::create_directories(in);
    ASSERT_EQ(TestSupport::capture({"/usr/bin/python3", "-c", ezdxfScript, in.string()}).status, 0);

    for (const std::string version : {"R12", "R2000"}) {
        SCOPED_TRACE(version);
        const fs::path plan = in / ("plan-" + version + ".dxf");
        const Outcome inspect = run({"inspect", plan.string()});
        EXPECT_EQ(inspect.out, "drawing\tASCII DXF drawing\t\n");
        checkSVG(convert(plan, "svg"));
        const fs::path pdf = convert(plan, "pdf");
        const Outcome pages = TestSupport::capture({"/usr/bin/pdfinfo", pdf.string()});
        EXPECT_EQ(pages.status, 0);
        EXPECT_NE(pages.out.find("Pages:           1\n"), std::string::npos) << pages.out;
        // The longer side is drawn to 1200 pixels, and one more is accepted for rounding.
        const auto [width, height] = pngSize(convert(plan, "png"));
        EXPECT_TRUE(std::max(width, height) == 1200 || std::max(width, height) == 1201)
            << width << "x" << height;

        const fs::path mesh = in / ("mesh-" + version + ".dxf");
        EXPECT_EQ(run({"inspect", mesh.string()}).out, "model3D\tASCII DXF mesh · geometry only\t\n");
        const fs::path obj = convert(mesh, "obj");
        const std::string info = TestSupport::capture({"/usr/bin/assimp", "info", obj.string()}).out;
        // Triangles, quads and a cube of six quads; R2000 adds a MESH of one quad and two triangles.
        // The library counts faces after splitting quads into triangles.
        const bool r12 = version == "R12";
        // For R12 the vertices are 3 for the triangle, 4 for the quad and 8 for the cube, 15 in
        // all. The faces are 1, 2 and 12 after splitting, also 15. The MESH of R2000 adds 5
        // vertices, making 20, and 2 + 1 + 1 faces, making 19.
        EXPECT_NE(info.find(r12 ? "Vertices:           15" : "Vertices:           20"), std::string::npos)
            << info;
        EXPECT_NE(info.find(r12 ? "Faces:              15" : "Faces:              19"), std::string::npos)
            << info;
        const std::string text = TestSupport::readFile(obj);
        // The OBJ itself keeps quads whole: 1 triangle, 1 quad and 6 cube sides make 8 faces, and
        // the MESH adds 3. The count takes in any letter f in the file, so a comment or name with
        // an f in the output would change it.
        EXPECT_EQ(std::count(text.begin(), text.end(), 'f'), r12 ? 8 : 11);
    }
}

TEST_F(DrawingBake, DrawingsThatCantBeDrawnSayWhy) {
    const fs::path insert =
        folder.write("in/blocks.dxf", "0\nSECTION\n2\nENTITIES\n0\nINSERT\n2\nDOOR\n0\nENDSEC\n0\nEOF\n");
    EXPECT_EQ(run({"inspect", insert.string()}).out,
              "drawing\tASCII DXF drawing\tDXF INSERT entities aren't supported yet.\n");
    const Outcome refused = run({"convert", "--format", "svg", insert.string()});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("DXF INSERT entities aren't supported yet."), std::string::npos)
        << refused.err;
    // A drawing template shipped with the geodata library is a header without its end.
    if (fs::exists("/usr/share/gdal/header.dxf")) {
        EXPECT_EQ(run({"inspect", "/usr/share/gdal/header.dxf"}).out,
                  "drawing\tASCII DXF drawing\tThe DXF is missing its EOF marker.\n");
    }

    const fs::path arcs = folder.write("in/arcs.gcode", "G21\nG90\nG1 X0 Y0\nG2 X10 Y0 I5 J0\n");
    const Outcome arc = run({"convert", "--format", "svg", arcs.string()});
    EXPECT_NE(arc.err.find("Rotary axes, arcs and offsets aren't supported in this toolpath preview."),
              std::string::npos)
        << arc.err;
}

TEST_F(DrawingBake, GCodeToolpaths) {
    if (!tools({"/usr/bin/xmllint", "/usr/bin/rsvg-convert", "/usr/bin/pdfinfo", "/usr/bin/vipsheader"}))
        GTEST_SKIP() << "librsvg2-bin, poppler-utils or libvips-tools are missing";
    // M82 makes the E values absolute, so a G1 extrudes when its E is above the one before: 2.5,
    // then 4, then 5.5 after the retraction to 3 and the return to 4.
    const fs::path part =
        folder.write("in/part.gcode", "; sliced\nM82\nG21\nG90\nG92 E0\nM104 S200\n"
                                      "G0 X10 Y10 F6000\nG1 X60 Y10 E2.5 F1200\nG1 X60 Y40 E4\n"
                                      "G1 E3 ; retract\nG0 X10 Y40\nG1 E4\nG1 X10 Y10 E5.5\n");
    EXPECT_EQ(run({"inspect", part.string()}).out,
              "drawing\tG-code XY toolpath · solid extrusion, faint travel\t\n");
    const fs::path svg = convert(part, "svg");
    checkSVG(svg);
    const std::string text = TestSupport::readFile(svg);
    // Five of the lines match the five moves that change X or Y, two G0 and three G1. The steps to
    // E3 and E4 stay in place and add no line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 5) << text;
    EXPECT_NE(TestSupport::capture({"/usr/bin/pdfinfo", convert(part, "pdf").string()}).out.find("Pages:"),
              std::string::npos);
    EXPECT_EQ(pngSize(convert(part, "png")).first, 1200);
}

TEST_F(DrawingBake, DiagramsDrawnAsSVGAndThroughIt) {
    if (!tools({"/usr/bin/xmllint", "/usr/bin/rsvg-convert", "/usr/bin/vipsheader", "/usr/bin/python3"}))
        GTEST_SKIP() << "librsvg2-bin, libvips-tools or python3 are missing";
    // The text holds a < that must be escaped and the control character U+0001, which XML 1.0
    // doesn't allow, so xmllint would reject an SVG that passed it through. Its x is given twice,
    // the second time as a word, and the ellipse's width is too large for a double. The drawing
    // must convert all the same.
    const fs::path board = folder.write(
        "in/Board.excalidraw",
        R"({"type":"excalidraw","version":2,"elements":[)"
        R"({"type":"rectangle","x":10,"y":20,"width":100,"height":50,"strokeColor":"#1971c2","backgroundColor":"#a5d8ff"},)"
        R"({"type":"arrow","x":110,"y":45,"points":[[0,0],[80,0]],"startArrowhead":"bar"},)"
        R"({"type":"text","x":20,"y":30,"fontSize":16,"text":"a < b\u0001","x":"nan"},)"
        R"({"type":"ellipse","x":190,"y":20,"width":1e999,"height":50}],"appState":{"viewBackgroundColor":"#fff9db"}})");
    // The size fits x from 0 to 190 and y from 20 to 70 with 20 added on each side: 190 + 40 and
    // 50 + 40.
    EXPECT_EQ(run({"inspect", board.string()}).out, "image\tExcalidraw drawing · 230 × 90\t\n");
    const fs::path svg = convert(board, "svg");
    EXPECT_EQ(svg.filename(), "Board.svg");
    checkSVG(svg);
    const fs::path png = convert(board, "png");
    EXPECT_EQ(png.filename(), "Board.png");
    EXPECT_EQ(pngSize(png), std::make_pair(230L, 90L));

    const fs::path flow = folder / "in/Flow.drawio";
    ASSERT_EQ(TestSupport::capture({"/usr/bin/python3", "-c", drawioScript, flow.string()}).status, 0);
    // The boxes reach from 0 to 400 across and from 0 to 60 down, and 20 on each side makes 440 ×
    // 100.
    EXPECT_EQ(run({"inspect", flow.string()}).out, "image\tdraw.io diagram · 440 × 100\t\n");
    const fs::path flowSVG = convert(flow, "svg");
    checkSVG(flowSVG);
    // The edge runs from the middle of the first box's right side, x 100 and half of the height
    // 60, to the middle of the other's left side at x 300. The points are in the page's own
    // coordinates, without the margin.
    EXPECT_NE(TestSupport::readFile(flowSVG).find("<polyline points=\"100.0,30.0 300.0,30.0\""),
              std::string::npos);
    EXPECT_EQ(pngSize(convert(flow, "png")), std::make_pair(440L, 100L));
    // No drawing is left in the temporary folder.
    for (const auto& entry : fs::directory_iterator(temporary.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("calyxa-diagram-")) << entry.path();
}

} // namespace

} // namespace DrawingBakeTestsFile
