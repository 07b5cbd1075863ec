/*
 * Checks the VRML and X3D readers on small documents, most of them built as strings in memory. A
 * body is wrapped by wrl() and read into a Mesh of positions and flat index triples, which is then
 * compared by exact values or by counts. Refusals are compared as the sentence bakeSentence
 * returns, and the few cases that depend on a file go through obj() with a temporary folder. The
 * tests share only constant text and small helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/VRMLModels.h"
#include "TestSupport.h"

namespace VRMLModelsTestsFile {

using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

using TestSupport::bakeSentence;

// One four-cornered face, which the readers split into two triangles. Each copy of it therefore
// adds 6 indices, the unit behind the 6, 12 and 18 expected below.
const std::string square =
    "Shape { geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0, 1 0 0, 1 1 0, 0 1 0 ] }"
    " coordIndex [ 0 1 2 3 -1 ] } }";

// The closing newline also ends a comment that a body leaves open on its last line.
std::string wrl(const std::string& body) {
    return "#VRML V2.0 utf8\n" + body + "\n";
}

// Keeps the x values in vertex order, which is enough to tell copies apart when they are moved or
// scaled along x.
std::vector<float> xs(const VRMLModels::Mesh& mesh) {
    std::vector<float> out;
    for (const Float3& p : mesh.positions)
        out.push_back(p[0]);
    return out;
}

} // namespace

TEST(VRMLModels, Recognition) {
    // Recognition needs the extension and the first bytes to agree. "wrl" takes both the #VRML and
    // #X3D headers but no blank before them, "x3dv" takes only #X3D, and "x3d" allows newlines
    // before its markup.
    const struct {
        const char* ext;
        std::string head;
        bool vrml;
    } cases[] = {
        {"wrl", "#VRML V2.0 utf8\n", true},
        {"vrml", "#VRML V1.0 ascii\n", true},
        {"wrl", "#X3D V3.0 utf8\n", true},
        {"wrl", " #VRML V2.0\n", false},
        {"x3dv", "#VRML V2.0\n", false},
        {"x3dv", "#X3D V3.3\n", true},
        {"x3d", "<?xml version=\"1.0\"?>", true},
        {"x3d", "\n\n<X3D>", true},
        {"x3d", "<scene/>", false},
        {"obj", "#VRML V2.0\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VRMLModels::isVRML(TestSupport::bytes(c.head), c.ext), c.vrml) << c.ext << " " << c.head;
}

TEST(VRMLModels, SquareAndOBJText) {
    const VRMLModels::Mesh mesh = VRMLModels::vrml(wrl(square), "s.wrl");
    // OBJ counts vertices from 1, so the triangles 0 1 2 and 0 2 3 are written as 1 2 3 and 1 3 4.
    EXPECT_EQ(VRMLModels::objText(mesh, "s.wrl"),
              "# Converted from s.wrl by Calyxa\nv 0.0 0.0 0.0\nv 1.0 0.0 0.0\nv 1.0 1.0 0.0\nv 0.0 1.0 0.0\n"
              "f 1 2 3\nf 1 3 4\n");
    // CR LF reads the same; a quoted "#" keeps the rest of its line.
    std::string crlf = wrl("WorldInfo { info [ \"a # b\" ] } " + square);
    // After the insertion the newline sits at at + 1, so the search resumes at at + 2. Resuming
    // any earlier would find the same newline again and never end.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2))
        crlf.insert(at, "\r");
    EXPECT_EQ(VRMLModels::vrml(crlf, "s.wrl").triangles, mesh.triangles);
    // The quoted "#" also keeps the later bare "#" from starting a comment, so both squares are
    // read: 2 x 6 = 12 indices. In the next case no quoted "#" comes first, the second square is
    // dropped and 6 remain.
    const std::string quoted = wrl("Anchor { url \"a.wrl#view\" children [ " + square + " ] } # " + square);
    EXPECT_EQ(VRMLModels::vrml(quoted, "s.wrl").triangles.size(), 12u);
    const std::string commented = wrl("Anchor { children [ " + square + " ] } # " + square);
    EXPECT_EQ(VRMLModels::vrml(commented, "s.wrl").triangles.size(), 6u);
}

TEST(VRMLModels, TransformsAndReuse) {
    const auto x = [](const std::string& body) { return xs(VRMLModels::vrml(wrl(body), "t.wrl")); };
    using V = std::vector<float>;
    EXPECT_EQ(x("Transform { translation 10 0 0 children [ " + square + " ] }"), (V{10, 11, 11, 10}));
    // Scale applies before translation: x = 1 becomes 1 * 2 + 10 = 12. The other order would give
    // 22.
    EXPECT_EQ(x("Transform { translation 10 0 0 scale 2 2 2 children [ " + square + " ] }"),
              (V{10, 12, 12, 10}));
    // A quarter turn in radians about z carries the corner (1, 0, 0) to (0, 1, 0). The angle is
    // rounded, hence the tolerance.
    const VRMLModels::Mesh turned =
        VRMLModels::vrml(wrl("Transform { rotation 0 0 1 1.5707964 children [ " + square + " ] }"), "t.wrl");
    EXPECT_NEAR(turned.positions[1][0], 0, 1e-6);
    EXPECT_NEAR(turned.positions[1][1], 1, 1e-6);

    // USE places the shape again under the transform around the USE, not the one around the DEF.
    // The points are added a second time, so x runs 0 1 0 and then 5 6 5.
    const std::string reused =
        "Transform { children [ Shape { geometry DEF F IndexedFaceSet { coord Coordinate { "
        "point [ 0 0 0 1 0 0 0 1 0 ] } coordIndex [ 0 1 2 ] } } ] }"
        "Transform { translation 5 0 0 children [ Shape { geometry USE F } ] }";
    EXPECT_EQ(x(reused), (V{0, 1, 0, 5, 6, 5}));
    // Every choice of a Switch and every level of an LOD.
    EXPECT_EQ(VRMLModels::vrml(wrl("Switch { whichChoice 0 choice [ " + square + " " + square + " ] }"), "t")
                  .triangles.size(),
              12u);
    EXPECT_EQ(VRMLModels::vrml(wrl("LOD { level [ " + square + " " + square + " " + square + " ] }"), "t")
                  .triangles.size(),
              18u);
}

TEST(VRMLModels, FacesAndTriangleSets) {
    using U = std::vector<std::uint32_t>;
    const auto faces = [](const std::string& coordIndex) {
        return VRMLModels::vrml(
                   wrl("Shape { geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0, 1 0 0, 1 1 0,"
                       " 0 1 0 ] } coordIndex [ " +
                       coordIndex + " ] } }"),
                   "f.wrl")
            .triangles;
    };
    // The end of the list closes a face that has no -1, and the face is split as a fan from its
    // first corner.
    EXPECT_EQ(faces("0 1 2 3"), (U{0, 1, 2, 0, 2, 3}));
    // Index 4 is past the four points, so that whole face is dropped while the next one is kept.
    EXPECT_EQ(faces("0 1 4 -1 0 2 3 -1"), (U{0, 2, 3}));
    // Two corners make no triangle, so the first face adds nothing.
    EXPECT_EQ(faces("0 1 -1 1 2 3"), (U{1, 2, 3}));
    // With no index list the points are used in order, three to a triangle. The 19 numbers make
    // six points, and the leftover 7 is ignored.
    const VRMLModels::Mesh triangles =
        VRMLModels::vrml(wrl("Shape { geometry IndexedTriangleSet { coord Coordinate { point [ 0 0 0 1 0 0 0 "
                             "1 0 0 0 1 1 1 1 1 0 1 7 ] } } }"),
                         "t.wrl");
    EXPECT_EQ(triangles.triangles, (U{0, 1, 2, 3, 4, 5}));
    // A point list holding a number beyond a float contributes nothing.
    EXPECT_TRUE(
        VRMLModels::vrml(
            wrl("Shape { geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0 1e39 0 0 0 1 0 ] }"
                " coordIndex [ 0 1 2 ] } }"),
            "f.wrl")
            .triangles.empty());
}

TEST(VRMLModels, X3D) {
    // Two odd cases sit among the plain ones: USE='S' names nothing defined and adds nothing, and
    // the TriangleSet stands outside any Shape yet is still read. That leaves three sets of three
    // points, the 9 positions expected below.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE X3D PUBLIC \"ISO//Web3D//DTD X3D 3.2//EN\" "
        "\"http://www.web3d.org/specifications/x3d-3.2.dtd\">\n"
        "<X3D><Scene><Transform translation='1 2 3'><Shape>"
        "<IndexedFaceSet DEF='F' coordIndex='0 1 2'><Coordinate point='0 0 0, 1 0 0, 0 1 0'/>"
        "</IndexedFaceSet></Shape></Transform>"
        "<Transform translation='0 0 9'><Shape><IndexedFaceSet USE='F'/></Shape></Transform>"
        "<Shape USE='S'/><TriangleSet><Coordinate point='0 0 0 1 0 0 0 1 0'/></TriangleSet>"
        "</Scene></X3D>";
    const VRMLModels::Mesh mesh = VRMLModels::x3d(doc, "s.x3d");
    ASSERT_EQ(mesh.positions.size(), 9u);
    EXPECT_EQ(mesh.positions[0], (Float3{1, 2, 3}));
    EXPECT_EQ(mesh.positions[1], (Float3{2, 2, 3}));
    EXPECT_EQ(mesh.positions[2], (Float3{1, 3, 3}));
    EXPECT_EQ(mesh.positions[3], (Float3{0, 0, 9}));
    EXPECT_EQ(mesh.triangles.size(), 9u);
    EXPECT_EQ(bakeSentence([&] { VRMLModels::x3d("<X3D><Scene>", "s.x3d"); }), "s.x3d isn't valid X3D.");
}

TEST(VRMLModels, Refusals) {
    const TemporaryFolder folder;
    EXPECT_EQ(bakeSentence([&] {
                  VRMLModels::obj(
                      TestSupport::writeFile(folder / "box.wrl", wrl("Shape { geometry Box {} }")));
              }),
              "box.wrl has no faces Calyxa can read. Boxes, spheres and other primitives aren't converted.");
    // The upper-case extension must be recognised too. The face looked for is the second half of
    // the split square.
    EXPECT_NE(VRMLModels::obj(TestSupport::writeFile(folder / "sq.WRL", wrl(square))).find("\nf 1 3 4\n"),
              std::string::npos);

    // DEF/USE doubling: 40 levels of two uses each would mean 2^40 copies. The budgets are the file's
    // real ones scaled down, so the test stays small.
    const VRMLModels::Budget small{20'000, 60'000, 200'000};
    // Each level draws the one below it twice: L1 holds 2 triangles, L2 holds 4 and L10 already
    // 1,024, while the text grows by one line a level.
    std::string doubled =
        "DEF L0 Shape { geometry IndexedFaceSet { coord Coordinate { point [ 0 0 0 1 0 0 0 1 0 ] }"
        " coordIndex [ 0 1 2 ] } }\n";
    for (int i = 1; i <= 40; ++i)
        doubled += "DEF L" + std::to_string(i) + " Group { children [ USE L" + std::to_string(i - 1) +
                   " USE L" + std::to_string(i - 1) + " ] }\n";
    EXPECT_EQ(bakeSentence([&] { VRMLModels::vrml(wrl(doubled), "d.wrl", small); }),
              "d.wrl is too large to read.");
    // The same with empty groups ends as well.
    std::string empty = "DEF L0 Group { }\n";
    // These groups never produce a vertex or a triangle, so a limit on geometry alone wouldn't
    // stop the doubling; the walk through the nodes has to be limited as well.
    for (int i = 1; i <= 60; ++i)
        empty += "DEF L" + std::to_string(i) + " Group { children [ USE L" + std::to_string(i - 1) +
                 " USE L" + std::to_string(i - 1) + " ] }\n";
    EXPECT_EQ(bakeSentence([&] { VRMLModels::vrml(wrl(empty), "e.wrl", small); }), "e.wrl is too large to read.");
    // X3D reuse of one face set, many times over.
    std::string x3d = "<X3D><Scene><Shape><IndexedFaceSet DEF='F' coordIndex='";
    // A thousand faces over the same three points: 3,000 indices for each use of the set, with
    // very few vertices.
    for (int i = 0; i < 1'000; ++i)
        x3d += "0 1 2 -1 ";
    x3d += "'><Coordinate point='0 0 0 1 0 0 0 1 0'/></IndexedFaceSet></Shape>";
    for (int i = 0; i < 100; ++i)
        x3d += "<IndexedFaceSet USE='F'/>";
    x3d += "</Scene></X3D>";
    EXPECT_EQ(bakeSentence([&] { VRMLModels::x3d(x3d, "u.x3d", small); }), "u.x3d is too large to read.");
    // The defining set and its 100 uses give 101 x 3,000 = 303,000 indices. That is above every
    // number in the small budget, yet the default budget accepts the same document.
    EXPECT_EQ(VRMLModels::x3d(x3d, "u.x3d").triangles.size(), 101u * 3'000);
}

} // namespace VRMLModelsTestsFile
