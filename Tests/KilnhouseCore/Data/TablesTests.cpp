/*
 * Checks table conversion against exact expected results: structured values become a grid, CSV
 * text becomes records, and values are written out as CSV, an HTML page or an SQL script. Small
 * input and output pairs pin the rules down, and refusals are compared by their whole sentence.
 * The last three tests exchange files with Python or SQLite, so agreement does not rest on the
 * library reading its own output, and they skip when that program is absent. The tests share only
 * constant text, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace TablesTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

using namespace DataTestSupport;

namespace {

using V = DataValue;
using Rows = std::vector<std::vector<std::string>>;

// Both the grid and the CSV writer must refuse nested data with this same sentence, so a change of
// wording has to be made here too.
const std::string gridSentence =
    "Tables need a list of flat records. This data has nested lists or objects, which would be lost.";

using TestSupport::bakeSentence;

} // namespace

// Columns come in order of first appearance over all records, so keys a, b and then b, c give a,
// b, c. A key that a record lacks becomes an empty string, while an explicit null stays null. When
// an object repeats a key, the first value wins. List rows may outgrow the header: [3,4,5] keeps
// its third cell under two names. An empty list has no rows, but a list holding one empty object
// has one empty row.
TEST(TablesGrid, ShapesRecords) {
    const struct {
        std::string json;
        std::vector<std::string> header;
        std::vector<std::vector<V>> rows;
    } cases[] = {
        {R"({"a":1,"b":"x"})", {"a", "b"}, {{num("1"), str("x")}}},
        {R"([{"a":1,"b":2},{"b":3,"c":4}])",
         {"a", "b", "c"},
         {{num("1"), num("2"), str("")}, {str(""), num("3"), num("4")}}},
        {R"([[1,2],[3,4,5]])",
         {"column1", "column2"},
         {{num("1"), num("2")}, {num("3"), num("4"), num("5")}}},
        {R"([[1],{"z":true}])", {"column1", "z"}, {{num("1")}, {str(""), V::boolean(true)}}},
        {R"([{"a":1,"a":2}])", {"a"}, {{num("1")}}},
        {R"([{"a":null}])", {"a"}, {{V::null()}}},
        // Keys compare by canonical equivalence: a precomposed é and e with a combining accent.
        {"[{\"\xC3\xA9\":1},{\"e\xCC\x81\":2}]", {"\xC3\xA9"}, {{num("1")}, {num("2")}}},
        {"[]", {}, {}},
        {"[{}]", {}, {{}}},
    };
    for (const auto& c : cases) {
        const Table::Grid grid = Table::grid(json(c.json));
        EXPECT_EQ(grid.header, c.header) << c.json;
        EXPECT_EQ(grid.rows, c.rows) << c.json;
    }
}

// One bad record is enough, wherever it stands: the last two inputs start with a valid record and
// still fail. A bare value or a list of bare values is refused as well, since neither gives a
// record.
TEST(TablesGrid, RefusesNestedData) {
    for (const char* text : {"5", "null", "\"x\"", "[1]", "[{\"a\":[1]}]", "{\"a\":{}}", "[[[1]]]",
                             "[{\"a\":1},2]", "[{\"b\":1},{\"a\":{}}]"})
        EXPECT_EQ(bakeSentence([&] { Table::grid(json(text)); }), gridSentence) << text;
}

// A quote opens a quoted cell only at the start of the cell, so x"y" keeps its marks, while text
// after a closing quote joins the cell. An unclosed quote runs to the end of the text. Blank lines
// vanish, and so does a line holding only an empty quoted cell, but a line with a single space is
// a row.
TEST(TablesCSV, SplitsRows) {
    const struct {
        std::string text;
        Rows rows;
    } cases[] = {
        {"\"a,\"\"b\"\"\nc\"", {{"a,\"b\"\nc"}}},
        {"\"ab\"c,d", {{"abc", "d"}}},
        {"a\n\n\nb\n", {{"a"}, {"b"}}},
        {",,\n", {{"", "", ""}}},
        {" \n", {{" "}}},
        {"a\r\nb\rc", {{"a"}, {"b"}, {"c"}}},
        {"x\"y\",z", {{"x\"y\"", "z"}}},
        {"\"open,\nstill", {{"open,\nstill"}}},
        {"\"\"", {}},
        {"a,\"\"", {{"a", ""}}},
        {"\"q\"\r\nnext", {{"q"}, {"next"}}},
        // A mark after the comma makes one character that is no separator.
        {"a,\xCC\x81"
         "b,c",
         {{"a,\xCC\x81"
           "b",
           "c"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Table::rows(c.text, ","), c.rows) << c.text;
    EXPECT_EQ(Table::rows("a\tb;c", "\t"), (Rows{{"a", "b;c"}}));
}

// The separator found most often in the first line wins, so a;b;c,d gives a semicolon by two to
// one. A tie between comma and semicolon goes to the comma, as does a line with no separator.
// Commas on the second line don't count.
TEST(TablesCSV, GuessesTheSeparator) {
    const struct {
        std::string text, separator;
    } cases[] = {
        {"a;b;c,d", ";"},   {"a,b;c", ","},       {"a\tb\tc;d", "\t"}, {"abc", ","},
        {"a;b\n,,,,", ";"}, {"a;b\r\n,,,,", ";"}, {"a,b\rc;d;e", ";"}, // a lone carriage return doesn't end
                                                                       // the sample
    };
    for (const auto& c : cases)
        EXPECT_EQ(Table::guessSeparator(c.text), c.separator) << c.text;
}

TEST(TablesCSV, ReadsRecords) {
    // The leading byte order mark is dropped. The empty second heading becomes column2 from its
    // position, so the real column2 at the end has to become column2_2. The fifth cell of the
    // first row has no heading and is lost, and the short second row is filled with empty strings.
    EXPECT_EQ(
        Table::read("\xEF\xBB\xBF"
                    "a,,a,column2\n1,2,3,4,5\n6\n",
                    ","),
        V::array(
            {V::object({{"a", str("1")}, {"column2", str("2")}, {"a_2", str("3")}, {"column2_2", str("4")}}),
             V::object({{"a", str("6")}, {"column2", str("")}, {"a_2", str("")}, {"column2_2", str("")}})}));
    // A header without data rows gives no records, though the next check shows that the same text
    // does split into one row.
    EXPECT_EQ(Table::read("a,a,a,a_2\n", ","), V::array());
    EXPECT_EQ(Table::rows("a,a,a,a_2", ",").size(), 1u);
    // Cells stay strings; 1 and true are not turned into a number or a boolean.
    EXPECT_EQ(Table::read("x;y\n1;true\n", ";"),
              V::array({V::object({{"x", str("1")}, {"y", str("true")}})}));
    EXPECT_EQ(Table::read("", ","), V::array());
    EXPECT_EQ(json(JSONText::write(Table::read("h\n\"a\",\"b\"\n", ","))), json(R"([{"h":"a"}])"));
}

TEST(TablesCSV, NamesRepeatedHeadersApart) {
    const auto keysOf = [](std::string_view csv) {
        std::vector<std::string> keys;
        const V records = Table::read(csv, ",");
        // Names are taken from the first record, so every input needs a data row. One cell is
        // enough, because missing cells are still filled in under their names.
        for (const auto& member : records.items()[0].members())
            keys.emplace_back(member.first);
        return keys;
    };
    // A repeated name takes the next free number, skipping names already used. In the last case
    // the second a finds a_2 taken and becomes a_3, so the literal a_3 after it becomes a_3_2 and
    // the third a moves on to a_4.
    const struct {
        std::string_view csv;
        std::vector<std::string> keys;
    } cases[] = {
        {"a,a,a\n1,2,3\n", {"a", "a_2", "a_3"}},
        {"a_3,a,a,a\n1\n", {"a_3", "a", "a_2", "a_4"}},
        {"a,a,a_2,a\n1\n", {"a", "a_2", "a_2_2", "a_3"}},
        {"a,a_2,a,a_3,a\n1\n", {"a", "a_2", "a_3", "a_3_2", "a_4"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keysOf(c.csv), c.keys) << c.csv;

    // A header of one name repeated: renaming must not count up from 2 for every cell.
    std::string header = "a";
    // Starts at 1 because the header already holds one name, which makes 200000 in all. Counting
    // up from 2 for each cell would take about 20 billion lookups.
    for (int i = 1; i < 200000; ++i)
        header += ",a";
    const std::vector<std::string> many = keysOf(header + "\n1\n");
    ASSERT_EQ(many.size(), 200000u);
    EXPECT_EQ(many[1], "a_2");
    EXPECT_EQ(many.back(), "a_200000");
}

TEST(TablesCSV, WritesQuotedCells) {
    const V value = V::array({V::object({{"x", str("a;b")}, {"y", str("a,b")}, {"z", str("say \"hi\"")}}),
                              V::object({{"x", str(" pad ")}, {"y", V::null()}, {"z", V::boolean(false)}}),
                              V::object({{"x", str("two\nlines")}, {"y", num("1.50")}, {"z", str("cr\r")}})});
    // A cell is quoted only if it holds the separator, a quote or a line break, a lone carriage
    // return included. The semicolon and the outer spaces therefore stay bare. Null writes
    // nothing, and 1.50 keeps its final zero.
    EXPECT_EQ(Table::write(value, ","),
              "x,y,z\r\na;b,\"a,b\",\"say \"\"hi\"\"\"\r\n pad ,,false\r\n\"two\nlines\",1.50,\"cr\r\"\r\n");
    // The header line is written even when it has no columns.
    EXPECT_EQ(Table::write(V::array(), ","), "\r\n");
    EXPECT_EQ(Table::write(json("[[1,2],[3]]"), "\t"), "column1\tcolumn2\r\n1\t2\r\n3\r\n");
    EXPECT_EQ(bakeSentence([] { Table::write(json("[{\"a\":[]}]"), ","); }), gridSentence);
}

// The first row becomes the heading cells and later rows become data cells. Title and cells are
// both escaped, null gives an empty cell, and a short row is not padded.
TEST(TablesHTML, WritesThePage) {
    const std::vector<std::vector<V>> rows = {
        {str("name"), str("n")}, {str("<b> & \"q\""), V::null()}, {num("1")}};
    EXPECT_EQ(
        Table::html(rows, "a<b"),
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>a&lt;b</title>\n"
        "<style>body{font:13px -apple-system,sans-serif}table{border-collapse:collapse}th,td{border:1px "
        "solid #ccc;padding:4px 8px;text-align:left}th{background:#f2f2f2}</style>\n"
        "</head><body><table>\n"
        "<tr><th>name</th><th>n</th></tr>\n"
        "<tr><td>&lt;b&gt; &amp; &quot;q&quot;</td><td></td></tr>\n"
        "<tr><td>1</td></tr>\n"
        "</table></body></html>\n");
}

TEST(TablesSQL, WritesTheScript) {
    // One fractional number makes the whole age column REAL, though 31 is still written as an
    // integer. Double quotes are doubled in the table name, single quotes in text.
    EXPECT_EQ(DataConverter::sqlScript(json(R"([{"name":"it's","age":31},{"name":"plain","age":2.5}])"),
                                       "pe\"ople"),
              "BEGIN TRANSACTION;\n"
              "CREATE TABLE \"pe\"\"ople\" (\"name\" TEXT, \"age\" REAL);\n"
              "INSERT INTO \"pe\"\"ople\" VALUES ('it''s', 31);\n"
              "INSERT INTO \"pe\"\"ople\" VALUES ('plain', 2.5);\n"
              "COMMIT;\n");
    // Booleans are stored as 1 and 0 in an INTEGER column. A single string makes a column TEXT, so
    // '+7' stays quoted beside the smallest 64-bit integer, which is written bare.
    EXPECT_EQ(DataConverter::sqlScript(
                  json(R"([{"ok":true,"n":-9223372036854775808},{"ok":false,"n":"+7"}])"), "t"),
              "BEGIN TRANSACTION;\nCREATE TABLE \"t\" (\"ok\" INTEGER, \"n\" TEXT);\n"
              "INSERT INTO \"t\" VALUES (1, -9223372036854775808);\nINSERT INTO \"t\" VALUES (0, "
              "'+7');\nCOMMIT;\n");
    // A missing key arrives as an empty string, and that alone turns an otherwise numeric column
    // into TEXT.
    EXPECT_EQ(DataConverter::sqlScript(json(R"([{"a":1},{"b":2}])"), "t"),
              "BEGIN TRANSACTION;\nCREATE TABLE \"t\" (\"a\" TEXT, \"b\" TEXT);\n"
              "INSERT INTO \"t\" VALUES (1, '');\nINSERT INTO \"t\" VALUES ('', 2);\nCOMMIT;\n");
    // The first number is one above the largest signed 64-bit integer, so its column is REAL. A
    // nan has no SQL number form and is written as quoted text. Short list rows are filled with
    // NULL, unlike records lacking a key.
    EXPECT_EQ(DataConverter::sqlScript(
                  V::array({V::array({num("9223372036854775808"), num("nan")}), V::array({num("1")})}), "t"),
              "BEGIN TRANSACTION;\nCREATE TABLE \"t\" (\"column1\" REAL, \"column2\" REAL);\n"
              "INSERT INTO \"t\" VALUES (9223372036854775808, 'nan');\nINSERT INTO \"t\" VALUES (1, "
              "NULL);\nCOMMIT;\n");
    EXPECT_EQ(bakeSentence([] { DataConverter::sqlScript(json("[{},{}]"), "t"); }),
              "There are no columns to write as SQL.");
    EXPECT_EQ(bakeSentence([] { DataConverter::sqlScript(json("[]"), "t"); }),
              "There are no columns to write as SQL.");
}

// Python's csv module as the peer, both ways.
TEST(TablesPeer, PythonCSVReadsWhatWeWrite) {
    if (!fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "no /usr/bin/python3";
    const TestSupport::TemporaryFolder folder;
    const V value = V::array(
        {V::object({{"plain", str("a")}, {"comma", str("b,c")}, {"quote", str("\"d\"")}}),
         V::object({{"plain", str(" e ")}, {"comma", str("line\nbreak")}, {"quote", str("\xC3\xA9")}})});
    for (const char* separator : {",", "\t"}) {
        const fs::path file =
            folder.write(separator[0] == ',' ? "out.csv" : "out.tsv", Table::write(value, separator));
        // The doubled backslashes leave the escapes for Python to decode, and newline='' hands
        // line breaks to its csv reader untouched.
        EXPECT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                      "import csv,sys\n"
                                      "rows = list(csv.reader(open(sys.argv[1], newline='', "
                                      "encoding='utf-8'), delimiter=sys.argv[2]))\n"
                                      "assert rows == [['plain','comma','quote'], ['a','b,c','\"d\"'], [' e "
                                      "','line\\nbreak','\\u00e9']], rows\n",
                                      file.string(), separator}))
            << separator;
    }
}

TEST(TablesPeer, WeReadWhatPythonCSVWrites) {
    if (!fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "no /usr/bin/python3";
    const TestSupport::TemporaryFolder folder;
    const fs::path file = folder / "python.csv";
    ASSERT_TRUE(TestSupport::run(
        {"/usr/bin/python3", "-c",
         "import csv,sys\n"
         "w = csv.writer(open(sys.argv[1], 'w', newline='', encoding='utf-8'), quoting=csv.QUOTE_ALL)\n"
         "w.writerow(['id', 'text', ''])\n"
         "w.writerow(['1', 'say \"hi\", then\\r\\nleave', ''])\n"
         "w.writerow(['2', '', 'x'])\n",
         file.string()}));
    // The empty third heading is named by its position, and the carriage return and line feed
    // inside the quoted cell come back as a single line feed.
    EXPECT_EQ(
        Table::read(TestSupport::readFile(file), ","),
        V::array(
            {V::object({{"id", str("1")}, {"text", str("say \"hi\", then\nleave")}, {"column3", str("")}}),
             V::object({{"id", str("2")}, {"text", str("")}, {"column3", str("x")}})}));
}

TEST(TablesPeer, SQLiteRunsTheScript) {
    if (!fs::exists("/usr/bin/sqlite3"))
        GTEST_SKIP() << "no sqlite3";
    const TestSupport::TemporaryFolder folder;
    const fs::path script = folder.write(
        "t.sql", DataConverter::sqlScript(
                     json(R"([{"n":"it's","v":1,"f":true},{"n":"x","v":2.5,"f":false}])"), "my table"));
    // Both commands share one in-memory database, so the script must load before the query. The
    // value 1 reports as real because of its column's type, and sum(f) shows that the booleans
    // arrived as numbers.
    const auto outcome =
        TestSupport::capture({"/usr/bin/sqlite3", ":memory:", ".read " + script.string(),
                              "SELECT n, typeof(v), sum(f) FROM \"my table\" GROUP BY n ORDER BY n;"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "it's|real|1\nx|real|0\n");
}

} // namespace TablesTestsFile
