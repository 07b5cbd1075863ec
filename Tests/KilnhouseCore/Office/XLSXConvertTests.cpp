/*
 * Checks how spreadsheet sheets become tables, JSON, CSV and HTML. The XLSXTable tests start from
 * grids written in the code, so they pin header naming and escaping without a workbook. The
 * XLSXConvert tests have a Python script make real workbooks, convert chosen sheets, and let a
 * second script compare the JSON with the source. Where LibreOffice is installed, a copy saved by
 * it goes through the same loop. Tests that need a program skip themselves when it is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Office/XLSX.h"
#include "TestSupport.h"
#include "BuildPaths.h"

namespace XLSXConvertTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using XLSX::Cell;

namespace {

const fs::path fixtures = fs::path(BuildPaths::fixtures) / "office";
constexpr const char* python = "/usr/bin/python3";
constexpr const char* soffice = "/usr/bin/soffice";

bool hasOpenpyxl() {
    return TestSupport::run({python, "-c", "import openpyxl"});
}

// The value goes through the real writer and back from disk. Removing the previous call's file
// first keeps the calls apart.
std::string json(const DataValue& value, const fs::path& folder) {
    const fs::path file = folder / "value.json";
    fs::remove(file);
    DataConverter::write(value, OutputFormat::json, file);
    return TestSupport::readFile(file);
}

// A copy saved by the office suite: shared strings, cached formula values, its own styles.
fs::path savedBySuite(const fs::path& book, const fs::path& folder) {
    // The copy keeps the book's file name, so it needs a folder of its own to leave the original
    // alone. An empty path tells the caller that the suite failed.
    const fs::path out = folder / "suite";
    const auto outcome = TestSupport::capture({soffice, TestSupport::officeProfile(folder / "profile"),
                                               "--headless", "--convert-to", "xlsx", "--outdir", out.string(),
                                               book.string()});
    return outcome.status == 0 ? out / book.filename() : fs::path();
}

// Each call makes a new job, so cancelling one context doesn't touch the others. The work folder
// is only named here, not created.
ConversionContext context(const fs::path& folder) {
    ConversionContext result;
    result.work = folder / "work";
    result.job = std::make_shared<BakeJob>();
    return result;
}

} // namespace

TEST(XLSXTable, HeadersAndRows) {
    const TestSupport::TemporaryFolder folder;
    struct Case {
        const char* name;
        XLSX::Grid grid;
        std::string json;
    };
    // An empty header is named column plus its position, and a repeated one gets _2. If the
    // fallback is taken, as column3 is in the second case, the name becomes _2 alone. Short rows
    // are filled with "". In the third case the data row has four cells against two headers, which
    // adds column3 and column4.
    const Case cases[] = {
        {"repeated and empty header names", {{Cell::text("Name"), Cell(), Cell::text("Name")}, {Cell::number("1")}},
         R"([{"Name":1,"column2":"","Name_2":""}])"},
        {"an empty cell whose fallback name is taken",
         {{Cell::text("column3"), Cell::text("x"), Cell()}, {Cell::boolean(true)}},
         R"([{"column3":true,"x":"","_2":""}])"},
        {"longer data rows add columns; a Boolean header is TRUE",
         {{Cell::boolean(true), Cell::text("b")}, {Cell::text("1"), Cell(), Cell::text("3"), Cell::number("4")}},
         R"([{"TRUE":"1","b":"","column3":"3","column4":4}])"},
        {"only a header", {{Cell::text("a")}}, "[]"},
        {"nothing", {}, "[]"},
    };
    for (const auto& c : cases) {
        std::string got = json(XLSX::table(c.grid), folder.path());
        // Blanks and line feeds go even from inside strings, so the expected values must contain
        // neither.
        std::erase_if(got, [](char ch) { return ch == ' ' || ch == '\n'; });
        EXPECT_EQ(got, c.json) << c.name;
    }
    // A thousand equal names stay distinct without a quadratic search.
    XLSX::Grid wide(2);
    // Only the header row is filled. The second row stays empty and still yields one record with
    // all the names.
    for (int i = 0; i < 20000; ++i)
        wide[0].push_back(Cell::text("Price"));
    const DataValue table = XLSX::table(wide);
    ASSERT_EQ(table.items().size(), 1u);
    // Index 19999 is the 20000th column: the first stays Price, the second is Price_2, and so on.
    EXPECT_EQ(table.items()[0].members()[19999].first.view(), "Price_20000");
}

TEST(XLSXTable, HTMLPageReadsBackByAnHTMLParser) {
    if (!TestSupport::hasProgram(python))
        GTEST_SKIP() << "python3 is not installed";
    const TestSupport::TemporaryFolder folder;
    // Rows of 2, 3 and 1 cells show that uneven lengths are kept. The number 1.50 must keep its
    // last zero, as it is carried over as written.
    const XLSX::Grid grid = {{Cell::text("Name"), Cell::text("Note")},
                             {Cell::text("a < b"), Cell::text("\"q\" & r"), Cell::boolean(false)},
                             {Cell::number("1.50")}};
    const std::string page = XLSX::html(grid, "Orders <1>");
    EXPECT_NE(page.find("<tr><th>Name</th><th>Note</th></tr>\n<tr><td>a &lt; b</td>"), std::string::npos);
    const fs::path file = folder.write("page.html", page);
    // The parser turns &lt; back into <, so its cells equal the originals if the escaping is
    // right. Text after the title still counts as title until another tag opens, hence the strip.
    const auto outcome = TestSupport::capture(
        {python, "-c",
         "import html.parser,sys\n"
         "class P(html.parser.HTMLParser):\n"
         "  rows=[];cell=None;title=''\n"
         "  def handle_starttag(s,t,a):\n"
         "    if t=='tr': s.rows.append([])\n"
         "    if t in('th','td'): s.cell=''\n"
         "  def handle_endtag(s,t):\n"
         "    if t in('th','td'): s.rows[-1].append(t+':'+s.cell); s.cell=None\n"
         "  def handle_data(s,d):\n"
         "    if s.cell is not None: s.cell+=d\n"
         "    elif s.lasttag=='title': s.title+=d\n"
         "p=P(); p.feed(open(sys.argv[1],encoding='utf-8').read()); print(p.title.strip()); print(p.rows)",
         file.string()});
    EXPECT_EQ(outcome.out, "Orders <1>\n[['th:Name', 'th:Note'], ['td:a < b', 'td:\"q\" & r', 'td:FALSE'], "
                           "['td:1.50']]\n");
}

TEST(XLSXConvert, SheetsAgainstOpenpyxlAndTheSuitesCopy) {
    if (!TestSupport::hasProgram(python) || !hasOpenpyxl())
        GTEST_SKIP() << "python3-openpyxl is not installed";
    const TestSupport::TemporaryFolder folder;
    const fs::path book = folder / "orders.xlsx", book1904 = folder / "orders1904.xlsx";
    ASSERT_TRUE(TestSupport::run({python, (fixtures / "make_workbook.py").string(), book.string(), book1904.string()}));
    std::vector<fs::path> books = {book, book1904};
    if (TestSupport::hasProgram(soffice)) {
        const fs::path copy = savedBySuite(book, folder.path());
        ASSERT_FALSE(copy.empty());
        books.push_back(copy);
    }
    int made = 0;
    for (const fs::path& path : books) {
        const SourceInfo source(path);
        const auto sheets = XLSX::sheets(path);
        ASSERT_EQ(XLSX::sheetNames(path), (std::vector<std::string>{"Orders", "Totals"})) << path;
        const std::vector<std::int64_t> numbers = {1, 2};
        // A braced list is evaluated from left to right, so ++made takes effect before the second
        // name is built: the first book gives orders1.json and totals1.json.
        const std::vector<fs::path> outputs = {folder / ("orders" + std::to_string(++made) + ".json"),
                                               folder / ("totals" + std::to_string(made) + ".json")};
        XLSX::convert(source, numbers, outputs, OutputFormat::json, context(folder.path()));
        for (std::size_t i = 0; i < 2; ++i) {
            // Sheet numbers start at 1 and the list at 0, so outputs[i] holds sheet number i + 1,
            // which is sheets[i].
            const auto check = TestSupport::capture({python, (fixtures / "check_sheet.py").string(), path.string(),
                                                     sheets[i].name, outputs[i].string()});
            EXPECT_EQ(check.status, 0) << path << " " << sheets[i].name << "\n" << check.out << check.err;
        }
    }
    // A third book is there only if the suite was installed and saved its copy.
    if (books.size() == 3) {
        // The suite caches the formula's value: 3.5 + 42 + 0.001.
        const auto grid = XLSX::read(books[2], XLSX::sheets(books[2])[1].path, nullptr);
        ASSERT_GE(grid.size(), 2u);
        EXPECT_EQ(grid[1][1], Cell::number("45.501"));
    }
}

TEST(XLSXConvert, ChosenSheetsMissingOnesAndExistingFiles) {
    if (!TestSupport::hasProgram(python) || !hasOpenpyxl())
        GTEST_SKIP() << "python3-openpyxl is not installed";
    const TestSupport::TemporaryFolder folder;
    const fs::path book = folder / "orders.xlsx";
    ASSERT_TRUE(TestSupport::run({python, (fixtures / "make_workbook.py").string(), book.string()}));
    const SourceInfo source(book);
    const std::vector<std::int64_t> second = {2};
    const std::vector<fs::path> csv = {folder / "totals.csv"};
    XLSX::convert(source, second, csv, OutputFormat::csv, context(folder.path()));
    // "Item,Amount" with its line end is 13 characters and "Sum," is 4, so the comparison stops at
    // 17, just before the amount.
    EXPECT_EQ(TestSupport::readFile(csv[0]).substr(0, 17), "Item,Amount\r\nSum,");

    // The workbook has only the sheets Orders and Totals, so number 5 matches nothing.
    const std::vector<std::int64_t> fifth = {5};
    const std::vector<fs::path> other = {folder / "x.csv"};
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>(
                  [&] { XLSX::convert(source, fifth, other, OutputFormat::csv, context(folder.path())); }),
              "A sheet is missing.");

    const fs::path taken = folder.write("taken.html", "old");
    const std::vector<fs::path> html = {taken};
    const std::vector<std::int64_t> first = {1};
    // An output that already exists is refused, and its content must still be "old" afterwards.
    EXPECT_THROW(XLSX::convert(source, first, html, OutputFormat::html, context(folder.path())), std::exception);
    EXPECT_EQ(TestSupport::readFile(taken), "old");

    auto cancelled = context(folder.path());
    // Sheet 1 exists, so the sentence can't come from a missing sheet.
    cancelled.job->cancel();
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>(
                  [&] { XLSX::convert(source, first, other, OutputFormat::csv, cancelled); }),
              "Cancelled. No files were saved.");
}

} // namespace XLSXConvertTestsFile
