/*
 * Tests the unpacking of compressed streams, WAD files, WARC crawls, SoundFont banks and font
 * suitcases, checking both the files written and the sentences reported on failure. Small builders
 * assemble WAD, WARC and SoundFont bytes in memory, with settings for false counts, shared ranges
 * and extra nesting, while compressed samples come from the command-line tools in /usr/bin. The
 * archive tests write a sample into a temporary folder, call ArchiveConverter::extract on it and
 * read the output folder back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "KilnhouseCore/Archives/ArchiveConverter.h"
#include "KilnhouseCore/Archives/Banks.h"
#include "KilnhouseCore/Archives/CompressedStreams.h"
#include "KilnhouseCore/Archives/GameAndWebArchives.h"
#include "SuitcaseFixture.h"
#include "TestSupport.h"

namespace UnpackersTestsFile {

using namespace KilnhouseCore;
using ArchiveTestSupport::contextIn;
using ArchiveTestSupport::sentence;
namespace fs = std::filesystem;

namespace {

void le(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One directory entry of a WAD. With an offset of 0 or more, data lends only its size and its
// bytes aren't stored, so several entries can name one range or point past the end.
struct Lump {
    std::string name;
    std::string data;
    std::int64_t offset = -1; // -1: its own data
};

// Lays out a 12-byte header, the lump data, then a directory of 16 bytes per lump: offset, size
// and a name cut or zero-padded to 8 bytes. With MAP01 empty and THINGS holding t1, both start at
// 12 and the next lump at 14. A nonzero claimed replaces only the count in the header.
std::string wad(const std::vector<Lump>& lumps, std::uint32_t claimed = 0) {
    std::string data;
    std::string directory;
    for (const Lump& lump : lumps) {
        const std::size_t offset = lump.offset >= 0 ? static_cast<std::size_t>(lump.offset) : 12 + data.size();
        if (lump.offset < 0)
            data += lump.data;
        le(directory, offset, 4);
        le(directory, lump.data.size(), 4);
        directory += lump.name.substr(0, 8) + std::string(8 - std::min<std::size_t>(8, lump.name.size()), '\0');
    }
    std::string out = "PWAD";
    le(out, claimed ? claimed : lumps.size(), 4);
    le(out, 12 + data.size(), 4);
    return out + data + directory;
}

// Content-Length counts the block alone. The two line ends after it close the record, so a reader
// has to step over them to reach the next one.
std::string warcRecord(const std::string& type, const std::string& uri, const std::string& block) {
    return "WARC/1.0\r\nWARC-Type: " + type + "\r\nWARC-Target-URI: <" + uri +
           ">\r\nContent-Length: " + std::to_string(block.size()) + "\r\n\r\n" + block + "\r\n\r\n";
}

// extra goes in before the blank line that ends the headers, so each line passed in it must bring
// its own CR LF.
std::string http(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Type: text/html\r\n" + extra + "\r\n" + body;
}

// start and end count 16-bit sample points in the smpl data, not bytes: 0 to 100 is 200 bytes.
struct Sample {
    std::string name;
    std::uint32_t start, end, rate;
    std::uint16_t type = 1;
};

// Nests the chunks a reader has to walk: RIFF sfbk holds LIST sdta with the sound and LIST pdta
// with the sample headers. Each extraNesting round wraps the whole body in one more LIST.
std::string soundFont(const std::string& smpl, const std::vector<Sample>& samples, int extraNesting = 0) {
    std::string shdr;
    auto header = [&](const Sample& s) {
        shdr += s.name.substr(0, 20) + std::string(20 - std::min<std::size_t>(20, s.name.size()), '\0');
        le(shdr, s.start, 4);
        le(shdr, s.end, 4);
        le(shdr, 0, 4);
        le(shdr, 0, 4);
        le(shdr, s.rate, 4);
        shdr += std::string(4, '\0');
        le(shdr, s.type, 2);
    };
    for (const Sample& s : samples)
        header(s);
    // The header list ends with a terminal record, which isn't a sample itself.
    header({"EOS", 0, 0, 0});
    // The length leaves out the pad byte that RIFF puts after odd-sized data: 3 bytes of data give
    // a length of 3 and a chunk of 12 bytes.
    const auto chunk = [](const std::string& id, const std::string& data) {
        std::string out = id;
        le(out, data.size(), 4);
        return out + data + (data.size() % 2 ? std::string(1, '\0') : "");
    };
    std::string body = chunk("LIST", "sdta" + chunk("smpl", smpl)) + chunk("LIST", "pdta" + chunk("shdr", shdr));
    for (int i = 0; i < extraNesting; ++i)
        body = chunk("LIST", "deep" + body);
    std::string riff = "RIFF";
    le(riff, body.size() + 4, 4);
    return riff + "sfbk" + body;
}

} // namespace

TEST(CompressedStreamsTests, KindsAndInnerNames) {
    using CompressedStreams::Kind;
    const auto kind = [](std::string_view head, std::string_view ext) {
        return CompressedStreams::kind(TestSupport::bytes(head), ext);
    };
    EXPECT_EQ(kind("\x1f\x8b\x08", "dat"), Kind::gzip);
    EXPECT_EQ(kind("\x1f\x9d\x90", "z"), Kind::compress);
    // The literal is split because the 7 would otherwise be read as part of the hex escape, and
    // the length is given so that the closing zero byte counts.
    EXPECT_EQ(kind(std::string("\xfd" "7zXZ\0", 6), ""), Kind::xz);
    EXPECT_EQ(kind("BZh9", ""), Kind::bzip2);
    // Brotli streams carry no signature, so the extension has to tell: the same two bytes are
    // brotli under br and nothing under dat.
    EXPECT_EQ(kind("\x0b\x02", "br"), Kind::brotli);
    EXPECT_EQ(kind("\x0b\x02", "dat"), std::nullopt);
    // Tar short forms turn into .tar whatever their case, and an unknown suffix gets .out added.
    // Taking the suffix off ..gz or .gz would leave a lone dot or nothing, so these gain .out too.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"Backup.TGZ", "Backup.tar"}, {"site.taz", "site.tar"}, {"notes.txt.gz", "notes.txt"},
        {"logs.Z", "logs"},           {"dump.dat", "dump.dat.out"}, {"..gz", "..gz.out"},
        {".gz", ".gz.out"},           {"a.tbz2", "a.tar"}};
    for (const auto& [name, inner] : names)
        EXPECT_EQ(CompressedStreams::innerName(name), inner) << name;
    EXPECT_FALSE(CompressedStreams::isAppleArchive(TestSupport::bytes("pbz")));
    EXPECT_TRUE(CompressedStreams::isAppleArchive(TestSupport::bytes("pbzx")));
    EXPECT_TRUE(CompressedStreams::isAppleArchive(TestSupport::bytes("YAA1")));
}

// Every stream kind made by its own Debian tool decodes to the same bytes; the limit is exact.
TEST(CompressedStreamsTests, DebianToolsStreamsDecodeAndStopAtTheLimit) {
    TestSupport::TemporaryFolder folder;
    std::string original;
    for (int i = 0; i < 20000; ++i)
        original += "line " + std::to_string(i) + "\n";
    struct Tool {
        std::string program;
        std::vector<std::string> arguments;
        std::string suffix;
        CompressedStreams::Kind kind;
    };
    const std::vector<Tool> tools = {
        {"/usr/bin/gzip", {"-k", "-n"}, ".gz", CompressedStreams::Kind::gzip},
        {"/usr/bin/bzip2", {"-k"}, ".bz2", CompressedStreams::Kind::bzip2},
        {"/usr/bin/xz", {"-k"}, ".xz", CompressedStreams::Kind::xz},
        {"/usr/bin/compress", {"-f", "-c"}, ".Z", CompressedStreams::Kind::compress},
        {"/usr/bin/brotli", {"-k"}, ".br", CompressedStreams::Kind::brotli},
    };
    for (const Tool& tool : tools) {
        if (!fs::exists(tool.program))
            continue;
        const fs::path plain = folder.write("data-" + tool.suffix.substr(1) + ".txt", original);
        const fs::path packed = plain.string() + tool.suffix;
        std::vector<std::string> command{tool.program};
        command.insert(command.end(), tool.arguments.begin(), tool.arguments.end());
        command.push_back(plain.string());
        const auto made = TestSupport::capture(command);
        // compress runs with -c and writes to standard output, so its .Z file is made here from
        // the captured bytes; the other tools leave their file beside the source.
        if (tool.suffix == ".Z")
            TestSupport::writeFile(packed, made.out);
        ASSERT_TRUE(fs::exists(packed)) << tool.program << made.err;
        const auto size = static_cast<std::int64_t>(original.size());
        // A limit equal to the output's size must pass and one byte less must fail. The sentence
        // says 8 GB whatever limit was passed in.
        const fs::path exact = folder / ("exact" + tool.suffix + ".out");
        CompressedStreams::decompress(packed, tool.kind, exact, size, nullptr);
        EXPECT_EQ(TestSupport::readFile(exact), original) << tool.program;
        EXPECT_EQ(sentence([&] {
                      CompressedStreams::decompress(packed, tool.kind, folder / ("short" + tool.suffix), size - 1,
                                                    nullptr);
                  }),
                  packed.filename().string() + " expands beyond 8 GB.");
    }
}

TEST(CompressedStreamsTests, DamagedStreams) {
    TestSupport::TemporaryFolder folder;
    const fs::path plain = folder.write("a.txt", std::string(100000, 'q') + "tail");
    ASSERT_TRUE(TestSupport::run({"/usr/bin/xz", "-k", plain.string()}));
    ASSERT_TRUE(TestSupport::run({"/usr/bin/gzip", "-k", "-n", plain.string()}));
    const std::string xz = TestSupport::readFile(folder / "a.txt.xz");
    const std::string gz = TestSupport::readFile(folder / "a.txt.gz");
    const auto decode = [&](const std::string& name, const std::string& bytes, CompressedStreams::Kind kind) {
        return sentence([&] {
            CompressedStreams::decompress(folder.write(name, bytes), kind, folder / (name + ".out"), 1 << 30,
                                          nullptr);
        });
    };
    EXPECT_EQ(decode("cut.xz", xz.substr(0, xz.size() / 2), CompressedStreams::Kind::xz), "cut.xz ends early.");
    EXPECT_EQ(decode("noise.xz", xz.substr(0, 12) + std::string(500, '\x5a'), CompressedStreams::Kind::xz),
              "noise.xz is damaged or isn't really compressed.");
    // Gzip ends in an 8-byte trailer, so cutting 20 takes that and 12 bytes of the deflate data.
    // Unlike the cut xz, this is reported as damage and not as an early end.
    EXPECT_EQ(decode("cut.gz", gz.substr(0, gz.size() - 20), CompressedStreams::Kind::gzip),
              "cut.gz is damaged or isn't really compressed.");
    // Gzip allows members back to back, and both must be decoded: 2 * 100004 = 200008 bytes.
    EXPECT_EQ(decode("two.gz", gz + gz, CompressedStreams::Kind::gzip), "(no error)");
    EXPECT_EQ(TestSupport::readFile(folder / "two.gz.out").size(), 2 * (100000 + 4u));
}

TEST(CompressedStreamsTests, ExtractNamesTheStreamAndFindsTarsAndWARCsInside) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // -n keeps the original name out of the gzip header, so report.txt has to come from the name
    // of the .gz file.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/gzip", "-n", folder.write("report.txt", "hello").string()}));
    ArchiveConverter::extract(folder / "report.txt.gz", folder / "one", context, false);
    EXPECT_EQ(TestSupport::readFile(folder / "one/report.txt"), "hello");

    const std::string warc = warcRecord("response", "http://h/", http(200, "<p>page</p>"));
    ASSERT_TRUE(TestSupport::run({"/usr/bin/gzip", "-n", folder.write("site.warc", warc).string()}));
    ArchiveConverter::extract(folder / "site.warc.gz", folder / "two", context, false);
    EXPECT_EQ(TestSupport::readFile(folder / "two/h/index.html"), "<p>page</p>");

    folder.write("t/inner/x.txt", "in the tar");
    ASSERT_TRUE(TestSupport::run({"/usr/bin/tar", "-czf", (folder / "b.tgz").string(), "-C",
                                  (folder / "t").string(), "inner"}));
    ArchiveConverter::extract(folder / "b.tgz", folder / "three", context, false);
    EXPECT_EQ(TestSupport::readFile(folder / "three/inner/x.txt"), "in the tar");
}

TEST(GameAndWebArchivesTests, WADLayout) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // The empty MAP01 and E1M2 lumps act as markers: the map lumps after each go into a folder of
    // that name, until PLAYPAL, which isn't part of a map. GONE points at offset 1048576, far past
    // the end of the file, and is left out without failing the rest.
    const std::vector<Lump> lumps = {{"MAP01", ""},   {"THINGS", "t1"}, {"BLOCKMAP", "b1"}, {"E1M2", ""},
                                     {"THINGS", "t2"}, {"PLAYPAL", "p"}, {"DEMO1", "d1"},   {"DEMO1", "d2"},
                                     {"!!", "punct"},  {"GONE", "x", 1 << 20}};
    const fs::path file = folder.write("level.wad", wad(lumps));
    ArchiveConverter::extract(file, folder / "out", context, false);
    // The second DEMO1 gets -2. The name !! leaves no usable characters, so that lump is named
    // after its index in the directory, 8 counting from zero.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"MAP01/THINGS.lmp", "t1"}, {"MAP01/BLOCKMAP.lmp", "b1"}, {"E1M2/THINGS.lmp", "t2"},
        {"PLAYPAL.lmp", "p"},       {"DEMO1.lmp", "d1"},          {"DEMO1-2.lmp", "d2"},
        {"LUMP8.lmp", "punct"}};
    for (const auto& [path, bytes] : expected)
        EXPECT_EQ(TestSupport::readFile(folder / "out" / path), bytes) << path;
    EXPECT_FALSE(fs::exists(folder / "out/GONE.lmp"));

    EXPECT_FALSE(GameAndWebArchives::isWAD(TestSupport::bytes("IWAD"), "dat"));
    const fs::path tooMany = folder.write("many.wad", wad({{"A", "a"}}, 100001));
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(tooMany, folder / "m", context, false); }),
              "many.wad is damaged.");
    // Lumps that all name one range are bounded by the written-bytes budget.
    std::vector<Lump> overlapping;
    // With explicit offsets wad stores no lump data, so the directory itself starts at 12 and
    // takes 800 bytes. The 4096 bytes added after it keep the range 12 to 4108 inside the file, so
    // each entry is in range by itself.
    for (int i = 0; i < 50; ++i)
        overlapping.push_back({"BIG", std::string(4096, 'b'), 12});
    const fs::path overlap = folder.write("overlap.wad", wad(overlapping) + std::string(4096, 'b'));
    // 40000 is the byte budget, which a tenth copy passes: 10 * 4096 = 40960.
    EXPECT_EQ(sentence([&] {
                  ArchiveConverter::extract(overlap, folder / "o", context, false, {100000, 40000});
              }),
              "overlap.wad expands beyond 8 GB.");
}

TEST(GameAndWebArchivesTests, WARCCapturesAndPaths) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const std::string chunked = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
    // The request and the 404 are passed over, while the 200 and 206 responses are saved without
    // their HTTP headers. A resource record holds the file's bytes directly, with no HTTP part.
    const std::string warc = warcRecord("request", "http://h/", "GET / HTTP/1.1\r\n\r\n") +
                             warcRecord("response", "http://h/", http(200, "one")) +
                             warcRecord("response", "http://h/", http(200, "two")) +
                             warcRecord("response", "http://h/missing", http(404, "no")) +
                             warcRecord("response", "http://h/part", http(206, "partial")) +
                             warcRecord("response", "http://h/w", http(200, chunked, "Transfer-Encoding: chunked\r\n")) +
                             warcRecord("resource", "http://h/a/b?x=1/2", "resource bytes") +
                             warcRecord("resource", "http://h/../../etc/evil", "kept inside");
    const fs::path file = folder.write("crawl.warc", warc);
    ArchiveConverter::extract(file, folder / "out", context, false);
    // A second capture of one address gets the prefix 2- and so doesn't replace the first. The ?
    // and the slash inside the query become _, and the .. parts are dropped, which keeps the path
    // under its host.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"h/index.html", "one"}, {"h/2-index.html", "two"},         {"h/part", "partial"},
        {"h/w", "Wikipedia"},    {"h/a/b_x=1_2", "resource bytes"}, {"h/etc/evil", "kept inside"}};
    for (const auto& [path, bytes] : expected)
        EXPECT_EQ(TestSupport::readFile(folder / "out" / path), bytes) << path;
    EXPECT_FALSE(fs::exists(folder / "out/h/missing"));

    EXPECT_EQ(GameAndWebArchives::dechunk("zz\r\nabc"), "zz\r\nabc");
    EXPECT_EQ(GameAndWebArchives::capturePath("urn:x:y"), "site/x_y");
    // A name is cut to 255 bytes, a common file system limit, so the escapes after the 300 letters
    // are gone as well.
    const std::string longName(300, 'a');
    const std::string cut = GameAndWebArchives::capturePath("http://h/" + longName + "%C3%A9%00");
    EXPECT_EQ(cut, "h/" + std::string(255, 'a'));
    EXPECT_EQ(GameAndWebArchives::capturePath("http://h/x%01y"), "h/x_y");

    const fs::path onlyRequests = folder.write("req.warc", warcRecord("request", "http://h/", "GET"));
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(onlyRequests, folder / "r", context, false); }),
              "req.warc has no saved pages or files.");
    // The last 10 bytes are the 4 that close the record and 6 of its block, so a Content-Length of
    // 11 has only 5 bytes behind it.
    const fs::path cutShort = folder.write("cut.warc", warc.substr(0, warc.size() - 10));
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(cutShort, folder / "c", context, false); }),
              "cut.warc is damaged.");
}

TEST(BanksTests, SoundFontSamplesAsWAVFiles) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const std::string smpl(2000, '\x01');
    // Five of these nine headers give a file. Rom has the ROM bit 0x8000 set, Backwards ends where
    // it starts, Fast asks for 400000 Hz, and Past ends one point beyond the 1000 that 2000 bytes
    // hold.
    const std::vector<Sample> samples = {{"Kick", 0, 100, 22050},     {"kick", 100, 200, 44100},
                                         {"Kick", 200, 300, 8000},    {"Bass/Low:1", 0, 10, 8000},
                                         {"", 0, 10, 8000},           {"Rom", 0, 10, 8000, 0x8001},
                                         {"Backwards", 10, 10, 8000}, {"Fast", 0, 10, 400000},
                                         {"Past", 900, 1001, 8000}};
    const fs::path bank = folder.write("kit.sf2", soundFont(smpl, samples));
    ArchiveConverter::extract(bank, folder / "out", context, false);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder / "out"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Names that differ only in case count as the same, so kick and the later Kick get numbers.
    // The / and : are dropped, and the nameless header is called after its place, the fifth.
    EXPECT_EQ(names, (std::vector<std::string>{"BassLow1.wav", "Kick 3.wav", "Kick.wav", "Sample 5.wav",
                                                "kick 2.wav"}));
    const std::string kick = TestSupport::readFile(folder / "out/Kick.wav");
    ASSERT_EQ(kick.size(), 44u + 200u);
    EXPECT_EQ(kick.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(kick[24]) | static_cast<unsigned char>(kick[25]) << 8, 22050);
    if (fs::exists("/usr/bin/ffprobe")) {
        const auto probe = TestSupport::capture({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                                 "stream=codec_name,channels,sample_rate", "-of", "csv=p=0",
                                                 (folder / "out/kick 2.wav").string()});
        // ffprobe prints the fields in its own order, rate before channels, whatever order was
        // asked for.
        EXPECT_EQ(probe.out, "pcm_s16le,44100,1\n");
    }

    const fs::path deep = folder.write("deep.sf2", soundFont(smpl, samples, 8));
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(deep, folder / "d", context, false); }), "deep.sf2 is damaged.");
    // Every header naming the same range: the folder's byte budget stops the copies.
    std::vector<Sample> same(40, {"Same", 0, 1000, 8000});
    const fs::path repeated = folder.write("same.sf2", soundFont(smpl, same));
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(repeated, folder / "s", context, false, {100000, 20000}); }),
              "same.sf2 expands beyond 8 GB.");
}

TEST(BanksTests, SuitcaseFacesAreNumberedByTheirOutlines) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // The first four bytes tell the faces apart, 00 01 00 00 for TrueType and OTTO for CFF; the
    // rest is filler. The length is given because the literal holds zero bytes.
    const std::string tt = std::string("\0\1\0\0", 4) + std::string(20, 'a');
    const std::string cff = "OTTO" + std::string(20, 'b');
    // suitcase makes a type entry per resource, so sfnt is listed three times and the reader has
    // to go on past the first entry.
    const fs::path file =
        folder.write("Garamond.dfont", SuitcaseFixture::suitcase({{"sfnt", tt}, {"sfnt", cff}, {"sfnt", tt}}));
    ArchiveConverter::extract(file, folder / "out", context, false);
    // One count runs through both kinds, so the OTTO face takes 02, and the bytes come out
    // unchanged.
    EXPECT_EQ(TestSupport::readFile(folder / "out/Garamond 01.ttf"), tt);
    EXPECT_EQ(TestSupport::readFile(folder / "out/Garamond 02.otf"), cff);
    EXPECT_EQ(TestSupport::readFile(folder / "out/Garamond 03.ttf"), tt);
}

} // namespace UnpackersTestsFile
