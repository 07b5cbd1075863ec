// Real files: the assimp test models, and files made by other programs, read by our own readers and
// checked against assimp's reading of the same source.
#include <gtest/gtest.h>

#include "KilnhouseCore/Contributed/PointModelReader.h"
#include "KilnhouseCore/Contributed/VoxelStudio.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/FBX.h"
#include "KilnhouseCore/Models/MeshBuilder.h"
#include "KilnhouseCore/Models/VRMLModels.h"
#include "TestSupport.h"

namespace SceneFileTestsFile {

using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

// Sample paths in these tests are built on this root. haveSamples() checks that the root exists,
// not that each named file does.
const fs::path samples = "/usr/share/assimp/models";

using TestSupport::bakeSentence;

// assimp's count of faces after its reading (triangulated).
long assimpFaces(const fs::path& file) {
    // The number after the first "Faces:" is taken: at + 6 steps over the label, and std::stol
    // skips the blanks in front of the digits. Without the label the result is -1, which no real
    // triangle count equals, so a failed run shows as a mismatch.
    const std::string info = TestSupport::capture({"/usr/bin/assimp", "info", file.string()}).out;
    const auto at = info.find("Faces:");
    return at == std::string::npos ? -1 : std::stol(info.substr(at + 6));
}

// Triangles in assimp's own OBJ export of the file, which keeps degenerate faces (its `info` drops
// them): an n-gon counts n - 2.
long exportedTriangles(const fs::path& file, const fs::path& folder) {
    // Only the stem goes into the name, so FBX/box.fbx and FBX/embedded_ascii/box.FBX both map to
    // box-assimp.obj in a shared folder. That works because each call reads its export back before
    // the next call writes one.
    const fs::path obj = folder / (file.stem().string() + "-assimp.obj");
    if (TestSupport::capture({"/usr/bin/assimp", "export", file.string(), obj.string(), "-fobj"}).status != 0)
        return -1;
    long triangles = 0;
    const std::string text = TestSupport::readFile(obj);
    // Walks the text line by line through views, without copying. A last line with no newline ends
    // at text.size(), and at then passes the size, which ends the loop.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + at, end - at);
        if (line.starts_with("f ")) {
            long corners = 0;
            // A corner is counted wherever a blank is followed by a non-blank, so doubled or
            // trailing blanks add nothing. "f 1/1/1 2/2/2 3/3/3 4/4/4" has four such places and
            // adds 4 - 2 = 2 triangles; a two-cornered face adds 0.
            for (std::size_t k = 1; k < line.size(); ++k)
                corners += line[k - 1] == ' ' && line[k] != ' ';
            triangles += corners - 2;
        }
        at = end + 1;
    }
    return triangles;
}

// The second half of the pair is a flat index list with three entries for each triangle, hence the
// division.
std::size_t fbxTriangles(const fs::path& file) {
    return MeshBuilder::triangles(FBX::read(file)).second.size() / 3;
}

bool haveSamples() {
    return fs::exists(samples) && fs::exists("/usr/bin/assimp");
}

} // namespace

TEST(SceneFiles, FBXSamples) {
    if (!haveSamples())
        GTEST_SKIP() << "assimp-testmodels and assimp-utils are missing";
    // Binary 7400 and 7500 (booleans of code 'c', compressed and not); ASCII 7.4, 7.5 and 7.7.
    const TemporaryFolder folder;
    for (const char* name :
         {"FBX/box.fbx", "FBX/phong_cube.fbx", "FBX/spider.fbx", "FBX/boxWithCompressedCTypeArray.FBX",
          "FBX/boxWithUncompressedCTypeArray.FBX", "FBX/embedded_ascii/box.FBX", "FBX/cubes_with_names.fbx",
          "FBX/maxPbrMaterial_metalRough.fbx"}) {
        const fs::path file = samples / name;
        // The cast keeps the comparison signed: exportedTriangles returns -1 when the export
        // fails, and that has to differ from every count.
        EXPECT_EQ(long(fbxTriangles(file)), exportedTriangles(file, folder.path())) << name;
    }
}

TEST(SceneFiles, FBXMadeByAssimp) {
    if (!fs::exists("/usr/bin/assimp") || !fs::exists(samples / "OFF/Wuson.off"))
        GTEST_SKIP() << "assimp-utils and assimp-testmodels are missing";
    const TemporaryFolder folder;
    const fs::path source = samples / "OFF/Wuson.off";
    // Counted once from the OFF source. Both FBX variants are made from it, so both must come back
    // with this number.
    const long expected = assimpFaces(source);
    for (const char* flag : {"-ffbx", "-ffbxa"}) {
        // Skipping the two characters of "-f" names the outputs fbx.fbx and fbxa.fbx, so the
        // second export doesn't overwrite the first.
        const fs::path out = folder / (std::string(flag + 2) + ".fbx");
        ASSERT_EQ(
            TestSupport::capture({"/usr/bin/assimp", "export", source.string(), out.string(), flag}).status,
            0);
        EXPECT_EQ(long(fbxTriangles(out)), expected) << flag;
    }
}

TEST(SceneFiles, OFFSamples) {
    if (!haveSamples())
        GTEST_SKIP() << "assimp-testmodels and assimp-utils are missing";
    for (const char* name : {"OFF/Cube.off", "OFF/Wuson.off"}) {
        const std::string bytes = TestSupport::readFile(samples / name);
        const ContributedMesh mesh = PointModelReader::off(bytes, nullptr);
        EXPECT_EQ(long(mesh.triangles.size() / 3), assimpFaces(samples / name)) << name;
    }
    // bakeSentence gives the text of the error, or "(no error)" when nothing is thrown, so a
    // reader that accepted either file would fail the comparison.
    EXPECT_EQ(bakeSentence([] {
                  PointModelReader::off(TestSupport::readFile(samples / "invalid/OutOfMemory.off"), nullptr);
              }),
              "The model has damaged or unsupported geometry.");
    EXPECT_EQ(
        bakeSentence([] { PointModelReader::off(TestSupport::readFile(samples / "OFF/invalid.off"), nullptr); }),
        "The model has damaged or unsupported geometry.");
}

TEST(SceneFiles, OFFMadeByOpenSCAD) {
    if (!fs::exists("/usr/bin/openscad"))
        GTEST_SKIP() << "openscad is missing";
    const TemporaryFolder folder;
    // The cylinder runs from z = -1 to z = 11, past both faces of the cube at 0 and 10. The hole
    // therefore goes right through, with no cylinder cap lying in a cube face.
    const fs::path scad = TestSupport::writeFile(
        folder / "m.scad", "difference() { cube(10); translate([5,5,-1]) cylinder(h=12, r=3, $fn=24); }\n");
    const fs::path off = folder / "m.off";
    const auto made = TestSupport::capture({"/usr/bin/openscad", "-o", off.string(), scad.string()});
    // A failed render skips the test, since it says nothing about our reader.
    if (made.status != 0)
        GTEST_SKIP() << "openscad couldn't render here: " << made.err;
    const ContributedMesh mesh = PointModelReader::off(TestSupport::readFile(off), nullptr);
    // Checked on its own so that the test still proves something where assimp isn't installed.
    EXPECT_GT(mesh.triangles.size(), 0u);
    if (fs::exists("/usr/bin/assimp")) {
        EXPECT_EQ(long(mesh.triangles.size() / 3), assimpFaces(off));
    }
}

TEST(SceneFiles, VRMLAndX3DSamples) {
    if (!haveSamples())
        GTEST_SKIP() << "assimp-testmodels and assimp-utils are missing";
    const std::string wuson = VRMLModels::obj(samples / "WRL/Wuson.wrl");
    std::size_t faces = 0;
    // The search resumes one character after the last hit, so the newline that ends one face line
    // can still begin the next match. A face on the very first line would be missed, but the OBJ
    // text opens with a comment line.
    for (std::size_t at = wuson.find("\nf "); at != std::string::npos; at = wuson.find("\nf ", at + 1))
        ++faces;
    // assimp here doesn't read VRML; the same model ships as OFF.
    EXPECT_EQ(long(faces), assimpFaces(samples / "OFF/Wuson.off"));
    const TemporaryFolder folder;
    const fs::path x3d = folder / "wuson.x3d";
    // An assertion, because the lines below read the file this export writes.
    ASSERT_EQ(TestSupport::capture(
                  {"/usr/bin/assimp", "export", (samples / "OFF/Wuson.off").string(), x3d.string(), "-fx3d"})
                  .status,
              0);
    const VRMLModels::Mesh mesh = VRMLModels::x3d(TestSupport::readFile(x3d), "wuson.x3d");
    EXPECT_EQ(long(mesh.triangles.size() / 3), assimpFaces(samples / "OFF/Wuson.off"));
    // A real X3D file names a remote DTD, which is never loaded.
    EXPECT_EQ(
        bakeSentence([] { VRMLModels::obj(samples / "X3D/HelloX3dTrademark.x3d"); }).find("isn't valid X3D"),
        std::string::npos);
}

TEST(SceneFiles, StudioSamples) {
    if (!haveSamples())
        GTEST_SKIP() << "assimp-testmodels and assimp-utils are missing";
    const TemporaryFolder folder;
    // Most exporters write a local matrix and a keyframer section (assimp's own exporter among them);
    // the vertices are in world space whatever they say.
    for (const char* name : {"fels.3ds", "test1.3ds", "RotatingCube.3DS", "CameraRollAnim.3ds",
                             "CameraRollAnimWithChildObject.3ds", "TargetCameraAnim.3ds",
                             "cube_with_diffuse_texture.3DS", "cube_with_specular_texture.3DS",
                             "cubes_with_alpha.3DS"}) {
        const fs::path file = samples / "3DS" / name;
        // Declared outside the lambda so the result outlives it. If reading throws, the mesh stays
        // empty and the count below is compared with 0.
        ContributedMesh mesh;
        EXPECT_EQ(bakeSentence([&] { mesh = VoxelStudio::studio(file, nullptr); }), "(no error)") << name;
        // Compared with the OBJ export instead of assimpFaces, because `info` leaves out
        // degenerate faces and would give a lower count wherever a sample has them.
        EXPECT_EQ(long(mesh.triangles.size() / 3), exportedTriangles(file, folder.path())) << name;
    }
    const fs::path exported = folder / "cube.3ds";
    ASSERT_EQ(TestSupport::capture({"/usr/bin/assimp", "export", (samples / "OFF/Cube.off").string(),
                                    exported.string(), "-f3ds"})
                  .status,
              0);
    EXPECT_EQ(long(VoxelStudio::studio(exported, nullptr).triangles.size() / 3), assimpFaces(samples / "OFF/Cube.off"));
}

} // namespace SceneFileTestsFile
