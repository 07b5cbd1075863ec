/*
 * Pins down how Geo turns GPX, KML, TCX, GeoJSON and KMZ into lists of features, and how it writes
 * such lists out again. Most reading tests pass text through readText and look at the points,
 * names and times that come back; the archive test reads real files from disk. Writing tests build
 * features by hand with at, then compare the output of Geo::text or the files left by Geo::write.
 * Refusals are matched by their exact sentence, and tests that touch the disk use their own
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Geo/Geo.h"
#include "TestSupport.h"

namespace GeoTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using F = OutputFormat;
using TestSupport::TemporaryFolder;

namespace {

using TestSupport::bakeSentence;

// The extension is passed as the format and also forms the made-up name, "map.gpx" by default,
// which the refusal sentences quote.
Geo::Features readText(std::string_view text, std::string_view ext = "gpx") {
    return Geo::readBytes(text, ext, "map." + std::string(ext));
}

// Takes latitude first, unlike KML and GeoJSON text, where longitude comes first. The optional
// details are left for the caller to fill in.
Geo::Point at(double lat, double lon) {
    Geo::Point point;
    point.latitude = lat;
    point.longitude = lon;
    return point;
}

TEST(GeoNumbers, ShortestTextWithOneDecimalAndSmallExponents) {
    // Each text is the shortest that parses back to the same double, which is why 0.1 + 0.2 needs
    // 17 digits. Whole numbers gain ".0", and exponents have at least two digits.
    const std::pair<double, std::string> cases[] = {
        {52, "52.0"}, {0, "0.0"}, {13.4, "13.4"}, {0.00001, "1e-05"}, {-0.5, "-0.5"}, {0.1 + 0.2, "0.30000000000000004"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(Geo::number(value), text);
    // Fractions of a second appear only when the second argument asks for them, and then as three
    // digits: .5 becomes .500.
    EXPECT_EQ(Geo::isoTime(1714566896), "2024-05-01T12:34:56Z");
    EXPECT_EQ(Geo::isoTime(1714566896.5, true), "2024-05-01T12:34:56.500Z");
}

TEST(GeoRead, GPXWaypointsTracksRoutesAndLabels) {
    const auto features = readText(R"(<?xml version="1.0"?>
<gpx><metadata><name>Meta</name><time>2020-01-01T00:00:00Z</time></metadata>
<wpt lat="52.5" lon="13.4"><ele>34</ele><time> 2024-05-01T00:00:00Z </time><name>Cafe</name></wpt>
<wpt lat="x" lon="1"><name>Orphan</name></wpt>
<trk><trkseg><trkpt lat="1" lon="2"><ele>nan</ele></trkpt></trkseg>
<trkseg><trkpt lat="3" lon="4"><ele>1e999</ele><time>t</time></trkpt></trkseg></trk>
<rte><name>Route</name><rtept lat="5" lon="6"><name>R1</name></rtept></rte>
<wpt lat="inf" lon="1"/>
</gpx>)");
    // Four features: the Cafe waypoint, one for each of the two track segments, and the route. The
    // waypoints with latitude "x" and "inf" give none.
    ASSERT_EQ(features.size(), 4u);
    EXPECT_FALSE(features[0].isPath);
    EXPECT_EQ(features[0].name, "Cafe");
    EXPECT_EQ(features[0].points[0].elevation, 34);
    // The spaces around the time in the source are trimmed.
    EXPECT_EQ(features[0].points[0].time, "2024-05-01T00:00:00Z");
    // The skipped waypoint's name became the label of the unnamed track's segments.
    EXPECT_EQ(features[1].name, "Orphan");
    EXPECT_EQ(features[2].name, "Orphan");
    // Non-finite numbers count as no number.
    EXPECT_FALSE(features[1].points[0].elevation);
    // 1e999 overflows a double and becomes infinite. Only the elevation is dropped; the point
    // stays, because its latitude and longitude are good.
    EXPECT_FALSE(features[2].points[0].elevation);
    EXPECT_EQ(features[2].points[0].time, "t");
    EXPECT_EQ(features[3].name, "Route");
    // A route point keeps its own name beside the name of its route.
    EXPECT_EQ(features[3].points[0].name, "R1");
    // A well-formed document without places is an empty list, not an error.
    EXPECT_TRUE(readText("<gpx/>").empty());
}

TEST(GeoRead, KMLPlacemarksAndCoordinateTuples) {
    const auto features = readText(R"(<kml><Document>
<Placemark><name>Two</name><Point><coordinates>13.4,52.5,34,7 13.4,x,52.5</coordinates></Point></Placemark>
<Placemark><name>Line</name><LineString><coordinates>1,2 3,4 5</coordinates></LineString></Placemark>
<Placemark><name>Area</name><Polygon><outerBoundaryIs><LinearRing><coordinates>0,0 1,1</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>
<Placemark><name><![CDATA[Hidden]]></name><Point><coordinates>9,9</coordinates></Point></Placemark>
<kml:Placemark><kml:name>P</kml:name></kml:Placemark>
</Document></kml>)", "kml");
    // Five placemarks give three features. The polygon gets none of its own, and the prefixed
    // placemark at the end has no coordinates.
    ASSERT_EQ(features.size(), 3u);
    ASSERT_EQ(features[0].points.size(), 2u);
    EXPECT_FALSE(features[0].isPath);
    // The tuple 13.4,52.5,34,7 is longitude, latitude and elevation, and its fourth number is
    // ignored.
    EXPECT_EQ(features[0].points[0].elevation, 34);
    // In 13.4,x,52.5 the unreadable part is skipped rather than holding its place, so 52.5 moves
    // up to become the latitude.
    EXPECT_EQ(features[0].points[1].latitude, 52.5);
    // The placemark's name is given to its points as well.
    EXPECT_EQ(features[0].points[1].name, "Two");
    EXPECT_TRUE(features[1].isPath);
    // The last tuple, "5", has no latitude and is dropped, leaving two points.
    EXPECT_EQ(features[1].points.size(), 2u);
    // The polygon's coordinates were replaced by the next placemark's; a CDATA name reads as empty.
    EXPECT_EQ(features[2].name, "");
    EXPECT_EQ(features[2].points[0].longitude, 9);
}

TEST(GeoRead, TCXTrackpoints) {
    const auto features = readText(R"(<TrainingCenterDatabase><Activities><Activity><Lap><Track>
<Trackpoint><Time>2024-01-01T00:00:00Z</Time><Position><LatitudeDegrees>1.5</LatitudeDegrees><LongitudeDegrees>2.5</LongitudeDegrees></Position><AltitudeMeters>10</AltitudeMeters></Trackpoint>
<Trackpoint><Time>x</Time></Trackpoint>
</Track></Lap></Activity></Activities></TrainingCenterDatabase>)", "tcx");
    ASSERT_EQ(features.size(), 1u);
    // The second trackpoint has a time but no position, so it isn't kept.
    ASSERT_EQ(features[0].points.size(), 1u);
    EXPECT_EQ(features[0].points[0].time, "2024-01-01T00:00:00Z");
    EXPECT_EQ(features[0].points[0].elevation, 10);
}

TEST(GeoRead, GeoJSONGeometries) {
    struct Case {
        std::string json;
        std::size_t features;
        // Counts the points of the first feature only, and isn't checked when no features are
        // expected.
        std::size_t points;
    };
    // Bad members are skipped without spoiling the rest: the multipolygon keeps 2 + 1 + 1 = 4
    // points and ignores "x". Rings and parts share one feature, so the polygon has 4 + 2 = 6
    // points. A line string with unusable coordinates still gives a feature with no points, while
    // an unusable point gives no feature. Nested collections are flattened into separate features,
    // here a point and then a line.
    const Case cases[] = {
        {R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]}}, 5]})", 0, 0},
        {R"({"type":"Point","coordinates":[1,2,3,4]})", 1, 1},
        {R"({"type":"Point","coordinates":[1]})", 0, 0},
        {R"({"type":"Point","coordinates":[1e999,2]})", 0, 0},
        {R"({"type":"LineString","coordinates":"no"})", 1, 0},
        {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]],[[0.2,0.2],[0.3,0.3]]]})", 1, 6},
        {R"({"type":"MultiLineString","coordinates":[[[0,0],[1,0]],[[2,2],"x"]]})", 1, 3},
        {R"({"type":"MultiPoint","coordinates":[[0,0],[1],[2,3]]})", 1, 2},
        {R"({"type":"MultiPoint","coordinates":[[1]]})", 0, 0},
        {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0]],[[2,2]]],[[[5,5]]],"x"]})", 1, 4},
        {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]},
            {"type":"GeometryCollection","geometries":[{"type":"LineString","coordinates":[[0,0],[1,1]]}]}]})", 2, 1},
        {R"({"geometry":{"type":7}})", 0, 0},
    };
    for (const Case& c : cases) {
        const auto features = readText(c.json, "geojson");
        // Must stop the test on a mismatch, because the next check reads the first feature.
        ASSERT_EQ(features.size(), c.features) << c.json;
        if (c.features) {
            EXPECT_EQ(features[0].points.size(), c.points) << c.json;
        }
    }
    const auto timed = readText(R"({"type":"Feature","properties":{"name":"Run","coordinateProperties":{"times":["a","b","c"]}},
        "geometry":{"type":"LineString","coordinates":[[1,2],[3],[5,6]]}})", "json");
    ASSERT_EQ(timed[0].points.size(), 2u);
    EXPECT_EQ(timed[0].points[1].longitude, 5);
    // Times are matched to the points that were kept, not to places in the source array. [3] is
    // dropped, so [5,6] becomes point 1 and takes "b", not "c".
    EXPECT_EQ(timed[0].points[1].time, "b");
    EXPECT_EQ(timed[0].points[1].name, "Run");
}

TEST(GeoRead, RefusalsCarryTheFileName) {
    // This is valid JSON, but its top level is an array rather than an object.
    EXPECT_EQ(bakeSentence([] { readText("[1]", "geojson"); }), "map.geojson isn't valid GeoJSON.");
    EXPECT_EQ(bakeSentence([] { readText("<gpx>", "gpx"); }), "map.gpx isn't valid GPX or KML.");
    // Entity declarations (billion laughs, external entities) are refused outright.
    EXPECT_EQ(bakeSentence([] {
                  readText(R"(<?xml version="1.0"?><!DOCTYPE gpx [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;">]><gpx>&b;</gpx>)");
              }),
              "map.gpx isn't valid GPX or KML.");
    EXPECT_EQ(bakeSentence([] {
                  // Expanding this entity would copy the text of a local file into the waypoint's
                  // name.
                  readText(R"(<?xml version="1.0"?><!DOCTYPE gpx [<!ENTITY x SYSTEM "file:///etc/passwd">]><gpx><wpt lat="1" lon="1"><name>&x;</name></wpt></gpx>)");
              }),
              "map.gpx isn't valid GPX or KML.");
    // The brackets balance, so the text is well-formed JSON. It must end in the ordinary refusal
    // instead of using up the stack of a recursive parser.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    EXPECT_EQ(bakeSentence([&] { readText(deep, "geojson"); }), "map.geojson isn't valid GeoJSON.");
}

TEST(GeoRead, FilesAndArchives) {
    TemporaryFolder folder;
    const fs::path gpx = folder.write("walk.gpx", R"(<gpx><wpt lat="1" lon="2"/></gpx>)");
    EXPECT_EQ(Geo::read(gpx).size(), 1u);
    // The plain file has been checked by now; only the archive half needs zip.
    if (!TestSupport::hasProgram("/usr/bin/zip"))
        GTEST_SKIP() << "zip is missing";
    // A wildcard-looking member name is read by its exact name.
    const fs::path inner = folder / "inner";
    fs::create_directories(inner);
    // Read as a pattern, doc[1] would match doc1 and not its own literal name. The upper-case
    // extension shows that KML members are found whatever their case.
    TestSupport::writeFile(inner / "doc[1].KML", R"(<kml><Placemark><Point><coordinates>1,2</coordinates></Point></Placemark></kml>)");
    // A decoy without placemarks: reading it by mistake would give 0 features instead of 1.
    TestSupport::writeFile(inner / "doc1.kml", "<kml/>");
    // Changing folder first keeps the member names free of a path, and the single quotes stop the
    // shell from expanding the brackets.
    ASSERT_TRUE(TestSupport::run({"/bin/sh", "-c", "cd '" + inner.string() + "' && /usr/bin/zip -q ../map.kmz 'doc[1].KML' doc1.kml"}));
    EXPECT_EQ(Geo::read(folder / "map.kmz").size(), 1u);
    // The only member is walk.gpx, a readable map, but a KMZ is searched only for KML.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/zip", "-qj", (folder / "none.kmz").string(), gpx.string()}));
    EXPECT_EQ(bakeSentence([&] { Geo::read(folder / "none.kmz"); }), "none.kmz has no KML inside.");
    // A member that inflates past 128 MiB is cut off while it inflates (a small zip of zeros).
    if (TestSupport::sanitizedBuild || !fs::exists("/usr/bin/python3"))
        return;
    const fs::path bomb = folder / "bomb.kmz";
    // 129 blocks of 1 MiB come to 1 MiB more than the limit. Python writes them one at a time, so
    // the test never holds the full content in memory.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                  "import sys, zipfile\n"
                                  "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
                                  "    with z.open('doc.kml', 'w', force_zip64=True) as m:\n"
                                  "        block = b' ' * (1 << 20)\n"
                                  "        for _ in range(129): m.write(block)\n",
                                  bomb.string()}));
    // A member that is too large is reported in the same words as a missing one.
    EXPECT_EQ(bakeSentence([&] { Geo::read(bomb); }), "bomb.kmz has no KML inside.");
}

TEST(GeoWrite, GPXLines) {
    Geo::Feature path;
    path.name = "A & B";
    path.isPath = true;
    path.points = {at(52, 13.4), at(1, 2)};
    // XML 1.0 doesn't allow the control character 01. The writer replaces it with U+FFFD, seen
    // below as the UTF-8 bytes EF BF BD.
    path.points[1].time = "T\x01";
    Geo::Feature place;
    place.points = {at(3, 4)};
    place.points[0].time = "2024-05-01T10:00:00Z";
    const std::string gpx = Geo::text({path, place}, F::gpx, "");
    // The waypoint comes out before the track although the path is first in the list. Details that
    // aren't set, such as the place's name or an elevation, leave no element behind.
    EXPECT_EQ(gpx, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<gpx version=\"1.1\" creator=\"Brindlewood Calyxa\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
                   "  <wpt lat=\"3.0\" lon=\"4.0\"><time>2024-05-01T10:00:00Z</time></wpt>\n"
                   "  <trk><name>A &amp; B</name><trkseg>\n"
                   "    <trkpt lat=\"52.0\" lon=\"13.4\"></trkpt>\n"
                   "    <trkpt lat=\"1.0\" lon=\"2.0\"><time>T\xEF\xBF\xBD</time></trkpt>\n"
                   "  </trkseg></trk>\n"
                   "</gpx>\n");
    const std::string kml = Geo::text({path, place}, F::kml, "");
    // KML wants longitude first, so at(52, 13.4) becomes 13.4,52.0.
    EXPECT_NE(kml.find("<LineString><coordinates>13.4,52.0 2.0,1.0</coordinates></LineString>"), std::string::npos);
}

TEST(GeoWrite, GeoJSONAndTCX) {
    Geo::Feature path;
    path.isPath = true;
    path.points = {at(1, 2), at(3, 4)};
    path.points[1].time = "b/c";
    path.points[1].elevation = 0.00001;
    const std::string json = Geo::text({path}, F::geojson, "");
    // The first point has no time and gets an empty string, which keeps the times in step with the
    // coordinates. The slash is escaped, as JSON allows.
    EXPECT_NE(json.find("\"times\" : [\n            \"\",\n            \"b\\/c\"\n"), std::string::npos) << json;
    EXPECT_NE(json.find("1e-05"), std::string::npos);
    // Read back by our own reader: same points and times.
    const auto again = readText(json, "geojson");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].points[1].time, "b/c");
    // Exact equality holds because the shortest text for a double parses back to the same value.
    EXPECT_EQ(again[0].points[1].elevation, 0.00001);

    Geo::Feature untimed;
    untimed.points = {at(1, 2)};
    // The point has no time of its own, so the time passed in fills both the Id and the start of
    // the lap.
    const std::string tcx = Geo::text({untimed}, F::tcx, "2024-05-01T12:34:56Z");
    EXPECT_NE(tcx.find("<Id>2024-05-01T12:34:56Z</Id><Lap StartTime=\"2024-05-01T12:34:56Z\">"), std::string::npos);

    // A TCX track point must have a time: such a track is refused, and no file is left.
    TemporaryFolder folder;
    // One gap is enough to refuse: the second point has a time and the first doesn't.
    EXPECT_EQ(bakeSentence([&] { Geo::write({path}, F::tcx, folder / "run.tcx"); }),
              "TCX needs a time for every point, and this file has points without one. Choose GPX or GeoJSON "
              "instead.");
    EXPECT_FALSE(fs::exists(folder / "run.tcx"));
    // Filling that one gap lets the same path be saved. "a" isn't a date, so the writer asks only
    // that a time is there and copies it as it stands.
    path.points[0].time = "a";
    Geo::write({path}, F::tcx, folder / "run.tcx");
    EXPECT_NE(TestSupport::readFile(folder / "run.tcx").find("<Time>a</Time>"), std::string::npos);
}

TEST(GeoWrite, EmptyListsAndExistingFiles) {
    TemporaryFolder folder;
    EXPECT_EQ(bakeSentence([&] { Geo::write({}, F::gpx, folder / "a.gpx"); }), "There are no places or tracks to save.");
    const fs::path existing = folder.write("b.kml", "keep");
    Geo::Feature place;
    place.points = {at(1, 2)};
    // An existing file is never replaced. This surfaces as a filesystem error rather than a
    // refusal sentence, and the old content must survive.
    EXPECT_THROW(Geo::write({place}, F::kml, existing), fs::filesystem_error);
    EXPECT_EQ(TestSupport::readFile(existing), "keep");
    Geo::Feature empty;
    empty.isPath = true;
    // A path without points doesn't block the save when it comes with a real place; only an empty
    // list is refused above.
    Geo::write({empty, place}, F::csv, folder / "c.csv");
    // 36 characters end just after the "ti" of the fifth column, so the rest of the header isn't
    // fixed by this test.
    EXPECT_EQ(TestSupport::readFile(folder / "c.csv").substr(0, 36), "name,latitude,longitude,elevation,ti");
}

} // namespace

} // namespace GeoTestsFile
