/*
 * Checks the glTF reader and writer with data built in memory, so that a case can alter one detail
 * at a time. The string helpers assemble a text or GLB document around one shared triangle, read
 * passes it to GLTFReader under a fixed name, and bakeSentence turns a failure into text that is
 * compared word for word. The writer tests go the other way: they encode small assets, take the
 * container apart by byte offset, and send the result back through the reader or to outside
 * programs.
 */
#include <chrono>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/GLTFReader.h"
#include "KilnhouseCore/Models/GLTFWriter.h"
#include "KilnhouseCore/Models/MeshBuilder.h"
#include "Platform/Base64.h"
#include "TestSupport.h"

namespace GLTFTestsFile {

using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;

namespace {

// Copies the floats in the machine's own byte order. glTF data is little-endian, so the expected
// results hold on little-endian machines.
std::string floatsBytes(std::initializer_list<float> values) {
    std::string out;
    for (float v : values)
        out.append(reinterpret_cast<const char*>(&v), 4);
    return out;
}

// One triangle (positions at byte 0, three u16 indices at byte 36) in a buffer, and a mesh over it.
const std::string triangleBuffer = floatsBytes({0, 0, 0, 1, 0, 0, 0, 1, 0}) + std::string("\0\0\1\0\2\0", 6);

// Joins strings without checking the result: `extra` must bring its own leading comma and `uri`
// its own quotes. Because `extra` lands just before the closing brace, an offset found in
// document("") is also right for a document with extras, and two tests use that to replace a piece
// of the text.
std::string document(const std::string& extra, const std::string& nodes = "",
                     const std::string& uri = "\"data:application/octet-stream;base64," +
                                              Platform::base64(triangleBuffer) + "\"") {
    // Without `nodes` there is no scene either, and the reader has to find the mesh by itself.
    // Otherwise node 0 is the scene's only root, so other nodes count only if it reaches them.
    return "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":42,\"uri\":" + uri +
           "}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":36},{\"buffer\":0,\"byteOffset\":36,"
           "\"byteLength\":6}],\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":"
           "\"VEC3\"},{\"bufferView\":1,\"componentType\":5123,\"count\":3,\"type\":\"SCALAR\"}],\"meshes\":[{"
           "\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1}]}]" +
           (nodes.empty() ? "" : ",\"nodes\":" + nodes + ",\"scenes\":[{\"nodes\":[0]}]") + extra + "}";
}

std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// The length leaves out the 8 header bytes. No padding is added, so a caller who wants a multiple
// of 4 must pass such data.
std::string chunk(std::uint32_t type, const std::string& data) { return le32(std::uint32_t(data.size())) + le32(type) + data; }
// The total is worked out from the chunks given, so it agrees with the file size even when the
// chunks are damaged. The reader then has to notice the damage by the chunk lengths themselves.
std::string glb(const std::string& chunks, std::uint32_t version = 2) {
    return "glTF" + le32(version) + le32(std::uint32_t(12 + chunks.size())) + chunks;
}
const std::uint32_t JSON = 0x4E4F534A, BIN = 0x004E4942;

using TestSupport::bakeSentence;

ModelAsset read(const std::string& bytes, const std::filesystem::path& folder = {}) {
    return GLTFReader::read(bytes, "m.gltf", folder);
}

// Many faults share this sentence, so a case that expects it proves that the input was refused,
// not for which reason.
const std::string damaged = "m.gltf is damaged or isn't glTF 2.0.";

} // namespace

TEST(GLTFReader, StructuralFaultsGiveTheirSentences) {
    // This buffer has no uri, so its bytes must come from the BIN chunk. The second view also
    // leaves out byteLength and the accessors leave out type, and the file is still expected to
    // load.
    const std::string binJSON = "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":42}],"
                                "\"bufferViews\":[{\"buffer\":0,\"byteLength\":36},{\"buffer\":0,\"byteOffset\":36}],"
                                "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3},"
                                "{\"bufferView\":1,\"componentType\":5123,\"count\":3}],"
                                "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1}]}]}";
    const std::string binData = triangleBuffer + "\0\0";
    // Several cases sit right at a limit. 19 bytes is one short of the 20 that the file header
    // (12) and a first chunk header (8) take. Index 3 is refused because three vertices allow 2 at
    // most. A scale of 1e39 is a valid JSON number but exceeds the largest float, about 3.4e38, so
    // a position can turn infinite although the buffer holds only finite values.
    struct Case {
        const char* what;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"plain", document(""), "(no error)"},
        {"glb", glb(chunk(JSON, binJSON) + chunk(BIN, binData)), "(no error)"},
        {"glb version 1", glb(chunk(JSON, binJSON) + chunk(BIN, binData), 1), damaged},
        {"19 bytes", std::string("glTF\2\0\0\0", 8) + std::string(11, ' '), damaged},
        {"stray bytes after the last chunk", glb(chunk(JSON, binJSON) + chunk(BIN, binData) + "12345"), "(no error)"},
        {"chunk past the end", glb(chunk(JSON, binJSON) + le32(100) + le32(BIN) + binData), damaged},
        {"first BIN wins", glb(chunk(JSON, binJSON) + chunk(BIN, binData) + chunk(BIN, "")), "(no error)"},
        {"last JSON wins", glb(chunk(JSON, "{}") + chunk(JSON, binJSON) + chunk(BIN, binData)), "(no error)"},
        {"version 2.1", "{\"asset\":{\"version\":\"2.1\"}}", damaged},
        {"version as a number", "{\"asset\":{\"version\":2.0}}", damaged},
        {"not JSON", "{\"asset\":", damaged},
        {"second buffer without uri in a GLB",
         glb(chunk(JSON, "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{},{}]}") + chunk(BIN, binData)), damaged},
        {"line break in Base64", document("", "", "\"data:x;base64,AAAA\\nAAAA\""), damaged},
        {"network scheme", document("", "", "\"https://example.invalid/b.bin\""), damaged},
        {"lines only", "{\"asset\":{\"version\":\"2.0\"},\"meshes\":[{\"primitives\":[{\"mode\":1,"
                       "\"attributes\":{\"POSITION\":0}}]}]}",
         "m.gltf has no triangle meshes."},
        {"position as u16", document(",\"extensionsUsed\":[]").replace(document("").find("5126"), 4, "5123"), damaged},
        {"index equal to the vertex count",
         document("", "", "\"data:x;base64," +
                              Platform::base64(triangleBuffer.substr(0, 36) + std::string("\0\0\1\0\3\0", 6)) + "\""),
         damaged},
        {"own child reaches the depth limit", document("", "[{\"mesh\":0,\"children\":[0]}]"), damaged},
        {"node past the end", document("", "[{\"mesh\":0,\"children\":[7]}]"), damaged},
        {"mesh past the end", document("", "[{\"mesh\":4}]"), damaged},
        {"infinite position after scaling", document("", "[{\"mesh\":0,\"scale\":[1e39,1,1]}]"), damaged},
        {"infinite position", document("", "", "\"data:x;base64," +
                                                   Platform::base64(floatsBytes({0, 0, 0, INFINITY, 0, 0, 0, 1, 0}) +
                                                                    std::string("\0\0\1\0\2\0", 6)) +
                                                   "\""),
         damaged},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bakeSentence([&] { read(c.bytes); }), c.expected) << c.what;
}

TEST(GLTFReader, PlacesMeshesByTheirWorldTransforms) {
    // Three placements of one mesh, one under a moved and scaled parent.
    const auto asset = read(document("", "[{\"children\":[1,2,3],\"translation\":[10,0,0]},{\"mesh\":0},"
                                         "{\"mesh\":0,\"scale\":[2,2,2]},{\"mesh\":0,\"matrix\":[1,0,0,0,0,1,0,0,0,0,"
                                         "1,0,0,5,0,1]}]"));
    // Node 0 has no mesh of its own, so the three meshes are its children. The test stops here on
    // another count, because the lines below index into the list.
    ASSERT_EQ(asset.meshes.size(), 3u);
    EXPECT_EQ(asset.count, 3u);
    EXPECT_EQ(asset.meshes[0].positions[1], (Float3{11, 0, 0}));
    // The child's scale applies before the parent's shift: 1 * 2 + 10 = 12. The other order would
    // give (1 + 10) * 2 = 22.
    EXPECT_EQ(asset.meshes[1].positions[1], (Float3{12, 0, 0}));
    // glTF matrices are stored column by column, so elements 12 to 14 are the shift, here (0,5,0).
    // Corner (0,1,0) moves to (0,6,0) and then with the parent to (10,6,0).
    EXPECT_EQ(asset.meshes[2].positions[2], (Float3{10, 6, 0}));
    // The JSON gives the mesh no name, so it gets one from its index.
    EXPECT_EQ(asset.meshes[0].name, "mesh0");
    for (const auto& mesh : asset.meshes) {
        ASSERT_EQ(mesh.normals.size(), mesh.positions.size());
        EXPECT_NEAR(mesh.normals[0][2], 1.0f, 1e-6); // generated, unit length
    }
    // Out-of-range scene index: every mesh once, untransformed.
    const auto all = read(document(",\"scene\":-1", "[{\"mesh\":0,\"translation\":[5,5,5]}]"));
    ASSERT_EQ(all.meshes.size(), 1u);
    EXPECT_EQ(all.meshes[0].positions[1], (Float3{1, 0, 0}));
}

TEST(GLTFReader, MaterialsKeepNameAndBaseColour) {
    // Two empty materials come first, so the third is found only if its index is honoured. The
    // replaced text is 11 characters long and gives the primitive its material.
    const std::string doc = document(",\"materials\":[{},{},{\"pbrMetallicRoughness\":{\"baseColorFactor\":[1,0,0,1]}}]")
                                .replace(document("").find("\"indices\":1"), 11, "\"indices\":1,\"material\":2");
    const auto asset = read(doc);
    const auto& material = asset.meshes[0].submeshes[0].material;
    ASSERT_TRUE(material);
    EXPECT_EQ(material->name, "material2");
    EXPECT_EQ(material->baseColor, (std::array<float, 4>{1, 0, 0, 1}));
}

TEST(GLTFReader, ExponentialNodeGraphsEndFast) {
    // Node i has children [i+1, i+1]: 2^60 paths to the last node.
    std::string nodes = "[";
    // Only node 0 has a mesh, so there is hardly any geometry and the cost lies in the walk alone.
    for (int i = 0; i < 60; ++i)
        nodes += std::string(i ? "{" : "{\"mesh\":0,") + "\"children\":[" + std::to_string(i + 1) + "," +
                 std::to_string(i + 1) + "]},";
    // Node 60 is an empty leaf. It gives the children of node 59 a valid target, so the refusal
    // can't come from a bad index.
    nodes += "{}]";
    const TestSupport::ProcessorTimer start;
    EXPECT_EQ(bakeSentence([&] { read(document("", nodes)); }), damaged);
    // Following every path would take about 10^18 steps, far beyond either limit. Sanitized builds
    // get more time because they run slower.
    EXPECT_LT(start.elapsed(), std::chrono::seconds(TestSupport::sanitizedBuild ? 60 : 10));
}

TEST(GLTFReader, IndexReuseEndsAtTheTriangleBudget) {
    // One index accessor of 3,000,000 indices placed by 21 nodes.
    const int count = TestSupport::sanitizedBuild ? 1'500'000 : 3'000'000;
    // The indices are 4 bytes each and all zero. They are in range, so only their amount can lead
    // to a refusal.
    std::string buffer = floatsBytes({0, 0, 0, 1, 0, 0, 0, 1, 0}) + std::string(std::size_t(count) * 4, '\0');
    std::string reuse = "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"uri\":\"data:,"
                        + Platform::base64(buffer) +
                        "\"}],\"bufferViews\":[{\"buffer\":0},{\"buffer\":0,\"byteOffset\":36}],\"accessors\":[{"
                        "\"bufferView\":0,\"componentType\":5126,\"count\":3},{\"bufferView\":1,\"componentType\":"
                        "5125,\"count\":" + std::to_string(count) +
                        "}],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1}]}],\"nodes\":[";
    // The extra placement carries the total past the limit: 60,000,000 / 3,000,000 + 1 = 21 nodes
    // of 1,000,000 triangles make 21 million. With 1,500,000 indices it is 41 nodes of 500,000, or
    // 20.5 million.
    const int placements = 60'000'000 / count + 1;
    for (int i = 0; i < placements; ++i)
        reuse += std::string(i ? "," : "") + "{\"mesh\":0}";
    reuse += "],\"scenes\":[{\"nodes\":[";
    for (int i = 0; i < placements; ++i)
        reuse += std::string(i ? "," : "") + std::to_string(i);
    reuse += "]}]}";
    EXPECT_EQ(bakeSentence([&] { read(reuse); }), "m.gltf has more than 20 million triangles.");
}

TEST(GLTFReader, SiblingBuffersStayInTheirFolderAndAreRegularFiles) {
    const TemporaryFolder folder;
    // The model's folder lies one level down, so that secret.bin is a readable file outside it. It
    // holds valid data, so a refusal can only be due to where it lies.
    std::filesystem::create_directories(folder / "model");
    folder.write("model/tri angle.bin", triangleBuffer);
    folder.write("secret.bin", triangleBuffer);
    std::filesystem::create_symlink(folder / "secret.bin", folder / "model/link.bin");
    ASSERT_EQ(::mkfifo((folder / "model/pipe.bin").c_str(), 0600), 0);
    const auto at = folder / "model";
    EXPECT_EQ(read(document("", "", "\"tri%20angle.bin\""), at).meshes.size(), 1u);
    const std::string outside = "m.gltf refers to data outside its folder.";
    // The same outside file is tried by a parent step, through a link, by its absolute path and
    // with a file: scheme. The sentence must not depend on the spelling.
    EXPECT_EQ(bakeSentence([&] { read(document("", "", "\"../secret.bin\""), at); }), outside);
    EXPECT_EQ(bakeSentence([&] { read(document("", "", "\"link.bin\""), at); }), outside);
    EXPECT_EQ(bakeSentence([&] { read(document("", "", "\"" + (folder / "secret.bin").string() + "\""), at); }), outside);
    EXPECT_EQ(bakeSentence([&] { read(document("", "", "\"file:../secret.bin\""), at); }), outside);
    // Links are never followed, not even to a file beside the model.
    std::filesystem::create_symlink(folder / "model/tri angle.bin", folder / "model/inner.bin");
    EXPECT_EQ(bakeSentence([&] { read(document("", "", "\"inner.bin\""), at); }), outside);
    // System calls that take C strings would end the name at the decoded zero byte and look for
    // "tri". This counts as damage, not as a reference to the outside.
    EXPECT_EQ(bakeSentence([&] { read(document("", "", "\"tri%00angle.bin\""), at); }), damaged);
    // A named pipe is refused at once instead of blocking the read.
    EXPECT_EQ(bakeSentence([&] { read(document("", "", "\"pipe.bin\""), at); }), "m.gltf needs pipe.bin, which can't be read.");
    // A missing buffer is named by its own last parts, never by a full path or the library's words.
    EXPECT_EQ(bakeSentence([&] { read(document("", "", "\"gone.bin\""), at); }), "m.gltf needs gone.bin, which is missing.");
    // The name has parts of 40, 40 and 8 characters; only the last two appear in the sentence,
    // after an ellipsis.
    const std::string deep = std::string(40, 'd') + "/" + std::string(40, 'e') + "/gone.bin";
    EXPECT_EQ(bakeSentence([&] { read(document("", "", "\"" + deep + "\""), at); }),
              "m.gltf needs …/" + std::string(40, 'e') + "/gone.bin, which is missing.");
}

namespace {

// memcpy is used because the offset may not be aligned for a 32-bit read. The caller must make
// sure that four bytes follow it.
std::uint32_t at32(const std::string& bytes, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// One simple mesh and one with details the writer has to drop or repair. The expected bounds,
// counts and normals below depend on these exact values.
ModelAsset twoMeshes() {
    ModelAsset asset = MeshBuilder::asset({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, "first");
    ModelAsset::Mesh second;
    second.name = "second";
    // Only the x of the second corner is NaN. Its y of 2 lies between 0 and 3, so the expected
    // bounds are the same whether or not the rest of that corner counts.
    second.positions = {{0, 0, 0}, {NAN, 2, 0}, {0, 3, -1}};
    second.normals = {{0, 0, 0}, {0, 0, 2}, {0, 0, 1}};
    second.transform = Matrix4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1};
    ModelAsset::Material material{"red", {0.2f, 0.4f, 0.6f, 1}, false};
    second.submeshes.push_back({ModelAsset::GeometryType::triangles, {0, 1, 2, 0, 2, 7}, material});
    // The lines sit between two triangle submeshes, so the written primitives no longer match the
    // submeshes by number.
    second.submeshes.push_back({ModelAsset::GeometryType::lines, {0, 1}, std::nullopt});
    second.submeshes.push_back({ModelAsset::GeometryType::triangles, {2, 1, 0}, std::nullopt});
    asset.meshes.push_back(second);
    asset.count = 2;
    return asset;
}

} // namespace

TEST(GLTFWriter, LayoutPaddingAndJSON) {
    const std::string file = GLTFWriter::encode(twoMeshes(), "out.glb");
    // 28 bytes are the file header (12) and two chunk headers (8 each). Stopping here keeps the
    // first header reads below inside the string.
    ASSERT_GE(file.size(), 28u);
    EXPECT_EQ(file.substr(0, 4), "glTF");
    EXPECT_EQ(at32(file, 4), 2u);
    EXPECT_EQ(at32(file, 8), file.size());
    // The JSON chunk has its length at byte 12, its type at 16 and its text from 20. The BIN chunk
    // follows, so its length, type and data start at 20, 24 and 28 plus jsonLength.
    const std::uint32_t jsonLength = at32(file, 12);
    EXPECT_EQ(jsonLength % 4, 0u);
    EXPECT_EQ(at32(file, 16), 0x4E4F534Au);
    const std::uint32_t binLength = at32(file, 20 + jsonLength);
    EXPECT_EQ(binLength % 4, 0u);
    EXPECT_EQ(at32(file, 24 + jsonLength), 0x004E4942u);
    EXPECT_EQ(28 + jsonLength + binLength, file.size());
    const DataValue root = JSONText(file.substr(20, jsonLength)).parse();
    EXPECT_EQ(JSONText::write(*root.find("scenes")), JSONText::write(JSONText("[{\"nodes\":[0,1]}]").parse()));
    EXPECT_EQ(root.find("asset")->find("generator")->text(), "Brindlewood Calyxa");
    // Keys are sorted at every level.
    const std::string json = file.substr(20, jsonLength);
    EXPECT_LT(json.find("\"accessors\""), json.find("\"asset\""));
    EXPECT_LT(json.find("\"asset\""), json.find("\"bufferViews\""));
    EXPECT_LT(json.find("\"meshes\""), json.find("\"nodes\""));
    const auto& meshes = root.find("meshes")->items();
    ASSERT_EQ(meshes.size(), 2u);
    // Two triangle submeshes: two primitives over the same attributes; the stray index 7 drops its triangle.
    const auto& primitives = meshes[1].find("primitives")->items();
    ASSERT_EQ(primitives.size(), 2u);
    // Equal attribute objects name the same accessors, so the vertex data is shared and not stored
    // once per primitive.
    EXPECT_EQ(JSONText::write(*primitives[0].find("attributes")), JSONText::write(*primitives[1].find("attributes")));
    const auto& accessors = root.find("accessors")->items();
    const auto indexAccessor = std::stoi(std::string(primitives[0].find("indices")->text()));
    EXPECT_EQ(accessors[std::size_t(indexAccessor)].find("count")->text(), "3");
    // NaN leaves the bounds alone.
    const auto position = std::stoi(std::string(primitives[0].find("attributes")->find("POSITION")->text()));
    // z = -1 and y = 3 both come from the third corner. x stays 0 in both bounds, because the only
    // other x is NaN.
    EXPECT_EQ(JSONText::write(*accessors[std::size_t(position)].find("min")),
              JSONText::write(JSONText("[0.0,0.0,-1.0]").parse()));
    EXPECT_EQ(JSONText::write(*accessors[std::size_t(position)].find("max")),
              JSONText::write(JSONText("[0.0,3.0,0.0]").parse()));
    // Only one submesh brings a material, so the list has one entry. Its 0.2f has to come out as
    // 0.2, not as the longer decimal value of that float.
    EXPECT_EQ(JSONText::write(*root.find("materials")),
              JSONText::write(JSONText("[{\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.2,0.4,0.6,1.0],"
                                       "\"metallicFactor\":0,\"roughnessFactor\":0.8}}]")
                                  .parse()));
    // Item 12 is the x shift. The first mesh has the identity transform, for which no matrix is
    // written.
    EXPECT_EQ(root.find("nodes")->items()[1].find("matrix")->items()[12].text(), "10.0");
    EXPECT_EQ(root.find("nodes")->items()[0].find("matrix"), nullptr);
    // The zero normal is written as (0, 0, 1), the long one at unit length.
    const auto normal = std::stoi(std::string(primitives[0].find("attributes")->find("NORMAL")->text()));
    // The bytes are found from accessor to buffer view to byteOffset, which counts from the start
    // of the BIN data.
    const auto view = std::stoi(std::string(accessors[std::size_t(normal)].find("bufferView")->text()));
    const auto offset = std::stoul(std::string(root.find("bufferViews")->items()[std::size_t(view)].find("byteOffset")->text()));
    float n[6];
    std::memcpy(n, file.data() + 28 + jsonLength + offset, sizeof n);
    EXPECT_EQ(n[2], 1.0f);
    EXPECT_EQ(n[5], 1.0f);
}

TEST(GLTFWriter, RefusesAssetsWithoutTriangles) {
    ModelAsset asset;
    ModelAsset::Mesh lines;
    lines.positions = {{0, 0, 0}, {1, 0, 0}};
    lines.submeshes.push_back({ModelAsset::GeometryType::lines, {0, 1}, std::nullopt});
    asset.meshes.push_back(lines);
    EXPECT_EQ(bakeSentence([&] { GLTFWriter::encode(asset, "x.glb"); }), "There are no triangle meshes to save as glTF.");
}

TEST(GLTFWriter, ReadsBackThroughTheReader) {
    ModelAsset source = twoMeshes();
    // A finite corner replaces the one with NaN, so that the reader gets only finite positions.
    source.meshes[1].positions[1] = {0, 2, 0};
    const std::string file = GLTFWriter::encode(source, "out.glb");
    const auto asset = GLTFReader::read(file, "out.glb", {});
    ASSERT_EQ(asset.meshes.size(), 3u); // one per primitive
    EXPECT_EQ(asset.meshes[1].positions[2], (Float3{10, 3, -1}));
    // Exact equality is meant: the colour's decimal text must lead back to the same float.
    EXPECT_EQ(asset.meshes[1].submeshes[0].material->baseColor[1], 0.4f);
}

namespace {

// A square as two triangles of separate corners, and a wall sharing two of its positions under another
// normal; one vertex no triangle uses lies far outside.
ModelAsset sharedCorners() {
    const Float3 up{0, 0, 1}, front{0, -1, 0};
    ModelAsset::Mesh mesh;
    mesh.name = "shared";
    // Corners 3 and 4 repeat 0 and 2 with the same normal, while 6 and 7 repeat the positions of 0
    // and 1 but face the front. That makes seven different vertices in use out of ten.
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 1, 0},
                      {0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {100, 100, 100}};
    mesh.normals = {up, up, up, up, up, up, front, front, front, up};
    mesh.submeshes.push_back({ModelAsset::GeometryType::triangles, {0, 1, 2, 3, 4, 5}, std::nullopt});
    mesh.submeshes.push_back(
        {ModelAsset::GeometryType::triangles, {6, 7, 8}, ModelAsset::Material{"wall", {1, 0, 0, 1}, false}});
    ModelAsset asset;
    asset.meshes.push_back(mesh);
    asset.count = 1;
    return asset;
}

// `count` distinct vertices, all used by a strip of triangles.
ModelAsset::Mesh strip(std::uint32_t count) {
    ModelAsset::Mesh mesh;
    mesh.name = "strip";
    for (std::uint32_t i = 0; i < count; ++i) {
        // The square is taken in 64 bits, since from i = 65,536 on it would wrap in 32. The x
        // values alone make the vertices distinct, so merging equal ones can't lower the count.
        mesh.positions.push_back({float(i), float(std::uint64_t(i) * i % 7), 0}); // no three in a line
        mesh.normals.push_back({0, 0, 1});
    }
    ModelAsset::Submesh triangles;
    // Written as i + 2 < count, so that a count below 2 gives no triangles instead of wrapping
    // below zero.
    for (std::uint32_t i = 0; i + 2 < count; ++i)
        triangles.indices.insert(triangles.indices.end(), {i, i + 1, i + 2});
    mesh.submeshes.push_back(std::move(triangles));
    return mesh;
}

// Every corner of a submesh's triangles as its position and normal.
std::vector<std::array<float, 6>> corners(const ModelAsset::Mesh& mesh, std::size_t submesh) {
    std::vector<std::array<float, 6>> out;
    // Listing corners by value lets meshes be compared even when their vertices are numbered
    // differently, as after merging. The order of triangles and corners still counts. Indices must
    // be in range, a normal is needed for each position used, and the transform isn't applied.
    for (const auto index : mesh.submeshes[submesh].indices) {
        const Float3& p = mesh.positions[index];
        const Float3& n = mesh.normals[index];
        out.push_back({p[0], p[1], p[2], n[0], n[1], n[2]});
    }
    return out;
}

std::size_t integer(const DataValue* value) { return std::stoul(std::string(value->text())); }

// The JSON of a GLB file and the accessor its primitive `p` of mesh `m` names for `key`.
struct Parsed {
    // The tree is held by value and accessor returns a reference into it, so the Parsed object
    // must outlive such a reference.
    DataValue root;
    const DataValue& accessor(std::size_t m, std::size_t p, const char* key) const {
        const auto& primitive = root.find("meshes")->items()[m].find("primitives")->items()[p];
        const DataValue* index = std::string_view(key) == "indices" ? primitive.find(key)
                                                                      : primitive.find("attributes")->find(key);
        return root.find("accessors")->items()[integer(index)];
    }
};

Parsed parsed(const std::string& file) { return {JSONText(file.substr(20, at32(file, 12))).parse()}; }

} // namespace

TEST(GLTFWriter, EqualVerticesAreWrittenOnce) {
    const ModelAsset source = sharedCorners();
    const std::string file = GLTFWriter::encode(source, "out.glb");
    const Parsed json = parsed(file);
    // Four corners of the square, three of the wall: equal positions with other normals stay apart, and
    // the unused vertex is left out of the data and the bounds.
    const DataValue& position = json.accessor(0, 0, "POSITION");
    EXPECT_EQ(integer(position.find("count")), 7u);
    EXPECT_EQ(integer(json.accessor(0, 0, "NORMAL").find("count")), 7u);
    // The unused vertex at (100,100,100) would show up here if it were counted. The 1 in z comes
    // from the wall.
    EXPECT_EQ(JSONText::write(*position.find("max")), JSONText::write(JSONText("[1.0,1.0,1.0]").parse()));
    EXPECT_EQ(JSONText::write(*position.find("min")), JSONText::write(JSONText("[0.0,0.0,0.0]").parse()));
    // 5123 is the unsigned 16-bit type, enough for seven vertices, and 34963 marks a view as index
    // data.
    for (std::size_t p = 0; p < 2; ++p) {
        const DataValue& indices = json.accessor(0, p, "indices");
        EXPECT_EQ(integer(indices.find("componentType")), 5123u);
        const auto& view = json.root.find("bufferViews")->items()[integer(indices.find("bufferView"))];
        EXPECT_EQ(integer(view.find("target")), 34963u);
    }
    for (const auto& view : json.root.find("bufferViews")->items())
        EXPECT_EQ(integer(view.find("byteOffset")) % 4, 0u);

    const auto back = GLTFReader::read(file, "out.glb", {});
    ASSERT_EQ(back.meshes.size(), 2u); // one per primitive
    // The source has no transform, so its corners compare directly with the reader's. Equality
    // shows that the renumbered indices still lead to the same points and normals.
    for (std::size_t p = 0; p < 2; ++p)
        EXPECT_EQ(corners(back.meshes[p], 0), corners(source.meshes[0], p)) << p;
}

TEST(GLTFWriter, IndicesWidenPastSixteenBits) {
    // 65535 is the primitive restart value, not an index: 65536 vertices need 32-bit indices.
    for (const auto& [vertices, componentType] : {std::pair{65535u, 5123u}, std::pair{65536u, 5125u}}) {
        ModelAsset source;
        source.meshes.push_back(strip(vertices));
        source.count = 1;
        const std::string file = GLTFWriter::encode(source, "out.glb");
        const Parsed json = parsed(file);
        // No two vertices of the strip are equal, so merging must leave the count alone. With
        // 65,535 of them the highest index is 65,534, which still fits below the restart value.
        EXPECT_EQ(integer(json.accessor(0, 0, "POSITION").find("count")), vertices);
        EXPECT_EQ(integer(json.accessor(0, 0, "indices").find("componentType")), componentType) << vertices;
        const auto back = GLTFReader::read(file, "out.glb", {});
        ASSERT_EQ(back.meshes.size(), 1u);
        EXPECT_TRUE(corners(back.meshes[0], 0) == corners(source.meshes[0], 0)) << vertices;
    }
}

TEST(GLTFWriter, IndependentReadersAcceptTheOutput) {
    if (!TestSupport::hasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "python3 is missing";
    const TemporaryFolder folder;
    ModelAsset asset = sharedCorners();
    asset.meshes.push_back(strip(70'000));
    asset.meshes.push_back(twoMeshes().meshes[0]); // normals made by the writer
    const auto glb = folder / "out.glb";
    GLTFWriter::write(asset, glb);
    // The container, every view inside the chunk at a multiple of 4, every index below its vertex
    // count (and never the 16-bit restart value), and bounds equal to the positions' own.
    const char* check = R"(import json, math, struct, sys
data = open(sys.argv[1], 'rb').read()
magic, version, total = struct.unpack_from('<4sII', data, 0)
assert magic == b'glTF' and version == 2 and total == len(data)
jlen, jtype = struct.unpack_from('<II', data, 12)
assert jtype == 0x4E4F534A and jlen % 4 == 0
doc = json.loads(data[20:20 + jlen])
blen, btype = struct.unpack_from('<II', data, 20 + jlen)
assert btype == 0x004E4942 and blen % 4 == 0 and 28 + jlen + blen == total
assert doc['buffers'] == [{'byteLength': blen}]
binary = data[28 + jlen:]
for v in doc['bufferViews']:
    assert v['byteOffset'] % 4 == 0 and v['byteOffset'] + v['byteLength'] <= blen
def values(a):
    v = doc['bufferViews'][a['bufferView']]
    fmt = {5123: 'H', 5125: 'I', 5126: 'f'}[a['componentType']]
    n = a['count'] * {'SCALAR': 1, 'VEC3': 3}[a['type']]
    assert n * struct.calcsize(fmt) == v['byteLength']
    return v, struct.unpack_from('<%d%s' % (n, fmt), binary, v['byteOffset'])
for mesh in doc['meshes']:
    for p in mesh['primitives']:
        pos = doc['accessors'][p['attributes']['POSITION']]
        _, xyz = values(pos)
        for k in range(3):
            axis = [x for x in xyz[k::3] if not math.isnan(x)]
            assert pos['min'][k] == min(axis) and pos['max'][k] == max(axis), (pos, k)
        ind = doc['accessors'][p['indices']]
        view, idx = values(ind)
        assert view['target'] == 34963 and len(idx) % 3 == 0
        assert max(idx) < pos['count'] and (ind['componentType'] == 5125 or 65535 not in idx)
print('ok')
)";
    // The script also asks that an accessor fills its view exactly. A failed assert ends it before
    // the last line, so "ok" means that all of them held; the reason for a failure is on the error
    // stream.
    const auto outcome = TestSupport::capture({"/usr/bin/python3", "-c", check, glb.string()});
    EXPECT_EQ(outcome.out, "ok\n") << outcome.err;
    if (!TestSupport::hasProgram("/usr/bin/assimp"))
        return;
    // 2 + 1 + 69,998 + 1 triangles.
    const auto info = TestSupport::capture({"/usr/bin/assimp", "info", glb.string()});
    EXPECT_EQ(info.status, 0) << info.err;
    // The spaces belong to assimp's report and must match exactly. The strip gives 70,000 - 2
    // triangles, as each one after the first adds a single vertex.
    EXPECT_NE(info.out.find("Faces:              70002"), std::string::npos) << info.out;
}

} // namespace GLTFTestsFile
