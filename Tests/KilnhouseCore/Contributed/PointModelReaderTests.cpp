/*
 * Feeds hand-built OFF, PCD and LAS input to PointModelReader and checks the geometry that comes
 * back, or the exact sentence a refusal produces. Small builders turn points into file text or
 * bytes, tables of named cases pair each input with its expected sentence, and bakeSentence
 * reduces a call to that sentence, with "(no error)" standing for success. The parsing tests call
 * the static parsers directly on strings. The last test writes files to a temporary folder and
 * runs the shared reader's whole conversion on them, so it also covers output formats and the
 * registry lookup.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

#include "KilnhouseCore/Contributed/Contributed.h"
#include "KilnhouseCore/Contributed/PointModelReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "TestSupport.h"
#include "BuildPaths.h"

namespace PointModelReaderTestsFile {

using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;
namespace fs = std::filesystem;
using F = OutputFormat;

namespace {

// These sentences are compared word for word, so rewording one in the reader means changing it
// here too. This one is shared by all three formats, which means a case expecting it shows that
// the input was refused but not which check refused it.
const std::string damaged = "The model has damaged or unsupported geometry.";
const std::string concave =
    "This OFF file has concave or nonplanar faces. Triangulate them before converting.";
const std::string crossing = "This OFF face intersects itself. Repair or triangulate it before converting.";
const std::string extended = "Colored or extended OFF faces aren't supported. Export plain OFF first.";
const std::string bounded = "Only bounded ASCII or uncompressed binary PCD clouds are supported.";

using TestSupport::bakeSentence;

// Discards the parsed mesh, since only the outcome matters to the tables: either the sentence of
// the error raised or "(no error)".
std::string offSentence(const std::string& text) {
    return bakeSentence([&] { PointModelReader::off(text, nullptr); });
}

// An OFF file of the points and one face through the given corners.
std::string offFace(const std::vector<std::array<float, 3>>& points, const std::vector<int>& corners) {
    // The header's counts are points, faces and edges. The face count is fixed at 1, so text
    // appended after the result lies beyond what the header promises; the colour case relies on
    // that.
    std::string text = "OFF\n" + std::to_string(points.size()) + " 1 0\n";
    for (const auto& p : points) {
        char line[96];
        // Nine significant digits are enough for any 32-bit float to survive the trip through
        // text, so the parser sees the very coordinates the case was built from.
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", p[0], p[1], p[2]);
        text += line;
    }
    text += std::to_string(corners.size());
    for (const int c : corners)
        text += " " + std::to_string(c);
    return text + "\n";
}

// Corners run anticlockwise seen from +z. Index lists in the cases refer to this order, so 0 1 2 3
// walks the outline and 0 1 3 2 crosses it.
const std::vector<std::array<float, 3>> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

// Copies the value's bytes in the host's own order, which matches the little-endian LAS layout
// only on a little-endian machine. There is no bounds check: the string must already reach at +
// sizeof value. Callers name T explicitly where the field's width matters, because it decides how
// many bytes are overwritten.
template <class T> void put(std::string& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// A LAS file of the points (in units of 0.001, offset 0.5) with the given version, format and header size.
std::string las(int minor, int format, int headerSize, const std::vector<std::array<std::int32_t, 3>>& points,
                bool wideCount = false) {
    // Indexed by point format, so format must be 0 to 10. The length sets both the file size and
    // the stride between records.
    const std::uint16_t recordLength =
        std::array<std::uint16_t, 11>{20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67}[format];
    // Everything not written below stays zero. Two format 1 points after a 227-byte header give
    // 227 + 2 * 28 = 283 bytes.
    std::string bytes(std::size_t(headerSize) + points.size() * recordLength, '\0');
    std::memcpy(bytes.data(), "LASF", 4);
    bytes[24] = 1;
    bytes[25] = char(minor);
    put<std::uint16_t>(bytes, 94, std::uint16_t(headerSize));
    // Header size and start of the point data are separate fields. They are equal here because no
    // variable-length records sit between them.
    put<std::uint32_t>(bytes, 96, std::uint32_t(headerSize));
    bytes[104] = char(format);
    put<std::uint16_t>(bytes, 105, recordLength);
    // With wideCount the 32-bit count is zero and the real one goes into the 64-bit field at byte
    // 247, which ends at byte 255. That needs the longer 1.4 header; with a 227-byte header the
    // write would land in the point records.
    put<std::uint32_t>(bytes, 107, wideCount ? 0 : std::uint32_t(points.size()));
    if (wideCount)
        put<std::uint64_t>(bytes, 247, points.size());
    // Scales occupy bytes 131, 139 and 147, offsets 155, 163 and 171, in x, y, z order.
    for (int axis = 0; axis < 3; ++axis) {
        put<double>(bytes, 131 + 8 * axis, 0.001);
        put<double>(bytes, 155 + 8 * axis, 0.5);
    }
    // Only the three leading integers of each record are filled; its other attributes stay zero.
    for (std::size_t i = 0; i < points.size(); ++i)
        for (int axis = 0; axis < 3; ++axis)
            put<std::int32_t>(bytes, headerSize + i * recordLength + 4 * axis, points[i][axis]);
    return bytes;
}

} // namespace

TEST(PointModelReader, Claims) {
    // The path leads to no real file, so the answer has to come from the extension and the leading
    // bytes. Blank space may precede OFF but a comment may not, and OFF4 shows that the keyword
    // must end there. LAZ is claimed although it can't be read, which lets the conversion explain
    // why.
    const fs::path url = "/nowhere/x";
    const struct {
        const char* ext;
        std::string head;
        bool claimed;
    } cases[] = {
        {"off", "OFF 4 1 0\n", true},
        {"off", "  \nOFF\n", true},
        {"off", "# made by hand\nOFF\n", false},
        {"off", "COFF\n", false},
        {"off", "OFF4\n", false},
        {"pcd", "# .PCD v0.7\nFIELDS x y z\n", true},
        {"pcd", "VERSION 0.7\nFIELDS x y z\n", true},
        {"pcd", "FIELDS x y z\n", false},
        {"las", "LASF\0\0", true},
        {"laz", "LASF", true},
        {"las", "LAS", false},
        {"ply", "OFF\n", false},
    };
    for (const auto& c : cases) {
        const auto head = TestSupport::bytes(c.head);
        EXPECT_EQ(PointModelReader::shared.claims(c.ext, head, url), c.claimed) << c.ext << " " << c.head;
    }
    SourceInfo info(fs::path("cloud.pcd"));
    PointModelReader::shared.describe(info, "pcd", {});
    EXPECT_EQ(info.family, FileFamily::model3D);
    EXPECT_EQ(info.detail, "Point cloud · coordinates only · PLY/OBJ; mesh formats need faces");
    EXPECT_EQ(PointModelReader::shared.allowedRoutes(info), (std::vector<F>{F::ply, F::obj}));
    // The path's extension is in capitals while describe is handed "off". allowedRoutes receives
    // only the info, so it must still recognise the mesh.
    SourceInfo mesh(fs::path("m.OFF"));
    PointModelReader::shared.describe(mesh, "off", {});
    EXPECT_EQ(mesh.detail, "OFF mesh · convex faces");
    EXPECT_EQ(PointModelReader::shared.allowedRoutes(mesh), ContributedMesh::routes);
}

TEST(PointModelReader, OFFSquareAndFans) {
    // The face is split as a fan around its first corner: 0 1 2 3 becomes 0 1 2 and 0 2 3. The
    // order matters, as it keeps the winding and is visible in the exported files.
    const ContributedMesh mesh = PointModelReader::off(offFace(square, {0, 1, 2, 3}), nullptr);
    EXPECT_EQ(mesh.positions.size(), 4u);
    EXPECT_EQ(mesh.triangles, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
    // Comments, CR LF and counts on the keyword's line change nothing.
    const ContributedMesh same = PointModelReader::off(
        "OFF 4 1 0 # counts\r\n# a comment\r\n0 0 0\r\n1 0 0\r\n1 1 0\r\n0 1 0\r\n4 0 1 2 3\r\n", nullptr);
    EXPECT_EQ(same.triangles, mesh.triangles);
    // Zero faces is valid input and yields bare points. All nine numbers share one line, so line
    // ends don't separate vertices.
    const ContributedMesh points = PointModelReader::off("OFF\n3 0 0\n0 0 0 1 0 0 0 1 0\n", nullptr);
    EXPECT_EQ(points.positions.size(), 3u);
    EXPECT_TRUE(points.triangles.empty());
}

// Each case isolates one rule for faces. The star always turns the same way but goes round twice
// (5 * 144 = 720 degrees), so checking turn directions alone would pass it. The bow-tie turns left
// and then right, and is therefore reported as concave rather than crossing. A straight corner is
// accepted later in a face, but not when the first three corners lie on one line.
TEST(PointModelReader, OFFFaceTest) {
    std::vector<std::array<float, 3>> pentagon;
    for (int i = 0; i < 5; ++i)
        pentagon.push_back({float(std::cos(2 * M_PI * i / 5)), float(std::sin(2 * M_PI * i / 5)), 0});
    // Neighbouring edges turn by only about 0.0015 radians, so this also guards against a flatness
    // or convexity tolerance that is too coarse for large faces.
    std::vector<std::array<float, 3>> circle;
    std::vector<int> around;
    for (int i = 0; i < 4096; ++i) {
        circle.push_back(
            {float(100 * std::cos(2 * M_PI * i / 4096)), float(100 * std::sin(2 * M_PI * i / 4096)), 0});
        around.push_back(i);
    }
    std::vector<std::array<float, 3>> bigCircle = circle;
    // Gives index 4096 a real point, so the 4,097-corner face can't fail for an index out of
    // range. That corner at the centre also makes the outline concave, yet the expected sentence
    // is the general one: the corner limit takes precedence over the shape.
    bigCircle.push_back({0, 0, 0});
    std::vector<int> tooMany = around;
    tooMany.push_back(4096);
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"square", offFace(square, {0, 1, 2, 3}), "(no error)"},
        {"clockwise square", offFace(square, {3, 2, 1, 0}), "(no error)"},
        {"triangle", offFace(square, {0, 1, 2}), "(no error)"},
        {"star", offFace(pentagon, {0, 2, 4, 1, 3}), crossing},
        {"bow-tie", offFace(square, {0, 1, 3, 2}), concave},
        {"dart", offFace({{0, 0, 0}, {2, 0, 0}, {1, 0.5f, 0}, {1, 2, 0}}, {0, 1, 3, 2}), concave},
        {"0.1 off the plane", offFace({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.1f}}, {0, 1, 2, 3}),
         concave},
        {"collinear middle corner",
         offFace({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}}, {3, 4, 0, 1, 2}), "(no error)"},
        {"collinear first corners", offFace({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 1, 0}}, {0, 1, 2, 3}),
         damaged},
        {"repeated corner", offFace(square, {0, 1, 2, 0}), damaged},
        {"4,096 corners", offFace(circle, around), "(no error)"},
        {"4,097 corners", offFace(bigCircle, tooMany), damaged},
        {"two corners", offFace(square, {0, 1}), damaged},
        {"index past the points", offFace(square, {0, 1, 4}), damaged},
        {"colour after the face", offFace(square, {0, 1, 2}) + "255 0 0\n", extended},
        {"colour on a vertex line", "OFF\n3 1 0\n0 0 0 255 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", damaged},
        {"no vertices", "OFF\n0 0 0\n", damaged},
        {"not OFF", "off\n3 0 0\n0 0 0 1 0 0 0 1 0\n", damaged},
        {"truncated", "OFF\n3 1 0\n0 0 0 1 0 0 0 1 0\n3 0 1\n", damaged},
        {"infinite vertex", "OFF\n3 0 0\n0 0 0 1 0 0 0 1e39 0\n", damaged},
        {"invalid UTF-8", "OFF\n3 0 0\n0 0 0 1 0 0 0 1 0 #\xFF\n", damaged},
    };
    // In the colour-on-a-vertex case, the extra numbers shift the stream: nine values are used up
    // as vertices, and the face's corner count is then read as 0. The 1e39 case is a valid decimal
    // number but exceeds the range of a 32-bit float.
    for (const auto& c : cases)
        EXPECT_EQ(offSentence(c.text), c.expected) << c.name;
    EXPECT_EQ(offSentence("OFF\n3 0 0\n" + std::string(33'554'432, ' ')), damaged);
}

TEST(PointModelReader, PCD) {
    const std::string header =
        "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\n"
        "TYPE F F F U\nCOUNT 1 1 1 1\nWIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\n";
    // The fourth value on each line belongs to rgb. It must be present and is read past, but no
    // colours come out.
    const ContributedMesh ascii =
        PointModelReader::pcd(header + "DATA ascii\n0.1 2.5 -3 4278190080\n1e-3 0 7 0\n", nullptr);
    // Stops the test here if the 64-bit positions are absent, since the next lines dereference
    // them.
    ASSERT_TRUE(ascii.precisePositions);
    // The decimal text is kept at 64 bits while positions holds the rounded 32-bit copy, so 0.1
    // and 0.1f are checked separately.
    EXPECT_EQ((*ascii.precisePositions)[0], (Double3{0.1, 2.5, -3}));
    EXPECT_EQ((*ascii.precisePositions)[1], (Double3{0.001, 0, 7}));
    EXPECT_EQ(ascii.positions[0], (Float3{0.1f, 2.5f, -3}));
    EXPECT_FALSE(ascii.colors);
    EXPECT_TRUE(ascii.triangles.empty());

    // Each record is four 4-byte values, so the second point starts at the fifth float, 4.0. The
    // body must be exactly 2 * 16 = 32 bytes; one more is refused below.
    std::string binary = header + "DATA binary\n";
    for (const float v : {1.5f, -2.0f, 3.25f, 0.0f, 4.0f, 5.0f, 6.0f, 0.0f})
        binary.append(reinterpret_cast<const char*>(&v), 4);
    const ContributedMesh read = PointModelReader::pcd(binary, nullptr);
    EXPECT_EQ((*read.precisePositions)[1], (Double3{4, 5, 6}));

    // Takes the text by value, so header stays intact for the other cases. Only the first match
    // changes, and a pattern that isn't found makes replace throw std::out_of_range instead of
    // quietly testing the unmodified header.
    const auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string asciiBody = "DATA ascii\n1 2 3 0\n4 5 6 0\n";
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"blank and comment lines", "\n# c\n\n" + header + asciiBody, "(no error)"},
        {"compressed", header + "DATA binary_compressed\n", bounded},
        {"one byte too many", binary + "x", damaged},
        {"width times height", replaced(header, "WIDTH 2", "WIDTH 3") + asciiBody, bounded},
        {"no z", replaced(header, "x y z rgb", "x y w rgb") + asciiBody, damaged},
        {"repeated key", header + "POINTS 2\n" + asciiBody, damaged},
        {"half float",
         replaced(header, "SIZE 4 4 4 4", "SIZE 2 4 4 4") + "DATA binary\n" + std::string(28, '\0'), damaged},
        {"unknown type", replaced(header, "TYPE F F F U", "TYPE F F F X") + asciiBody, damaged},
        {"count of x", replaced(header, "COUNT 1 1 1 1", "COUNT 2 1 1 1") + asciiBody, damaged},
        {"missing DATA", header, bounded},
        {"too few tokens", header + "DATA ascii\n1 2 3 0\n4 5 6\n", damaged},
        {"no line feed", "FIELDS x y z", damaged},
    };
    // The half-float body is 28 bytes because its records shrink to 2 + 4 + 4 + 4 = 14 bytes. Its
    // length is therefore consistent, and the refusal comes from the 2-byte size itself.
    for (const auto& c : cases)
        EXPECT_EQ(bakeSentence([&] { PointModelReader::pcd(c.text, nullptr); }), c.expected) << c.name;
}

TEST(PointModelReader, PCDFixturesMadeByThePointCloudLibrary) {
    // Made once with pcl_ply2pcd and pcl_convert_pcd_ascii_binary from a four-point PLY.
    const fs::path fixtures = fs::path(BuildPaths::fixtures) / "models";
    // ASCII keeps the decimal text's 64-bit value; binary the stored 32-bit floats.
    const std::string ascii = TestSupport::readFile(fixtures / "cloud-ascii.pcd");
    const ContributedMesh text = PointModelReader::pcd(ascii, nullptr);
    ASSERT_EQ(text.positions.size(), 4u);
    EXPECT_EQ((*text.precisePositions)[1], (Double3{1.25, -2.5, 0.1}));
    EXPECT_EQ((*text.precisePositions)[3], (Double3{-0.001, 100.5, 2}));
    const std::string binary = TestSupport::readFile(fixtures / "cloud-binary.pcd");
    const ContributedMesh stored = PointModelReader::pcd(binary, nullptr);
    ASSERT_EQ(stored.positions.size(), 4u);
    // 0.1f widened to 64 bits is not 0.1, so the two files differ in their precise positions and
    // agree only once both are rounded to 32 bits, as the next check shows.
    EXPECT_EQ((*stored.precisePositions)[1], (Double3{1.25, -2.5, double(0.1f)}));
    EXPECT_EQ(stored.positions, text.positions);
    EXPECT_EQ(bakeSentence([&] {
                  PointModelReader::pcd(TestSupport::readFile(fixtures / "cloud-compressed.pcd"), nullptr);
              }),
              bounded);
}

TEST(PointModelReader, LAS) {
    // The second point sits near the limits of a signed 32-bit integer, where an overflow or a
    // narrowing step would show.
    const std::vector<std::array<std::int32_t, 3>> points = {{1000, -2000, 3}, {2147483647, 0, -2147483647}};
    const ContributedMesh mesh = PointModelReader::las(las(2, 1, 227, points), nullptr);
    ASSERT_EQ(mesh.positions.size(), 2u);
    // Coordinates are integer * scale + offset, here 1.5, -1.5 and 0.503. The expectation spells
    // out the same arithmetic so that the doubles match exactly, without a tolerance.
    EXPECT_EQ((*mesh.precisePositions)[0],
              (Double3{1000 * 0.001 + 0.5, -2000 * 0.001 + 0.5, 3 * 0.001 + 0.5}));
    // About 2147484.147. 32-bit floats are 0.25 apart at this size, so only the 64-bit positions
    // can hold the thousandths.
    EXPECT_EQ((*mesh.precisePositions)[1][0], 2147483647 * 0.001 + 0.5);
    // The same points with the count in the 64-bit field alone must read identically, although
    // format 6 records have a different length.
    const ContributedMesh wide = PointModelReader::las(las(4, 6, 375, points, true), nullptr);
    EXPECT_EQ(*wide.precisePositions, *mesh.precisePositions);

    std::string compressed = las(2, 1, 227, points);
    // Format 1 with the high bit set, which is how compressed point data is marked in the format
    // byte.
    compressed[104] = char(0x81);
    std::string badScale = las(2, 1, 227, points);
    // Byte 139 is the y scale. A zero there would flatten every point onto one y value.
    put<double>(badScale, 139, 0.0);
    const struct {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"format 6 in 1.2", las(2, 6, 227, points), damaged},
        {"format 6 in 1.4", las(4, 6, 375, points), "(no error)"},
        {"format 4 in 1.2", las(2, 4, 227, points), damaged},
        {"format 4 in 1.3", las(3, 4, 235, points), "(no error)"},
        {"1.4 header too short", las(4, 0, 235, points), damaged},
        {"version 1.5", las(5, 0, 375, points), damaged},
        {"compressed", compressed, "LAZ/compressed LAS isn't supported. Export uncompressed LAS first."},
        {"no points", las(2, 0, 227, {}), "LAS clouds need between 1 and one million points."},
        {"short data", las(2, 0, 227, points).substr(0, 227 + 30), damaged},
        {"zero scale", badScale, damaged},
        {"short header", std::string("LASF") + std::string(200, '\0'), damaged},
    };
    // Formats 4 and 6 appear both under a version too old for them and under the first one that
    // allows them, so the pairs pin the version rule. The short-data case keeps 30 of 40 point
    // bytes, cutting the second 20-byte record in half.
    for (const auto& c : cases)
        EXPECT_EQ(bakeSentence([&] { PointModelReader::las(c.bytes, nullptr); }), c.expected) << c.name;
}

TEST(PointModelReader, Conversion) {
    const TemporaryFolder folder;
    // Builds a fresh SourceInfo, job and context for each call, so one conversion can't influence
    // the next. The result tells whether the reader took the job: false means the format isn't one
    // it writes, while a refusal with a reason is thrown.
    const auto convert = [&](const fs::path& source, F format, const std::string& output) {
        SourceInfo info(source);
        ConversionContext context;
        context.options.format = format;
        context.job = std::make_shared<BakeJob>();
        context.work = folder.path();
        const std::vector<fs::path> urls = {folder / output};
        return PointModelReader::shared.convert(info, {}, urls, context);
    };
    const std::vector<std::array<std::int32_t, 3>> points = {{1, 2, 3}, {4, 5, 6}};
    const fs::path cloud = TestSupport::writeFile(folder / "c.las", las(2, 0, 227, points));
    EXPECT_TRUE(convert(cloud, F::ply, "c.ply"));
    // LAS coordinates must leave as 64-bit PLY properties; float would lose the precision that the
    // parser preserved.
    EXPECT_NE(TestSupport::readFile(folder / "c.ply").find("property double x"), std::string::npos);
    EXPECT_EQ(bakeSentence([&] { convert(cloud, F::stl, "c.stl"); }),
              "This is a point cloud without faces. Choose PLY or OBJ; mesh formats need a surface.");
    EXPECT_FALSE(convert(cloud, F::png, "c.png"));
    // Four bytes are far too few for a LAS header, yet the sentence is about LAZ, so the extension
    // must be judged before the contents are parsed.
    const fs::path laz = TestSupport::writeFile(folder / "c.laz", "LASF");
    EXPECT_EQ(bakeSentence([&] { convert(laz, F::obj, "z.obj"); }),
              "LAZ is compressed. Export an uncompressed LAS file first.");
    const fs::path off = TestSupport::writeFile(folder / "s.off", offFace(square, {0, 1, 2, 3}));
    EXPECT_TRUE(convert(off, F::obj, "s.obj"));
    // Compares the entire file, number formatting included. OBJ counts vertices from 1, so the fan
    // 0 1 2 and 0 2 3 is written as 1 2 3 and 1 3 4.
    EXPECT_EQ(TestSupport::readFile(folder / "s.obj"),
              "# Calyxa geometry export\nv 0.0 0.0 0.0\nv 1.0 0.0 0.0\nv 1.0 1.0 0.0\nv 0.0 1.0 0.0\nf 1 2 "
              "3\nf 1 3 4\n");
    EXPECT_TRUE(convert(off, F::glb, "s.glb"));
    EXPECT_TRUE(fs::exists(folder / "s.glb"));
    // The registry hands these files to this reader.
    EXPECT_EQ(Contributed::reader(SourceInfo(off)), &PointModelReader::shared);
    // Compared by address, so the registry must return the shared instance itself and not an
    // equivalent reader.
    EXPECT_EQ(Contributed::reader(SourceInfo(cloud)), &PointModelReader::shared);
}

} // namespace PointModelReaderTestsFile
