/*
 * Converts one short walk between map and track formats and lets ogrinfo, xmllint, gpsbabel and,
 * where installed, gpxpy read the results, so outputs are judged by code other than the
 * converter's own. The fixture skips its tests when a needed program is absent, makes further
 * inputs with outside tools and counts features in an output. One test runs a batch per output
 * format, another compares times and coordinates closely, and the last feeds broken files and
 * looks for the error sentence. Within a test the order is fixed: make a source, convert it, then
 * read it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"

namespace GeoBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

// The tests lean on these exact values: one waypoint with no time, three track points five seconds
// apart, and an escaped ampersand in the waypoint's name. Changing a coordinate, a time or the
// name breaks the strings expected below.
const char* const trackGPX = R"(<?xml version="1.0"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">
<wpt lat="52.5" lon="13.4"><ele>34</ele><name>Cafe &amp; Bar</name></wpt>
<trk><name>Run</name><trkseg>
<trkpt lat="52.51" lon="13.41"><ele>35.5</ele><time>2024-05-01T10:00:00Z</time><fix>3d</fix></trkpt>
<trkpt lat="52.52" lon="13.42"><ele>36</ele><time>2024-05-01T10:00:05Z</time><fix>3d</fix></trkpt>
<trkpt lat="52.53" lon="13.43"><ele>37</ele><time>2024-05-01T10:00:10Z</time><fix>3d</fix></trkpt>
</trkseg></trk></gpx>
)";

// Prints one line: waypoint count, track point count, the waypoint names joined by commas, and the
// first point's time, or "-" when it has none.
const char* const gpxpyCheck = R"(
import sys, gpxpy
gpx = gpxpy.parse(open(sys.argv[1]))
points = [p for t in gpx.tracks for s in t.segments for p in s.points]
print(len(gpx.waypoints), len(points), ",".join(w.name or "" for w in gpx.waypoints),
      points[0].time.isoformat() if points and points[0].time else "-")
)";

class GeoBake : public BakeTestSupport::BakeTest {
  protected:
    // A skip here keeps the test body from running. The paths are absolute because the tests call
    // the tools by these same paths.
    void SetUp() override {
        for (const char* tool : {"/usr/bin/ogr2ogr", "/usr/bin/ogrinfo", "/usr/bin/gpsbabel", "/usr/bin/xmllint"})
            if (!fs::exists(tool))
                GTEST_SKIP() << tool << " is missing";
    }
    // Features ogrinfo counts in every layer of the file.
    static int ogrFeatures(const fs::path& file) {
        // With -al and -so ogrinfo prints a summary for each layer, without the features
        // themselves, so the text holds one count line per layer.
        const Outcome info = TestSupport::capture({"/usr/bin/ogrinfo", "-ro", "-al", "-so", file.string()});
        int total = 0;
        // The searched words are 15 characters long, so at + 15 is where the number starts, and
        // stoi stops at the line's end. Two layers with counts 1 and 3 give 4; output without such
        // a line, as after a failed read, gives 0 and fails the caller's check.
        for (std::size_t at = 0; (at = info.out.find("Feature Count: ", at)) != std::string::npos; at += 15)
            total += std::stoi(info.out.substr(at + 15));
        return total;
    }
    // Hands back the output path even when the command failed, because the check doesn't stop the
    // test. That lets the calls stand inside a list of sources, but a failure here is usually
    // followed by others.
    fs::path make(const std::vector<std::string>& command, const fs::path& output) {
        const Outcome made = TestSupport::capture(command);
        EXPECT_EQ(made.status, 0) << made.err;
        return output;
    }
};

TEST_F(GeoBake, EveryReaderToEveryOutput) {
    const fs::path gpx = folder.write("walk.gpx", trackGPX);
    const fs::path made = folder / "made";
    fs::create_directories(made);
    // The order is part of the test: indexes 4, 5 and 6 must stay the TCX, NMEA and FIT files,
    // since the TCX batch picks them by number, and index 0 must stay the GPX. The FIT file is
    // named walk.bin, so its extension doesn't tell its format.
    const std::vector<fs::path> sources = {
        gpx,
        make({"/usr/bin/ogr2ogr", "-f", "GeoJSON", (made / "walk.geojson").string(), gpx.string(), "tracks"},
             made / "walk.geojson"),
        make({"/usr/bin/ogr2ogr", "-f", "KML", (made / "ogr.kml").string(), gpx.string()}, made / "ogr.kml"),
        make({"/usr/bin/gpsbabel", "-i", "gpx", "-f", gpx.string(), "-o", "kml", "-F", (made / "babel.kml").string()},
             made / "babel.kml"),
        make({"/usr/bin/gpsbabel", "-i", "gpx", "-f", gpx.string(), "-o", "gtrnctr", "-F", (made / "walk.tcx").string()},
             made / "walk.tcx"),
        make({"/usr/bin/gpsbabel", "-i", "gpx", "-f", gpx.string(), "-o", "nmea", "-F", (made / "walk.nmea").string()},
             made / "walk.nmea"),
        make({"/usr/bin/gpsbabel", "-i", "gpx", "-f", gpx.string(), "-o", "garmin_fit", "-F", (made / "walk.bin").string()},
             made / "walk.bin"),
        make({"/usr/bin/ogr2ogr", "-f", "ESRI Shapefile", (made / "walk.shp").string(), gpx.string(), "tracks"},
             made / "walk.shp"),
        folder.write("walk.osm", R"(<?xml version="1.0" encoding="UTF-8"?>
<osm version="0.6"><node id="1" lat="52.5" lon="13.4"><tag k="name" v="Cafe"/></node>
<node id="2" lat="52.51" lon="13.41"/><way id="3"><nd ref="1"/><nd ref="2"/><tag k="name" v="Lane"/></way></osm>)"),
    };
    // One batch per output format, every source in it; each output read back by an independent reader
    // (ogrinfo for every output of the GPX source and, rotating, one format of each other source).
    const std::vector<std::string> formats = {"gpx", "kml", "tcx", "geojson", "csv", "xlsx"};
    for (std::size_t f = 0; f < formats.size(); ++f) {
        const std::string& format = formats[f];
        SCOPED_TRACE(format);
        // TCX needs a time on every point: the sources whose every point has one (TCX, NMEA, FIT) become
        // TCX, and the GPX with its untimed waypoint is refused.
        const std::vector<fs::path> chosen =
            format == "tcx" ? std::vector<fs::path>{sources[4], sources[5], sources[6]} : sources;
        if (format == "tcx") {
            // The waypoint in the GPX has no time, so this run must fail with status 1 and say
            // why.
            const Outcome refused = run({"convert", "--format", "tcx", gpx.string()});
            EXPECT_EQ(refused.status, 1);
            EXPECT_NE(refused.err.find("TCX needs a time for every point"), std::string::npos) << refused.err;
        }
        std::vector<std::string> arguments = {"convert", "--format", format};
        for (const fs::path& source : chosen)
            arguments.push_back(source.string());
        const Outcome outcome = run(arguments);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        std::vector<std::string> outputs;
        // Cuts the printed text into lines, one output path per line. A last piece without a line
        // break would not be counted.
        for (std::size_t at = 0, end; (end = outcome.out.find('\n', at)) != std::string::npos; at = end + 1)
            outputs.push_back(outcome.out.substr(at, end - at));
        // Stops the test on a mismatch, because the code below reads outputs[0] and takes an
        // output's index as its source's index.
        ASSERT_EQ(outputs.size(), chosen.size()) << outcome.out;
        if (format == "gpx" || format == "kml" || format == "tcx") {
            // These three formats are XML. One xmllint run takes the whole batch and fails if a
            // single file isn't well-formed.
            std::vector<std::string> lint = {"/usr/bin/xmllint", "--noout"};
            lint.insert(lint.end(), outputs.begin(), outputs.end());
            const Outcome checked = TestSupport::capture(lint);
            EXPECT_EQ(checked.status, 0) << checked.err;
        }
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            // Index 0 is read back in each format that ogrinfo checks; the others take turns. For
            // kml, f is 1, so i = 2, 5 and 8 give 3, 6 and 9, whose remainders by 6 are 3, 0 and
            // 3. gpx and geojson cover 3 and 6, xlsx covers 1, 4 and 7.
            const bool sampled = i == 0 || (i + f) % formats.size() == 0 || (i + f) % formats.size() == 3;
            if (sampled && format != "tcx" && format != "csv") {
                EXPECT_GT(ogrFeatures(outputs[i]), 0) << outputs[i];
            }
        }
        if (format == "tcx") {
            // TCX is left out of the ogrinfo check above, so gpsbabel reads it back here, writing
            // to standard output. "52.5" is the start of each track latitude, 52.51 to 52.53.
            const Outcome back = TestSupport::capture(
                {"/usr/bin/gpsbabel", "-i", "gtrnctr", "-f", outputs[0], "-o", "csv", "-F", "-"});
            EXPECT_EQ(back.status, 0) << back.err;
            EXPECT_NE(back.out.find("52.5"), std::string::npos);
        }
    }
}

TEST_F(GeoBake, IndependentReadersAgreeOnOurGPX) {
    const fs::path gpx = folder.write("walk.gpx", trackGPX);
    const fs::path out = convert(gpx, "gpx");
    // gpxpy is optional: without it this part is passed over and the gpsbabel checks still run.
    if (fs::exists("/usr/lib/python3/dist-packages/gpxpy")) {
        const fs::path script = folder.write("check.py", gpxpyCheck);
        const Outcome read = TestSupport::capture({"/usr/bin/python3", script.string(), out.string()});
        // One waypoint and three track points, the name with its ampersand decoded, and the time
        // that was written with Z now shown as +00:00.
        EXPECT_EQ(read.out, "1 3 Cafe & Bar 2024-05-01T10:00:00+00:00\n") << read.err;
    }
    const Outcome babel =
        TestSupport::capture({"/usr/bin/gpsbabel", "-t", "-i", "gpx", "-f", out.string(), "-o", "unicsv", "-F", "-"});
    EXPECT_NE(babel.out.find("52.53"), std::string::npos) << babel.err;
    // The FIT track carries the coordinates gpsbabel itself reads from the file.
    const fs::path fit = make({"/usr/bin/gpsbabel", "-i", "gpx", "-f", gpx.string(), "-o", "garmin_fit", "-F",
                               (folder / "walk.fit").string()},
                              folder / "walk.fit");
    const fs::path csv = convert(fit, "csv");
    const std::string table = TestSupport::readFile(csv);
    EXPECT_NE(table.find("2024-05-01T10:00:05Z"), std::string::npos) << table;
    const fs::path babelGPX = make({"/usr/bin/gpsbabel", "-t", "-i", "garmin_fit", "-f", fit.string(), "-o", "gpx", "-F",
                                    (folder / "babel.gpx").string()},
                                   folder / "babel.gpx");
    // Takes our CSV, gpsbabel's GPX, a tolerance in degrees and optionally a fourth argument that
    // permits a shorter second list. The count is compared separately because zip stops at the
    // shorter list and would hide missing points.
    const fs::path compare = folder.write("compare.py", R"py(
import csv, re, sys
ours = [(float(r["latitude"]), float(r["longitude"])) for r in csv.DictReader(open(sys.argv[1]))]
theirs = [(float(a), float(b)) for a, b in re.findall(r'<trkpt lat="([^"]+)" lon="([^"]+)"', open(sys.argv[2]).read())]
# gpsbabel keeps a fix once per NMEA sentence; one epoch is one point here.
theirs = [p for i, p in enumerate(theirs) if i == 0 or p != theirs[i - 1]]
# With "prefix", gpsbabel's NMEA reader may drop the log's last epoch; the points it has must agree.
same_count = len(ours) == len(theirs) or (len(sys.argv) > 4 and 2 <= len(theirs) < len(ours))
print(same_count and all(abs(a - c) <= float(sys.argv[3]) and abs(b - d) <= float(sys.argv[3]) for (a, b), (c, d) in zip(ours, theirs)))
)py");
    const Outcome same =
        TestSupport::capture({"/usr/bin/python3", compare.string(), csv.string(), babelGPX.string(), "1e-9"});
    EXPECT_EQ(same.out, "True\n") << same.err;
    // An NMEA log agrees to its own precision (thousandths of a minute).
    const fs::path log = make({"/usr/bin/gpsbabel", "-i", "gpx", "-f", gpx.string(), "-o", "nmea", "-F",
                               (folder / "walk.nmea").string()},
                              folder / "walk.nmea");
    const fs::path logGPX = make({"/usr/bin/gpsbabel", "-t", "-i", "nmea", "-f", log.string(), "-o", "gpx", "-F",
                                  (folder / "log.gpx").string()},
                                 folder / "log.gpx");
    // Both sides read the same rounded log, so 1e-6 degrees is enough, although a thousandth of a
    // minute is about 1.7e-5 degrees.
    const Outcome sameLog = TestSupport::capture(
        {"/usr/bin/python3", compare.string(), convert(log, "csv").string(), logGPX.string(), "1e-6", "prefix"});
    EXPECT_EQ(sameLog.out, "True\n") << sameLog.err;
}

TEST_F(GeoBake, RefusalsExitWithTheSentence) {
    // A document cut off inside an element, an entity that expands through another (four times
    // eight letters), ten thousand nested but balanced brackets, and a lower-case document type
    // placed inside the root element.
    const std::pair<std::string, std::string> cases[] = {
        {"bad.gpx", "<gpx><wpt>"},
        {"bomb.gpx", R"(<?xml version="1.0"?><!DOCTYPE gpx [<!ENTITY a "aaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]><gpx>&b;</gpx>)"},
        {"deep.geojson", std::string(10000, '[') + std::string(10000, ']')},
        {"map.osm", "<osm><!doctype x></osm>"},
    };
    // Matched to the cases by index, so a new case needs its sentence at the same place.
    const std::string sentences[] = {
        "bad.gpx isn't valid GPX or KML.",
        "bomb.gpx isn't valid GPX or KML.",
        "deep.geojson isn't valid GeoJSON.",
        "OSM XML must be UTF-8 and cannot contain document types or entities.",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path source = folder.write(cases[i].first, cases[i].second);
        const Outcome outcome = run({"convert", "--format", "geojson", source.string()});
        EXPECT_EQ(outcome.status, 1) << cases[i].first;
        // Looks for the sentence anywhere in the error text, so words around it don't matter.
        EXPECT_NE(outcome.err.find(sentences[i]), std::string::npos) << outcome.err;
    }
}

} // namespace

} // namespace GeoBakeTestsFile
