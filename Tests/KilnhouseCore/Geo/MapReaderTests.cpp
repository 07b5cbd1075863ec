/*
 * Feeds small in-memory NMEA logs, FIT binaries and OSM XML to three map readers, and compares the
 * resulting features, or the exact error sentence, with what is expected. The helpers first build
 * well-formed input with computed checksums and lengths, so that a refusal case can damage a
 * chosen part while the rest still holds. Input then goes through a thin wrapper to the reader,
 * and failures come back as plain text through bakeSentence. The claims checks are separate: they
 * decide from an extension and the first bytes whether a reader takes the file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Geo/FITReader.h"
#include "KilnhouseCore/Geo/NMEAReader.h"
#include "KilnhouseCore/Geo/OSMXMLReader.h"
#include "TestSupport.h"

namespace MapReaderTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;

namespace {

using TestSupport::bakeSentence;

// "$" + body + "*" + its checksum.
std::string nmea(const std::string& body) {
    // XOR of the bytes between the dollar sign and the star. The unsigned char cast matters for
    // bytes above 0x7F: a sign-extended value would set the high bits of sum and print more than
    // two digits.
    unsigned sum = 0;
    for (const char c : body)
        sum ^= static_cast<unsigned char>(c);
    // Two hex digits and the terminator. A XOR of bytes stays at or below 0xFF, so nothing is cut
    // off.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", sum);
    return "$" + body + "*" + hex;
}

// front() needs at least one feature. It relies on readText throwing when no fix survives, which
// the end of SkipsInvalidSentences checks.
Geo::Feature nmeaTrack(const std::string& text) {
    return NMEAReader::readText(text, "drive.nmea", nullptr).front();
}

TEST(NMEAReader, SkipsInvalidSentences) {
    // Positions are degrees and minutes run together: 5230.000 is 52 + 30/60 = 52.5, and 01324.000
    // is 13 + 24/60 = 13.4.
    const std::string good = nmea("GPGGA,120000,5230.000,N,01324.000,E,1,08,0.9,34.5,M,0,M,,");
    // Many of these carry a second of their own, so a wrongly accepted one shows up as an extra
    // point instead of merging with the good fix. The first entry changes the last checksum digit
    // to a different one whatever it was. The entry with an added 0 has a correct checksum
    // followed by one character too many.
    const std::string skipped[] = {
        good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0"), // wrong checksum
        "$GPGGA,120001,5230.000,N,01324.000,E,1,08,0.9,34.5,M,0,M,,",        // no checksum
        nmea("GPGGA,120002,5230.000,N,01324.000,E,1,08,0.9,34.5,M,0,M,,") + "0",
        nmea("GPGGA,120003,5230.000,N,01324.000,E,0,08,0.9,34.5,M,0,M,,"), // fix quality 0
        nmea("GPGGA,120004,5230.000,N,01324.000,E,9,08,0.9,34.5,M,0,M,,"),
        nmea("GPRMC,120005,V,5230.000,N,01324.000,E,0,0,010524,,"),        // status V
        nmea("GPRMC,120006,A,5230.000,N,01324.000,E,0,0,310299,,"),        // 31 February
        nmea("GPGGA,250000,5230.000,N,01324.000,E,1,08,0.9,34.5,M,0,M,,"), // hour 25
        nmea("GPGGA,120007,9130.000,N,01324.000,E,1,08,0.9,34.5,M,0,M,,"), // latitude 91.5
        nmea("GPGGA,1e300,5230.000,N,01324.000,E,1,08,0.9,34.5,M,0,M,,"),
        nmea("G,1"),
    };
    std::string log;
    for (const std::string& line : skipped)
        log += line + "\r\n";
    // The skipped lines end in CR LF and the good one in LF, so both line endings pass through the
    // reader in one log.
    const auto track = nmeaTrack(log + good + "\n");
    ASSERT_EQ(track.points.size(), 1u);
    // One point is a place, not a path.
    EXPECT_FALSE(track.isPath);
    EXPECT_EQ(track.name, "drive");
    EXPECT_DOUBLE_EQ(track.points[0].latitude, 52.5);
    EXPECT_DOUBLE_EQ(track.points[0].longitude, 13.4);
    EXPECT_EQ(track.points[0].elevation, 34.5);
    // GGA carries a time of day without a date, and no valid RMC sentence supplies one, so the
    // time stays empty.
    EXPECT_FALSE(track.points[0].time);
    // The same lines without the good fix must fail rather than yield an empty track.
    EXPECT_EQ(bakeSentence([&] { nmeaTrack(log); }), "drive.nmea has no checksummed valid GPS fixes.");
}

TEST(NMEAReader, MergesEpochsAndRollsOverMidnight) {
    // GGA before the first RMC (previous day), RMC and GGA of one epoch merged, then past midnight.
    // A GGA fix before the first RMC belongs to the day before; the RMC and GGA of one epoch merge.
    const std::string log = "junk" + nmea("GPGGA,235958,5230.000,N,01324.000,E,1,08,0.9,10,M,0,M,,") + "\n" +
                            nmea("GPRMC,000002.5,A,5230.000,N,01324.000,E,0,0,020524,,") +
                            nmea("GPGGA,000002.5,5230.000,N,01324.000,E,1,08,0.9,100000.5,M,0,M,,") + "\n" +
                            nmea("GNGGA,000003,5230.000,S,01324.000,W,1,08,0.9,100000.0,M,0,M,,") + "\n" +
                            nmea("GPGGA,000004,5230.000,S,01324.000,W,1,08,0.9,7,F,0,M,,") + "\n";
    const auto track = nmeaTrack(log);
    // Five sentences make four points, because the RMC and the GGA at 00:00:02.5 describe one
    // epoch. They also share a line, and the first line starts with junk, so sentences are found
    // inside a line and not just at its start.
    ASSERT_EQ(track.points.size(), 4u);
    EXPECT_TRUE(track.isPath);
    // The RMC date 020524 is 2 May 2024. 23:59:58 comes before 00:00:02.5 in the log but is later
    // in the day, so it falls on 1 May.
    EXPECT_EQ(track.points[0].time, "2024-05-01T23:59:58Z");
    EXPECT_EQ(track.points[1].time, "2024-05-02T00:00:02.500Z");
    EXPECT_FALSE(track.points[1].elevation); // 100000.5 is beyond the altitude bound
    EXPECT_EQ(track.points[2].time, "2024-05-02T00:00:03Z");
    // Exactly 100000 is still accepted, which fixes the bound as inclusive next to the 100000.5
    // dropped above.
    EXPECT_EQ(track.points[2].elevation, 100000);
    // The hemisphere letter S gives the sign.
    EXPECT_DOUBLE_EQ(track.points[2].latitude, -52.5);
    // Past midnight without a new date, the day moves on.
    const auto later = nmeaTrack(nmea("GPRMC,235959,A,5230.000,N,01324.000,E,0,0,010524,,") + "\n" +
                                 nmea("GPGGA,000001,5230.000,N,01324.000,E,1,08,0.9,1,M,0,M,,") + "\n");
    // The clock runs back from 23:59:59 to 00:00:01, which moves the date from 1 May to 2 May.
    EXPECT_EQ(later.points[1].time, "2024-05-02T00:00:01Z");
    // The altitude is dropped, but the fix itself stays in the track.
    EXPECT_FALSE(track.points[3].elevation); // unit isn't metres
}

TEST(NMEAReader, LimitsAndClaims) {
    // One character above 8192. The line holds no sentence, so its length alone has to trigger the
    // refusal.
    EXPECT_EQ(bakeSentence([] { nmeaTrack(std::string(8193, 'x')); }), "A GPS log line is too long.");
    // The byte 0xFF cannot occur anywhere in UTF-8.
    EXPECT_EQ(bakeSentence([] { nmeaTrack("\xFF"); }), "The GPS log isn't UTF-8 text.");
    std::string many;
    // 63 lines of 4000 dollar signs stay below the line limit but hold 252,000 possible sentence
    // starts, so the record limit has to count starts and not lines.
    for (int line = 0; line < 63; ++line)
        many += std::string(4000, '$') + "\n";
    EXPECT_EQ(bakeSentence([&] { nmeaTrack(many); }), "The GPS log contains too many records.");
    // Views the characters as bytes without copying and passes an empty path, so the answer can
    // depend just on the extension and the head.
    auto claims = [](std::string_view ext, std::string_view head) {
        return NMEAReader::shared.claims(ext, {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}, {});
    };
    // Two sentences are enough for a txt file even with a plain note after them, while a single
    // one is not.
    EXPECT_TRUE(claims("txt", "$GPGGA\n$GNRMC\nnote\n"));
    EXPECT_FALSE(claims("txt", "$GPGGA\nnote\n"));
    EXPECT_FALSE(claims("csv", "$GPGGA\n"));
    // The log extension without content is not enough.
    EXPECT_FALSE(claims("log", ""));
}

// A FIT file: header, messages and the file CRC.
class FITBuilder {
  public:
    // A record definition for local type 0: timestamp, lat, long, altitude, enhanced altitude.
    FITBuilder& recordDefinition(bool developer = false) {
        // 0x40 marks a definition message for local type 0, and 0x20 announces developer fields
        // after the normal ones.
        data_ += static_cast<char>(developer ? 0x60 : 0x40);
        // The explicit lengths here and below are needed because the bytes include zeros, at which
        // a plain literal would end.
        data_ += std::string("\0\0\x14\0\x05", 5);
        // Three bytes per field: number, size and base type. The sizes 4, 4, 4, 2 and 4 add up to
        // the 18 bytes that record() writes, in the same order; change both together.
        data_ += std::string("\xFD\x04\x86\x00\x04\x85\x01\x04\x85\x02\x02\x84\x4E\x04\x86", 15);
        if (developer)
            data_ += std::string("\x01\x00\x03\x00", 4);
        // Later records must append the three developer bytes that the definition announced, or
        // the reader would take the next record header from the wrong place.
        developer_ = developer;
        return *this;
    }
    // Arguments are raw FIT values: seconds since the FIT epoch, semicircles for the position, and
    // altitudes scaled by 5 with an offset of 500.
    FITBuilder& record(std::uint32_t time, std::uint32_t lat, std::uint32_t lon, std::uint16_t alt,
                       std::uint32_t enhanced) {
        data_ += '\0';
        put(time, 4);
        put(lat, 4);
        put(lon, 4);
        put(alt, 2);
        put(enhanced, 4);
        if (developer_)
            data_ += "abc";
        return *this;
    }
    // A compressed-timestamp record of local type 0 with the time offset.
    FITBuilder& compressed(unsigned offset, std::uint32_t lat, std::uint32_t lon) {
        // The top bit marks a compressed header and the low five bits hold the offset, so the mask
        // keeps it within 0 to 31. The four timestamp bytes are left out of the body.
        data_ += static_cast<char>(0x80 | (offset & 0x1F));
        put(lat, 4);
        put(lon, 4);
        // All bits set means no value in both altitude fields, so these points get no elevation.
        put(0xFFFF, 2);
        put(0xFFFFFFFF, 4);
        if (developer_)
            data_ += "abc";
        return *this;
    }
    // Leaves the collected records unchanged. Without headerCRC the two header checksum bytes stay
    // zero.
    std::string file(bool headerCRC = true) const {
        std::string header(14, '\0');
        header[0] = 14;
        header[1] = 0x10;
        // Counts the records alone, without the 14 header bytes or the closing checksum.
        std::uint32_t size = static_cast<std::uint32_t>(data_.size());
        for (int i = 0; i < 4; ++i)
            header[4 + i] = static_cast<char>(size >> (8 * i));
        header.replace(8, 4, ".FIT");
        if (headerCRC) {
            // Must follow the size and the signature, since it covers the first 12 bytes.
            const std::uint16_t crc = FITReader::crc(header.substr(0, 12));
            header[12] = static_cast<char>(crc & 0xFF);
            header[13] = static_cast<char>(crc >> 8);
        }
        std::string all = header + data_;
        // Covers the header with its own checksum and the records, so it is computed before its
        // two bytes are appended, low byte first.
        const std::uint16_t crc = FITReader::crc(all);
        all += static_cast<char>(crc & 0xFF);
        all += static_cast<char>(crc >> 8);
        return all;
    }

  private:
    // Writes the low width bytes, least significant first, to match the little-endian definition.
    void put(std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i)
            data_ += static_cast<char>(value >> (8 * i));
    }
    std::string data_;
    bool developer_ = false;
};

Geo::Feature fitTrack(const std::string& bytes) {
    return FITReader::readBytes(bytes, "track.bin", nullptr).front();
}

TEST(FITReader, CheckValueAndRecords) {
    // The builder borrows the reader's own checksum, so this well-known CRC-16 check value is what
    // keeps both from agreeing on a wrong one.
    EXPECT_EQ(FITReader::crc("123456789"), 0xBB3D);
    const auto track = fitTrack(FITBuilder()
                                    .recordDefinition(true)
                                    .record(1'000'000'000, 0x40000000, 0, 2500, 0xFFFFFFFF)
                                    .record(0xFFFFFFFF, 0x7FFFFFFF, 0, 2500, 0xFFFFFFFF)
                                    .compressed(5, 0, 0x20000000)
                                    .record(1000, 0, 0, 2600, 3000)
                                    .file());
    // Four records give three points: latitude 0x7FFFFFFF means no position, so the second is left
    // out.
    ASSERT_EQ(track.points.size(), 3u);
    EXPECT_TRUE(track.isPath);
    EXPECT_EQ(track.name, "track");
    // 0x40000000 is 2^30 semicircles, and 2^30 × 180 / 2^31 = 90.
    EXPECT_EQ(track.points[0].latitude, 90.0);
    // 2500 / 5 - 500 = 0; the enhanced field holds no value, so the plain altitude counts.
    EXPECT_EQ(track.points[0].elevation, 0.0);
    EXPECT_EQ(track.points[0].time, "2021-09-08T01:46:40Z");
    // 1,000,000,000 is divisible by 32, so its low five bits are 0 and the offset 5 means five
    // seconds later. The record without a time in between does not disturb the base.
    EXPECT_EQ(track.points[1].time, "2021-09-08T01:46:45Z");
    EXPECT_EQ(track.points[1].longitude, 45.0);
    // A time as small as 1000 counts from device start, not from the FIT epoch, so it gives no
    // date.
    EXPECT_FALSE(track.points[2].time);
    // 3000 / 5 - 500 = 100, whereas the plain altitude would give 20.
    EXPECT_EQ(track.points[2].elevation, 100.0); // the enhanced altitude wins
}

TEST(FITReader, Refusals) {
    const std::string good = FITBuilder().recordDefinition().record(1'000'000'000, 0, 0, 0, 0).file();
    std::string flipped = good;
    // Byte 20 lies past the 14-byte header, so the header checksum still matches and the file
    // checksum fails.
    flipped[20] ^= 1;
    std::string badHeader = good;
    // This also spoils the file checksum, so the expected sentence shows that the header is
    // checked first.
    badHeader[12] ^= 1;
    // The compressed record has no full timestamp before it to count from. 0x40000001 is one
    // semicircle beyond 90 degrees and counts as damage, while 0x7FFFFFFF is a missing position
    // and leaves the track empty. Thirteen bytes are one short of the header.
    const std::pair<std::string, std::string> cases[] = {
        {flipped, "track.bin failed its FIT checksum."},
        {badHeader, "track.bin failed its FIT header checksum."},
        {FITBuilder().recordDefinition().compressed(5, 0, 0).file(), "track.bin has damaged or unsupported FIT records."},
        {FITBuilder().recordDefinition().record(1, 0x40000001, 0, 0, 0).file(), "track.bin has damaged or unsupported FIT records."},
        {FITBuilder().recordDefinition().record(1, 0x7FFFFFFF, 0, 0, 0).file(), "track.bin has no GPS positions."},
        {good.substr(0, 13), "FIT tracks must be smaller than 64 MB and have a complete header."},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(bakeSentence([&] { fitTrack(bytes); }), expected);
    // A zero header CRC isn't checked.
    EXPECT_EQ(fitTrack(FITBuilder().recordDefinition().record(1, 0, 0, 0, 0).file(false)).points.size(), 1u);
}

TEST(FITReader, ConvertsWhateverTheName) {
    TemporaryFolder folder;
    const std::string bytes = FITBuilder().recordDefinition().record(1'000'000'000, 0x10000000, 0x10000000, 0, 0).file();
    const fs::path source = folder.write("track.bin", bytes);
    // At most the first 1024 bytes, standing for the start of a file; the reader has to recognise
    // FIT by content, since the extension is bin.
    const auto head = TestSupport::bytes(bytes.substr(0, 1024));
    ASSERT_TRUE(FITReader::shared.claims("bin", head, source));
    SourceInfo info(source);
    ConversionContext context;
    context.options.format = OutputFormat::gpx;
    context.job = std::make_shared<BakeJob>();
    const std::vector<fs::path> two = {folder / "a.gpx", folder / "b.gpx"};
    EXPECT_EQ(bakeSentence([&] { FITReader::shared.convert(info, {}, two, context); }), "A FIT track needs one output file.");
    const std::vector<fs::path> one = {folder / "a.gpx"};
    ASSERT_TRUE(FITReader::shared.convert(info, {}, one, context));
    EXPECT_NE(TestSupport::readFile(one[0]).find("<trk><name>track</name>"), std::string::npos);
    context.options.format = OutputFormat::pdf;
    // An unsuitable format is declined with false, unlike the wrong number of outputs, which
    // throws.
    EXPECT_FALSE(FITReader::shared.convert(info, {}, one, context));
}

std::string osm(const std::string& body) {
    return "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\">" + body + "</osm>";
}

Geo::Features osmFeatures(const std::string& text) {
    return OSMXMLReader::readText(text, "map.osm", nullptr);
}

TEST(OSMXMLReader, PlacesThenWays) {
    const auto features = osmFeatures(osm(R"(<bounds minlat="0"/>
<node id="1" lat="52.5" lon="13.4"><tag k="amenity" v="cafe"/><tag k="ele" v="120.5"/></node>
<node id="2" lat="52.6" lon="13.5"><tag k="name" v="Hill"/><tag k="ele" v="200000"/></node>
<node id="3" lat="-1" lon="-2"/>
<way id="10"><nd ref="1"/><nd ref="3"/><tag k="name" v="Road"/></way>
<way id="11"><nd ref="2"/></way>
<relation id="5"><member type="way" ref="10"/></relation>)"));
    // Two tagged nodes and one way. Node 3 has no tags and serves just as geometry, way 11 has a
    // single node, and bounds and the relation add nothing.
    ASSERT_EQ(features.size(), 3u);
    EXPECT_FALSE(features[0].name);
    EXPECT_EQ(features[0].points[0].elevation, 120.5);
    EXPECT_EQ(features[1].name, "Hill");
    // An elevation of 200000 is dropped while the place stays.
    EXPECT_FALSE(features[1].points[0].elevation);
    EXPECT_TRUE(features[2].isPath);
    EXPECT_EQ(features[2].name, "Road");
    // The second point comes from untagged node 3, so nodes must be kept for the ways that refer
    // to them.
    EXPECT_EQ(features[2].points[1].longitude, -2);
}

TEST(OSMXMLReader, Refusals) {
    const std::string invalid = "map.osm contains invalid or oversized OSM map data.";
    std::string tags64, deep;
    // 64 tags are the most a node may carry: one more is refused in the table, and exactly 64 are
    // accepted after it.
    for (int i = 0; i < 64; ++i)
        tags64 += "<tag k=\"k" + std::to_string(i) + "\" v=\"v\"/>";
    for (int i = 0; i < 16; ++i)
        deep += "<a>";
    // Repeated ids are refused for nodes and for ways, even when the copy adds nothing. The
    // comment case has osm in its text but another root element. The doctype is lower case, so the
    // check cannot depend on upper case.
    const std::pair<std::string, std::string> cases[] = {
        {osm(R"(<node id="1" lat="1" lon="1"><tag k="a" v="b"/></node><node id="1" lat="1" lon="1"/>)"), invalid},
        {osm(R"(<way id="1"/><way id="1"/>)"), invalid},
        {osm(R"(<node id="1" lat="91" lon="1"/>)"), invalid},
        {osm(R"(<node id="x" lat="1" lon="1"/>)"), invalid},
        {osm("<node id=\"1\" lat=\"1\" lon=\"1\">" + tags64 + "<tag k=\"z\" v=\"v\"/></node>"), invalid},
        {osm(deep), invalid},
        {"<!-- <osm> --><other/>", invalid},
        {osm(R"(<way id="1"><nd ref="1"/><nd ref="2"/></way>)"),
         "An OSM way refers to a missing node. Export the complete map area first."},
        {osm(R"(<node id="1" lat="1" lon="1"/>)"), "map.osm has no tagged places or complete ways."},
        {"<!doctype osm><osm/>", "OSM XML must be UTF-8 and cannot contain document types or entities."},
    };
    // Many cases share one sentence, so the input is printed to tell which one failed.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(bakeSentence([&] { osmFeatures(text); }), expected) << text;
    EXPECT_EQ(osmFeatures(osm("<node id=\"1\" lat=\"1\" lon=\"1\">" + tags64 + "</node>")).size(), 1u);
    std::string fifteen;
    // Fourteen nested elements inside the osm root make 15 levels, which must still be read.
    for (int i = 0; i < 14; ++i)
        fifteen += "<a>";
    for (int i = 0; i < 14; ++i)
        fifteen += "</a>";
    EXPECT_EQ(osmFeatures(osm(fifteen + R"(<node id="1" lat="1" lon="1"><tag k="a" v="b"/></node>)")).size(), 1u);
    const auto head = TestSupport::bytes("<!-- <osm> -->");
    // The osm extension is enough here, but an xml file needs a real osm element, not one inside a
    // comment.
    EXPECT_TRUE(OSMXMLReader::shared.claims("osm", head, {}));
    EXPECT_FALSE(OSMXMLReader::shared.claims("xml", head, {}));
}

} // namespace

} // namespace MapReaderTestsFile
