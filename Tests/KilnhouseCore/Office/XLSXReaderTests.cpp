/*
 * Builds small zip packages part by part with libarchive, then checks what the XLSX reader makes
 * of them. Most tests follow one path: name and content pairs become a file in a temporary folder,
 * XLSX::sheets or XLSX::sheetNames lists its sheets, and XLSX::read turns one sheet part into a
 * grid of typed cells. The grids are flattened to short strings, so a whole table can be compared
 * in one line. Listing sheets answers bad input with an empty or shorter list, while reading a
 * sheet throws a BakeError whose sentence is compared. The last test calls the format, date and
 * column helpers directly, without a file.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Office/XLSX.h"
#include "TestSupport.h"

namespace XLSXReaderTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// GoogleTest makes a fresh fixture for each test, so each has its own folder and its file numbers
// start again at book1.xlsx.
class XLSXTests : public ::testing::Test {
  protected:
    // Writes the members in the order given and returns the finished file. The checks are EXPECT
    // and not ASSERT because ASSERT can only be used in functions that return void.
    fs::path zip(const Members& members) {
        const fs::path path = folder / ("book" + std::to_string(++made) + ".xlsx");
        archive* writer = archive_write_new();
        archive_write_set_format_zip(writer);
        EXPECT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
        for (const auto& [name, contents] : members) {
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, name.c_str());
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            // The size has to be set before the header call, which is when the entry is handed to
            // the archive.
            archive_entry_set_size(entry, static_cast<la_int64_t>(contents.size()));
            EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
            // The returned count is compared with the size so that a short write shows up here and
            // not as a puzzling reader result. For the empty workbook part both are 0.
            EXPECT_EQ(archive_write_data(writer, contents.data(), contents.size()),
                      static_cast<la_ssize_t>(contents.size()));
            archive_entry_free(entry);
        }
        // Closing writes the zip's central directory. Until then the file is no complete package,
        // so the path is returned only afterwards.
        archive_write_close(writer);
        archive_write_free(writer);
        return path;
    }

    // Must stay above folder: members are initialised in the order they are declared, and folder
    // takes its value from this one.
    const TestSupport::TemporaryFolder temporary;
    const fs::path folder = temporary.path();
    // Raised before use, so several packages made within one test get different names and don't
    // overwrite each other.
    int made = 0;
};

// Binds the prefix r, so that cases can write r:id on their sheets. The argument is pasted in as
// markup, so names in it must already be escaped.
std::string workbook(const std::string& sheets) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns:r="urn:r"><sheets>)" + sheets +
           "</sheets></workbook>";
}

std::string rels(const std::string& relationships) {
    return R"(<?xml version="1.0"?><Relationships xmlns="urn:p">)" + relationships + "</Relationships>";
}

} // namespace

// Each case gives the sheets as pairs of name and part path, in workbook order. An empty list
// means that the package is refused or has nothing to list, without an exception.
TEST_F(XLSXTests, SheetsInWorkbookOrderWithTheirParts) {
    struct Case {
        const char* name;
        Members members;
        std::vector<std::pair<std::string, std::string>> sheets;
    };
    // In the first case Zeta comes first because the workbook lists it first, though it uses rId2.
    // Its target starts with a slash and counts from the package root, while "worksheets/a.xml" is
    // resolved against xl/. Without relationships the position decides: "One" carries rId7 but
    // gets sheet1.xml. A sheet without a name takes no number, so "B" after it is sheet1.xml too.
    // In the last case 16 << 20 spaces are 16,777,216 bytes, exactly 16 MiB, and the markup around
    // them takes the part over.
    const Case cases[] = {
        {"parts come from the relationships, order from the workbook",
         {{"xl/workbook.xml",
           workbook(R"(<sheet name="Zeta" r:id="rId2"/><sheet name="Alpha" r:id="rId1"/>)")},
          {"xl/_rels/workbook.xml.rels",
           rels(
               R"(<Relationship Id="rId1" Target="worksheets/a.xml"/><Relationship Id="rId2" Target="/xl/worksheets/z.xml"/>)")}},
         {{"Zeta", "xl/worksheets/z.xml"}, {"Alpha", "xl/worksheets/a.xml"}}},
        {"without relationships the parts are numbered",
         {{"xl/workbook.xml", workbook(R"(<sheet name="One" r:id="rId7"/><sheet name="Two"/>)")}},
         {{"One", "xl/worksheets/sheet1.xml"}, {"Two", "xl/worksheets/sheet2.xml"}}},
        {"prefixed elements, any id prefix, hidden sheets, escaped names",
         {{"xl/workbook.xml",
           R"(<x:workbook xmlns:x="urn:x" xmlns:rel="urn:r"><x:sheets><x:sheet name="R&amp;D" state="hidden" rel:id="a"/></x:sheets></x:workbook>)"},
          {"xl/_rels/workbook.xml.rels", rels(R"(<Relationship Id="a" Target="worksheets/sheet3.xml"/>)")}},
         {{"R&D", "xl/worksheets/sheet3.xml"}}},
        {"a sheet without a name is skipped and not counted",
         {{"xl/workbook.xml", workbook(R"(<sheet r:id="x"/><sheet name="B"/>)")}},
         {{"B", "xl/worksheets/sheet1.xml"}}},
        {"a later duplicate relationship wins; incomplete ones are ignored",
         {{"xl/workbook.xml", workbook(R"(<sheet name="S" r:id="r1"/>)")},
          {"xl/_rels/workbook.xml.rels",
           rels(
               R"(<Relationship Id="r1" Target="old.xml"/><Relationship Id="r1" Target="new.xml"/><Relationship Target="x.xml"/>)")}},
         {{"S", "xl/new.xml"}}},
        {"sheets before a parse error stand",
         {{"xl/workbook.xml", R"(<workbook><sheets><sheet name="Kept"/><sheet name="Also"/><broken)"}},
         {{"Kept", "xl/worksheets/sheet1.xml"}, {"Also", "xl/worksheets/sheet2.xml"}}},
        {"a workbook declaring entities is refused",
         {{"xl/workbook.xml",
           R"(<!DOCTYPE w [<!ENTITY x SYSTEM "file:///etc/passwd">]><workbook><sheet name="&x;"/></workbook>)"}},
         {}},
        {"no workbook part", {{"xl/other.xml", workbook(R"(<sheet name="A"/>)")}}, {}},
        {"an empty workbook part", {{"xl/workbook.xml", ""}}, {}},
        {"a workbook part over 16 MiB",
         {{"xl/workbook.xml", workbook(R"(<sheet name="A"/>)" + std::string(16 << 20, ' '))}},
         {}},
    };
    for (const auto& c : cases) {
        const fs::path path = zip(c.members);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& sheet : XLSX::sheets(path))
            got.emplace_back(sheet.name, sheet.path);
        EXPECT_EQ(got, c.sheets) << c.name;
        // Taken from the expected list and not from the result above, so sheetNames is checked on
        // its own even when sheets went wrong.
        std::vector<std::string> names;
        for (const auto& sheet : c.sheets)
            names.push_back(sheet.first);
        EXPECT_EQ(XLSX::sheetNames(path), names) << c.name;
    }
}

// Three ways of not being a zip: XML text under an .xlsx name, a path where nothing exists, and a
// folder. All give an empty list and no exception.
TEST_F(XLSXTests, FilesThatAreNotPackagesHaveNoSheets) {
    temporary.write("plain.xlsx", workbook(R"(<sheet name="A"/>)"));
    for (const fs::path& path : {folder / "plain.xlsx", folder / "missing.xlsx", folder})
        EXPECT_TRUE(XLSX::sheetNames(path).empty()) << path;
}

namespace {

// The prefix includes its colon, as in "x:", and goes on the worksheet and sheetData tags only.
// The rows must carry the same prefix themselves.
std::string sheetXML(const std::string& rows, const std::string& prefix = "") {
    return "<?xml version=\"1.0\"?><" + prefix + "worksheet xmlns=\"urn:s\"><" + prefix + "sheetData>" + rows + "</" +
           prefix + "sheetData></" + prefix + "worksheet>";
}

// Cells as "kind:value" with "-" for empty, rows joined by "|".
std::string describe(const XLSX::Grid& grid) {
    std::string text;
    for (const auto& row : grid) {
        // The bar goes in only once there is text, and an empty row adds nothing else. Rows 2 to 4
        // being empty between row 1 and row 5 therefore shows as four bars in a row.
        if (!text.empty())
            text += '|';
        for (std::size_t j = 0; j < row.size(); ++j) {
            if (j > 0)
                text += ',';
            const auto& cell = row[j];
            // The value is added exactly as the cell holds it, so "3.50" and "1E-3" show whether
            // the reader kept the stored spelling.
            switch (cell.kind) {
            case XLSX::Cell::Kind::text:
                text += "t:" + cell.value;
                break;
            case XLSX::Cell::Kind::number:
                text += "n:" + cell.value;
                break;
            case XLSX::Cell::Kind::boolean:
                text += "b:" + cell.value;
                break;
            case XLSX::Cell::Kind::empty:
                text += "-";
                break;
            }
        }
    }
    return text;
}

// A cell's s attribute counts the xf entries of cellXfs from 0: 0 has no format, 1 is the built-in
// date format 14, 2 is the coloured number format and 3 the custom date format. The xf under
// cellStyleXfs is there to be passed over. If it were counted, every index would move by one and
// s="1" would no longer be a date.
const std::string styles = R"(<styleSheet><numFmts><numFmt numFmtId="164" formatCode="[Red]0.00"/>)"
                           R"(<numFmt numFmtId="165" formatCode="dd/mm/yyyy"/></numFmts>)"
                           R"(<cellStyleXfs><xf numFmtId="14"/></cellStyleXfs><cellXfs><xf/><xf numFmtId="14"/>)"
                           R"(<xf numFmtId="164"/><xf numFmtId="165"/></cellXfs></styleSheet>)";

} // namespace

// Each case becomes a full package with the same shared strings and styles, so only the rows and,
// for the 1904 dates, the workbook markup differ.
TEST_F(XLSXTests, SheetCellsByTypeStyleAndPlace) {
    // Index 0 is plain text, 1 is two runs that join to "Hello", and 2 has a phonetic reading that
    // must stay out of the value. Index 3 lies past the end and gives an empty cell.
    const std::string strings =
        R"(<sst><si><t>plain</t></si><si><r><t>Hel</t></r><r><t>lo</t></r></si>)"
        R"(<si><t>東京</t><rPh sb="0" eb="2"><t>トウキョウ</t></rPh></si></sst>)";
    struct Case {
        const char* name;
        std::string rows;
        std::string expected;
        std::string workbookExtra = "";
    };
    // In the second case row 5 follows row 1, so rows 2 to 4 are filled in empty. The row numbered
    // 2 then comes too late for its place and becomes row 6, and the one without a number row 7.
    // Dates count days from 1899-12-30, so 60 is 1900-02-28 and 61 is 1900-03-01. A fraction adds
    // the time: 0.57291666666 of a day is 13.75 hours, or 13:45:00. A serial too large for a date,
    // like 1e300, stays a number.
    const Case cases[] = {
        {"shared, rich and phonetic strings; an index past the end is empty",
         R"(<row><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c></row>)",
         "t:plain,t:Hello,t:東京,-"},
        {"gaps inside and before a row; rows stand at their numbers, one numbered backwards goes last",
         R"(<row r="1"><c r="A1"><v>1</v></c><c r="C1"><v>3</v></c></row><row r="5"><c r="b5"><v>2</v></c></row>)"
         R"(<row r="2"><c r="A2"><v>4</v></c></row><row><c><v>5</v></c></row>)",
         "n:1,-,n:3||||-,n:2|n:4|n:5"},
        {"inline, formula string, error, Booleans and numbers as stored",
         R"(<row><c t="inlineStr"><is><t>in</t><rPh><t>x</t></rPh></is></c><c t="str"><f>A1</f><v>f</v></c><c t="e"><v>#DIV/0!</v></c>)"
         R"(<c t="b"><v>1</v></c><c t="b"><v>true</v></c><c><v>1E-3</v></c><c><v>3.50</v></c></row>)",
         "t:in,t:f,t:#DIV/0!,b:1,b:0,n:1E-3,n:3.50"},
        {"a value that isn't a number is text, an ISO date cell too",
         R"(<row><c t="d"><v>2024-03-15T00:00:00</v></c><c><v>abc</v></c><c t="n"><v>0x1F</v></c></row>)",
         "t:2024-03-15T00:00:00,t:abc,t:0x1F"},
        {"dates by style; a colour section doesn't make a date",
         R"(<row><c s="1"><v>45366</v></c><c s="1"><v>45366.5</v></c><c s="1"><v>45366.57291666666</v></c>)"
         R"(<c s="2"><v>45366</v></c><c s="3"><v>1</v></c><c s="3"><v>60</v></c><c s="3"><v>61</v></c>)"
         R"(<c s="1"><v>1e300</v></c></row>)",
         "t:2024-03-15,t:2024-03-15T12:00:00,t:2024-03-15T13:45:00,n:45366,t:1899-12-31,t:1900-02-28,t:1900-03-01,n:1e300"},
        {"the 1904 date system", R"(<row><c s="1"><v>0</v></c><c s="1"><v>43904</v></c></row>)",
         "t:1904-01-01,t:2024-03-15", R"(<workbookPr date1904="1"/>)"},
        {"trailing empty rows go, an empty row between stays; backward references are dropped",
         R"(<row><c r="B1"><v>1</v></c><c r="A1"><v>9</v></c></row><row/><row><c r="A3"><v>2</v></c></row><row><c r="A4"/></row><row/>)",
         "-,n:1||n:2"},
        {"XFD is the last column",
         R"(<row><c r="XFD1"><v>1</v></c></row>)", ""},
    };
    for (const auto& c : cases) {
        const fs::path path =
            zip({{"xl/workbook.xml", workbook(c.workbookExtra + R"(<sheet name="S" r:id="rId1"/>)")},
                 {"xl/sharedStrings.xml", strings},
                 {"xl/styles.xml", styles},
                 {"xl/worksheets/sheet1.xml", sheetXML(c.rows)}});
        // The null job means that nothing can cancel this read.
        const auto grid = XLSX::read(path, "xl/worksheets/sheet1.xml", nullptr);
        // Checked by size, since the expected text would need 16,383 dashes. XFD is 24 * 676 + 6 *
        // 26 + 4 = 16,384 columns. The case is found by its name, so renaming it in the table
        // means changing this line too; otherwise its empty expected text would be compared.
        if (std::string_view(c.name) == "XFD is the last column") {
            ASSERT_EQ(grid.size(), 1u);
            EXPECT_EQ(grid[0].size(), 16384u);
            continue;
        }
        EXPECT_EQ(describe(grid), c.expected) << c.name;
    }
}

TEST_F(XLSXTests, PrefixedPartsReadLikePlainOnes) {
    // The .NET packaging library writes every element with an "x:" prefix.
    const fs::path path = zip(
        {{"xl/workbook.xml",
          R"(<x:workbook xmlns:x="urn:s" xmlns:r="urn:r"><x:workbookPr date1904="true"/><x:sheets><x:sheet name="S" r:id="rId1"/></x:sheets></x:workbook>)"},
         {"xl/_rels/workbook.xml.rels", rels(R"(<Relationship Id="rId1" Target="worksheets/data.xml"/>)")},
         {"xl/sharedStrings.xml", R"(<x:sst xmlns:x="urn:s"><x:si><x:t>word</x:t></x:si></x:sst>)"},
         {"xl/styles.xml", R"(<x:styleSheet xmlns:x="urn:s"><x:cellXfs><x:xf/><x:xf numFmtId="14"/></x:cellXfs></x:styleSheet>)"},
         {"xl/worksheets/data.xml",
          sheetXML(R"(<x:row><x:c r="A1" t="s"><x:v>0</x:v></x:c><x:c r="B1" s="1"><x:v>0</x:v></x:c></x:row>)", "x:")}});
    const auto sheets = XLSX::sheets(path);
    // An ASSERT, because the next line uses the first element.
    ASSERT_EQ(sheets.size(), 1u);
    // The part is called data.xml, so its path has to come from the relationships. Serial 0 turns
    // into 1904-01-01 only if both the prefixed style and date1904="true" were understood.
    EXPECT_EQ(describe(XLSX::read(path, sheets[0].path, nullptr)), "t:word,t:1904-01-01");
}

// Unlike the workbook part, where sheets before a parse error stand, a damaged sheet gives no
// partial grid: the whole read throws.
TEST_F(XLSXTests, DamagedSheetsFailWithTheirSentences) {
    // The sentence with the file's name written as NAME.
    const auto sentence = [&](const Members& members, const BakeJob* job = nullptr) {
        // Each call makes a file with a new number in its name, which is why the name is replaced
        // before comparing. A sentence without the name, like the one for a cancelled job, passes
        // through unchanged.
        const fs::path path = zip(members);
        std::string text =
            TestSupport::sentenceOf<BakeError>([&] { XLSX::read(path, "xl/worksheets/sheet1.xml", job); });
        if (const auto at = text.find(path.filename().string()); at != std::string::npos)
            text.replace(at, path.filename().string().size(), "NAME");
        return text;
    };
    const auto book = [](std::string sheet) {
        return Members{{"xl/workbook.xml", workbook(R"(<sheet name="S"/>)")}, {"xl/worksheets/sheet1.xml", sheet}};
    };
    const std::string damaged = "NAME is damaged or uses columns beyond XFD.";
    // XFE is column 16,385, one past the last. The next references fail for having no letters and
    // for having four, and row 1,048,577 is one past the last row.
    EXPECT_EQ(sentence(book(sheetXML(R"(<row><c r="XFE1"><v>1</v></c></row>)"))), damaged);
    EXPECT_EQ(sentence(book(sheetXML(R"(<row><c r="12"><v>1</v></c></row>)"))), damaged);
    EXPECT_EQ(sentence(book(sheetXML(R"(<row><c r="AAAA1"><v>1</v></c></row>)"))), damaged);
    EXPECT_EQ(sentence(book(sheetXML(R"(<row r="1048577"><c><v>1</v></c></row>)"))), damaged);
    // Cut off in the middle, after good rows.
    const std::string goodRows = sheetXML(R"(<row><c><v>1</v></c></row><row><c><v>2</v></c></row>)");
    // The two closing tags at the end take 24 characters and the "</row>" before them 6, so the
    // cut leaves the second row open after its complete cell.
    EXPECT_EQ(sentence(book(goodRows.substr(0, goodRows.size() - 30))), damaged);
    EXPECT_EQ(sentence({{"xl/workbook.xml", workbook(R"(<sheet name="S"/>)")}}), "A sheet in NAME is missing.");
    // An empty sheet part gets the same sentence as one that isn't in the package.
    EXPECT_EQ(sentence(book("")), "A sheet in NAME is missing.");
    // A cancelled job says so, not that the sheet is missing.
    BakeJob job;
    // Cancelled before the read starts, on a sheet that would otherwise read without trouble.
    job.cancel();
    EXPECT_EQ(sentence(book(sheetXML("<row><c><v>1</v></c></row>")), &job), "Cancelled. No files were saved.");
    // One far cell per row can't pad its way to billions of cells. The ceiling itself is some hundred
    // megabytes of cells, too much for the sanitized build.
    if (TestSupport::sanitizedBuild)
        return;
    // Each row holds one value but is padded to 16,384 cells. 1,024 such rows make exactly
    // 16,777,216, so the limit is passed at row 1,025 and 1,100 rows are enough.
    std::string farRows;
    for (int r = 0; r < 1100; ++r)
        farRows += R"(<row><c r="XFD1"><v>1</v></c></row>)";
    EXPECT_EQ(sentence(book(sheetXML(farRows))), "NAME has more than 16,777,216 table cells.");
}

TEST(XLSXFormats, DateFormatsAndSerials) {
    // Letters count only where they stand for a date part. Quoted text, an escaped letter,
    // colours, conditions and currency tags don't, but the elapsed hours in "[h]" do. A locale tag
    // such as [$-409] is passed over and the rest decides. "mm" alone isn't taken as a date, while
    // "h:mm" is.
    const std::pair<const char*, bool> formats[] = {
        {"dd/mm/yyyy", true}, {"h:mm", true},        {"0.00", false},      {"mm", false},
        {"\"days\"0", false}, {"[Red]0.00", false},  {"[h]:mm:ss", true},  {"[$-409]d-mmm", true},
        {"[>100]0;0", false}, {"[$USD-409]0", false}, {"0\\d", false},     {"yyyy", true},
    };
    for (const auto& [code, date] : formats)
        EXPECT_EQ(XLSX::isDateFormat(code), date) << code;
    // A whole serial gives a date alone, one with a fraction a date and time. 0.99999999 is less
    // than a millisecond short of a full day, so it rounds up to midnight of the next day but
    // keeps its time. The last two would fall after the year 9999 and before the year 1, and give
    // no date.
    const std::tuple<double, bool, std::optional<std::string>> serials[] = {
        {45366, false, "2024-03-15"},
        {45366.5, false, "2024-03-15T12:00:00"},
        {45366.57291666666, false, "2024-03-15T13:45:00"},
        {1, false, "1899-12-31"},
        {60, false, "1900-02-28"},
        {61, false, "1900-03-01"},
        {0, true, "1904-01-01"},
        {0.99999999, false, "1899-12-31T00:00:00"},
        {3e6, false, std::nullopt},
        {-700000, false, std::nullopt},
    };
    for (const auto& [serial, date1904, text] : serials)
        EXPECT_EQ(XLSX::isoDate(serial, date1904), text) << serial;
    // Indexes start at 0 and small letters are accepted. 16384, one past XFD, is what comes back
    // when no column can be read, as for a reference without letters or one starting with a letter
    // outside A to Z.
    EXPECT_EQ(XLSX::columnIndex("A1"), 0u);
    EXPECT_EQ(XLSX::columnIndex("b3"), 1u);
    EXPECT_EQ(XLSX::columnIndex("XFD9"), 16383u);
    EXPECT_EQ(XLSX::columnIndex("12"), 16384u);
    EXPECT_EQ(XLSX::columnIndex("ÄB1"), 16384u);
}

} // namespace XLSXReaderTestsFile
