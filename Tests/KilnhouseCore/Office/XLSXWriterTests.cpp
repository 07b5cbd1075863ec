/*
 * Writes workbooks with XLSX::write into temporary folders and checks them from several sides.
 * Some tests compare the sheet's XML piece by piece, which pins down cell types, references and
 * escaping. Others check the sentence of a refused write and what is left on disk. The rest hand
 * the file to outside readers, Python's zip and XML modules, openpyxl and the office suite, and
 * these parts are skipped where the program isn't installed.
 */
#include <gtest/gtest.h>

#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Office/XLSX.h"
#include "TestSupport.h"

namespace XLSXWriterTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;
using TestSupport::TemporaryFolder;
using V = DataValue;

namespace {

// Returns only the rows, so tests needn't repeat the markup around them. If the tags aren't found
// the whole part comes back, and a fixed text if there is no part, so a failed comparison shows
// what was there.
std::string sheetData(const fs::path& workbook) {
    const auto sheet = ZipMembers::read(workbook, "xl/worksheets/sheet1.xml", 1 << 20);
    if (!sheet)
        return "(no sheet)";
    const auto start = sheet->find("<sheetData>");
    const auto end = sheet->find("</sheetData>");
    // 11 is the length of "<sheetData>". With the tag at 100 and the closing tag at 150, the 39
    // characters from 111 on are returned.
    return start == std::string::npos || end == std::string::npos ? *sheet
                                                                    : sheet->substr(start + 11, end - start - 11);
}

} // namespace

TEST(XLSXWriter, WritesEachKindOfCell) {
    const TemporaryFolder folder;
    const fs::path url = folder / "people.xlsx";
    // Columns count from 0, so 25 is Z and 26 is AA. AAA follows 26 single and 676 double letters,
    // at 702, which makes 703 the shortest row that reaches it.
    std::vector<V> wide(703, V::null());
    wide[26] = V::string("AA");
    wide[702] = V::string("AAA");
    // The header takes row 1, so the data starts at row 2 and the wide row is row 5.
    XLSX::write({"Name", "Age", ""},
                {{V::string("Ann"), V::number("42"), V::boolean(true)},
                 {V::number("1e3"), V::number("inf"), V::string("a\fb\tc"), V::string("x & <y>"), V::string("")},
                 {V::string(""), V::null(), V::string("third"), V::array(), V::number("+5"), V::number("0x1F")},
                 wide},
                url, nullptr);
    const std::string rows = sheetData(url);
    // Header cells carry s="1" and data cells no style. The third heading is empty and gets no
    // cell at all.
    EXPECT_NE(rows.find("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\" s=\"1\"><is><t xml:space=\"preserve\">Name</t></is></c>"
                        "<c r=\"B1\" t=\"inlineStr\" s=\"1\"><is><t xml:space=\"preserve\">Age</t></is></c></row>"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find("<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">Ann</t></is></c>"
                        "<c r=\"B2\"><v>42</v></c><c r=\"C2\" t=\"b\"><v>1</v></c></row>"),
              std::string::npos)
        << rows;
    // "inf" isn't a number a cell can hold and is written as text. The form feed is dropped
    // because XML 1.0 doesn't allow it, while the tab is allowed and stays.
    EXPECT_NE(rows.find("<row r=\"3\"><c r=\"A3\"><v>1e3</v></c>"
                        "<c r=\"B3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">inf</t></is></c>"
                        "<c r=\"C3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">ab\tc</t></is></c>"
                        "<c r=\"D3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">x &amp; &lt;y&gt;</t></is></c></row>"),
              std::string::npos)
        << rows;
    // Empty cells keep the following references; numbers other readers spell their own way are written
    // in the form a workbook reads.
    EXPECT_NE(rows.find("<row r=\"4\"><c r=\"C4\" t=\"inlineStr\"><is><t xml:space=\"preserve\">third</t></is></c>"
                        "<c r=\"E4\"><v>5</v></c><c r=\"F4\"><v>31</v></c></row>"),
              std::string::npos)
        << rows;
    // Only the opening tags are looked for, since the column letters are the point here.
    EXPECT_NE(rows.find("<c r=\"AA5\" t=\"inlineStr\">"), std::string::npos);
    EXPECT_NE(rows.find("<c r=\"AAA5\" t=\"inlineStr\">"), std::string::npos);
    // Our own workbook reader finds the one sheet.
    EXPECT_EQ(XLSX::sheetNames(url), std::vector<std::string>{"Sheet1"});
}

TEST(XLSXWriter, EmptyHeaderStillWritesItsRow) {
    const TemporaryFolder folder;
    XLSX::write({}, {}, folder / "empty.xlsx", nullptr);
    EXPECT_EQ(sheetData(folder / "empty.xlsx"), "<row r=\"1\"></row>");
}

// A failed write must neither leave a new file behind nor touch one that was already there.
TEST(XLSXWriter, FailuresLeaveNoFile) {
    const TemporaryFolder folder;
    // Turns a BakeError into its sentence. Other exceptions pass through and fail the test, and a
    // write that succeeds gives a text that matches none of the expected sentences.
    const auto sentence = [](const std::function<void()>& work) {
        try {
            work();
        } catch (const BakeError& error) {
            return error.errorDescription();
        }
        return std::string("(no failure)");
    };
    EXPECT_EQ(sentence([&] { XLSX::write({"a"}, {}, folder / "missing" / "t.xlsx", nullptr); }),
              "Couldn't create t.xlsx.");
    // An existing file is refused, not overwritten. The sentence alone wouldn't prove that, so the
    // content is read back too.
    const fs::path taken = folder.write("taken.xlsx", "keep");
    EXPECT_EQ(sentence([&] { XLSX::write({"a"}, {}, taken, nullptr); }), "Couldn't create taken.xlsx.");
    EXPECT_EQ(TestSupport::readFile(taken), "keep");

    auto job = std::make_shared<BakeJob>();
    // Cancelled before the write starts, so the check below shows that not even an empty file
    // remains.
    job->cancel();
    EXPECT_EQ(sentence([&] { XLSX::write({"a"}, {}, folder / "cancelled.xlsx", job.get()); }),
              "Cancelled. No files were saved.");
    EXPECT_FALSE(fs::exists(folder / "cancelled.xlsx"));
}

// Python's zipfile and XML parser read the whole package as the data hub writes it.
TEST(XLSXWriter, DataFilesBecomeWorkbooksOthersRead) {
    if (!TestSupport::hasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "python3 is not installed";
    const TemporaryFolder folder;
    // The last row's count is empty and gets no text element, so five texts are expected from the
    // six fields. The 3 is among them, which shows that a CSV value is stored as text and not as a
    // number.
    const fs::path source = folder.write("table.csv", "city,count\nZürich,3\n\"a, b\",\n");
    DataConverter::convert(source, OutputFormat::xlsx, folder / "table.xlsx");
    // The script checks the checksums of the members, parses each one as XML, then prints the
    // first member's name and the sheet's texts. A failed assertion or a parse error makes Python
    // exit with a status other than 0.
    const auto outcome = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile, xml.etree.ElementTree as E\n"
         "z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None\n"
         "for n in z.namelist(): E.fromstring(z.read(n))\n"
         "ns = {'m': 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'}\n"
         "s = E.fromstring(z.read('xl/worksheets/sheet1.xml'))\n"
         "print(z.namelist()[0]); print('|'.join(t.text for t in s.iter('{%s}t' % ns['m'])))\n",
         (folder / "table.xlsx").string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "[Content_Types].xml\ncity|count|Zürich|3|a, b\n");
}

TEST(XLSXWriter, TablesPastExcelsSheetAreRefused) {
    const TemporaryFolder folder;
    const std::string sentence = "An Excel sheet holds at most 1,048,576 rows and 16,384 columns.";
    const std::vector<std::string> wide(16385, "c");
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { XLSX::write(wide, {}, folder / "wide.xlsx", nullptr); }),
              sentence);
    // The header counts as a row: 1,048,576 data rows make 1,048,577, one too many. The rows are
    // empty vectors, which keeps the table small in memory.
    const std::vector<std::vector<V>> tall(1'048'576);
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { XLSX::write({"a"}, tall, folder / "tall.xlsx", nullptr); }),
              sentence);
    EXPECT_FALSE(fs::exists(folder / "tall.xlsx"));
    if (TestSupport::sanitizedBuild)
        return; // a million rows take too long there
    // With the header this fills the sheet to exactly 1,048,576 rows, so the limit itself is still
    // allowed.
    const std::vector<std::vector<V>> fits(1'048'575);
    EXPECT_NO_THROW(XLSX::write({"a"}, fits, folder / "fits.xlsx", nullptr));
}

// openpyxl loads our workbook with its values, and the office suite reopens it as the same CSV.
TEST(XLSXWriter, OpenpyxlAndTheSuiteReadOurWorkbooks) {
    // Tries the import itself, which also fails when Python is missing.
    if (!TestSupport::run({"/usr/bin/python3", "-c", "import openpyxl"}))
        GTEST_SKIP() << "python3-openpyxl is not installed";
    const TemporaryFolder folder;
    const fs::path book = folder / "ours.xlsx";
    XLSX::write({"Name", "Age", "Member"},
                {{V::string("Ann & <Co>"), V::number("42"), V::boolean(true)},
                 {V::string("Bob"), V::number("1e3"), V::boolean(false)}},
                book, nullptr);
    const auto loaded = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import openpyxl,sys\nfor r in openpyxl.load_workbook(sys.argv[1]).active.iter_rows(values_only=True): "
         "print(r)",
         book.string()});
    // The spelling of a number survives: 42 loads as an integer, but 1e3 as the float 1000.0.
    EXPECT_EQ(loaded.out, "('Name', 'Age', 'Member')\n('Ann & <Co>', 42, True)\n('Bob', 1000.0, False)\n") << loaded.err;
    // The suite can be installed without its spreadsheet part, so that library is looked for as
    // well. This is a plain return because the openpyxl half has already been checked.
    if (!fs::exists("/usr/bin/soffice") || !fs::exists("/usr/lib/libreoffice/program/libsclo.so"))
        return;
    // The profile lies in the test's own folder, apart from the user's. The CSV takes its name
    // from the workbook, hence ours.csv below.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/soffice", TestSupport::officeProfile(folder / "profile"),
                                  "--headless", "--convert-to", "csv", "--outdir", (folder / "csv").string(),
                                  book.string()}));
    EXPECT_EQ(TestSupport::readFile(folder / "csv/ours.csv"), "Name,Age,Member\nAnn & <Co>,42,TRUE\nBob,1000,FALSE\n");
}

} // namespace XLSXWriterTestsFile
