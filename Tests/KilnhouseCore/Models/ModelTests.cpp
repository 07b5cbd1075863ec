/*
 * Exercises model conversion from its parts up to whole files. Small assets from triangleMesh and
 * cube go through MeshBuilder, 3MF and the USD and OBJ writers, where exact text or vertex values
 * are compared, and a hand-built byte stream tests MeshStream. The ModelConverter tests then work
 * on files in temporary folders and judge the sentence of a failure or the output that appears.
 * Some of them put a shell script in place of the import helper through an environment variable,
 * and others let Python, assimp or gltfpack judge the result.
 */
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/MeshBuilder.h"
#include "KilnhouseCore/Models/MeshFiles.h"
#include "KilnhouseCore/Models/MeshStream.h"
#include "KilnhouseCore/Models/ModelConverter.h"
#include "KilnhouseCore/Models/ThreeMF.h"
#include "TestSupport.h"

namespace ModelTestsFile {

using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

using TestSupport::bakeSentence;

// The shift goes into the transform and the positions stay as they are, so a test can tell whether
// code applies the transform. The mesh has no normals, and without a shift the transform keeps its
// default.
ModelAsset::Mesh triangleMesh(Float3 shift = {0, 0, 0}) {
    ModelAsset::Mesh mesh;
    mesh.name = "t";
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.submeshes.push_back({ModelAsset::GeometryType::triangles, {0, 1, 2}, std::nullopt});
    if (shift != Float3{0, 0, 0})
        mesh.transform = Matrix4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, shift[0], shift[1], shift[2], 1};
    return mesh;
}

// A unit cube of 8 shared corners and 12 triangles.
ModelAsset cube() {
    std::vector<Float3> p;
    // The three low bits of i are x, y and z, so corner 5 (binary 101) lies at (1,0,1). The index
    // list below relies on this numbering.
    for (int i = 0; i < 8; ++i)
        p.push_back({float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)});
    return MeshBuilder::asset(p, {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                  2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5},
                              "cube");
}

} // namespace

TEST(MeshBuilder, FlattensMeshesWithTheirTransforms) {
    ModelAsset asset;
    asset.meshes.push_back(triangleMesh());
    ModelAsset::Mesh linesOnly = triangleMesh();
    linesOnly.submeshes[0].geometryType = ModelAsset::GeometryType::lines;
    asset.meshes.push_back(linesOnly);
    asset.meshes.push_back(triangleMesh({10, 0, 0}));
    // The index list becomes 0,1,2,0,1,3,2: one good triangle, one that names corner 3 of a
    // three-corner mesh, and one index left over.
    asset.meshes.back().submeshes[0].indices.insert(asset.meshes.back().submeshes[0].indices.end(), {0, 1, 3, 2});
    const auto [positions, indices] = MeshBuilder::triangles(asset);
    EXPECT_EQ(positions.size(), 9u);
    // The lines' vertices still shift later meshes; the triangle with the missing corner 3 and the
    // trailing lone index are dropped.
    EXPECT_EQ(indices, (std::vector<std::uint32_t>{0, 1, 2, 6, 7, 8}));
    EXPECT_EQ(positions[7], (Float3{11, 0, 0}));
}

TEST(MeshBuilder, NormalsSplitAtCreasesAndAverageElsewhere) {
    const auto asset = cube();
    const auto& mesh = asset.meshes[0];
    // Every corner meets three faces at right angles: 3 vertices each.
    EXPECT_EQ(mesh.positions.size(), 24u);
    ASSERT_EQ(mesh.normals.size(), 24u);
    // The absolute parts add up to 1 for a unit normal along an axis. A normal averaged over the
    // three faces at a corner would give about 1.73.
    for (const auto& n : mesh.normals)
        EXPECT_NEAR(std::fabs(n[0]) + std::fabs(n[1]) + std::fabs(n[2]), 1.0f, 1e-6);
    // A gently folded strip keeps one normal per shared vertex.
    const auto strip = MeshBuilder::asset({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.2f}}, {0, 1, 2, 1, 3, 2}, "s");
    // The face normals (0,0,1) and (-0.2,-0.2,1) differ by about 16 degrees. That isn't enough for
    // a crease, so the shared corners 1 and 2 aren't split.
    EXPECT_EQ(strip.meshes[0].positions.size(), 4u);
    // Without indices there is still one submesh, an empty one, and the unused vertex is kept.
    const auto empty = MeshBuilder::asset({{0, 0, 0}}, {}, "e");
    EXPECT_EQ(empty.meshes[0].submeshes[0].indices.size(), 0u);
    EXPECT_EQ(empty.meshes[0].positions.size(), 1u);
}

TEST(ThreeMF, ReadsModelParts) {
    // The elements carry a prefix bound to the 3MF core namespace, so comparing whole tag names
    // with "model" or "vertex" would find nothing.
    const std::string head = "<?xml version=\"1.0\"?><m:model xmlns:m=\"http://schemas.microsoft.com/3dmanufacturing/"
                             "core/2015/02\"><m:resources>";
    auto object = [](const std::string& vertices, const std::string& triangles) {
        return "<m:object id=\"1\"><m:mesh><m:vertices>" + vertices + "</m:vertices><m:triangles>" + triangles +
               "</m:triangles></m:mesh></m:object>";
    };
    const std::string three = "<m:vertex x=\"0\" y=\"0\" z=\"0\"/><m:vertex x=\"1\" y=\"0\" z=\"0\"/>"
                              "<m:vertex x=\"0\" y=\"1.5\" z=\"0\"/>";
    const std::string tail = "</m:resources></m:model>";
    const std::string bad = "p.3mf isn't a readable 3MF model.";
    // The wrapping case in numbers: added to the second mesh's base of 3 in 32 bits, 4294967295
    // would give 2, a valid vertex of the first mesh. An index therefore has to be compared with
    // its own mesh's vertex count before any base is added. The next case goes the other way:
    // index 4 would be valid only among the six vertices of both meshes together.
    struct Case {
        const char* what;
        std::string xml;
        std::string expected;
    } cases[] = {
        {"prefixed", head + object(three, "<m:triangle v1=\"0\" v2=\"1\" v3=\"2\"/>") + tail, "(no error)"},
        {"decimal comma", head + object("<m:vertex x=\"1,5\" y=\"0\" z=\"0\"/>", "") + tail, bad},
        {"only x and y", head + object("<m:vertex x=\"1\" y=\"0\"/>", "") + tail, bad},
        {"v3 equal to the vertex count", head + object(three, "<m:triangle v1=\"0\" v2=\"1\" v3=\"3\"/>") + tail, bad},
        {"negative vertex number", head + object(three, "<m:triangle v1=\"-1\" v2=\"1\" v3=\"2\"/>") + tail, bad},
        {"vertices without triangles", head + object(three, "") + tail, "(no error)"},
        {"no vertices", head + tail, bad},
        {"infinite coordinate", head + object("<m:vertex x=\"inf\" y=\"0\" z=\"0\"/>", "") + tail, bad},
        // Vertex numbers are local: the second mesh can't reach into the first with a large number that
        // wraps around 32 bits.
        {"wrapping vertex number",
         head + object(three, "") + object(three, "<m:triangle v1=\"0\" v2=\"1\" v3=\"4294967295\"/>") + tail, bad},
        {"a later mesh's vertices", head + object(three, "<m:triangle v1=\"0\" v2=\"1\" v3=\"4\"/>") + object(three, "") + tail, bad},
        {"not XML", "<model>", bad},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bakeSentence([&] { ThreeMF::readModel(c.xml, "p.3mf", "p"); }), c.expected) << c.what;

    const auto two = ThreeMF::readModel(
        head + object(three, "<m:triangle v1=\"0\" v2=\"1\" v3=\"2\"/>") + object(three, "<m:triangle v1=\"0\" v2=\"1\" v3=\"2\"/>") + tail,
        "p.3mf", "p");
    const auto [positions, indices] = MeshBuilder::triangles(two);
    // One triangle from each object. The corner values are looked up through the indices, so the
    // test doesn't fix how the vertices are numbered.
    ASSERT_EQ(indices.size(), 6u);
    EXPECT_EQ(positions[indices[3]], (Float3{0, 0, 0}));
    EXPECT_EQ(positions[indices[5]], (Float3{0, 1.5f, 0}));
    EXPECT_EQ(two.meshes[0].name, "p");
}

TEST(ThreeMF, WritesTheExactLayout) {
    ModelAsset asset;
    auto mesh = triangleMesh();
    // These values show the number format: whole numbers elsewhere keep their ".0", while 1e-05 is
    // written with an exponent.
    mesh.positions[1] = {0.25f, -3.5f, 1e-05f};
    // Indices 0 and 1 begin a second triangle that never gets its third corner, so it is left out
    // of the output.
    mesh.submeshes[0].indices.push_back(0);
    mesh.submeshes[0].indices.push_back(1);
    asset.meshes.push_back(mesh);
    const auto members = ThreeMF::members(asset);
    // The lines below use fixed positions, so the order of the members is checked along with their
    // names.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "[Content_Types].xml");
    EXPECT_EQ(members[1].first, "_rels/.rels");
    EXPECT_EQ(members[2].first, "3D/3dmodel.model");
    EXPECT_EQ(members[2].second,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<model unit=\"millimeter\" xml:lang=\"en-US\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n"
              " <resources>\n  <object id=\"1\" type=\"model\">\n   <mesh>\n    <vertices>\n"
              "     <vertex x=\"0.0\" y=\"0.0\" z=\"0.0\"/>\n     <vertex x=\"0.25\" y=\"-3.5\" z=\"1e-05\"/>\n"
              "     <vertex x=\"0.0\" y=\"1.0\" z=\"0.0\"/>\n    </vertices>\n    <triangles>\n"
              "     <triangle v1=\"0\" v2=\"1\" v3=\"2\"/>\n    </triangles>\n   </mesh>\n  </object>\n </resources>\n"
              " <build>\n  <item objectid=\"1\"/>\n </build>\n</model>\n");
    EXPECT_EQ(members[1].second,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
              "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
              "Target=\"/3D/3dmodel.model\" Id=\"rel0\" "
              "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>");
    ModelAsset lines;
    lines.meshes.push_back(triangleMesh());
    // The indices are still 0, 1, 2; the geometry type alone keeps them from counting as a
    // triangle.
    lines.meshes[0].submeshes[0].geometryType = ModelAsset::GeometryType::points;
    EXPECT_EQ(bakeSentence([&] { ThreeMF::members(lines); }), "There are no triangles to save as 3MF.");
}

TEST(ThreeMF, PackagesRoundTripAndNameTheirModelPart) {
    const TemporaryFolder folder;
    ModelAsset asset;
    asset.meshes.push_back(triangleMesh({0, 0, 5}));
    ThreeMF::write(asset, folder / "out.3mf", nullptr);
    const auto names = ZipMembers::walk(folder / "out.3mf", [](std::string_view) { return std::size_t(0); },
                                        [](std::string_view, std::optional<std::string>) {});
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "3D/3dmodel.model"}));
    const auto back = ThreeMF::read(folder / "out.3mf");
    // The shift comes back as part of the coordinates, and the mesh is named after the file
    // without its extension.
    EXPECT_EQ(back.meshes[0].positions[0], (Float3{0, 0, 5}));
    EXPECT_EQ(back.meshes[0].name, "out");
    folder.write("plain.3mf", "not a zip");
    EXPECT_EQ(bakeSentence([&] { ThreeMF::read(folder / "plain.3mf"); }), "plain.3mf has no 3D model inside.");
}

TEST(MeshStream, RefusesShortAndOutOfRangeStreams) {
    auto le32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    std::string matrix;
    for (float f : identityMatrix)
        matrix.append(reinterpret_cast<const char*>(&f), 4);
    std::string positions(36, '\0');
    // Builds a stream with one mesh of three vertices, in which only the last of three indices
    // varies. Lengths and counts are 32-bit numbers that come before the data they describe.
    auto stream = [&](std::uint32_t index) {
        return std::string("CXMESH1\n") + "M" + le32(1) + "a" + le32(3) + std::string(1, '\0') + matrix + positions +
               le32(1) + std::string(1, '\2') + le32(3) + le32(0) + le32(1) + le32(index) + std::string(1, '\0') +
               "E" + std::string(8, '\1');
    };
    ASSERT_TRUE(MeshStream::read(stream(2)));
    EXPECT_EQ(MeshStream::read(stream(2))->meshes[0].positions.size(), 3u);
    // Index 3 equals the vertex count and is the first one out of range.
    EXPECT_FALSE(MeshStream::read(stream(3)));
    const std::string whole = stream(2);
    // Every shorter prefix is tried, from the empty string to the stream without its last byte.
    // The bytes after the "E" are therefore required too, and a stream that was cut off can't pass
    // for a whole one.
    for (std::size_t cut = 0; cut < whole.size(); ++cut)
        EXPECT_FALSE(MeshStream::read(whole.substr(0, cut))) << cut;
    // A vertex count far past the bytes present is refused before anything is reserved.
    std::string huge = whole;
    // Offset 14 is the vertex count: 8 bytes of signature, the "M", a 4-byte name length and a
    // 1-byte name come before it. The new value is 0x00FFFFFF, or 16,777,215 vertices, which would
    // need about 201 MB of positions, while the stream holds 36 bytes of them.
    std::memcpy(huge.data() + 14, "\xff\xff\xff\x00", 4);
    EXPECT_FALSE(MeshStream::read(huge));
}

TEST(MeshFiles, USDZIsAStoredPackageWithAlignedLayer) {
    ModelAsset asset;
    asset.meshes.push_back(triangleMesh());
    asset.meshes.push_back(triangleMesh({1, 2, 3}));
    // The expected name shows both repairs: characters that a USD name can't hold become
    // underscores, and a prefix is added because a name can't begin with a digit.
    asset.meshes[1].name = "1 bad/name";
    const std::string usda = MeshFiles::usda(asset);
    EXPECT_NE(usda.find("defaultPrim = \"Root\""), std::string::npos);
    EXPECT_NE(usda.find("def Mesh \"t\""), std::string::npos);
    EXPECT_NE(usda.find("def Mesh \"Mesh_1_bad_name\""), std::string::npos);
    // The points are written with the shift applied, so corner (1,0,0) becomes (2,2,3). The extent
    // below is taken from the moved points too.
    EXPECT_NE(usda.find("point3f[] points = [(1.0, 2.0, 3.0), (2.0, 2.0, 3.0), (1.0, 3.0, 3.0)]"), std::string::npos);
    EXPECT_NE(usda.find("float3[] extent = [(1.0, 2.0, 3.0), (2.0, 3.0, 3.0)]"), std::string::npos);
    // OBJ is read line by line, so a line break inside a name would start a new line, here a false
    // vertex "v 9 9 9". With an underscore in its place the text stays part of the name.
    asset.meshes[0].name = "two\nv 9 9 9";
    const std::string obj = MeshFiles::obj(asset);
    EXPECT_NE(obj.find("o two_v 9 9 9\n"), std::string::npos) << obj;
    EXPECT_EQ(obj.find("\nv 9"), std::string::npos);
    const TemporaryFolder folder;
    const auto file = folder.write("m.usdz", MeshFiles::usdz(asset, "m"));
    // A ZIP local header has 30 fixed bytes, then the name and the extra field, whose lengths are
    // at bytes 26 and 28. The sum of the three is where the layer's data begins, and it must be a
    // multiple of 64. Compression type 0 means that the layer is stored as it is.
    const auto check = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\ni=z.infolist()[0]\n"
         "assert i.compress_type==0 and i.filename=='m.usda'\n"
         "import struct\nd=open(sys.argv[1],'rb').read()\nn,e=struct.unpack('<HH',d[26:30])\n"
         "assert (30+n+e)%64==0, (n,e)\nassert z.read('m.usda').startswith(b'#usda 1.0')\nprint('ok')",
         file.string()});
    EXPECT_EQ(check.out, "ok\n") << check.err;
}

TEST(ModelConverter, DispatchesByExtensionAndRefusesWhatItCantRead) {
    const TemporaryFolder folder;
    const SourceInfo scn(folder.write("Scene.scn", "x"));
    const SourceInfo usdz(folder.write("a.usdz", "x"));
    const SourceInfo bare(folder.write("noext", "x"));
    const SourceInfo fbx(folder.write("a.fbx", "x"));
    // The header says version 1. The upper-case extensions here and below check that the choice of
    // reader ignores case.
    const SourceInfo glb(folder.write("CHAIR.GLB", "glTF\1\0\0\0"));
    const SourceInfo damagedOBJ(folder.write("broken.obj", std::string("\0\1\2\3", 4)));
    const SourceInfo dae(folder.write("Scene.DAE", "<COLLADA>"));
    const SourceInfo threeMF(folder.write("p.3MF", "x"));
    const auto out = folder / "out.glb";
    EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(scn, out, OutputFormat::glb); }), "Scene.scn couldn't be read as a 3D scene.");
    // USDZ can be written but not read, so it gets the same answer as a file without an extension.
    EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(usdz, out, OutputFormat::glb); }), "a.usdz isn't a supported 3D format.");
    EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(bare, out, OutputFormat::glb); }), "noext isn't a supported 3D format.");
    EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(glb, out, OutputFormat::glb); }), "CHAIR.GLB is damaged or isn't glTF 2.0.");
    EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(fbx, out, OutputFormat::glb); }), "a.fbx isn't a readable FBX file.");
    EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(damagedOBJ, out, OutputFormat::glb); }), "broken.obj has no meshes to convert.");
    EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(dae, out, OutputFormat::glb); }), "Scene.DAE couldn't be read as a 3D scene.");
    EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(threeMF, out, OutputFormat::glb); }), "p.3MF has no 3D model inside.");
    // The eight conversions share this output path, so one check shows that no failure left a file
    // behind.
    EXPECT_FALSE(fs::exists(out));
}

// The importer spins on a PLY header it can't make sense of until its time runs out: such a file never
// reaches it and fails at once.
TEST(ModelConverter, DamagedPLYHeadersNeverReachTheImporter) {
    const TemporaryFolder folder;
    const fs::path marker = folder / "imported";
    // This script takes the place of the import helper: it creates the marker file and then fails.
    // The marker thus tells whether the converter started it.
    folder.addProgram("helpers/calyxa-meshimport", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 2\n");
    const TestSupport::ScopedVariable helpers("KILNHOUSE_HELPERS", (folder / "helpers").string());
    // A correct end of a header with a small body. The faulty cases that use it are wrong only in
    // what comes before it.
    const std::string elements = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                                 "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
                                 "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";
    struct Case {
        const char* name;
        std::string text;
        bool imported;
    };
    // The last case must get through to the helper, although it mixes CRLF and LF line ends and
    // has a comment line. Its body is text while the format says binary, which doesn't matter here
    // because the script never reads the file.
    const Case cases[] = {
        {"no elements, no end", "ply\nformat ascii 1.0\n", false},
        {"misspelt keyword", "ply\nformat ascii 1.0\nelemenz vertex 3\nend_header\n0 0 0\n", false},
        {"unknown format", "ply\nformat text 1.0\n" + elements, false},
        {"property first", "ply\nformat ascii 1.0\nproperty float x\n" + elements, false},
        {"unknown type", "ply\nformat ascii 1.0\nelement vertex 1\nproperty real x\nend_header\n0\n", false},
        {"sound", "ply\r\nformat binary_little_endian 1.0\r\ncomment by hand\n" + elements, true},
    };
    for (const Case& c : cases) {
        // Without this, the marker of an earlier case could be taken for this one's.
        fs::remove(marker);
        const SourceInfo source(folder.write("m.ply", c.text));
        // The sentence is the same whether the header is refused or the helper fails, so only the
        // marker below tells the two apart.
        EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(source, folder / "o.obj", OutputFormat::obj); }),
                  "m.ply has no meshes to convert.")
            << c.name;
        EXPECT_EQ(fs::exists(marker), c.imported) << c.name;
    }
}

TEST(ModelConverter, ImportsThroughTheHelperAndWritesEveryFormat) {
    const TemporaryFolder folder;
    // A quad and a triangle, the quad under a moved group.
    const SourceInfo obj(folder.write("shape.obj", "mtllib missing.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                                   "v 0 0 1\nf 1 2 3 4\nf 1 2 5\n"));
    for (auto [format, name] : {std::pair{OutputFormat(OutputFormat::glb), "s.glb"}, {OutputFormat::threeMF, "s.3mf"},
                                {OutputFormat::obj, "s.obj"}, {OutputFormat::stl, "s.stl"},
                                {OutputFormat::ply, "s.ply"}, {OutputFormat::usda, "s.usda"},
                                {OutputFormat::usdz, "s.usdz"}}) {
        // The material library named in the OBJ doesn't exist, and the conversion must succeed all
        // the same.
        ModelConverter::convert(obj, folder / name, format);
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    }
    EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(obj, folder / "s.usdc", OutputFormat::usdc); }),
              "USDC export isn't available on this computer.");
    // Independent readers agree on the triangles.
    for (const char* name : {"s.glb", "s.obj", "s.stl", "s.ply", "s.3mf"}) {
        if (std::string(name) == "s.3mf")
            continue; // assimp 5.2's 3MF importer needs its own namespace prefixes
        const auto info = TestSupport::capture({"/usr/bin/assimp", "info", (folder / name).string()});
        EXPECT_EQ(info.status, 0) << name << info.err;
        // The quad is split into two triangles, which with the single one makes 3.
        EXPECT_NE(info.out.find("Faces:              3"), std::string::npos) << name << info.out;
    }
    if (fs::exists("/usr/bin/gltfpack")) {
        const auto packed = TestSupport::capture(
            {"/usr/bin/gltfpack", "-i", (folder / "s.glb").string(), "-o", (folder / "t.glb").string()});
        EXPECT_EQ(packed.status, 0) << packed.err;
    }
    // A second conversion never replaces an output.
    EXPECT_THROW(ModelConverter::convert(obj, folder / "s.glb", OutputFormat::glb), std::exception);
}

TEST(ModelConverter, ACrashingHelperEndsInTheSentence) {
    const TemporaryFolder helpers, folder;
    // The shell sends itself a segmentation fault, so the helper ends by a signal and not with an
    // exit code. The converter must survive that and answer in its usual words, which differ
    // between OBJ and Collada.
    helpers.addProgram("calyxa-meshimport", "#!/bin/sh\nkill -SEGV $$\n");
    const TestSupport::ScopedVariable variable("KILNHOUSE_HELPERS", helpers.path().string());
    const SourceInfo obj(folder.write("a.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    const SourceInfo dae(folder.write("a.dae", "<COLLADA/>"));
    EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(obj, folder / "o.glb", OutputFormat::glb); }),
              "a.obj has no meshes to convert.");
    EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(dae, folder / "o.glb", OutputFormat::glb); }),
              "a.dae couldn't be read as a 3D scene.");
}

TEST(ModelConverter, AMaterialLibraryThatIsANamedPipeDoesntHang) {
    const TemporaryFolder folder;
    // A named pipe as material library must not hang the import.
    ASSERT_EQ(::mkfifo((folder / "pipe.mtl").c_str(), 0600), 0);
    const SourceInfo obj(folder.write("p.obj", "mtllib pipe.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    // Opening a pipe without a writer normally blocks, so reaching the next line at all is part of
    // the check.
    ModelConverter::convert(obj, folder / "p.stl", OutputFormat::stl);
    // A binary STL has an 80-byte header, a 4-byte triangle count and 50 bytes for each triangle.
    // The size shows that the one triangle was written although the library gave nothing.
    EXPECT_EQ(fs::file_size(folder / "p.stl"), 84u + 50u);
}

namespace {

const fs::path samples = "/usr/share/assimp/models";

// Triangle count and bounding box of two OBJ files agree (to a thousandth of the size).
const char* const compareOBJ = R"(
import sys
def stats(p):
    f=0; lo=[1e30]*3; hi=[-1e30]*3
    for line in open(p, errors='replace'):
        if line.startswith('f '): f+=1
        elif line.startswith('v '):
            v=[float(x) for x in line.split()[1:4]]
            for i in range(3): lo[i]=min(lo[i],v[i]); hi[i]=max(hi[i],v[i])
    return f,lo,hi
a=stats(sys.argv[1]); b=stats(sys.argv[2])
ok=a[0]==b[0] and a[0]>0 and all(abs(x-y)<=1e-3*max(1,abs(y)) for x,y in zip(a[1]+a[2],b[1]+b[2]))
print('same' if ok else 'differ %r %r'%(a,b))
)";

} // namespace

TEST(ModelConverter, RealModelsMatchAssimpsOwnExport) {
    if (!fs::exists(samples) || !fs::exists("/usr/bin/assimp"))
        GTEST_SKIP() << "assimp-testmodels and assimp-utils are missing";
    const TemporaryFolder folder;
    const std::string damaged = " is damaged or isn't glTF 2.0.";
    const std::pair<const char*, std::string> refused[] = {
        {"glTF2/RecursiveNodes/RecursiveNodes.gltf", "RecursiveNodes.gltf" + damaged},
        {"glTF2/IndexOutOfRange/IndexOutOfRange.gltf", "IndexOutOfRange.gltf" + damaged},
        {"glTF2/BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb", "BoxWithInfinites.glb" + damaged},
    };
    for (const auto& [file, expected] : refused)
        EXPECT_EQ(bakeSentence([&] { ModelConverter::convert(SourceInfo(samples / file), folder / "x.obj", OutputFormat::obj); }),
                  expected);
    // Instances and moved parents land where assimp puts them.
    for (const char* file : {"glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb",
                             "Collada/teapot_instancenodes.DAE", "Collada/duck.dae", "3MF/box.3mf",
                             "glTF2/BoxTextured-glTF/BoxTextured.gltf", "PLY/cube.ply", "STL/Spider_binary.stl"}) {
        SCOPED_TRACE(file);
        const std::string stem = fs::path(file).stem().string();
        const fs::path ours = folder / (stem + ".obj"), theirs = folder / (stem + "-assimp.obj");
        ModelConverter::convert(SourceInfo(samples / file), ours, OutputFormat::obj);
        // -tri makes assimp split polygons into triangles; otherwise the face counts compared
        // below could differ for the same shape.
        ASSERT_EQ(TestSupport::capture({"/usr/bin/assimp", "export", (samples / file).string(), theirs.string(), "-fobj",
                                        "-tri"})
                      .status,
                  0);
        // The script compares face counts and bounds, not the order of vertices or faces. A bound
        // may be off by a thousandth of its own size, or by 0.001 where it is smaller than 1. Two
        // files without faces don't count as the same.
        EXPECT_EQ(TestSupport::capture({"/usr/bin/python3", "-c", compareOBJ, ours.string(), theirs.string()}).out,
                  "same\n");
        // Every GLB we write loads in an independent glTF loader.
        const fs::path glb = folder / (stem + ".glb");
        ModelConverter::convert(SourceInfo(samples / file), glb, OutputFormat::glb);
        if (fs::exists("/usr/bin/gltfpack")) {
            const auto packed = TestSupport::capture(
                {"/usr/bin/gltfpack", "-i", glb.string(), "-o", (folder / (stem + "-packed.glb")).string()});
            EXPECT_EQ(packed.status, 0) << packed.err;
        }
        EXPECT_EQ(TestSupport::capture({"/usr/bin/assimp", "info", glb.string()}).status, 0);
    }
}

TEST(ModelConverter, MaterialLibrariesAreReadOnlyFromTheModelsOwnFolderTree) {
    const fs::path sample = samples / "OBJ/concave_polygon.obj";
    if (!fs::exists(sample))
        GTEST_SKIP() << "assimp-testmodels is missing";
    const TemporaryFolder folder;
    const std::string geometry = TestSupport::readFile(sample);
    const std::string library = TestSupport::readFile(samples / "OBJ/concave_polygon.mtl");
    // The library's colour as it appears in the JSON part of a GLB. Searching the raw file bytes
    // for it is enough to see whether the library was read.
    const std::string colour = "[0.141176,0.184314,0.411765,1.0]";
    fs::create_directories(folder / "model");
    fs::copy_file(sample, folder / "model/concave_polygon.obj");
    folder.write("model/concave_polygon.mtl", library);
    folder.write("model/materials/polygon.mtl", library);
    folder.write("outside.mtl", library);
    fs::create_symlink(folder / "model/materials/polygon.mtl", folder / "model/inner-link.mtl");
    // Converts a model to a GLB beside it and returns the file's bytes. The output takes the
    // model's name and a conversion never replaces a file, so each call needs a name whose GLB
    // doesn't exist yet.
    const auto materials = [&](const fs::path& source) {
        const fs::path glb = fs::path(source).replace_extension(".glb");
        ModelConverter::convert(SourceInfo(source), glb, OutputFormat::glb);
        return TestSupport::readFile(glb);
    };
    // The sample's own library beside it, and one in a folder below the model.
    EXPECT_NE(materials(folder / "model/concave_polygon.obj").find(colour), std::string::npos);
    // Returns the sample's text with another library named in it. The sample must contain exactly
    // this mtllib line: without it, find gives npos and replace throws.
    const auto naming = [&](const std::string& reference) {
        std::string text = geometry;
        const std::string own = "mtllib concave_polygon.mtl";
        return text.replace(text.find(own), own.size(), "mtllib " + reference);
    };
    EXPECT_NE(materials(folder.write("model/below.obj", naming("materials/polygon.mtl"))).find(colour),
              std::string::npos);
    // A link is never followed, not even to a library inside the tree; the model keeps its shape.
    for (const std::string& reference : {std::string("inner-link.mtl"), std::string("../outside.mtl"),
                                         (folder / "outside.mtl").string()}) {
        // The three references are a link inside the tree, a step to the parent folder and an
        // absolute path. They lead to valid libraries, so the colour would appear if one of them
        // were read.
        const std::string written = materials(folder.write("model/refused.obj", naming(reference)));
        EXPECT_EQ(written.find(colour), std::string::npos) << reference;
        // Refusing the library must not fail the conversion: the GLB still has its meshes and only
        // lacks the colour.
        EXPECT_NE(written.find("\"meshes\""), std::string::npos) << reference;
        fs::remove(folder / "model/refused.obj");
        // The next round uses the same names, and the converter would refuse to write over the old
        // GLB.
        fs::remove(folder / "model/refused.glb");
    }
}

} // namespace ModelTestsFile
