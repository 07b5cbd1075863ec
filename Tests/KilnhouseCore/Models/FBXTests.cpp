/*
 * Builds small FBX files in memory and checks which triangles the reader takes from them, or which
 * sentence it fails with. Binary input grows from nested records: array() packs numbers into a
 * property, geometry() wraps two arrays in an Objects tree, and fbx() adds the header and encodes
 * the tree with absolute offsets. Tests then alter single records or bytes to reach one rule. Some
 * checks call the parsers directly for indices, while failures go through a file named m.fbx, the
 * name the expected sentences contain.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <zlib.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/FBX.h"
#include "KilnhouseCore/Models/MeshBuilder.h"
#include "KilnhouseCore/Models/ModelConverter.h"
#include "TestSupport.h"

namespace FBXTestsFile {

using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

const std::string damaged = "m.fbx is a damaged FBX file.";
const std::string noGeometry = "m.fbx has no mesh geometry Calyxa can read.";

using TestSupport::bakeSentence;

template <class T> std::string le(T value) {
    std::string out(sizeof value, '\0');
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// One binary record: its properties already encoded, with their count.
struct Record {
    std::string name;
    std::string properties;
    std::uint32_t count = 0;
    std::vector<Record> children;
};

// Offsets in the file count from its first byte, so each child has to know where it starts: after
// its parent's header, name and properties and the siblings already encoded. With "Objects" at 27
// in a narrow file, its first child starts at 27 + 13 + 7 = 47.
std::string encode(const Record& record, std::size_t offset, bool wide) {
    // Three fields of 8 or 4 bytes for end, property count and property bytes, then one byte for
    // the name's length.
    const std::size_t header = wide ? 25 : 13;
    std::string body = record.name + record.properties;
    std::string children;
    for (const Record& child : record.children)
        children += encode(child, offset + header + body.size() + children.size(), wide);
    // A record of zeros the size of a header closes a list of children; a record without children
    // has none.
    if (!record.children.empty())
        children += std::string(header, '\0');
    const std::uint64_t end = offset + header + body.size() + children.size();
    std::string out = wide ? le<std::uint64_t>(end) + le<std::uint64_t>(record.count) +
                                 le<std::uint64_t>(record.properties.size())
                           : le<std::uint32_t>(std::uint32_t(end)) + le<std::uint32_t>(record.count) +
                                 le<std::uint32_t>(std::uint32_t(record.properties.size()));
    return out + char(record.name.size()) + body + children;
}

std::string fbx(const std::vector<Record>& records, std::uint32_t version = 7400) {
    const bool wide = version >= 7500;
    // The magic text contains zero bytes, so its length of 23 is given; the version makes the
    // header 27 bytes long.
    std::string out = std::string("Kaydara FBX Binary  \0\x1a\0", 23) + le(version);
    for (const Record& record : records)
        out += encode(record, out.size(), wide);
    return out + std::string(wide ? 25 : 13, '\0') + std::string(16, '\xAB');
}

// The count stays that of values even when cut holds back bytes from the compressor, so the array
// promises more than it inflates to. Without compression cut has no effect.
template <class T>
std::string array(char code, const std::vector<T>& values, bool compressed = false, int cut = 0) {
    std::string raw;
    for (const T& v : values)
        raw += le(v);
    std::string payload = raw;
    if (compressed) {
        uLongf length = compressBound(uLong(raw.size()));
        payload.resize(length);
        compress(reinterpret_cast<Bytef*>(payload.data()), &length,
                 reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size() - std::size_t(cut)));
        payload.resize(length);
    }
    return std::string(1, code) + le<std::uint32_t>(std::uint32_t(values.size())) +
           le<std::uint32_t>(compressed ? 1 : 0) + le<std::uint32_t>(std::uint32_t(payload.size())) + payload;
}

Record geometry(const std::vector<double>& points, const std::vector<std::int32_t>& indices) {
    return {
        "Objects",
        "",
        0,
        {{"Geometry",
          le<char>('L') + le<std::int64_t>(1) + le<char>('S') + le<std::uint32_t>(4) + "Mesh",
          2,
          {{"Vertices", array('d', points), 1, {}}, {"PolygonVertexIndex", array('i', indices), 1, {}}}}}};
}

// Three numbers make a vertex. In an index list the last corner of a polygon is stored as its
// bitwise complement, so {0, 1, -3} means corners 0, 1, 2 and {0, 1, 2, -4} the whole square.
const std::vector<double> triangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};
const std::vector<double> square = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};

class FBXTest : public ::testing::Test {
  protected:
    // The triangles read from the file, or its sentence.
    std::vector<std::uint32_t> triangles(const std::string& bytes) {
        const fs::path url = TestSupport::writeFile(folder / "m.fbx", bytes);
        const ModelAsset asset = FBX::read(url);
        return MeshBuilder::triangles(asset).second;
    }
    std::string failure(const std::string& bytes) {
        return bakeSentence([&] { triangles(bytes); });
    }
    std::vector<std::uint32_t> indices(const std::string& bytes) {
        std::vector<Float3> positions;
        std::vector<std::uint32_t> out;
        FBX::geometry(bytes.starts_with("Kaydara") ? FBX::binary(bytes, "m.fbx") : FBX::ascii(bytes, "m.fbx"),
                      positions, out, "m.fbx");
        return out;
    }
    TemporaryFolder folder;
};

} // namespace

TEST_F(FBXTest, NarrowAndWideRecords) {
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(indices(fbx({geometry(triangle, {0, 1, -3})})), (V{0, 1, 2}));
    EXPECT_EQ(indices(fbx({geometry(triangle, {0, 1, -3})}, 7500)), (V{0, 1, 2}));
    EXPECT_EQ(triangles(fbx({geometry(triangle, {0, 1, -3})}, 7700)).size(), 3u);
    // Compressed arrays, booleans of one byte under both codes, and a skipped raw property.
    Record mesh = geometry(square, {});
    auto& children = mesh.children[0].children;
    children[0] = {"Vertices", array('d', square, true), 1, {}};
    // The raw property comes first with two bytes of payload, so the indices are only found by
    // stepping over exactly its length field and payload.
    children[1] = {"PolygonVertexIndex",
                   le<char>('R') + le<std::uint32_t>(2) + "xy" +
                       array('i', std::vector<std::int32_t>{0, 1, 2, -4}, true),
                   2,
                   {}};
    children.push_back(
        {"Edges",
         array('b', std::vector<std::uint8_t>{1, 0, 1}) + array('c', std::vector<std::uint8_t>{1}, true),
         2,
         {}});
    EXPECT_EQ(indices(fbx({mesh})), (V{0, 1, 2, 0, 2, 3}));
    // Two geometries: the second one's indices follow the first one's vertices.
    EXPECT_EQ(indices(fbx({geometry(square, {0, 1, 2, -4}), geometry(square, {0, 1, -3})})),
              (V{0, 1, 2, 0, 2, 3, 4, 5, 6}));
}

TEST_F(FBXTest, Polygons) {
    using V = std::vector<std::uint32_t>;
    // The square has vertices 0 to 3. In turn: a quad fans out from its first corner; an
    // unfinished polygon at the end is dropped; the bad index 9 discards the corners before it, so
    // 2, 3 and ~-1 = 0 form the triangle; 0 and ~-2 = 1 are too few for a polygon; and a list
    // without a negative index gives nothing.
    const struct {
        std::vector<std::int32_t> raw;
        V expected;
    } cases[] = {
        {{0, 1, 2, -4}, {0, 1, 2, 0, 2, 3}},
        {{0, 1, -3, 5, 6}, {0, 1, 2}},
        {{0, 1, 9, 2, 3, -1}, {2, 3, 0}},
        {{0, -2, 1, 2, -4}, {1, 2, 3}},
        {{0, 1, 2, 3}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(indices(fbx({geometry(square, c.raw)})), c.expected) << c.raw.size();
}

TEST_F(FBXTest, Damage) {
    Record shortArray = geometry(triangle, {0, 1, -3});
    // Nine doubles promise 72 bytes, and the compressed stream yields 71.
    shortArray.children[0].children[0] = {"Vertices", array('d', triangle, true, 1), 1, {}};
    std::string backwards = fbx({geometry(triangle, {0, 1, -3})});
    // Offset 27 is the first record's end field, right after the header. Writing 27 there makes
    // the record end where it starts.
    std::memcpy(backwards.data() + 27, "\x1b\0\0\0", 4);
    Record unknownCode = geometry(triangle, {0, 1, -3});
    unknownCode.children[0].properties = "Z";
    unknownCode.children[0].count = 1;
    // Six arrays of normals declaring 800 MB each pass the inflation cap without being inflated.
    Record bomb = geometry(triangle, {0, 1, -3});
    // Each count is one below that of tooMany, so the sum is what matters: 99,999,999 doubles are
    // 799,999,992 bytes, and six arrays come to about 4.8 GB.
    for (int i = 0; i < 6; ++i) {
        const std::string payload = "x\x9c\x03\x00";
        bomb.children[0].children.push_back({"Normals",
                                             std::string(1, 'd') + le<std::uint32_t>(99'999'999) +
                                                 le<std::uint32_t>(1) +
                                                 le<std::uint32_t>(std::uint32_t(payload.size())) + payload,
                                             1,
                                             {}});
    }
    Record tooMany = geometry(triangle, {0, 1, -3});
    tooMany.children[0].children[0] = {"Vertices",
                                       std::string(1, 'd') + le<std::uint32_t>(100'000'000) +
                                           le<std::uint32_t>(0) + le<std::uint32_t>(0),
                                       1,
                                       {}};
    // 1e39 is finite as a double but beyond a float's largest value of about 3.4e38.
    Record huge = geometry({0, 0, 1e39}, {0, 0, -1});
    // fbx({}) has a 27-byte header and a 13-byte zero record, so 27 bytes hold no record at all,
    // while 40 bytes are a complete, empty tree that only lacks geometry.
    const struct {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"inflated one byte short", fbx({shortArray}), damaged},
        {"end before the start", backwards, damaged},
        {"unknown property code", fbx({unknownCode}), damaged},
        {"inflation cap", fbx({bomb}), damaged},
        {"too many elements", fbx({tooMany}), damaged},
        {"float overflow", fbx({huge}), damaged},
        {"27 bytes", fbx({}).substr(0, 27), damaged},
        {"40 bytes", fbx({}).substr(0, 40), noGeometry},
        {"no geometry", fbx({{"Objects", "", 0, {{"Model", "", 0, {}}}}}), noGeometry},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.bytes), c.expected) << c.name;
}

TEST_F(FBXTest, ASCII) {
    using V = std::vector<std::uint32_t>;
    const std::string listed = "; FBX 7.4.0 project file\n"
                               "Objects:  {\n"
                               "\tGeometry: 1, \"Geometry::\", \"Mesh\" {\n"
                               "\t\tVertices: *12 {\n"
                               "\t\t\ta: 0,0,0,1,0,0,\n"
                               "\t\t\t1,1,0,\n"
                               "}\n"
                               "\t\t\t0,1,0\n"
                               "\t\tPolygonVertexIndex: *4 {\r\n"
                               "\t\t\ta: 0,1,2,-4\r\n"
                               "\t\t}\n"
                               "\t}\n"
                               "}\n";
    // A "}" between the number lines closes Vertices without ending the list.
    EXPECT_EQ(indices(listed), (V{}));
    const std::string plain = "Objects:  {\n Geometry: 1, \"Mesh\" {\n  Vertices: *12 {\n   a: 0,0,0,1,0,0,\n"
                              "   1,1,0,0,1,0\n  }\n  PolygonVertexIndex: *4 {\n   a: 0,1,2,-4\n  }\n }\n}\n";
    EXPECT_EQ(indices(plain), (V{0, 1, 2, 0, 2, 3}));
    // FBX 6 writes the numbers straight after the key.
    EXPECT_EQ(
        indices("Objects: {\n Model: \"m\", \"Mesh\" {\n }\n Geometry: 2 {\n  Vertices: 0,0,0,1,0,0,0,1,0\n"
                "  PolygonVertexIndex: 0,1,-3\n }\n}\n"),
        (V{0, 1, 2}));
    // Comments alone give no tree, which has its own sentence; a tree without a Geometry gives the
    // usual one.
    EXPECT_EQ(failure("; only a comment\n\n;another\n"), "m.fbx isn't a readable FBX file.");
    EXPECT_EQ(failure("Header: {\n Version: 7400\n}\n"), noGeometry);

    // A Geometry 70 levels down is ignored; a million opening lines are read and dropped.
    std::string deep;
    for (int i = 0; i < 70; ++i)
        deep += "N: {\n";
    // The same text gives two triangles when read on its own above, so only its depth can hide the
    // geometry.
    deep += plain;
    EXPECT_EQ(failure(deep), noGeometry);
    const std::size_t depth = TestSupport::sanitizedBuild ? 100'000 : 1'000'000;
    std::string bomb;
    bomb.reserve(depth * 4 + plain.size());
    for (std::size_t i = 0; i < depth; ++i)
        bomb += "N:{\n";
    EXPECT_EQ(failure(bomb), noGeometry);
}

TEST_F(FBXTest, ThroughTheModelConverter) {
    const fs::path url = TestSupport::writeFile(folder / "box.fbx", fbx({geometry(square, {0, 1, 2, -4})}));
    const ModelAsset asset = ModelConverter::open(url);
    ASSERT_EQ(asset.meshes.size(), 1u);
    // geometry() gives the record no name of its own, so the mesh name comes from the file's stem.
    EXPECT_EQ(asset.meshes[0].name, "box");
}

} // namespace FBXTestsFile
