/*
 * Builds MagicaVoxel and 3D Studio files byte by byte and checks the meshes, colours and refusal
 * sentences that VoxelStudio gives for them. The small builder functions nest: inner ones make a
 * chunk, outer ones wrap chunks into a file, so the lengths come out right unless a test changes
 * the bytes afterwards or writes a chunk by hand. The fixture saves those bytes in a temporary
 * folder, since the readers take a path, and hands back either the mesh or the error's sentence.
 * The refusal tables mix damaged files with near neighbours that must pass. The last test goes
 * through the shared readers: choice by file, description, conversion and cancelling.
 */
#include <cstring>
#include <gtest/gtest.h>

#include "KilnhouseCore/Contributed/Contributed.h"
#include "KilnhouseCore/Contributed/ContributedStudioReader.h"
#include "KilnhouseCore/Contributed/ContributedVoxelReader.h"
#include "KilnhouseCore/Contributed/VoxelStudio.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace VoxelStudioTestsFile {

using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;
namespace fs = std::filesystem;
using F = OutputFormat;

namespace {

using TestSupport::bakeSentence;

// Copies the number in the machine's own byte order. Both formats store the low byte first, so the
// files come out right on a little-endian machine, where u32(150) gives 96 00 00 00.
std::string u32(std::uint32_t v) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &v, 4);
    return out;
}
std::string u16(std::uint16_t v) {
    std::string out(2, '\0');
    std::memcpy(out.data(), &v, 2);
    return out;
}
// Copies the bits unchanged, so -0.0f keeps its sign bit; the "negative zero" case depends on
// that.
std::string f32(float v) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &v, 4);
    return out;
}

// ---- MagicaVoxel, from the published layout ----

std::string voxChunk(const std::string& id, const std::string& content, const std::string& children = "") {
    // Both lengths leave out the 12 bytes of identifier and lengths: a SIZE chunk with its three
    // numbers declares 12 and occupies 24. Children always follow the content.
    return id + u32(std::uint32_t(content.size())) + u32(std::uint32_t(children.size())) + content + children;
}
std::string size(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return voxChunk("SIZE", u32(x) + u32(y) + u32(z));
}
std::string xyzi(const std::vector<std::array<std::uint8_t, 4>>& voxels) {
    // The count comes from the list and so always fits it; the "count mismatch" case has to write
    // its XYZI chunk by hand.
    std::string content = u32(std::uint32_t(voxels.size()));
    for (const auto& v : voxels)
        content.append(reinterpret_cast<const char*>(v.data()), 4);
    return voxChunk("XYZI", content);
}
std::string vox(const std::string& chunks, std::uint32_t version = 150) {
    // The root has no content of its own, only children. Their length stands at bytes 16 to 19,
    // which VoxelRefusals overwrites.
    return "VOX " + u32(version) + "MAIN" + u32(0) + u32(std::uint32_t(chunks.size())) + chunks;
}

// ---- 3D Studio ----

std::string chunk(std::uint16_t id, const std::string& content) {
    // Unlike the lengths in voxChunk, this one counts its own six-byte header: a master scale of
    // four bytes makes a chunk that declares 10.
    return u16(id) + u32(std::uint32_t(content.size() + 6)) + content;
}
std::string vertices(const std::vector<Float3>& points) {
    std::string content = u16(std::uint16_t(points.size()));
    for (const auto& p : points)
        content += f32(p[0]) + f32(p[1]) + f32(p[2]);
    return chunk(0x4110, content);
}
std::string faces(const std::vector<std::array<std::uint16_t, 3>>& list, const std::string& children = "") {
    // Each triangle takes four 16-bit numbers, three indices and a flag word that must not end up
    // among the mesh's indices. Children follow the list inside the same chunk and aren't part of
    // the count.
    std::string content = u16(std::uint16_t(list.size()));
    for (const auto& f : list)
        content += u16(f[0]) + u16(f[1]) + u16(f[2]) + u16(7);
    return chunk(0x4120, content + children);
}
// Four rows of three numbers; the last row, elements 9 to 11, is the translation.
std::string matrix(const std::array<float, 12>& rows) {
    std::string content;
    for (const float v : rows)
        content += f32(v);
    return chunk(0x4160, content);
}
std::string object(const std::string& name, const std::string& mesh) {
    // The zero byte ends the name and the mesh chunk starts right after it, so a reader has to
    // find that byte before it can go on.
    return chunk(0x4000, name + std::string(1, '\0') + chunk(0x4100, mesh));
}
std::string studioFile(const std::string& editor) {
    // Tests that need a section beside the editor section, or a file without the version chunk,
    // call chunk directly instead.
    return chunk(0x4D4D, chunk(0x0002, u32(3)) + chunk(0x3D3D, editor));
}

// Corner i lies at x + 2y + 4z = i, so corner 7 is (1, 1, 1). The scale tests look at that corner
// because all three of its coordinates change.
const std::vector<Float3> cubeCorners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                         {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
// Two triangles for each of the six sides, which makes the 36 indices StudioMeshes expects.
const std::vector<std::array<std::uint16_t, 3>> cubeFaces = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6},
                                                             {0, 1, 4}, {1, 5, 4}, {2, 6, 3}, {3, 6, 7},
                                                             {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
const std::array<float, 12> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

// GoogleTest makes a new fixture for each test, so every test has its own folder and starts
// counting files at 1.
class VoxelStudioTest : public ::testing::Test {
  protected:
    ContributedMesh voxel(const std::string& bytes) {
        // The number keeps files apart within a test, as the tables write many into the same
        // folder.
        return VoxelStudio::voxel(
            TestSupport::writeFile(folder / ("m" + std::to_string(++count) + ".vox"), bytes), nullptr);
    }
    ContributedMesh studio(const std::string& bytes) {
        return VoxelStudio::studio(
            TestSupport::writeFile(folder / ("m" + std::to_string(++count) + ".3ds"), bytes), nullptr);
    }
    // The mesh is dropped, as only the sentence counts here. A file that is accepted gives "(no
    // error)", which lets one table hold both refused and accepted files.
    std::string voxelSentence(const std::string& bytes) {
        return bakeSentence([&] { voxel(bytes); });
    }
    std::string studioSentence(const std::string& bytes) {
        return bakeSentence([&] { studio(bytes); });
    }
    TemporaryFolder folder;
    int count = 0;
};

} // namespace

TEST_F(VoxelStudioTest, OneVoxel) {
    const ContributedMesh mesh = voxel(vox(size(1, 1, 1) + xyzi({{0, 0, 0, 1}})));
    // The six sides share the cube's eight corners; 6 sides of 2 triangles with 3 indices each
    // give the 36 below.
    ASSERT_EQ(mesh.positions.size(), 8u);
    EXPECT_EQ(mesh.positions[7], (Float3{1, 1, 1}));
    ASSERT_EQ(mesh.triangles.size(), 36u);
    // The first side is the quad 0, 4, 6, 2 cut along the diagonal from 0 to 6. The order within a
    // triangle matters, since it decides which way the side faces.
    EXPECT_EQ(std::vector<std::uint32_t>(mesh.triangles.begin(), mesh.triangles.begin() + 6),
              (std::vector<std::uint32_t>{0, 4, 6, 0, 6, 2}));
    // There is one colour per position, and colour index 1 of the default palette is opaque white.
    EXPECT_EQ(*mesh.colors, std::vector<std::uint32_t>(8, 0xFFFFFFFFu));
    // Every face's right-hand normal points away from the cube's centre.
    for (std::size_t t = 0; t < 36; t += 3) {
        const Float3 &a = mesh.positions[mesh.triangles[t]], &b = mesh.positions[mesh.triangles[t + 1]],
                     &c = mesh.positions[mesh.triangles[t + 2]];
        const Float3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // The cross product of two edges. Each triangle is half of a unit square, so this normal
        // has length 1.
        const Float3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const Float3 out{a[0] - 0.5f, a[1] - 0.5f, a[2] - 0.5f};
        // A corner lies half a unit from the centre along its side's normal, so an outward
        // triangle gives 0.5 and one wound the wrong way gives -0.5.
        EXPECT_GT(n[0] * out[0] + n[1] * out[1] + n[2] * out[2], 0) << t;
    }
}

TEST_F(VoxelStudioTest, NeighboursPaletteAndModels) {
    const ContributedMesh pair = voxel(vox(size(2, 1, 1) + xyzi({{0, 0, 0, 1}, {1, 0, 0, 1}})));
    // Voxels don't share corners, so two give 16 positions. The touching side is left out of both:
    // 72 indices less 2 × 6 leave 60.
    EXPECT_EQ(pair.positions.size(), 16u);
    EXPECT_EQ(pair.triangles.size(), 60u);

    // Entry 0 is the empty colour. From entry 1 blue falls fastest in steps of 0x33, so green
    // first drops at entry 7. The colour cube ends at 215, just before black, and the
    // single-colour ramps begin at 216.
    const auto palette = VoxelStudio::defaultPalette();
    EXPECT_EQ(palette[0], (VoxelStudio::RGBA{0, 0, 0, 0}));
    EXPECT_EQ(palette[2], (VoxelStudio::RGBA{0xFF, 0xFF, 0xCC, 0xFF}));
    EXPECT_EQ(palette[7], (VoxelStudio::RGBA{0xFF, 0xCC, 0xFF, 0xFF}));
    EXPECT_EQ(palette[215], (VoxelStudio::RGBA{0, 0, 0x33, 0xFF}));
    EXPECT_EQ(palette[216], (VoxelStudio::RGBA{0xEE, 0, 0, 0xFF}));
    EXPECT_EQ(palette[255], (VoxelStudio::RGBA{0x11, 0x11, 0x11, 0xFF}));
    // A voxel's colour index picks the default entry of the same number. Packed colours hold red
    // in the lowest byte and alpha in the highest, so EE 00 00 FF becomes 0xFF0000EE.
    EXPECT_EQ(voxel(vox(size(1, 1, 1) + xyzi({{0, 0, 0, 216}}))).colors->front(), 0xFF0000EEu);
    std::string groups;
    for (int i = 1; i <= 256; ++i)
        groups += std::string{char(i), char(i + 1), char(i + 2), char(0x80)};
    const std::string rgba = voxChunk("RGBA", groups);
    // A palette in the file is shifted by one: its first entry belongs to colour 1. Index 216
    // therefore gets the group made with i = 216, the bytes D8 D9 DA 80; without the shift it
    // would start with D9. The palette comes after the voxels and must still colour them.
    EXPECT_EQ(voxel(vox(size(1, 1, 1) + xyzi({{0, 0, 0, 216}}) + rgba)).colors->front(), 0x80DAD9D8u);

    // Only the first model is meshed; scene chunks are skipped whatever they hold.
    const ContributedMesh first =
        voxel(vox(voxChunk("PACK", u32(2)) + size(1, 1, 1) + xyzi({{0, 0, 0, 1}}) + voxChunk("nTRN", "junk") +
                  size(3, 3, 3) + xyzi({{0, 0, 0, 1}, {2, 2, 2, 1}}) + voxChunk("MATL", "x", "y") +
                  voxChunk("LAYR", "") + voxChunk("rOBJ", "")));
    // Meshing the second model too would add 16 positions for its two voxels.
    EXPECT_EQ(first.positions.size(), 8u);

    // The coordinates are the base-256 digits of i, so no cell repeats and the duplicate check
    // can't refuse the file first. The last i, 100,000, has a z of 1, hence the model height of 2.
    std::vector<std::array<std::uint8_t, 4>> many;
    for (int i = 0; i < 100'001; ++i)
        many.push_back({std::uint8_t(i % 256), std::uint8_t(i / 256 % 256), std::uint8_t(i / 65536), 1});
    // Without the last voxel the model is exactly at the limit, and 100,000 voxels with 8 corners
    // each are accepted.
    EXPECT_EQ(voxel(vox(size(256, 256, 2) + xyzi({many.begin(), many.end() - 1}))).positions.size(),
              800'000u);
    EXPECT_EQ(voxelSentence(vox(size(256, 256, 2) + xyzi(many))),
              "The first MagicaVoxel model has more than 100,000 voxels.");
}

TEST_F(VoxelStudioTest, VoxelRefusals) {
    const std::string one = size(1, 1, 1) + xyzi({{0, 0, 0, 1}});
    std::string shortRoot = vox(one);
    // The root now claims one byte less than the chunks that follow it, while the chunks
    // themselves stay whole.
    shortRoot.replace(16, 4, u32(std::uint32_t(one.size() - 1)));
    // Limits are tried from both sides: 256 passes and 257 doesn't, and a palette must be 1,024
    // bytes, 256 entries of four, so 1,020 is refused. A cell may not repeat even in another
    // colour. SIZE and XYZI must come in pairs, in that order. The nGRP case shows that a chunk
    // whose content is skipped still has its length checked.
    const struct {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"256 cube", vox(size(256, 256, 256) + xyzi({{255, 255, 255, 1}})), "(no error)"},
        {"257", vox(size(257, 1, 1) + xyzi({{0, 0, 0, 1}})),
         "MagicaVoxel model dimensions must be between 1 and 256."},
        {"zero", vox(size(1, 0, 1) + xyzi({{0, 0, 0, 1}})),
         "MagicaVoxel model dimensions must be between 1 and 256."},
        {"version 151", vox(one, 151), "This MagicaVoxel version or root chunk isn't supported."},
        {"version 200", vox(one, 200), "(no error)"},
        {"root one short", shortRoot, "The MagicaVoxel root length is invalid."},
        {"not VOX", "VOXX" + u32(150), "This isn't a MagicaVoxel file."},
        {"three bytes", "VOX", "The 3D model is truncated or has invalid chunk lengths."},
        {"repeated cell", vox(size(2, 2, 2) + xyzi({{0, 0, 0, 1}, {0, 0, 0, 2}})),
         "The MagicaVoxel model has duplicate, out-of-bounds or uncolored voxels."},
        {"colour 0", vox(size(2, 2, 2) + xyzi({{0, 0, 0, 0}})),
         "The MagicaVoxel model has duplicate, out-of-bounds or uncolored voxels."},
        {"outside", vox(size(2, 2, 2) + xyzi({{2, 0, 0, 1}})),
         "The MagicaVoxel model has duplicate, out-of-bounds or uncolored voxels."},
        {"trailing SIZE", vox(one + size(1, 1, 1)), "This MagicaVoxel file has no complete voxel model."},
        {"no model", vox(""), "This MagicaVoxel file has no complete voxel model."},
        {"two SIZE", vox(size(1, 1, 1) + one),
         "A MagicaVoxel SIZE chunk is malformed or has no matching XYZI chunk."},
        {"XYZI first", vox(xyzi({{0, 0, 0, 1}})), "A MagicaVoxel XYZI chunk has no valid SIZE chunk."},
        {"count mismatch", vox(size(1, 1, 1) + voxChunk("XYZI", u32(2) + std::string(4, '\1'))),
         "A MagicaVoxel voxel count is invalid."},
        {"short palette", vox(one + voxChunk("RGBA", std::string(1020, '\1'))),
         "The MagicaVoxel palette is damaged or duplicated."},
        {"two palettes",
         vox(one + voxChunk("RGBA", std::string(1024, '\1')) + voxChunk("RGBA", std::string(1024, '\1'))),
         "The MagicaVoxel palette is damaged or duplicated."},
        {"PACK of 0", vox(voxChunk("PACK", u32(0)) + one), "The MagicaVoxel model count is invalid."},
        {"PACK of 8 bytes", vox(voxChunk("PACK", u32(1) + u32(1)) + one),
         "The MagicaVoxel PACK chunk is malformed."},
        {"chunk past the end", vox(one + "nGRP" + u32(100) + u32(0)),
         "A MagicaVoxel chunk length is invalid."},
    };
    // The case's name is printed on failure, as several cases expect the same sentence.
    for (const auto& c : cases)
        EXPECT_EQ(voxelSentence(c.bytes), c.expected) << c.name;
}

TEST_F(VoxelStudioTest, RegularFilesOnly) {
    const fs::path real =
        TestSupport::writeFile(folder / "real.vox", vox(size(1, 1, 1) + xyzi({{0, 0, 0, 1}})));
    // The link points to a model that would be read without complaint, so the refusal can only
    // come from the link itself.
    fs::create_symlink(real, folder / "link.vox");
    EXPECT_EQ(bakeSentence([&] { VoxelStudio::voxel(folder / "link.vox", nullptr); }),
              "This model must be a regular file smaller than 128 MB.");
    fs::create_directory(folder / "dir.vox");
    EXPECT_EQ(bakeSentence([&] { VoxelStudio::voxel(folder / "dir.vox", nullptr); }),
              "This model must be a regular file smaller than 128 MB.");
    // A missing path surfaces as the standard library's filesystem error, not as a sentence about
    // the model.
    EXPECT_THROW(VoxelStudio::voxel(folder / "missing.vox", nullptr), fs::filesystem_error);
}

TEST_F(VoxelStudioTest, StudioMeshes) {
    const std::string cube = vertices(cubeCorners) + faces(cubeFaces);
    const ContributedMesh mesh = studio(studioFile(object("Box", cube)));
    EXPECT_EQ(mesh.positions.size(), 8u);
    EXPECT_EQ(mesh.triangles.size(), 36u);
    // No colours at all, as opposed to a list of white ones, which is what voxel models get.
    EXPECT_FALSE(mesh.colors);

    // The master scale applies wherever it stands.
    const std::string scale = chunk(0x0100, f32(2));
    EXPECT_EQ(studio(studioFile(scale + object("Box", cube))).positions[7], (Float3{2, 2, 2}));
    // The scale now follows the vertices, so scaling them while they are read would leave this
    // corner at (1, 1, 1).
    EXPECT_EQ(studio(studioFile(object("Box", cube) + scale)).positions[7], (Float3{2, 2, 2}));

    // Later meshes' indices are shifted; a mesh straight in the editor section and faces before
    // vertices are read; face lists may carry material children.
    const std::string tri = vertices({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    // The second mesh lists its faces first, so its indices can't be checked until the whole mesh
    // chunk has been read. The explicit length of 4 keeps the zero byte that ends the material's
    // name.
    const std::string two = studioFile(
        object("A", tri + faces({{0, 1, 2}})) +
        chunk(0x4100, faces({{0, 1, 2}}, chunk(0x4130, std::string("Mat\0", 4) + u16(1) + u16(0))) + tri));
    // The first mesh has three vertices, so the second one's 0, 1, 2 become 3, 4, 5.
    EXPECT_EQ(studio(two).triangles, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    // A name of 255 characters is the longest accepted; StudioRefusals tries 256.
    EXPECT_EQ(studio(studioFile(object(std::string(255, 'n'), cube + matrix(identity)))).positions.size(),
              8u);
    // The vertices are in world space already; the object's matrix moves nothing.
    std::array<float, 12> turned = {0, 1, 0, -1, 0, 0, 0, 0, 1, 5, 6, 7};
    EXPECT_EQ(studio(studioFile(object("Box", cube + matrix(turned)))).positions, mesh.positions);
    std::string nested = chunk(0x4100, cube);
    for (int i = 0; i < 16; ++i)
        nested = chunk(0x3D3D, nested);
    // Sixteen nested editor sections are still read, and 17 are refused in StudioRefusals. This
    // file also has no version chunk, so that chunk isn't required.
    EXPECT_EQ(studio(chunk(0x4D4D, nested)).positions.size(), 8u);
}

TEST_F(VoxelStudioTest, StudioRefusals) {
    const std::string cube = vertices(cubeCorners) + faces(cubeFaces);
    std::string deep = chunk(0x4100, cube);
    for (int i = 0; i < 17; ++i)
        deep = chunk(0x3D3D, deep);
    std::array<float, 12> moved = identity;
    // Element 9 is the x translation. The file must be accepted all the same, as the matrix isn't
    // applied.
    moved[9] = 1;
    std::array<float, 12> negativeZero = identity;
    negativeZero[1] = -0.0f;
    std::string longVertices = vertices(cubeCorners);
    longVertices.insert(longVertices.size(), 1, '\0');
    // The length at bytes 2 to 5 is raised from 104 to 105 to take in the added byte. The chunk is
    // then consistent in itself, and only the count of 8 vertices disagrees with its size.
    longVertices.replace(2, 4, u32(std::uint32_t(longVertices.size())));
    // Two cases reach a coordinate of 2e12 by different ways and get different sentences: one
    // stores it, the other scales 2e6 by 1e6. Eight vertices are numbered 0 to 7, so index 8 is
    // missing. A matrix needs 48 bytes, and 44 hold only 11 numbers. A child chunk of length 3 is
    // shorter than its own header. A second master scale is refused even if it equals the first.
    const struct {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"trailing byte", studioFile(object("Box", cube)) + "x", "This isn't a valid 3D Studio file."},
        // Most exporters write a keyframer section and a local matrix; both leave the vertices alone.
        {"keyframer", chunk(0x4D4D, chunk(0x3D3D, object("Box", cube)) + chunk(0xB000, "")), "(no error)"},
        {"two scales", studioFile(chunk(0x0100, f32(1)) + chunk(0x0100, f32(1)) + object("Box", cube)),
         "The 3D Studio master scale is invalid."},
        {"zero scale", studioFile(chunk(0x0100, f32(0)) + object("Box", cube)),
         "The 3D Studio master scale must be positive."},
        {"moved", studioFile(object("Box", cube + matrix(moved))), "(no error)"},
        {"matrix of 11", studioFile(object("Box", cube + chunk(0x4160, std::string(44, '\0')))),
         "A 3D Studio local coordinate matrix is damaged."},
        {"negative zero", studioFile(object("Box", cube + matrix(negativeZero))), "(no error)"},
        {"faces only", studioFile(object("Box", faces(cubeFaces))),
         "A 3D Studio mesh has no triangles or references missing vertices."},
        {"vertex 8", studioFile(object("Box", vertices(cubeCorners) + faces({{0, 1, 8}}))),
         "A 3D Studio mesh has no triangles or references missing vertices."},
        {"vertex list one long", studioFile(object("Box", longVertices + faces(cubeFaces))),
         "A 3D Studio vertex count is invalid."},
        {"name of 256", studioFile(object(std::string(256, 'n'), cube)),
         "A 3D Studio object name is unterminated or too long."},
        {"17 deep", chunk(0x4D4D, deep), "The 3D Studio chunk hierarchy is nested too deeply."},
        {"no meshes", studioFile(chunk(0x4000, std::string("Light", 6))),
         "This 3D Studio file has no triangle meshes."},
        {"huge vertex",
         studioFile(object("Box", vertices({{0, 0, 2e12f}, {1, 0, 0}, {0, 1, 0}}) + faces({{0, 1, 2}}))),
         "The model contains nonfinite or excessively large coordinates."},
        {"scaled too far",
         studioFile(chunk(0x0100, f32(1e6f)) +
                    object("Box", vertices({{0, 0, 2e6f}, {1, 0, 0}, {0, 1, 0}}) + faces({{0, 1, 2}}))),
         "The model transform creates invalid or excessively large coordinates."},
        {"two vertex lists", studioFile(object("Box", cube + vertices(cubeCorners))),
         "A 3D Studio mesh has duplicate vertex lists."},
        {"short file", studioFile(object("Box", cube)).substr(0, 40), "A 3D Studio chunk length is invalid."},
        {"bad length", chunk(0x4D4D, u16(0x3D3D) + u32(3)), "A 3D Studio chunk length is invalid."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(studioSentence(c.bytes), c.expected) << c.name;
}

TEST_F(VoxelStudioTest, Readers) {
    const fs::path model =
        TestSupport::writeFile(folder / "one.vox", vox(size(1, 1, 1) + xyzi({{0, 0, 0, 1}})));
    const fs::path scene = TestSupport::writeFile(
        folder / "box.3ds", studioFile(object("Box", vertices(cubeCorners) + faces(cubeFaces))));
    // Addresses are compared, so the lookup has to return the shared reader itself.
    EXPECT_EQ(Contributed::reader(SourceInfo(model)), &ContributedVoxelReader::shared);
    EXPECT_EQ(Contributed::reader(SourceInfo(scene)), &ContributedStudioReader::shared);
    SourceInfo info(model);
    ContributedVoxelReader::shared.describe(info, "vox", {});
    EXPECT_EQ(info.detail, "MagicaVoxel · first model only; scene placement and materials omitted");
    // The same SourceInfo is described again, so this call has to replace the detail the voxel
    // reader left.
    ContributedStudioReader::shared.describe(info, "3ds", {});
    EXPECT_EQ(info.detail, "3D Studio · static meshes; materials omitted");
    EXPECT_EQ(info.family, FileFamily::model3D);

    ConversionContext context;
    context.options.format = F::ply;
    context.job = std::make_shared<BakeJob>();
    context.work = folder.path();
    const std::vector<fs::path> three = {folder / "a.ply", folder / "b.ply", folder / "c.ply"};
    // All three paths must be written by the one call; the loop looks in each for the white
    // voxel's colour at the end of a vertex line.
    EXPECT_TRUE(ContributedVoxelReader::shared.convert(SourceInfo(model), {}, three, context));
    for (const auto& url : three)
        EXPECT_NE(TestSupport::readFile(url).find(" 255 255 255 255\n"), std::string::npos);
    context.options.format = F::png;
    // A format the reader can't write is reported by returning false, not by an exception.
    EXPECT_FALSE(ContributedStudioReader::shared.convert(SourceInfo(scene), {}, three, context));
    context.options.format = F::obj;
    // The job stays cancelled, so this has to come after the conversions that should succeed. The
    // conversion then throws and must leave no output file behind.
    context.job->cancel();
    const std::vector<fs::path> one = {folder / "x.obj"};
    EXPECT_THROW(ContributedStudioReader::shared.convert(SourceInfo(scene), {}, one, context), BakeError);
    EXPECT_FALSE(fs::exists(folder / "x.obj"));
}

} // namespace VoxelStudioTestsFile
