/*
 * Converts office documents through the harness and reads the results back as text, archive
 * entries or PDF words. SetUp writes a workbook with the sheets Orders and Stock for every test;
 * convert runs the harness and turns its report into paths, which the tests check by name and
 * content. Formats such as CSV and PDF give a file per sheet, while ODS keeps the workbook whole.
 * Tests that need an outside program skip, or end early, when it is not installed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "BuildPaths.h"

namespace OfficeBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

// Holds a fresh folder and workbook for each test, with the home and data folders pointed inside
// that folder.
class OfficeBake : public ::testing::Test {
  protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can rely on
    // the workbook. Stock holds A<1 because HTML has to escape it and CSV must not.
    void SetUp() override {
        if (!TestSupport::run({"/usr/bin/python3", "-c", "import openpyxl"}))
            GTEST_SKIP() << "python3-openpyxl is not installed";
        ASSERT_TRUE(
            TestSupport::run({"/usr/bin/python3", "-c",
                              "import openpyxl,sys\nb=openpyxl.Workbook()\no=b.active\no.title='Orders'\n"
                              "o.append(['Item','Qty'])\no.append(['pear',7])\n"
                              "b.create_sheet('Stock').append(['Shelf'])\nb['Stock'].append(['A<1'])\n"
                              "b.save(sys.argv[1])",
                              book.string()}));
    }

    // The files written, one per line of the report.
    std::vector<fs::path> convert(const std::string& format, const fs::path& source) {
        const Outcome outcome =
            TestSupport::capture({BuildPaths::bake, "convert", "--format", format, source.string()});
        // ASSERT macros only work in functions returning void, so a failed run is recorded and
        // parsing goes on. Callers check the number or names of the files before they use one.
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        std::vector<fs::path> files;
        std::size_t start = 0;
        // Takes the text before each newline, skipping empty lines; text after the last newline is
        // dropped. For "/x/a.csv\n/x/b.csv\n" the newlines are at 8 and 17, so the pieces start at
        // 0 and 9, and the search from 18 ends the loop.
        for (std::size_t end; (end = outcome.out.find('\n', start)) != std::string::npos; start = end + 1)
            if (end > start)
                files.emplace_back(outcome.out.substr(start, end - start));
        return files;
    }

    // A set makes the comparison independent of the order in which the harness reports its files.
    static std::set<std::string> names(const std::vector<fs::path>& files) {
        std::set<std::string> result;
        for (const auto& file : files)
            result.insert(file.filename().string());
        return result;
    }

    // The members below build their paths from folder, so it must stay declared first. Members are
    // destroyed in reverse order, so it also goes last.
    TestSupport::TemporaryFolder folder;
    TestSupport::ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    TestSupport::ScopedVariable home{"HOME", (folder / "home").string()};
    const fs::path book = folder / "orders.xlsx";
};

} // namespace

TEST_F(OfficeBake, WorkbookSheetsBecomeAFileEach) {
    const auto csv = convert("csv", book);
    // The names join the workbook's stem and the sheet's title, which keeps the two files apart.
    ASSERT_EQ(names(csv), (std::set<std::string>{"orders - Orders.csv", "orders - Stock.csv"}));
    // Rows end in CRLF, the quantity stays 7 rather than 7.0, and A<1 is written as it is.
    for (const auto& file : csv)
        EXPECT_EQ(TestSupport::readFile(file),
                  file.filename() == "orders - Orders.csv" ? "Item,Qty\r\npear,7\r\n" : "Shelf\r\nA<1\r\n");
    const auto json = convert("json", book);
    ASSERT_EQ(json.size(), 2u);
    for (const auto& file : json)
        if (file.filename() == "orders - Orders.json") {
            // No quotes around the 7: a numeric cell must stay a number in JSON.
            EXPECT_NE(TestSupport::readFile(file).find("\"Qty\": 7"), std::string::npos)
                << TestSupport::readFile(file);
        }
    const auto html = convert("html", book);
    ASSERT_EQ(html.size(), 2u);
    for (const auto& file : html)
        if (file.filename() == "orders - Stock.html") {
            // The < of the cell must arrive as &lt;, or it would be read as markup.
            EXPECT_NE(TestSupport::readFile(file).find("<tr><td>A&lt;1</td></tr>"), std::string::npos);
        }
}

// A PDF per sheet comes from the sheet's table page, never from the suite, which would print every sheet
// into each file.
TEST_F(OfficeBake, WorkbookSheetsPrintAPDFEach) {
    if (!TestSupport::hasProgram("pdftotext"))
        GTEST_SKIP() << "poppler-utils are missing";
    const auto pdf = convert("pdf", book);
    ASSERT_EQ(names(pdf), (std::set<std::string>{"orders - Orders.pdf", "orders - Stock.pdf"}));
    for (const auto& file : pdf) {
        // The final "-" makes pdftotext print to standard output, where capture can collect it.
        const std::string text = TestSupport::capture({"pdftotext", file.string(), "-"}).out;
        const bool orders = file.filename() == "orders - Orders.pdf";
        // The word pear is only in Orders and Shelf only in Stock. Comparing both searches with
        // orders checks that a file holds its own sheet and also that it lacks the other.
        EXPECT_EQ(text.find("pear") != std::string::npos, orders) << text;
        EXPECT_EQ(text.find("Shelf") != std::string::npos, !orders) << text;
    }
}

TEST_F(OfficeBake, WholeWorkbookToTheSuitesFormat) {
    // The suite can be installed without its spreadsheet part, so finding soffice alone is not
    // enough.
    if (!fs::exists("/usr/bin/soffice") || !fs::exists("/usr/lib/libreoffice/program/libsclo.so"))
        GTEST_SKIP() << "the office suite's spreadsheet part is not installed";
    const auto ods = convert("ods", book);
    ASSERT_EQ(names(ods), std::set<std::string>{"orders.ods"});
    // An ODS file is a zip archive whose content.xml names each sheet in a table:name attribute.
    const auto listing = TestSupport::capture({"/usr/bin/unzip", "-p", ods[0].string(), "content.xml"}).out;
    EXPECT_NE(listing.find("table:name=\"Orders\""), std::string::npos);
    EXPECT_NE(listing.find("table:name=\"Stock\""), std::string::npos);
    // HOME points into the test's folder, so a suite run with its default profile would have left
    // this folder behind.
    EXPECT_FALSE(fs::exists(folder / "home/.config/libreoffice"));
}

TEST_F(OfficeBake, DBaseTableThroughTheSuite) {
    const fs::path biblio = "/usr/lib/libreoffice/presets/database/biblio/biblio.dbf";
    if (!fs::exists("/usr/bin/soffice") || !fs::exists(biblio))
        GTEST_SKIP() << "the office suite is not installed";
    fs::copy_file(biblio, folder / "biblio.dbf");
    const auto xlsx = convert("xlsx", folder / "biblio.dbf");
    ASSERT_EQ(names(xlsx), std::set<std::string>{"biblio.xlsx"});
    // XLSX usually keeps cell texts in this shared table and not in the sheets, so the search goes
    // there.
    const auto strings = TestSupport::capture({"/usr/bin/unzip", "-p", xlsx[0].string(), "xl/sharedStrings.xml"}).out;
    EXPECT_NE(strings.find("Identifier"), std::string::npos);
}

TEST_F(OfficeBake, DeckToTextAndWordToPDF) {
    // A deck with just the parts that fix the slide order. Id a comes first in the list and leads
    // to slide2.xml, so the slide with First must be number 1 although its file is numbered 2.
    const fs::path deck = folder / "talk.pptx";
    TestSupport::run(
        {"/usr/bin/python3", "-c",
         "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
         "z.writestr('ppt/presentation.xml','<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst>"
         "<p:sldId id=\"1\" r:id=\"a\"/><p:sldId id=\"2\" r:id=\"b\"/></p:sldIdLst></p:presentation>')\n"
         "z.writestr('ppt/_rels/presentation.xml.rels','<Relationships><Relationship Id=\"a\" "
         "Target=\"slides/slide2.xml\"/><Relationship Id=\"b\" "
         "Target=\"slides/slide1.xml\"/></Relationships>')\n"
         "z.writestr('ppt/slides/slide1.xml','<p:sld xmlns:p=\"p\" "
         "xmlns:a=\"a\"><a:p><a:r><a:t>Last</a:t></a:r></a:p></p:sld>')\n"
         "z.writestr('ppt/slides/slide2.xml','<p:sld xmlns:p=\"p\" "
         "xmlns:a=\"a\"><a:p><a:r><a:t>First</a:t></a:r></a:p></p:sld>')\n"
         "z.close()",
         deck.string()});
    const Outcome inspect = TestSupport::capture({BuildPaths::bake, "inspect", deck.string()});
    EXPECT_NE(inspect.out.find("PowerPoint · 2 slides"), std::string::npos) << inspect.out;
    const auto txt = convert("txt", deck);
    ASSERT_EQ(txt.size(), 1u);
    // Slides are numbered by their place in the deck; going by file names would put Last under
    // Slide 1.
    EXPECT_EQ(TestSupport::readFile(txt[0]), "Slide 1\nFirst\n\nSlide 2\nLast\n\n");

    // Returns instead of skipping, since the deck half has already run and a skip would hide its
    // result.
    if (!fs::exists("/usr/bin/soffice") || !TestSupport::run({"/usr/bin/python3", "-c", "import docx"}) ||
        !TestSupport::hasProgram("pdftotext"))
        return;
    const fs::path report = folder / "report.docx";
    ASSERT_TRUE(TestSupport::run(
        {"/usr/bin/python3", "-c",
         "import docx,sys\nd=docx.Document()\nd.add_paragraph('Office words')\nd.save(sys.argv[1])",
         report.string()}));
    const auto pdf = convert("pdf", report);
    ASSERT_EQ(pdf.size(), 1u);
    EXPECT_NE(TestSupport::capture({"pdftotext", pdf[0].string(), "-"}).out.find("Office words"),
              std::string::npos);
}

} // namespace OfficeBakeTestsFile
