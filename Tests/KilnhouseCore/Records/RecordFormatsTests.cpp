/*
 * Feeds small inputs built in memory to the MoreRecords readers and compares the resulting values,
 * or the exact failure message, with what is expected. Some tests go through readAs, where the
 * file's extension picks the reader; others call one reader directly with a name that is used for
 * messages. Tab-separated records have a second way out, straight to table text, which is held
 * against the general table writer. Property lists and Windows shortcuts are assembled by helpers,
 * so single fields can be set, cut short or pushed out of range.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "Platform/PropertyList.h"
#include "RecordTestSupport.h"
#include "TestSupport.h"

namespace RecordFormatsTestsFile {

using namespace KilnhouseCore;
using DataTestSupport::json;
using RecordTestSupport::failure;
using RecordTestSupport::span;

namespace {

// Two outcomes have to be told apart: an empty optional means that no reader takes the extension,
// while bad content under a known extension throws.
std::optional<DataValue> readAs(const std::string& file, std::string_view bytes) {
    return MoreRecords::read(file, span(bytes));
}

TEST(RecordDispatch, ExtensionChoosesReaderAndOthersGiveNone) {
    // The extension is matched without regard to case, but messages repeat the name as it was
    // given, as "x.PDB" shows below.
    EXPECT_EQ(*readAs("games.PGN", "1. e4 e5"), json(R"([{"Moves":"1. e4 e5"}])"));
    EXPECT_FALSE(readAs("notes.txt", "1. e4"));
    EXPECT_FALSE(readAs("noextension", "1. e4"));
    EXPECT_EQ(failure([] { readAs("x.lnk", "short"); }), "x.lnk is damaged.");
    EXPECT_EQ(failure([] { readAs("x.PDB", "HEADER only\n"); }), "x.PDB has no atom records.");
    const auto xmp = readAs("photo.XMP", R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="r">)"
                                         R"(<rdf:Description about="" Rating="5"/></rdf:RDF></x:xmpmeta>)");
    ASSERT_TRUE(xmp);
    EXPECT_NE(JSONText::write(*xmp).find("\"5\""), std::string::npos) << *xmp;
    // Only the start of the message is pinned: find returns 0 when the text begins with the file
    // name.
    EXPECT_EQ(failure([] { readAs("photo.xmp", "<x:xmpmeta"); }).find("photo.xmp"), 0u);
}

TEST(RecordDispatch, Labels) {
    struct Case {
        const char* ext;
        std::string head;
        std::optional<std::string> label;
    };
    // The length is given explicitly because the bytes include zeros, at which a plain literal
    // would end. All 8 bytes are needed for the label; the case with 7 gets none.
    const std::string link("\x4C\0\0\0\x01\x14\x02\0", 8);
    // Labels come from the extension and the first bytes together. An alignment line needs 11
    // cells, so the one with 10 gets no label, and neither does a valid line that comes after 21
    // others. A byte order mark before "##fileformat" or a space before the crash report's brace
    // also prevents a label.
    const std::vector<Case> cases{
        {"pgn", "[Event \"x\"]", "Chess games (PGN)"},
        {"pgn", "hello", std::nullopt},
        {"vcf", "##fileformat=VCFv4.2\n", "Variant calls (VCF)"},
        {"vcf", "\xEF\xBB\xBF##fileformat=VCFv4.2\n", std::nullopt},
        {"sam", "@HD\tVN:1.6\n", "Sequence alignments (SAM)"},
        {"sam", "r1\t0\tc\t1\t0\t1M\t*\t0\t0\tA\tI\n", "Sequence alignments (SAM)"},
        {"sam", "r1\t0\tc\t1\t0\t1M\t*\t0\t0\tA\n", std::nullopt},
        {"sam", std::string(20 * 4, 'a').insert(0, "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\nn\no\np\nq\nr\ns\nt\n") +
                    "\nr1\t0\tc\t1\t0\t1M\t*\t0\t0\tA\tI\n",
         std::nullopt},
        {"sd", "\n  V2000\n", "Molecules (SDF)"},
        {"pdb", "ATOM  1", "Protein structure (PDB)"},
        {"ttl", "@prefix x: <y> .", "Linked data (Turtle)"},
        {"xmp", "<x:xmpmeta>", "Photo metadata (XMP)"},
        {"aae", "bplist00", "iPhone photo edits (AAE)"},
        {"ips", "{\"a\":1}", "Crash report"},
        {"ips", " {\"a\":1}", std::nullopt},
        {"mobileprovision", "\x30\x82", "Provisioning profile"},
        {"lnk", link, "Windows shortcut"},
        {"lnk", link.substr(0, 7), std::nullopt},
        {"txt", "1. e4", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MoreRecords::detail(c.ext, span(c.head)), c.label) << c.ext << " " << c.head;
}

TEST(ChessGames, SplitsGamesAndStripsComments) {
    // The ";" inside the braces doesn't start a line comment, and the "{" after "; rest" doesn't
    // open a block, because whichever comment starts first hides the other's mark. "$1" is dropped
    // from the moves as well.
    const std::string text = "[Event \"A\"]\r\n[White \"Fischer, Robert J.\"]\r\n[White \"Again\"]\r\n\r\n"
                             "1. e4 {a; b\n c} e5 ; rest {\r\n2. Nf3 $1 Nc6 *\r\n"
                             "[Event \"B\"]\n[Site \"x\"]\n"
                             "[Event]\n"
                             "[Event \"C\"]\n";
    // A repeated tag is kept as a second member of the same name. "[Event]" has no quoted value,
    // so it counts as move text of game B; the tag line after it therefore starts game C, which
    // has no moves.
    EXPECT_EQ(MoreRecords::pgn(text, "g.pgn"),
              json(R"([{"Event":"A","White":"Fischer, Robert J.","White":"Again","Moves":"1. e4 e5 2. Nf3 Nc6 *"},
                       {"Event":"B","Site":"x","Moves":"[Event]"},
                       {"Event":"C","Moves":""}])"));
    // A brace that is never closed isn't treated as a comment, so the rest of the text isn't lost.
    EXPECT_EQ(MoreRecords::pgn("1. d4 { unclosed", "g.pgn"), json(R"([{"Moves":"1. d4 { unclosed"}])"));
    EXPECT_EQ(failure([] { MoreRecords::pgn("\n  \n{only a comment}\n", "g.pgn"); }), "g.pgn has no chess games.");
}

TEST(ChessGames, GameCeiling) {
    if (TestSupport::sanitizedBuild)
        GTEST_SKIP() << "200,000 games take too long under the sanitizers";
    std::string games;
    // A tag after move text starts a new game, so each repetition is exactly one game. The loop
    // ends right at the ceiling, which is still allowed; one more game fails.
    for (std::size_t i = 0; i < MoreRecords::maxGames; ++i)
        games += "[R \"1\"]\n1.\n";
    EXPECT_EQ(MoreRecords::pgn(games, "g.pgn").items().size(), MoreRecords::maxGames);
    games += "[R \"1\"]\n1.\n";
    EXPECT_EQ(failure([&] { MoreRecords::pgn(games, "g.pgn"); }), "g.pgn has more than 200,000 games.");
}

TEST(VariantsAndAlignments, ColumnRules) {
    // Lines before any header get generated names. A "#" line sets the names for the lines after
    // it, and a later one replaces them. A cell beyond the header is named by its position, here
    // column4; an empty cell is kept as "", and cells absent at the end of a line are left out.
    const std::string vcf = "##fileformat=VCFv4.2\n1\t2\n#CHROM\tPOS\tID\n"
                            "c1\t5\t\tx\r\n\n#A\tB\r\nq\n";
    EXPECT_EQ(MoreRecords::tab(vcf, "##", nullptr, "v.vcf"),
              json(R"([{"column1":"1","column2":"2"},{"CHROM":"c1","POS":"5","ID":"","column4":"x"},{"A":"q"}])"));
    // With fixed columns "#" has no special meaning, so "#r" is an ordinary first cell. Cells
    // after the eleventh are joined with spaces into "tags", giving 12 members; without them there
    // are 11, with no empty "tags".
    const std::string sam = "@HD\tVN:1.6\n#r\t0\tc\t1\t60\t1M\t*\t0\t0\tA\tI\tNM:i:0\tAS:i:5\tXS:Z:a\n"
                            "r2\t4\n"
                            "r3\t0\tc\t1\t60\t1M\t*\t0\t0\tA\tI\n";
    const DataValue rows = MoreRecords::tab(sam, "@", &MoreRecords::samColumns(), "a.sam");
    ASSERT_EQ(rows.items().size(), 3u);
    EXPECT_EQ(rows.items()[0].members().size(), 12u);
    EXPECT_EQ(*rows.items()[0].find("qname"), json(R"("#r")"));
    EXPECT_EQ(*rows.items()[0].find("tags"), json(R"("NM:i:0 AS:i:5 XS:Z:a")"));
    EXPECT_EQ(rows.items()[1], json(R"({"qname":"r2","flag":"4"})"));
    EXPECT_EQ(rows.items()[2].members().size(), 11u);
    EXPECT_EQ(MoreRecords::tab("##only meta\n", "##", nullptr, "v.vcf"), json("[]"));
}

// The direct writer gives exactly what the table writer gives for the same records.
TEST(VariantsAndAlignments, DirectTableTextMatchesTheTableWriter) {
    // The flag selects the fixed alignment columns and the "@" prefix. The inputs cover a header
    // that changes midway, rows longer and shorter than it, and cells that need quoting.
    const std::vector<std::pair<std::string, bool>> cases{
        {"##fileformat=VCFv4.2\n1\t2\n#CHROM\tPOS\tID\nc1\t5\t\tx\ty\r\nc2\t\"q,\"\n#A\tB\nq\n", false},
        {"#CHROM\tPOS\n\u2028a\tb\tc\td\ne\n", false},
        {"@HD\tVN:1\n#r\t0\tc\t1\t60\t1M\t*\t0\t0\tA\tI\tNM:i:0\tXS:Z:a b\nr2\t4\nr3\t0\tc\t1\t60\t1M\t*\t0\t0\tA\tI\n",
         true},
    };
    for (const auto& [text, sam] : cases) {
        for (const std::string_view separator : {",", "\t"}) {
            std::string direct;
            const auto* header = sam ? &MoreRecords::samColumns() : nullptr;
            ASSERT_TRUE(MoreRecords::tabTable(text, sam ? "@" : "##", header, "f", separator,
                                              [&direct](std::string_view piece) { direct += piece; }))
                << text;
            EXPECT_EQ(direct, Table::write(MoreRecords::tab(text, sam ? "@" : "##", header, "f"), separator)) << text;
        }
    }
    // Repeated, non-ASCII or generated-looking names, and no records, are left to the table writer.
    for (const char* text : {"#A\tA\nx\ty\n", "#\u00c4\nx\n", "#column2\nx\n", "##only meta\n"})
        EXPECT_FALSE(MoreRecords::tabTable(text, "##", nullptr, "f", ",", nullptr)) << text;
}

TEST(VariantsAndAlignments, CellCeiling) {
    // Tabs alone make cells; a file of them stops at the table ceiling instead of filling memory.
    const std::string tabs(17'000'000, '\t');
    EXPECT_EQ(failure([&] { MoreRecords::tab(tabs, "##", nullptr, "v.vcf"); }),
              "v.vcf has more than 16,777,216 table cells.");
    // Counted across lines: a small line and then one that passes the ceiling.
    const std::string lines = "a\tb\n" + std::string(Table::maxCells - 2, '\t') + "\n";
    EXPECT_EQ(failure([&] { MoreRecords::tab(lines, "##", nullptr, "v.vcf"); }),
              "v.vcf has more than 16,777,216 table cells.");
}

// A property list written through the platform's XML writer, keys in the order given.
std::string editList(bool deep = false) {
    Platform::PropertyList::XMLWriter writer;
    writer.beginDictionary();
    writer.key("version");
    writer.integer(Platform::PropertyList::Integer::of(1));
    writer.key("adjustmentData");
    writer.data("\x01\x02\x03");
    writer.key("adjustmentFormatIdentifier");
    writer.string("com.example");
    writer.key("flag");
    writer.boolean(true);
    writer.key("when");
    // Dates count from the start of 2001, so 0 reads back as 2001-01-01T00:00:00Z.
    writer.date(0);
    writer.key("Zed");
    writer.real(3.5);
    // Adds 200 arrays nested in one another, closed again so that the list is well formed and its
    // depth is the only reason to refuse it.
    if (deep) {
        writer.key("deep");
        for (int i = 0; i < 200; ++i)
            writer.beginArray();
        for (int i = 0; i < 200; ++i)
            writer.end();
    }
    writer.end();
    return writer.finish();
}

TEST(PropertyListRecords, PhotoEditsKeepTypesAndSortKeys) {
    // The keys come back sorted by byte, so "Zed" precedes the lowercase ones although it was
    // written last. The three data bytes become Base64, 01 02 03 giving "AQID".
    EXPECT_EQ(*readAs("IMG.AAE", editList()),
              json(R"({"Zed":3.5,"adjustmentData":"AQID","adjustmentFormatIdentifier":"com.example",
                       "flag":true,"version":1,"when":"2001-01-01T00:00:00Z"})"));
    EXPECT_EQ(failure([] { readAs("IMG.aae", editList(true)); }), "IMG.aae isn't a valid AAE file.");
    EXPECT_EQ(failure([] { readAs("IMG.aae", "not a list <"); }), "IMG.aae isn't a valid AAE file.");
}

TEST(PropertyListRecords, CrashReports) {
    // The first line is the header and everything after it is the report, which may spread over
    // several lines. Text that is one JSON value as a whole is returned without the header and
    // report wrapper, as the next check shows.
    EXPECT_EQ(MoreRecords::crashReport("{\"a\":1}\n{\r\n\"b\":\r\n2}\r\n", "c.ips"),
              json(R"({"header":{"a":1},"report":{"b":2}})"));
    EXPECT_EQ(MoreRecords::crashReport("\xEF\xBB\xBF{\"a\":[1]}", "c.ips"), json(R"({"a":[1]})"));
    // A carriage return right after the header line is refused, although inside the report it is
    // accepted.
    for (const char* broken : {"{\"a\":1}\r\n{\"b\":2}\r\n", "{\"a\":1}\n{\"b\":", "{\"a\"\n{}", ""})
        EXPECT_EQ(failure([&] { MoreRecords::crashReport(broken, "c.ips"); }), "c.ips isn't a readable crash report.")
            << broken;
}

TEST(PropertyListRecords, ProfileThatIsNoContainer) {
    // Both profile extensions lead to the same wording, and an empty file fails like a damaged one
    // instead of giving no value.
    EXPECT_EQ(failure([] { readAs("p.mobileprovision", "\x30\x03\x02\x01\x01"); }),
              "p.mobileprovision isn't a readable provisioning profile.");
    EXPECT_EQ(failure([] { readAs("p.provisionprofile", ""); }),
              "p.provisionprofile isn't a readable provisioning profile.");
}

// Shell links built to the published layout.
struct Link {
    // The fixed header takes 76 bytes. Starting from zeros, every field a test doesn't set reads
    // as 0, and the optional parts begin at offset 76.
    std::string bytes = std::string(76, '\0');

    // Writes the low byte first and lengthens the buffer when needed: on a new Link, u16(76, 4)
    // makes it 78 bytes long, ending in 04 00. The wider setters are built on this one and grow
    // the buffer in the same way.
    Link& u16(std::size_t at, std::uint32_t v) {
        grow(at + 2);
        bytes[at] = static_cast<char>(v);
        bytes[at + 1] = static_cast<char>(v >> 8);
        return *this;
    }
    Link& u32(std::size_t at, std::uint64_t v) { return u16(at, v & 0xFFFF).u16(at + 2, (v >> 16) & 0xFFFF); }
    Link& u64(std::size_t at, std::uint64_t v) { return u32(at, v & 0xFFFFFFFF).u32(at + 4, v >> 32); }
    // Appends at the current end, so unlike the setters it depends on what was written before it.
    Link& add(std::string_view more) {
        bytes += more;
        return *this;
    }
    // Only ever lengthens, so setting an early field can't cut off later ones.
    void grow(std::size_t size) {
        if (bytes.size() < size)
            bytes.resize(size, '\0');
    }
};

TEST(WindowsShortcut, Layouts) {
    // With no flags set there is nothing after the header to read, and a time of 0 means no time,
    // hence null.
    EXPECT_EQ(MoreRecords::windowsShortcut(span(Link().u32(52, 1234).bytes), "x.lnk"),
              json(R"({"created":null,"modified":null,"target_size":1234})"));

    // 2023-05-04T10:11:12Z and a FILETIME far past year 9999.
    Link link;
    // The flags at offset 20 announce, in this order, an item list, LinkInfo, a description,
    // arguments and two-byte text. Times count 100-nanosecond steps from 1601.
    link.u32(20, 0x01 | 0x02 | 0x04 | 0x20 | 0x80).u64(28, 133276686720000000ULL).u64(44, ~0ULL);
    // The item list is 2 bytes of length and 4 of content, so LinkInfo starts at 76 + 2 + 4 = 82.
    link.u16(76, 4).add("abcd");
    // LinkInfo at 82: local path at +28, suffix at +38, network structure at +40 naming its share at +20.
    const std::size_t info = 82;
    // The size of 66 is where the last string ends: the share name lies at 40 + 20 = 60 and takes
    // 6 bytes with its closing zero.
    link.u32(info, 66).u32(info + 8, 3).u32(info + 16, 28).u32(info + 20, 40).u32(info + 24, 38);
    link.u32(info + 40 + 8, 20);
    link.grow(info + 66);
    // Each replacement is as long as the range it replaces, so none of the offsets set above move.
    // The lengths are explicit to keep the closing zeros.
    link.bytes.replace(info + 28, 7, std::string("C:\\dir\0", 7));
    link.bytes.replace(info + 38, 2, std::string("f\0", 2));
    link.bytes.replace(info + 60, 6, std::string("\\\\s\\x\0", 6));
    // Counts are in characters, so 3 stands for 6 bytes here. Since C++17 the object a member is
    // called on is evaluated before the arguments, so size() already includes the description.
    link.u16(info + 66, 3).add(std::string("h\0\xE9\0i\0", 6)).u16(link.bytes.size(), 1).add(std::string("-\0", 2));
    const DataValue value = MoreRecords::windowsShortcut(span(link.bytes), "x.lnk");
    // The suffix is joined to the local path without a separator: "C:\dir" and "f" give "C:\dirf".
    EXPECT_EQ(value, json(R"({"created":"2023-05-04T10:11:12Z","modified":"60056-05-28T05:36:10Z","target_size":0,
                              "target":"C:\\dirf","network_share":"\\\\s\\x","description":"h\u00e9i","arguments":"-"})"));

    // The same description as single bytes takes 3 bytes, not 6; cut short it is damaged.
    Link ansi;
    ansi.u32(20, 0x04).u16(76, 3).add("abc");
    EXPECT_EQ(*MoreRecords::windowsShortcut(span(ansi.bytes), "x.lnk").find("description"), json(R"("abc")"));
    ansi.bytes.pop_back();
    EXPECT_EQ(failure([&] { MoreRecords::windowsShortcut(span(ansi.bytes), "x.lnk"); }), "x.lnk is damaged.");

    // A local path offset past the end reads as empty.
    Link far;
    // Both offsets are close to the 32-bit limit. Added to 76 in 32-bit arithmetic, 0xFFFFFFF0
    // would wrap around to 60, which lies inside the header.
    far.u32(20, 0x02).u32(76, 28).u32(76 + 8, 1).u32(76 + 16, 0xFFFFFFF0).u32(76 + 24, 0xFFFFFFFF);
    EXPECT_EQ(*MoreRecords::windowsShortcut(span(far.bytes), "x.lnk").find("target"), json(R"("")"));
    Link cut;
    // An offset out of range is tolerated, but a block that ends early isn't: this one claims 28
    // bytes and only 20 are there.
    cut.u32(20, 0x02).u32(76, 28).u32(76 + 8, 1);
    cut.bytes.resize(76 + 20);
    EXPECT_EQ(failure([&] { MoreRecords::windowsShortcut(span(cut.bytes), "x.lnk"); }), "x.lnk is damaged.");
}

} // namespace

} // namespace RecordFormatsTestsFile
