/*
 * Builds Shapefiles and their .prj, .dbf and .cpg companions byte by byte, loads them through
 * ShapeGeometry, and checks the features, attribute values or exact error sentences. The byte
 * helpers feed the file builders, and the fixture writes the results under one base name in a
 * temporary folder, where the reader finds the companions beside the .shp. Cases in one test reuse
 * those names, so leftovers from an earlier case have to be removed. Ring grouping is tested
 * directly on coordinates, and a last test compares with files made by GDAL where it is installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Geo/ShapeGeometry.h"
#include "TestSupport.h"

namespace ShapeGeometryTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;
using ShapeGeometry::Line;

namespace {

// The default .prj of the fixture, so a test about something else passes the projection check.
const char* const wgs84 = R"(GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]])";

using TestSupport::bakeSentence;

// Least significant byte first. The 64-bit value keeps shifts of up to 56 bits defined when a
// double is written.
void putLE(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out += static_cast<char>(value >> (8 * i));
}
// A .shp mixes byte orders: file code, lengths and record numbers are big-endian, while version,
// shape types and coordinates are little-endian.
void putBE(std::string& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i)
        out += static_cast<char>(value >> (8 * i));
}
void putDouble(std::string& out, double value) {
    std::uint64_t raw;
    // Copies the bit pattern; reading the double through an integer pointer would be undefined.
    std::memcpy(&raw, &value, sizeof raw);
    putLE(out, raw, 8);
}

// A .shp of the given shape type holding the record contents.
std::string shp(std::uint32_t type, const std::vector<std::string>& contents) {
    // Records are built first because the header states the total length.
    std::string records;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // Record numbers start at 1.
        putBE(records, static_cast<std::uint32_t>(i + 1));
        // Lengths count 16-bit words without the 8-byte record header: a point of 20 bytes gives
        // 10.
        putBE(records, static_cast<std::uint32_t>(contents[i].size() / 2));
        records += contents[i];
    }
    std::string header;
    putBE(header, 9994);
    header += std::string(20, '\0');
    // Words again, now with the 100-byte header: two points give (100 + 2 × 28) / 2 = 78.
    putBE(header, static_cast<std::uint32_t>((100 + records.size()) / 2));
    putLE(header, 1000, 4);
    putLE(header, type, 4);
    // The bounding box stays zero, and points outside it still have to load. These 64 bytes
    // complete the 100-byte header.
    header += std::string(64, '\0');
    return header + records;
}

// Twenty bytes: shape type 1, then longitude as x and latitude as y.
std::string pointRecord(double x, double y) {
    std::string content;
    putLE(content, 1, 4);
    putDouble(content, x);
    putDouble(content, y);
    return content;
}

// A .dbf with one character field NAME of width 8 and the given (already padded or not) values.
std::string dbfTable(const std::vector<std::string>& values, unsigned char driver = 0x57, char type = 'C',
                     const std::string& field = "NAME", std::size_t width = 8) {
    std::string out;
    out += '\x03';
    out += std::string(3, '\0');
    // Deleted rows count too.
    putLE(out, values.size(), 4);
    // Header size: 32 fixed bytes, one 32-byte field descriptor and the end mark make 65.
    putLE(out, 65, 2);
    // Row size: the deletion flag plus the field.
    putLE(out, 1 + width, 2);
    // Fills up to offset 29, where the language driver byte belongs.
    out += std::string(17, '\0');
    out += static_cast<char>(driver);
    out += std::string(2, '\0');
    std::string descriptor = field;
    // The name takes exactly 11 bytes, padded with zeros, which puts the type at byte 11 and the
    // width at byte 16 of the descriptor.
    descriptor.resize(11, '\0');
    descriptor += type;
    descriptor += std::string(4, '\0');
    descriptor += static_cast<char>(width);
    descriptor += std::string(15, '\0');
    out += descriptor;
    out += '\x0D';
    // Taken by value because the loop strips and pads it.
    for (std::string value : values) {
        // A leading star in a test value is not data: it marks the row as deleted and moves into
        // the flag byte, so "*a" becomes a deleted row holding "a".
        const bool deleted = value.starts_with('*');
        if (deleted)
            value.erase(0, 1);
        // Pads short values with spaces and cuts long ones, so rows keep the size stated in the
        // header.
        value.resize(width, ' ');
        out += deleted ? '*' : ' ';
        out += value;
    }
    return out;
}

// GoogleTest makes a new fixture for each test, so tests do not share a folder, while the cases
// within one test do.
class ShapeTest : public ::testing::Test {
  protected:
    // Writes one complete set of files, replacing that of the previous case, and returns the path
    // of the .shp.
    fs::path make(const std::string& shapes, const std::optional<std::string>& table = std::nullopt,
                  const std::string& prj = wgs84) {
        const fs::path url = folder.write("roads.shp", shapes);
        folder.write("roads.prj", prj);
        // Without a table, the .dbf of an earlier case has to go, or the reader would pick it up.
        if (table)
            folder.write("roads.dbf", *table);
        else
            fs::remove(folder / "roads.dbf");
        return url;
    }
    // Loads a single point with the table and returns its first attribute as text, or the error
    // sentence if loading failed, so one list of cases can hold values and refusals alike.
    std::string attribute(const std::string& table, const std::optional<std::string>& cpg = std::nullopt) {
        const fs::path url = make(shp(1, {pointRecord(1, 2)}), table);
        if (cpg)
            folder.write("roads.cpg", *cpg);
        std::string result;
        const std::string failure = bakeSentence([&] {
            const auto value = ShapeGeometry::shapefile(url, nullptr).front().properties.front().second;
            result = value.isNull() ? "null" : value.isBool() ? (value.boolValue() ? "true" : "false") : std::string(value.text());
        });
        // make() leaves the .cpg alone, so it is removed here, after failures too; otherwise it
        // would decide the encoding of the next case.
        fs::remove(folder / "roads.cpg");
        // "(no error)" is what bakeSentence returns when nothing was thrown.
        return failure == "(no error)" ? result : failure;
    }
    TemporaryFolder folder;
};

TEST_F(ShapeTest, ProjectionTexts) {
    // Keywords may be lower case and spaced out. The newer GEOGCRS form needs its ellipsoidal
    // coordinate system: the fourth text is the third without it. A prime meridian of 0.5 is
    // refused, and so is a projected system even though WGS 84 is nested inside it.
    const std::pair<std::string, bool> cases[] = {
        {wgs84, true},
        {"geogcs[\"wgs 84\", datum[\"WGS_1984\",spheroid[\"x\",1,2]], primem[\"greenwich\", 0], unit[\"degree\",0.0174532925199433]]", true},
        {R"(GEOGCRS["WGS 84",ENSEMBLE["World Geodetic System 1984 ensemble",MEMBER["x"]],PRIMEM["Greenwich",0],CS[ellipsoidal,2],ANGLEUNIT["degree",0.0174532925199433]])", true},
        {R"(GEOGCRS["WGS 84",ENSEMBLE["World Geodetic System 1984 ensemble",MEMBER["x"]],PRIMEM["Greenwich",0],ANGLEUNIT["degree",0.0174532925199433]])", false},
        {R"(GEOGCS["x",DATUM["D_WGS_1984",SPHEROID["x",1,2]],PRIMEM["Greenwich",0.5],UNIT["Degree",0.0174532925199433]])", false},
        {R"(PROJCS["WGS 84 / Pseudo-Mercator",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["x",1,2]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]])", false},
    };
    for (const auto& [text, accepted] : cases) {
        const fs::path url = make(shp(1, {pointRecord(1, 2)}), std::nullopt, text);
        EXPECT_EQ(bakeSentence([&] { ShapeGeometry::requireProjection(url); }),
                  accepted ? "(no error)" : "This Shapefile coordinate system isn't supported. Reproject it to WGS 84 (EPSG:4326) first.")
            << text;
    }
}

TEST_F(ShapeTest, SidecarsByExactSpelling) {
    // Written without make(), which would add a lower-case .prj.
    const fs::path url = folder.write("roads.shp", shp(1, {pointRecord(1, 2)}));
    folder.write("roads.PRJ", wgs84);
    folder.write("roads.DBF", dbfTable({"A"}));
    EXPECT_EQ(ShapeGeometry::shapefile(url, nullptr).front().properties.front().second.text(), "A");
    // All upper case was accepted above, but the mixed spelling counts as no .prj at all.
    fs::rename(folder / "roads.PRJ", folder / "roads.Prj");
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::shapefile(url, nullptr); }),
              "This Shapefile has no .prj coordinate system. Add a WGS 84 .prj file or reproject it to EPSG:4326 first.");
    fs::rename(folder / "roads.Prj", folder / "real.prj");
    // The link leads to a valid projection, so the refusal is about the link and not the content.
    fs::create_symlink(folder / "real.prj", folder / "roads.prj");
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::shapefile(url, nullptr); }),
              "roads.prj is not a regular map file within the size limit.");
}

TEST_F(ShapeTest, DBaseValuesAndEncodings) {
    const std::string numeric = "A .dbf numeric attribute is invalid.";
    // A .cpg decides over the driver byte: with driver 0x26 plain text fails alone, but loads with
    // utf-8, where case and a trailing newline don't matter. Driver 0x00 is enough for ASCII and
    // fails at the first byte beyond it. A lone E9 is not valid UTF-8. Numbers are read as values,
    // so 12.50 becomes 12.5; blanks give null, and a decimal comma or inf is refused.
    const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
        {dbfTable({"caf\xE9"}), std::nullopt, "caf\xC3\xA9"},
        {dbfTable({"plain"}, 0x00), std::nullopt, "plain"},
        {dbfTable({"caf\xE9"}, 0x00), std::nullopt, "The .dbf text encoding is unspecified. Add a UTF-8 or Windows-1252 .cpg file first."},
        {dbfTable({"plain"}, 0x26), std::nullopt, "The .dbf language driver is unsupported. Add a UTF-8 or Windows-1252 .cpg file first."},
        {dbfTable({"caf\xC3\xA9"}, 0x26), "utf-8\n", "caf\xC3\xA9"},
        {dbfTable({"caf\xE9"}, 0x00), "UTF-8", "The .dbf text doesn't match its encoding."},
        {dbfTable({"x"}), "ISO-8859-1", "The .dbf character encoding isn't supported. Export its attributes as UTF-8 or Windows-1252 first."},
        {dbfTable({"  12.50"}, 0x57, 'N'), std::nullopt, "12.5"},
        {dbfTable({"   "}, 0x57, 'N'), std::nullopt, "null"},
        {dbfTable({"1,5"}, 0x57, 'N'), std::nullopt, numeric},
        {dbfTable({"inf"}, 0x57, 'F'), std::nullopt, numeric},
        {dbfTable({"?"}, 0x57, 'L', "OK", 1), std::nullopt, "null"},
        {dbfTable({"t"}, 0x57, 'L', "OK", 1), std::nullopt, "true"},
        {dbfTable({"x"}, 0x57, 'M'), std::nullopt, "The .dbf contains unsupported memo or binary fields."},
        {dbfTable({"x"}, 0x57, 'C', "NAME", 0), std::nullopt, "The .dbf contains unsupported memo or binary fields."},
    };
    for (const auto& [table, cpg, expected] : cases)
        EXPECT_EQ(attribute(table, cpg), expected) << expected;
}

TEST_F(ShapeTest, RecordsRowsAndCounts) {
    // The second point sits exactly on the limits of longitude and latitude, which are allowed.
    const std::string twoPoints = shp(1, {pointRecord(1, 2), pointRecord(180.0, -90)});
    EXPECT_EQ(ShapeGeometry::shapefile(make(twoPoints, dbfTable({"a", "b"})), nullptr).size(), 2u);
    // A deleted row takes its shape with it, so one of the two points remains.
    EXPECT_EQ(ShapeGeometry::shapefile(make(twoPoints, dbfTable({"*a", "b"})), nullptr).size(), 1u);
    // The first case is just past 180, and NaN must fail the same range check. Four zero bytes are
    // a null shape, which is passed over and leaves nothing. Type 11 is refused from the header
    // even without records. The cut file states 64 words, or 128 bytes, but holds 120.
    const std::pair<std::string, std::string> cases[] = {
        {shp(1, {pointRecord(180.0000001, 0)}),
         "These coordinates are outside WGS 84 longitude and latitude. Reproject the map to EPSG:4326 first."},
        {shp(1, {pointRecord(NAN, 0)}),
         "These coordinates are outside WGS 84 longitude and latitude. Reproject the map to EPSG:4326 first."},
        {shp(1, {std::string("\0\0\0\0", 4)}), "This Shapefile has no nonempty geometry."},
        {shp(11, {}), "Only 2D point, multipoint, polyline and polygon Shapefiles are supported."},
        {shp(1, {pointRecord(1, 2) + "xx"}), "A Shapefile record has unsupported or extra geometry data."},
        {shp(1, {pointRecord(1, 2)}).substr(0, 120), "The Shapefile header is damaged."},
    };
    for (const auto& [shapes, expected] : cases)
        EXPECT_EQ(bakeSentence([&] { ShapeGeometry::shapefile(make(shapes), nullptr); }), expected) << expected;
    // Surplus rows and missing rows are both refused, with different sentences.
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::shapefile(make(twoPoints, dbfTable({"a", "b", "c"})), nullptr); }),
              "The .dbf row count doesn't match the Shapefile records.");
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::shapefile(make(twoPoints, dbfTable({})), nullptr); }),
              "The .dbf has fewer rows than the Shapefile.");
    // A polyline claiming huge counts is refused before anything is allocated.
    std::string huge;
    // A polyline record: type 3, a zero box, then the number of parts and of points. It is 44
    // bytes long but claims over four billion of both.
    putLE(huge, 3, 4);
    huge += std::string(32, '\0');
    putLE(huge, 0xFFFFFFFF, 4);
    putLE(huge, 0xFFFFFFFF, 4);
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::shapefile(make(shp(3, {huge})), nullptr); }),
              "The map has too many geometry elements to convert safely.");
}

TEST_F(ShapeTest, RecordLimit) {
    std::vector<std::string> records(100'000, pointRecord(1, 2));
    // Exactly 100,000 records still load; the next one is refused.
    EXPECT_EQ(ShapeGeometry::shapefile(make(shp(1, records)), nullptr).size(), 100'000u);
    records.push_back(pointRecord(1, 2));
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::shapefile(make(shp(1, records)), nullptr); }),
              "The Shapefile has more than 100,000 records.");
}

Line ring(std::initializer_list<std::array<double, 2>> points) {
    return Line(points);
}

TEST(ShapePolygons, GroupsHolesIntoTheSmallestContainingRing) {
    // Direction tells the rings apart: clockwise is an exterior, counter-clockwise a hole.
    const Line outer = ring({{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}}); // clockwise
    // Also clockwise, so it is an exterior of its own although it lies inside outer.
    const Line inner = ring({{2, 2}, {2, 8}, {8, 8}, {8, 2}, {2, 2}});
    const Line hole = ring({{4, 4}, {5, 4}, {5, 5}, {4, 5}, {4, 4}}); // counter-clockwise
    const auto groups = ShapeGeometry::polygonGroups({outer, inner, hole});
    // The hole lies in both exteriors, with areas 100 and 36, and joins the smaller. Group 0 is
    // therefore outer alone, and group 1 is inner with the hole.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].size(), 1u);
    EXPECT_EQ(groups[1].size(), 2u);
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::polygonGroups({hole}); }),
              "A Shapefile polygon hole has no containing exterior ring.");
    // This ring is closed but has three points, one below the minimum.
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::polygonGroups({ring({{0, 0}, {1, 1}, {0, 0}})}); }),
              "A polygon ring isn't closed or has fewer than four points.");
    // Four points and closed, but they lie on one line, so neither direction nor area can be
    // found.
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::polygonGroups({ring({{0, 0}, {1, 1}, {2, 2}, {0, 0}})}); }),
              "A polygon ring has no area.");
}

TEST_F(ShapeTest, RealShapefilesFromGDAL) {
    if (!fs::exists("/usr/bin/ogr2ogr"))
        GTEST_SKIP() << "gdal-bin is missing";
    // One polygon with a hole and one multipolygon of two squares. The exteriors run
    // counter-clockwise here, and ogr2ogr turns them for the Shapefile, so the reader meets GDAL's
    // ring order and not the helpers'.
    const fs::path source = folder.write("areas.geojson", R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"NAME":"Park","name2":"x","count":3},"geometry":{"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]],[[2,2],[2,4],[4,4],[4,2],[2,2]]]}},
{"type":"Feature","properties":{"NAME":"Caf\u00e9","name2":"y","count":null},"geometry":{"type":"MultiPolygon","coordinates":[[[[20,20],[21,20],[21,21],[20,21],[20,20]]],[[[30,30],[31,30],[31,31],[30,31],[30,30]]]]}}]})");
    for (const std::string encoding : {"UTF-8", "CP1252"}) {
        const fs::path shpFile = folder / ("areas-" + encoding + ".shp");
        ASSERT_TRUE(TestSupport::run({"/usr/bin/ogr2ogr", "-f", "ESRI Shapefile", shpFile.string(), source.string(),
                                      "-lco", "ENCODING=" + encoding}));
        const auto features = ShapeGeometry::shapefile(shpFile, nullptr);
        ASSERT_EQ(features.size(), 2u);
        EXPECT_EQ(features[0].type, "Polygon");
        // The exterior and its hole.
        EXPECT_EQ(features[0].coordinates[0].size(), 2u);
        EXPECT_EQ(features[1].type, "MultiPolygon");
        // The text comes out as UTF-8 whichever encoding the .dbf was written in.
        EXPECT_EQ(features[1].properties[0].second.text(), "Caf\xC3\xA9");
        EXPECT_TRUE(features[1].properties[2].second.isNull());
        const fs::path json = folder / ("out-" + encoding + ".geojson");
        ShapeGeometry::write(features, OutputFormat::geojson, json);
        // ogrinfo reads the written GeoJSON back, so the writer is judged by another program.
        const auto info = TestSupport::capture({"/usr/bin/ogrinfo", "-ro", "-al", "-so", json.string()});
        EXPECT_NE(info.out.find("Feature Count: 2"), std::string::npos) << info.out << info.err;
        const fs::path gpx = folder / ("out-" + encoding + ".gpx");
        ShapeGeometry::write(features, OutputFormat::gpx, gpx);
        const std::string text = TestSupport::readFile(gpx);
        // One named path per ring, holes included.
        std::size_t tracks = 0;
        // Stepping one character past each match keeps find from returning the same one again.
        for (std::size_t at = 0; (at = text.find("<trk><name>", at)) != std::string::npos; ++at)
            ++tracks;
        // Two rings in the first area and one in each of the two squares.
        EXPECT_EQ(tracks, 4u);
    }
    // The same areas projected by GDAL, so a real projected .prj is refused as well as the
    // handwritten one.
    const fs::path mercator = folder / "mercator.shp";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/ogr2ogr", "-f", "ESRI Shapefile", "-s_srs", "EPSG:4326", "-t_srs",
                                  "EPSG:3857", mercator.string(), source.string()}));
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::shapefile(mercator, nullptr); }),
              "This Shapefile coordinate system isn't supported. Reproject it to WGS 84 (EPSG:4326) first.");
}

} // namespace

} // namespace ShapeGeometryTestsFile
