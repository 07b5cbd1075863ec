/*
 * Checks the harness on scene and mesh formats and on point clouds. The sources are made on the
 * spot by assimp, by literal text or by small Python scripts that pack the bytes, apart from one
 * fixture. Meshes are converted to PLY, OBJ and GLB and judged by their face count; point clouds,
 * which have no faces, are judged by their coordinates and by the mesh formats they must not be
 * offered. The inspect reports are compared word for word.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"
#include "BuildPaths.h"

namespace SceneModelBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

class SceneModelBake : public BakeTestSupport::BakeTest {
  protected:
    // Runs a script with its arguments from sys.argv[1] on and returns what it printed. A failing
    // script is recorded as a test failure, but its output is still returned.
    static std::string python(const std::string& script, const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> command = {"/usr/bin/python3", "-c", script};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const Outcome outcome = TestSupport::capture(command);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return outcome.out;
    }
};

// The counts are 8 corners, 6 faces and 12 edges. Each face line starts with its number of
// corners, so these are quads, and a converter must split them into 6 * 2 = 12 triangles.
const char* const offBox = "OFF\n8 6 12\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 0 2\n1 0 2\n1 1 2\n0 1 2\n"
                           "4 0 3 2 1\n4 4 5 6 7\n4 0 1 5 4\n4 1 2 6 5\n4 2 3 7 6\n4 3 0 4 7\n";

// The same corners and faces as offBox, with -1 ending each face. The transform moves the box up
// by 1, which leaves the face count alone.
const char* const wrlBox =
    "#VRML V2.0 utf8\nTransform { translation 0 0 1 children [ Shape { geometry IndexedFaceSet {\n"
    " coord Coordinate { point [ 0 0 0, 1 0 0, 1 1 0, 0 1 0, 0 0 2, 1 0 2, 1 1 2, 0 1 2 ] }\n"
    " coordIndex [ 0 3 2 1 -1 4 5 6 7 -1 0 1 5 4 -1 1 2 6 5 -1 2 3 7 6 -1 3 0 4 7 -1 ] } } ] }\n";

// A MagicaVoxel file of two voxels side by side, written from the published layout.
const char* const voxScript = R"(
import struct, sys
def chunk(i, c): return i + struct.pack('<II', len(c), 0) + c
body = chunk(b'SIZE', struct.pack('<III', 2, 1, 1)) + chunk(b'XYZI', struct.pack('<I', 2) + bytes([0,0,0,1, 1,0,0,216]))
open(sys.argv[1], 'wb').write(b'VOX ' + struct.pack('<I', 150) + b'MAIN' + struct.pack('<II', 0, len(body)) + body)
)";

// A 3D Studio box without transforms or keyframer: main, editor, named object, mesh.
const char* const studioScript = R"(
import struct, sys
def chunk(i, c): return struct.pack('<HI', i, len(c) + 6) + c
corners = [(x, y, z) for z in (0, 2) for y in (0, 1) for x in (0, 1)]
faces = [(0,2,1),(1,2,3),(4,5,6),(5,7,6),(0,1,4),(1,5,4),(2,6,3),(3,6,7),(0,4,2),(2,4,6),(1,3,5),(3,7,5)]
vertices = chunk(0x4110, struct.pack('<H', 8) + b''.join(struct.pack('<3f', *c) for c in corners))
triangles = chunk(0x4120, struct.pack('<H', 12) + b''.join(struct.pack('<4H', *f, 0) for f in faces))
open(sys.argv[1], 'wb').write(chunk(0x4D4D, chunk(0x3D3D, chunk(0x4000, b'Box\0' + chunk(0x4100, vertices + triangles)))))
)";

// LAS 1.2 (format 1) and 1.4 (format 6) with two points, from the ASPRS header layout.
const char* const lasScript = R"(
import struct, sys
def las(minor, fmt, hs):
    rl = [20,28,26,34,57,63,30,36,38,59,67][fmt]
    b = bytearray(hs + 2 * rl); b[0:4] = b'LASF'; b[24] = 1; b[25] = minor
    struct.pack_into('<HI', b, 94, hs, hs); b[104] = fmt
    struct.pack_into('<HI', b, 105, rl, 0 if minor == 4 else 2)
    if minor == 4: struct.pack_into('<Q', b, 247, 2)
    struct.pack_into('<6d', b, 131, 0.001, 0.001, 0.001, 123456.5, 7654321.25, -3.0)
    struct.pack_into('<3i', b, hs, 1, 2, 3); struct.pack_into('<3i', b, hs + rl, -1000, 999999, 7)
    return bytes(b)
open(sys.argv[1], 'wb').write(las(2, 1, 227)); open(sys.argv[2], 'wb').write(las(4, 6, 375))
)";

} // namespace

TEST_F(SceneModelBake, EachFormatToPLYOBJAndGLB) {
    if (!fs::exists("/usr/bin/assimp"))
        GTEST_SKIP() << "assimp-utils makes and checks the sources";
    const fs::path in = folder / "in";
    fs::create_directories(in);
    const fs::path obj = folder.write("in/boxsource.obj", BakeTestSupport::objBox);
    // The flag selects the exporter: both FBX variants share one extension, so the file name alone
    // could not tell binary from ASCII.
    for (const auto& [flag, name] : std::vector<std::pair<std::string, std::string>>{
             {"-ffbx", "binary.fbx"}, {"-ffbxa", "ascii.fbx"}, {"-fx3d", "box.x3d"}, {"-f3ds", "box.3ds"}})
        ASSERT_EQ(
            TestSupport::capture({"/usr/bin/assimp", "export", obj.string(), (in / name).string(), flag})
                .status,
            0)
            << name;
    folder.write("in/box.off", offBox);
    folder.write("in/box.wrl", wrlBox);
    // Packs a 2 x 1 x 1 model with voxels at (0,0,0) and (1,0,0), in colours 1 and 216. Chunk
    // headers carry the content's length and then that of the children, which is why only MAIN has
    // a non-zero second number.
    python(voxScript, {(in / "pair.vox").string()});
    // A chunk's length here counts its own 6 byte header, hence the len(c) + 6 in the script. Each
    // triangle is three corner numbers and a zero flag word.
    python(studioScript, {(in / "plain.3ds").string()});

    const std::string twelve = "Faces:              12";
    // assimp's 3D Studio exporter writes a keyframer section and a local matrix: read all the same.
    for (const std::string name :
         {"box.off", "binary.fbx", "ascii.fbx", "box.wrl", "box.x3d", "plain.3ds", "box.3ds"}) {
        // Several sources share the stem box and would want the same output name, such as box.ply,
        // so each result is removed before the next conversion.
        for (const std::string format : {"ply", "obj", "glb"}) {
            const fs::path out = convert(in / name, format);
            EXPECT_EQ(BakeTestSupport::assimpFaces(out), twelve) << name << " " << format;
            fs::remove(out);
        }
    }
    for (const std::string format : {"ply", "obj", "glb"}) {
        const fs::path out = convert(in / "pair.vox", format);
        // Two cubes have 12 sides, the 2 that touch are dropped, and the other 10 give 20
        // triangles. Keeping the inner sides would give 24; merging the flat ones across both
        // voxels would give 12.
        EXPECT_EQ(BakeTestSupport::assimpFaces(out), "Faces:              20") << format;
        fs::remove(out);
    }
    // A second reader for the GLB, used only where it is installed; status 0 means that it could
    // load and rewrite the file.
    if (fs::exists("/usr/bin/gltfpack")) {
        const fs::path glb = convert(in / "pair.vox", "glb");
        EXPECT_EQ(TestSupport::capture(
                      {"/usr/bin/gltfpack", "-i", glb.string(), "-o", (folder / "packed.glb").string()})
                      .status,
                  0);
    }

    const Outcome inspected =
        run({"inspect", (in / "box.off").string(), (in / "pair.vox").string(), (in / "box.3ds").string(),
             (in / "box.wrl").string(), (in / "box.x3d").string()});
    // One line per source in the order given, with tab-separated fields of which the last is empty
    // here.
    EXPECT_EQ(inspected.out,
              "model3D\tOFF mesh · convex faces\t\n"
              "model3D\tMagicaVoxel · first model only; scene placement and materials omitted\t\n"
              "model3D\t3D Studio · static meshes; materials omitted\t\n"
              "model3D\tVRML model\t\n"
              "model3D\tX3D model\t\n");
}

TEST_F(SceneModelBake, PointCloudsKeepTheirPrecision) {
    const fs::path in = folder / "in";
    fs::create_directories(in);
    // Stored integers become coordinates as value * scale + offset. The 1.4 file leaves the old
    // 32-bit point count at 0 and puts 2 in the 64-bit field at byte 247, so a reader that knows
    // only the old field would find no points.
    python(lasScript, {(in / "v12.las").string(), (in / "v14.las").string()});
    fs::copy_file(fs::path(BuildPaths::sourceDir) / "Tests/fixtures/models/cloud-binary.pcd", in / "cloud.pcd");

    const Outcome inspected = run({"inspect", (in / "cloud.pcd").string(), (in / "v12.las").string()});
    EXPECT_EQ(inspected.out,
              "model3D\tPoint cloud · coordinates only · PLY/OBJ; mesh formats need faces\t\n"
              "model3D\tPoint cloud · coordinates only · PLY/OBJ; mesh formats need faces\t\n");
    const std::string routes = run({"routes", (in / "cloud.pcd").string()}).out;
    // The newline in the search text ties the match to the end of a route's name.
    EXPECT_NE(routes.find("ply\n"), std::string::npos) << routes;
    EXPECT_NE(routes.find("obj\n"), std::string::npos) << routes;
    for (const char* mesh : {"glb\n", "stl\n", "usdz\n", "threeMF\n"})
        EXPECT_EQ(routes.find(mesh), std::string::npos) << mesh << routes;

    // The coordinates read back from the PLY equal the source's at 64-bit precision.
    const char* const check = R"(
import sys
lines = open(sys.argv[1]).read().split('\n')
start = lines.index('end_header') + 1
point = [float(v) for v in lines[start + 1].split()]
print(point == [-1000 * 0.001 + 123456.5, 999999 * 0.001 + 7654321.25, 7 * 0.001 + -3.0])
)";
    // The script compares the second point, on the line after the first vertex. Its y is 999999 *
    // 0.001 + 7654321.25 = 7655321.249; 32-bit floats are 0.5 apart at that size and would give
    // 7655321.0, so the equality fails if precision is lost on the way.
    const std::string expected = "True\n";
    for (const char* name : {"v12.las", "v14.las"}) {
        const fs::path ply = convert(in / name, "ply");
        EXPECT_EQ(python(check, {ply.string()}), expected) << name;
        fs::remove(ply);
    }
    const fs::path fromPCD = convert(in / "cloud.pcd", "obj");
    // 0.10000000149011612 is the 32-bit float nearest to 0.1, written out as a 64-bit number.
    // Shortening it to 0.1 would change the value.
    EXPECT_NE(TestSupport::readFile(fromPCD).find("\nv 1.25 -2.5 0.10000000149011612\n"), std::string::npos);
    // Where meshio is installed, an independent PLY reader must also find both points and the same
    // exact y.
    if (TestSupport::run({"/usr/bin/python3", "-c", "import meshio"})) {
        const fs::path ply = convert(in / "v14.las", "ply");
        EXPECT_EQ(python("import meshio,sys\nm=meshio.read(sys.argv[1])\n"
                         "print(len(m.points), float(m.points[1][1]) == 999999 * 0.001 + 7654321.25)",
                         {ply.string()}),
                  "2 True\n");
    }
    // Asking outright for a format that routes leaves out must fail as well, and not write an STL
    // without faces.
    const Outcome refused = run({"convert", "--format", "stl", (in / "cloud.pcd").string()});
    EXPECT_NE(refused.status, 0);
}

} // namespace SceneModelBakeTestsFile
