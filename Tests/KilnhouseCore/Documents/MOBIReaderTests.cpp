#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/MOBIReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "DocumentTestSupport.h"
#include "MOBITestSupport.h"
#include "TestSupport.h"

namespace MOBIReaderTestsFile {

using namespace KilnhouseCore;
using TestSupport::MOBIBook;
namespace fs = std::filesystem;

namespace {

std::string failure(std::string_view file) {
    return TestSupport::sentenceOf<BakeError>([&] { MOBIReader::read(file, "b.mobi"); });
}

std::span<const std::uint8_t> span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

TEST(MOBIReader, PalmDOCTokens) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"\xC1", " A"},
        {"a\x80\x09", "aaaaa"},                     // distance 1, length 4, overlapping
        {"ab\x80", "ab"},                           // a back-reference cut off ends decoding
        {std::string("\x03xyz\x00q", 6), std::string("xyz\0q", 5)},
        {"\x05" "ab", "ab"},                        // fewer literal bytes than announced
        {"a\x80\x00", "a"},                         // distance 0 is skipped
        {"ab\x80\x18", "ab"},                       // distance 3 reaches before the start: skipped
        {"abcdef\x80\x30", "abcdefabc"},            // distance 6, length 3: clear of what it writes
        {"\xFF", " \x7F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MOBIReader::palmDOC(c.in), c.out) << c.in;
}

TEST(MOBIReader, TrailingEntries) {
    const struct {
        std::string record;
        std::uint16_t flags;
        std::string kept;
    } cases[] = {
        {"text\x02\x81", 0x3, "te"},         // entry of 1 byte, then (0x02 & 3) + 1 more bytes
        {"text\x81", 0x2, "text"},           // just the entry
        {"textAB\x83", 0x2, "text"},         // entry of 3 bytes including its size byte
        {"ab\x01\x80", 0x2, "ab\x01\x80"},   // one size byte of value 0: nothing removed
        {"xy\x7F\x7F\x7F\x7F", 0x2, ""},     // at most four size bytes, the size past the start
        {"text\x81\x81", 0x6, "text"},       // two trailing entries
        {"text\x03", 0x1, "t"},
        {"ab\x03", 0x1, ""},                 // an overlap longer than what's left stops at 0
        {"text", 0x0, "text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(MOBIReader::trimTrailing(c.record, c.flags), c.kept);
    }
}

TEST(MOBIReader, RecognisesPalmDatabases) {
    std::string head(68, '\0');
    head.replace(60, 8, "BOOKMOBI");
    EXPECT_TRUE(MOBIReader::isMOBI(span(head)));
    head.replace(60, 8, "TEXtREAd");
    EXPECT_TRUE(MOBIReader::isMOBI(span(head)));
    EXPECT_FALSE(MOBIReader::isMOBI(span(std::string_view(head).substr(0, 67))));
    head.replace(60, 8, "BOOKmobi");
    EXPECT_FALSE(MOBIReader::isMOBI(span(head)));
}

TEST(MOBIReader, TitleEncodingAndText) {
    MOBIBook utf8{.text = "<p>caf\xC3\xA9 \xE2\x82\xAC</p>", .fullName = "Caf\xC3\xA9"};
    auto book = MOBIReader::read(TestSupport::mobiFile(utf8), "b.mobi");
    EXPECT_EQ(book.title, "Caf\xC3\xA9");
    EXPECT_EQ(book.text, utf8.text);

    MOBIBook cp1252{.text = "caf\xE9 \x80", .encoding = 1252, .fullName = "Caf\xE9"};
    book = MOBIReader::read(TestSupport::mobiFile(cp1252), "b.mobi");
    EXPECT_EQ(book.title, "Caf\xC3\xA9");
    EXPECT_EQ(book.text, "caf\xC3\xA9 \xE2\x82\xAC");

    // A PalmDOC book: Windows-1252, titled by its database name.
    MOBIBook palm{.databaseName = "Palm Book", .text = "na\xEFve", .mobiHeader = false};
    book = MOBIReader::read(TestSupport::mobiFile(palm), "b.pdb");
    EXPECT_EQ(book.title, "Palm Book");
    EXPECT_EQ(book.text, "na\xC3\xAFve");

    // A full name of 4096 bytes is ignored; so is one that isn't UTF-8.
    MOBIBook longName{.text = "x", .fullName = std::string(4096, 'n')};
    EXPECT_EQ(MOBIReader::read(TestSupport::mobiFile(longName), "b.mobi").title, "Database");
    MOBIBook badName{.text = "x", .fullName = "\xFF\xFE"};
    EXPECT_EQ(MOBIReader::read(TestSupport::mobiFile(badName), "b.mobi").title, "Database");

    // Uncompressed text records with trailing entries; a text that isn't UTF-8 is repaired.
    MOBIBook plain{.text = "plain \xFF", .compression = 1, .extraFlags = 0x2, .trailer = "zz\x83"};
    EXPECT_EQ(MOBIReader::read(TestSupport::mobiFile(plain), "b.mobi").text, "plain \xEF\xBF\xBD");

    // An uncompressed text record whose offset lies past the next record's reads as nothing (record 0
    // then runs up to it).
    std::string misplaced = TestSupport::mobiFile({.text = "lost", .compression = 1, .images = {"\x89PNG.."}});
    misplaced.replace(86, 4, misplaced.substr(94, 3) + static_cast<char>(misplaced[97] + 1));
    EXPECT_EQ(MOBIReader::read(misplaced, "b.mobi").text, "");

    // UTF-8 checked past long ASCII runs: a sequence cut by an ASCII byte and an encoded surrogate are
    // repaired, the characters around them kept.
    MOBIBook broken{.text = "0123456789abcdef\xE2\x82x caf\xC3\xA9 \xF0\x9F\x98\x80 \xED\xA0\x80 end"};
    EXPECT_EQ(MOBIReader::read(TestSupport::mobiFile(broken), "b.mobi").text,
              "0123456789abcdef\xEF\xBF\xBDx caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(MOBIReader, Refusals) {
    MOBIBook drm{.text = "x", .compression = 17480, .encryption = 2};
    MOBIBook huff{.text = "x", .compression = 17480};
    std::string fewRecords = TestSupport::mobiFile({.text = "x"});
    fewRecords[76] = 0;
    fewRecords[77] = 1;
    std::string longList = TestSupport::mobiFile({.text = "x"});
    longList[76] = '\x7F';
    const struct {
        std::string file, sentence;
    } cases[] = {
        {TestSupport::mobiFile(drm), "b.mobi is protected with DRM, so it can't be converted."},
        {TestSupport::mobiFile(huff), "b.mobi uses Kindle's HUFF/CDIC compression, which isn't supported yet."},
        {std::string(77, '\0'), "b.mobi isn't a readable Kindle book."},
        {fewRecords, "b.mobi isn't a readable Kindle book."},
        {longList, "b.mobi isn't a readable Kindle book."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.file), c.sentence);

    // Record 0 shorter than 16 bytes.
    std::string shortZero = TestSupport::mobiFile({.text = "x"});
    const std::uint32_t second = static_cast<unsigned char>(shortZero[86]) << 24 |
                                 static_cast<unsigned char>(shortZero[87]) << 16 |
                                 static_cast<unsigned char>(shortZero[88]) << 8 |
                                 static_cast<unsigned char>(shortZero[89]);
    const std::uint32_t first = second - 10;
    shortZero.replace(78, 4, std::string{static_cast<char>(first >> 24), static_cast<char>(first >> 16),
                                         static_cast<char>(first >> 8), static_cast<char>(first)});
    EXPECT_EQ(failure(shortZero), "b.mobi isn't a readable Kindle book.");

    // Zero text records: an empty text, which the hub reports as empty.
    EXPECT_EQ(MOBIReader::read(TestSupport::mobiFile({.text = ""}), "b.mobi").text, "");
}

// Back-references that copy ten bytes for every two: refused while decompressing, not after.
TEST(MOBIReader, PalmDOCGrowthIsCountedWhileDecoding) {
    std::string record = "abcdefghij";
    record.reserve(64 << 20);
    while (record.size() < (TestSupport::sanitizedBuild ? 4u << 20 : 60u << 20))
        record += "\x80\x57"; // distance 10, length 10
    std::string out;
    EXPECT_FALSE(MOBIReader::palmDOC(record, out, 1 << 20));
    EXPECT_LE(out.size(), (1u << 20) + 10);
    out.clear();
    EXPECT_TRUE(MOBIReader::palmDOC(record.substr(0, 100), out, 1 << 20));
    EXPECT_EQ(out.size(), 10u + 45 * 10);
}

TEST(MOBIReader, PageRewritesPicturesAndBreaks) {
    const struct {
        std::string text, page;
    } cases[] = {
        {R"(<img recindex="00007">)", R"(<img src="image00007">)"},
        {R"(<img recindex="12">)", R"(<img src="image00012">)"},
        {R"(<img recindex="123456">)", R"(<img src="image123456">)"},
        {R"(<img src="image3">)", R"(<img src="image00003">)"},
        {R"(<img src="image99999999999999999999">)", R"(<img src="image99999999999999999999">)"},
        {"a<MBP:PAGEBREAK/>b<mbp:pagebreak >c", R"(a<div style="page-break-after: always"></div>b)"
                                                R"(<div style="page-break-after: always"></div>c)"},
        {"a<mbp:pagebreak \t\n/>b", R"(a<div style="page-break-after: always"></div>b)"},
        {"a<mbp:pagebreak\xE3\x80\x80\v/>b", R"(a<div style="page-break-after: always"></div>b)"}, // blanks past ASCII
        {"a<mbp:pagebreak/ >b", "a<mbp:pagebreak/ >b"},                                         // the slash comes last
        {"a<mbp:pagebreaks>b", "a<mbp:pagebreaks>b"},
        {R"(<img recindex="000">)", R"(<img src="image00000">)"},
        {R"(<img recindex="0000123456789012345678901">)", R"(<img src="image0000123456789012345678901">)"},
        {R"(<img src="image"><img src="image12a">)", R"(<img src="image"><img src="image12a">)"},
        {R"(<img src="image0000000000000000000000000042">)", R"(<img src="image00042">)"},
        {R"(recindex="7" src="image8"<mbp:pagebreak>)",
         R"(src="image00007" src="image00008"<div style="page-break-after: always"></div>)"},
        // Digits of other scripts are digits to the rewrites, but no number to the file names.
        {"<img recindex=\"\xD9\xA3\">", "<img src=\"image0000\xD9\xA3\">"},
        {"<img src=\"image0\xD9\xA3\xD9\xA3\xD9\xA3\xD9\xA3\xD9\xA3\">", "<img src=\"image\xD9\xA3\xD9\xA3\xD9\xA3\xD9\xA3\xD9\xA3\">"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MOBIReader::Book book{.title = "T", .text = c.text, .images = {}};
        EXPECT_EQ(MOBIReader::page(book), R"(<html><head><meta charset="utf-8"><title>T</title></head><body>)" +
                                              c.page + "</body></html>");
    }
    MOBIReader::Book whole{.title = "a&<>\"", .text = "<HTML><body>x</body></HTML>", .images = {}};
    EXPECT_EQ(MOBIReader::page(whole), whole.text);
    whole.text = "x";
    EXPECT_NE(MOBIReader::page(whole).find("<title>a&amp;&lt;&gt;&quot;</title>"), std::string::npos);
}

TEST(MOBIReader, PicturesKeepTheirNumbers) {
    const std::string png = TestSupport::tinyPNG();
    MOBIBook book{.text = R"(<p><img recindex="1"><img recindex="00003"></p>)",
                  .images = {png, "BM\x01\x02\x03\x04", "\xFF\xD8\xFF\xE0xx", "GIF89a..", "\x89PNG"}};
    const TestSupport::TemporaryFolder folder;
    const auto file = folder.write("book.azw3", TestSupport::mobiFile(book));
    const auto page = MOBIReader::html(file, folder / "out" / "kindle");
    EXPECT_EQ(page, folder / "out" / "kindle" / "book.html");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder / "out" / "kindle"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"book.html", "image00001", "image00003", "image00004"}));
    EXPECT_EQ(TestSupport::readFile(folder / "out" / "kindle" / "image00001"), png);
    EXPECT_NE(TestSupport::readFile(page).find(R"(<img src="image00001"><img src="image00003">)"), std::string::npos);
    EXPECT_EQ(TestSupport::readFile(page), MOBIReader::page(MOBIReader::read(file)));
}

// A book larger than the reading window, with a picture larger than it: read from its file it is the
// book its bytes give, and its page file holds its page.
TEST(MOBIReader, LargeFilesReadAsTheirBytes) {
    std::string text = "<p>";
    for (int line = 0; text.size() < 900000; ++line) {
        text += "caf\xC3\xA9 line " + std::to_string(line) + "\n";
        if (line % 20000 == 0) // pieces of the page larger than the window between rewrites
            text += R"(<mbp:pagebreak/><img recindex="2">)";
    }
    const std::string png = TestSupport::tinyPNG();
    const std::string large = "\x89PNG" + std::string(400000, 'p');
    MOBIBook book{.text = text, .images = {png, large, "BMxx"}, .extraFlags = 0x2, .trailer = "zz\x83"};
    const std::string bytes = TestSupport::mobiFile(book);
    const TestSupport::TemporaryFolder folder;
    const auto file = folder.write("big.mobi", bytes);

    const MOBIReader::Book fromBytes = MOBIReader::read(bytes, "big.mobi");
    const MOBIReader::Book fromFile = MOBIReader::read(file);
    EXPECT_EQ(fromBytes.text, text);
    EXPECT_TRUE(fromFile.text == text);
    EXPECT_EQ(fromFile.title, "Full Name");
    EXPECT_TRUE(fromFile.images == (std::map<int, std::string>{{1, png}, {2, large}}));
    const auto page = MOBIReader::html(file, folder / "out");
    EXPECT_TRUE(TestSupport::readFile(page) == MOBIReader::page(fromBytes));
    EXPECT_TRUE(TestSupport::readFile(folder / "out" / "image00002") == large);

    EXPECT_THROW(MOBIReader::read(folder / "missing.mobi"), fs::filesystem_error);
}

} // namespace MOBIReaderTestsFile
