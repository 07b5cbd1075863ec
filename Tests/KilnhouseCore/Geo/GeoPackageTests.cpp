/*
 * Checks that GeoPackage geometry blobs, and whole packages, decode to the expected types or
 * refuse with an exact sentence. The helpers build blobs byte by byte: small writers append
 * numbers and points, the WKB functions make bodies, multi wraps finished bodies, and blob puts
 * the header in front. The first test feeds those strings to ShapeGeometry::geometryBlob in
 * memory. The second makes real packages with ogr2ogr and sqlite3, then switches and damages the
 * same package in stages, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Geo/ShapeGeometry.h"
#include "TestSupport.h"

namespace GeoPackageTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;

namespace {

using TestSupport::bakeSentence;

// Appends the low bytes of value, least significant first: 4326 is 0x10E6, so a width of 4 gives
// E6 10 00 00. Width must not exceed 8, because shifting a 64-bit value by 64 is undefined.
void le(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out += static_cast<char>(value >> (8 * i));
}
// Appends 16 bytes, x (longitude) before y (latitude). The bits go through memcpy because reading
// a double through an integer pointer would break the aliasing rules.
void point(std::string& out, double x, double y) {
    std::uint64_t raw;
    std::memcpy(&raw, &x, 8);
    le(out, raw, 8);
    std::memcpy(&raw, &y, 8);
    le(out, raw, 8);
}
// The leading 01 byte marks little-endian WKB. A different type changes only the code, not the
// body: 1001 is the code for a point with Z, yet just x and y follow.
std::string wkbPoint(double x, double y, std::uint32_t type = 1) {
    std::string out = "\x01";
    le(out, type, 4);
    point(out, x, y);
    return out;
}
// The first 2 is the line string type and the second is the number of points.
std::string wkbLine() {
    std::string out = "\x01";
    le(out, 2, 4);
    le(out, 2, 4);
    point(out, 0, 0);
    point(out, 1, 1);
    return out;
}
// Type 3 with one ring of five points, since a WKB ring repeats its first point to close.
std::string wkbSquare() {
    std::string out = "\x01";
    le(out, 3, 4);
    le(out, 1, 4);
    le(out, 5, 4);
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}, {0.0, 0.0}})
        point(out, x, y);
    return out;
}
// Each part is a complete WKB geometry with its own byte order and type. That lets a test mix
// types or put one multipart inside another.
std::string multi(std::uint32_t type, const std::vector<std::string>& parts) {
    std::string out = "\x01";
    le(out, type, 4);
    le(out, parts.size(), 4);
    for (const std::string& part : parts)
        out += part;
    return out;
}
// "GP", version 0, flags, srs_id, then an envelope of the flags' size.
std::string blob(std::uint8_t flags, std::uint32_t srs, const std::string& body) {
    // The explicit length of 3 keeps the zero version byte, which would otherwise end the string
    // after "GP".
    std::string out("GP\0", 3);
    out += static_cast<char>(flags);
    if (flags & 1)
        le(out, srs, 4);
    else
        for (int i = 3; i >= 0; --i)
            out += static_cast<char>(srs >> (8 * i));
    // Bits 1 to 3 of the flags pick the envelope size: 0x03 gives index 1 and 32 bytes, while 0x0B
    // gives index 5, an undefined code, and no bytes.
    static const std::size_t envelopes[] = {0, 32, 48, 48, 64, 0, 0, 0};
    out += std::string(envelopes[(flags >> 1) & 7], '\0');
    return out + body;
}

TEST(GeoPackageBlobs, HeadersAndWKB) {
    struct Case {
        std::string bytes;
        std::string expected; // the type, "empty", or the sentence
    };
    // Flags 0x00 put a big-endian header before a little-endian body, so the two byte orders must
    // be handled separately. Bit 4 (0x11) marks an empty geometry and bit 5 (0x21) an extended
    // one. The last case needs 8 header bytes plus a 32-byte envelope, so cutting at 20 ends
    // inside the envelope.
    const Case cases[] = {
        {blob(0x03, 4326, wkbPoint(13.4, 52.5)), "Point"},
        {blob(0x00, 4326, wkbPoint(13.4, 52.5)), "Point"},
        {blob(0x11, 4326, ""), "empty"},
        {blob(0x21, 4326, wkbPoint(1, 2)), "Extended GeoPackage geometries aren't supported."},
        {blob(0x0B, 4326, wkbPoint(1, 2)), "Extended GeoPackage geometries aren't supported."},
        {blob(0x01, 3857, wkbPoint(1, 2)), "A GeoPackage geometry isn't WGS 84. Reproject it to EPSG:4326 first."},
        {blob(0x01, 4326, wkbPoint(1, 2, 1001)), "Only 2D WKB points, lines, polygons and their multipart forms are supported."},
        {blob(0x01, 4326, wkbPoint(1, 2) + "x"), "A GeoPackage geometry has trailing data."},
        {blob(0x01, 4326, wkbPoint(1, 200)), "These coordinates are outside WGS 84 longitude and latitude. Reproject the map to EPSG:4326 first."},
        {blob(0x01, 4326, multi(6, {wkbSquare(), wkbSquare()})), "MultiPolygon"},
        {blob(0x01, 4326, multi(6, {wkbSquare(), wkbLine()})), "A WKB multipart geometry mixes different types."},
        {blob(0x01, 4326, multi(4, {wkbPoint(1, 2), wkbPoint(3, 4)})), "MultiPoint"},
        {blob(0x01, 4326, multi(5, {wkbLine()})), "MultiLineString"},
        {std::string("GQ\0\x01", 4) + "1234", "A GeoPackage geometry header is invalid."},
        {blob(0x03, 4326, "").substr(0, 20), "The map geometry is truncated or damaged."},
    };
    for (const Case& c : cases) {
        std::string got;
        const std::string failure = bakeSentence([&] {
            std::uint64_t total = 0;
            const auto feature = ShapeGeometry::geometryBlob(c.bytes, total);
            got = feature ? feature->type : "empty";
        });
        // A refusal leaves got empty, so the sentence is compared instead. "(no error)" means the
        // call returned, and got then holds the type or "empty".
        EXPECT_EQ(failure == "(no error)" ? got : failure, c.expected);
    }
    // Nesting deeper than eight levels is refused before the stack grows.
    std::string nested = wkbPoint(1, 2);
    // Twelve wrappers go well past the limit. Each is also a multipoint inside a multipoint, yet
    // the depth sentence is the one expected.
    for (int i = 0; i < 12; ++i)
        nested = multi(4, {nested});
    std::uint64_t total = 0;
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::geometryBlob(blob(1, 4326, nested), total); }),
              "The map geometry is nested too deeply.");
    // A multipolygon keeps its polygons, and every ring is a path.
    const auto feature = ShapeGeometry::geometryBlob(blob(1, 4326, multi(6, {wkbSquare(), wkbSquare()})), total);
    // Both counts are 2 because each square has a single ring; a hole would add a path but no
    // polygon.
    EXPECT_EQ(feature->coordinates.size(), 2u);
    EXPECT_EQ(feature->paths.size(), 2u);
}

TEST(GeoPackageFiles, RealPackagesFromGDAL) {
    if (!fs::exists("/usr/bin/ogr2ogr") || !fs::exists("/usr/bin/sqlite3"))
        GTEST_SKIP() << "gdal-bin or sqlite3 is missing";
    TemporaryFolder folder;
    const fs::path source = folder.write("places.geojson", R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"name":"Cafe","visits":3},"geometry":{"type":"Point","coordinates":[13.4,52.5]}},
{"type":"Feature","properties":{"name":"Road","visits":null},"geometry":{"type":"LineString","coordinates":[[13.4,52.5],[13.5,52.6]]}}]})");
    const fs::path package = folder / "map.gpkg";
    // GEOMETRY lets one table hold both the point and the line. Spatial index triggers call ST_
    // functions that plain sqlite3 lacks, so the UPDATE at the end needs a table without them.
    // ogr2ogr names that table "places" after the source file.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/ogr2ogr", "-f", "GPKG", package.string(), source.string(), "-nlt", "GEOMETRY",
                                  "-lco", "SPATIAL_INDEX=NO"}));
    const auto head = TestSupport::bytes(TestSupport::readFile(package).substr(0, 1024));
    ASSERT_TRUE(ContributedGeoPackageReader::shared.claims("gpkg", head, package));
    // The same bytes and path are turned down under another extension, so the extension counts
    // too.
    EXPECT_FALSE(ContributedGeoPackageReader::shared.claims("sqlite", head, package));
    const auto features = ShapeGeometry::geopackage(package, std::make_shared<BakeJob>());
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[0].type, "Point");
    EXPECT_EQ(features[1].type, "LineString");
    const fs::path json = folder / "out.geojson";
    ShapeGeometry::write(features, OutputFormat::geojson, json);
    const std::string text = TestSupport::readFile(json);
    // The row id is written as a property, and a null value is kept rather than dropped.
    EXPECT_NE(text.find("\"properties\":{\"fid\":2,\"name\":\"Road\",\"visits\":null}"), std::string::npos) << text;

    const fs::path mercator = folder / "mercator.gpkg";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/ogr2ogr", "-f", "GPKG", "-t_srs", "EPSG:3857", mercator.string(), source.string()}));
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::geopackage(mercator, nullptr); }),
              "This GeoPackage has no supported feature table. Reproject its first feature table to WGS 84 (EPSG:4326) first.");

    const fs::path plain = folder / "plain.gpkg";
    // A valid SQLite database without the GeoPackage tables must not be claimed, even when it is
    // named .gpkg.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/sqlite3", plain.string(), "CREATE TABLE t(a);"}));
    const auto plainHead = TestSupport::bytes(TestSupport::readFile(plain).substr(0, 1024));
    EXPECT_FALSE(ContributedGeoPackageReader::shared.claims("gpkg", plainHead, plain));

    // A package in write-ahead-log mode is read without leaving "-shm" or "-wal" files beside it.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/sqlite3", package.string(), "PRAGMA journal_mode=WAL;"}));
    ASSERT_TRUE(ContributedGeoPackageReader::shared.claims("gpkg", head, package));
    // The journal mode is stored in the database file, so it still applies after sqlite3 exits.
    // The null job shows that reading works without one.
    EXPECT_EQ(ShapeGeometry::geopackage(package, nullptr).size(), 2u);
    for (const char* side : {"map.gpkg-wal", "map.gpkg-shm"})
        EXPECT_FALSE(fs::exists(folder / side)) << side;

    // A damaged blob written with sqlite3 fails the whole read.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/sqlite3", package.string(),
                                  "UPDATE places SET geom = X'47500021E6100000' WHERE fid = 1;"}));
    // The blob's flags byte is 0x21, the extended bit, followed by 4326 in little-endian order.
    // Row 2 is still intact, but no partial result is returned.
    EXPECT_EQ(bakeSentence([&] { ShapeGeometry::geopackage(package, nullptr); }),
              "Extended GeoPackage geometries aren't supported.");
}

} // namespace

} // namespace GeoPackageTestsFile
