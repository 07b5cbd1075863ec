#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace DataConverterTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;
using TestSupport::TemporaryFolder;

using namespace DataTestSupport;

namespace {

using V = DataValue;

using TestSupport::bakeSentence;

// A file of `size` bytes: a JSON array of ones padded with spaces.
fs::path sizedJSON(const TemporaryFolder& folder, const char* name, std::uintmax_t size) {
    const fs::path file = folder / name;
    std::ofstream out(file, std::ios::binary);
    out << "[1]";
    const std::string spaces(1 << 20, ' ');
    for (std::uintmax_t left = size - 3; left > 0;) {
        const auto chunk = std::min<std::uintmax_t>(left, spaces.size());
        out.write(spaces.data(), static_cast<std::streamsize>(chunk));
        left -= chunk;
    }
    return file;
}

// A sparse file of `size` bytes, cheap to make at any size.
fs::path sizedFile(const TemporaryFolder& folder, const char* name, std::uintmax_t size) {
    const fs::path file = folder.write(name, "[1]");
    fs::resize_file(file, size);
    return file;
}

// A table that reaches the cell limit with little text: short lines are padded to the header's
// width, so its 4,096 short names over 4,096 lines of one cell are exactly the cells allowed.
constexpr std::size_t wideColumns = 4096;
constexpr std::size_t linesAtTheLimit = Table::maxCells / wideColumns;
static_assert(wideColumns * linesAtTheLimit == Table::maxCells);

std::string wideTable(std::size_t lines) {
    std::string text;
    for (std::size_t column = 0; column < wideColumns; ++column)
        text += (column ? "," : "") + std::to_string(column);
    text += '\n';
    for (std::size_t line = 0; line < lines; ++line)
        text += "x\n";
    return text;
}

} // namespace

TEST(DataConverterRead, ChecksTheSizeFirst) {
    const TemporaryFolder folder;
    EXPECT_EQ(DataConverter::read(sizedJSON(folder, "exact.json", DataConverter::maxFileBytes)), json("[1]"));
    EXPECT_EQ(bakeSentence([&] {
                  DataConverter::read(sizedFile(folder, "over.json", DataConverter::maxFileBytes + 1));
              }),
              "over.json is larger than 64 MB.");
    // The size is checked before the extension: no reader sees an oversized file.
    EXPECT_EQ(bakeSentence([&] {
                  DataConverter::read(sizedFile(folder, "over.weird", DataConverter::maxFileBytes + 1));
              }),
              "over.weird is larger than 64 MB.");
}

TEST(DataConverterRead, ChoosesTheReaderByName) {
    const TemporaryFolder folder;
    const struct {
        const char* name;
        std::string bytes;
        V expected;
    } cases[] = {
        {"DATA.JSON", "{\"a\":1}", json("{\"a\":1}")},
        {".env.json", "[true]", json("[true]")},
        {"bom.json", "\xEF\xBB\xBF[1]", json("[1]")},
        {"bad-utf8.json", "[\"\xFF\"]", V::array({str("\xEF\xBF\xBD")})},
        {"t.csv", "a;b\r\n1;2\r\n", json(R"([{"a":"1","b":"2"}])")},
        {"t.CSV", "a,b\n\"x,y\",2\n", json(R"([{"a":"x,y","b":"2"}])")},
        {"t.tsv", "a\tb,c\n1\t2\n", json(R"([{"a":"1","b,c":"2"}])")},
        {"latin.csv", "name\ncaf\xE9\n", json("[{\"name\":\"caf\xC3\xA9\"}]")},
        {"l.jsonl", "{\"a\":1}\n\n   \n{\"b\":2}", json(R"([{"a":1},{"b":2}])")},
        {"l.ndjson",
         "1\r\n2\r3\x0B"
         "4\x0C"
         "5\xC2\x85"
         "6\xE2\x80\xA8"
         "7\xE2\x80\xA9"
         "8",
         json("[1,2,3,4,5,6,7,8]")},
        {"empty.jsonl", "", V::array()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DataConverter::read(folder.write(c.name, c.bytes)), c.expected) << c.name;
}

TEST(DataConverterRead, NamesTheFileInItsSentences) {
    const TemporaryFolder folder;
    const struct {
        const char* name;
        std::string bytes;
        std::string sentence;
    } cases[] = {
        {"a.json", "{\"a\":}", "a.json isn't valid JSON: unexpected character"},
        {"deep.json", std::string(300, '['), "deep.json isn't valid JSON: nesting is too deep"},
        {"b.jsonl", "1\n{\"1234567890\":\"1234567890123456789012345678901234567890\"\n",
         "b.jsonl has a line that isn't JSON: {\"1234567890\":\"1234567890123456789012345"},
        {"c.jsonl", "1 2\n", "c.jsonl has a line that isn't JSON: 1 2"},
        {"d.jsonl", "\"e\xCC\x81\xCC\x81\" x", "d.jsonl has a line that isn't JSON: \"e\xCC\x81\xCC\x81\" x"},
        {"x.har", "{", "x.har isn't a valid HAR file."},
        {"nothing.xyz", "?", "nothing.xyz isn't a supported data file."},
        {"noext", "?", "noext isn't a supported data file."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bakeSentence([&] { DataConverter::read(folder.write(c.name, c.bytes)); }), c.sentence)
            << c.name;
}

// Short rows are padded to the header's width: a small file must not become billions of cells.
TEST(DataConverterRead, RefusesTablesThatWouldExplode) {
    const TemporaryFolder folder;
    // One line past the limit.
    const fs::path wide = folder.write("wide.csv", wideTable(linesAtTheLimit + 1));
    EXPECT_EQ(bakeSentence([&] { DataConverter::read(wide); }), "wide.csv has more than 16,777,216 table cells.");
    // At the limit; the sanitizer build reads a few lines of the width, the refusal above having
    // made as many cells already.
    const std::size_t lines = TestSupport::sanitizedBuild ? 16 : linesAtTheLimit;
    const V fits = DataConverter::read(folder.write("fits.csv", wideTable(lines)));
    ASSERT_EQ(fits.items().size(), lines);
    EXPECT_EQ(fits.items().back().members().size(), wideColumns);
}

TEST(DataConverterRead, SettingsNamesGoToTheSettingsReader) {
    const TemporaryFolder folder;
    // Whatever the settings reader answers, these names never reach the JSON or fallback paths.
    for (const char* name : {".env", ".env.local", ".ENV.production", "a.ini", "a.cfg", "a.conf", "a.env"}) {
        const std::string said = bakeSentence([&] { DataConverter::read(folder.write(name, "A=1\n")); });
        EXPECT_EQ(said.find("isn't a supported data file"), std::string::npos) << name;
        EXPECT_EQ(said.find("JSON"), std::string::npos) << name;
    }
}

TEST(DataConverterRead, MissingFileFails) {
    const TemporaryFolder folder;
    EXPECT_THROW(DataConverter::read(folder / "absent.json"), fs::filesystem_error);
}

TEST(DataConverterWrite, WritesEachTextFormat) {
    const TemporaryFolder folder;
    const V records = json(R"([{"a":1,"b":"x<y"},{"a":2.50,"b":true}])");
    const struct {
        OutputFormat format;
        const char* name;
        std::string bytes;
    } cases[] = {
        {OutputFormat::json, "r.json", JSONText::write(records) + "\n"},
        {OutputFormat::jsonl, "r.jsonl", "{\"a\": 1,\"b\": \"x<y\"}\n{\"a\": 2.50,\"b\": true}\n"},
        {OutputFormat::csv, "r.csv", "a,b\r\n1,x<y\r\n2.50,true\r\n"},
        {OutputFormat::tsv, "r.tsv", "a\tb\r\n1\tx<y\r\n2.50\ttrue\r\n"},
        {OutputFormat::sql, "people.sql",
         "BEGIN TRANSACTION;\nCREATE TABLE \"people\" (\"a\" REAL, \"b\" TEXT);\n"
         "INSERT INTO \"people\" VALUES (1, 'x<y');\nINSERT INTO \"people\" VALUES (2.50, 1);\nCOMMIT;\n"},
        {OutputFormat::html, "page.html",
         Table::html({{str("a"), str("b")}, {num("1"), str("x<y")}, {num("2.50"), V::boolean(true)}},
                     "page")},
    };
    for (const auto& c : cases) {
        const fs::path url = folder / c.name;
        DataConverter::write(records, c.format, url);
        EXPECT_EQ(TestSupport::readFile(url), c.bytes) << c.name;
    }
}

TEST(DataConverterWrite, WritesJSONLines) {
    EXPECT_EQ(DataConverter::writeJSONLines(json(R"([{"a":1},{"b":[1,2]}])")),
              "{\"a\": 1}\n{\"b\": [1,2]}\n");
    EXPECT_EQ(DataConverter::writeJSONLines(V::array()), "\n");
    EXPECT_EQ(DataConverter::writeJSONLines(json(R"({"s":"a\n  b"})")), "{\"s\": \"a\\n  b\"}\n");
    EXPECT_EQ(DataConverter::writeJSONLines(num("+5")), "5\n");
}

TEST(DataConverterWrite, RefusesAndNeverOverwrites) {
    const TemporaryFolder folder;
    EXPECT_EQ(bakeSentence([&] { DataConverter::write(V::array(), OutputFormat::png, folder / "x.png"); }),
              "PNG isn't a data format.");
    const fs::path existing = folder.write("taken.json", "keep");
    EXPECT_THROW(DataConverter::write(V::array(), OutputFormat::json, existing), fs::filesystem_error);
    EXPECT_EQ(TestSupport::readFile(existing), "keep");
    // A refused value leaves no file behind.
    EXPECT_EQ(
        bakeSentence([&] { DataConverter::write(json("[[[1]]]"), OutputFormat::csv, folder / "n.csv"); }),
        "Tables need a list of flat records. This data has nested lists or objects, which would be lost.");
    EXPECT_FALSE(fs::exists(folder / "n.csv"));
}

// Tables stream to JSON and JSON Lines record by record, and JSON to JSON while it is read; the text
// must be what writing the whole value gives, and a refused file leaves no file.
TEST(DataConverterConvert, StreamedOutputMatchesTheWholeValue) {
    const TemporaryFolder folder;
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"plain.csv", "id,name\n1,Kiln\n2,\"Fire, \"\"hot\"\"\"\n"},
        {"header-only.csv", "a,b\n"},
        {"empty.csv", ""},
        {"bom.tsv", "\xEF\xBB\xBFx\ty\n\xC3\xA9\t\n"},
        {"latin1.csv", "k,v\n\xE9,1\n"},
    };
    for (const auto& c : cases) {
        const fs::path source = folder.write(c.name, c.text);
        for (const OutputFormat format : {OutputFormat::json, OutputFormat::jsonl}) {
            const std::string stem = std::string(c.name) + "." + std::string(format.rawValue());
            DataConverter::convert(source, format, folder / ("streamed-" + stem));
            DataConverter::write(DataConverter::read(source), format, folder / ("whole-" + stem));
            EXPECT_EQ(TestSupport::readFile(folder / ("streamed-" + stem)),
                      TestSupport::readFile(folder / ("whole-" + stem)))
                << stem;
        }
    }
    // JSON rewritten while it is read gives the same text as the value written whole.
    const struct {
        const char* name;
        std::string text;
    } documents[] = {
        {"records.json", R"([{"a": 1, "b": [true, null, {}], "c": {"d": [], "e": "x\u00e9\n"}}, -0.5e3, "s"])"},
        {"scalar.json", "\xEF\xBB\xBF 42 "},
        {"empty.json", "{}"},
        {"numbers.json", "[1.0, 10000000000000000000001, 1E400]"},
        {"repeated.json", R"({"k": 1, "k": 2})"},
    };
    for (const auto& d : documents) {
        const fs::path source = folder.write(d.name, d.text);
        DataConverter::convert(source, OutputFormat::json, folder / (std::string("streamed-") + d.name));
        DataConverter::write(DataConverter::read(source), OutputFormat::json, folder / (std::string("whole-") + d.name));
        EXPECT_EQ(TestSupport::readFile(folder / (std::string("streamed-") + d.name)),
                  TestSupport::readFile(folder / (std::string("whole-") + d.name)))
            << d.name;
    }
    const fs::path broken = folder.write("broken.json", "[1, 2,");
    EXPECT_EQ(bakeSentence([&] { DataConverter::convert(broken, OutputFormat::json, folder / "broken-out.json"); }),
              "broken.json isn't valid JSON: unexpected end of file");
    EXPECT_FALSE(fs::exists(folder / "broken-out.json"));

    // Past the cell limit nothing is left behind, though the records before it were written out.
    const fs::path exploding = folder.write("explode.csv", wideTable(linesAtTheLimit + 1));
    EXPECT_EQ(bakeSentence([&] { DataConverter::convert(exploding, OutputFormat::json, folder / "explode.json"); }),
              "explode.csv has more than 16,777,216 table cells.");
    EXPECT_FALSE(fs::exists(folder / "explode.json"));
}

// The whole road through the engine on real data: JSON to CSV, then that CSV back to JSON.
TEST(DataConverterEndToEnd, JSONToCSVAndBackThroughTheEngine) {
    const fs::path iso = "/usr/share/iso-codes/json/iso_3166-1.json";
    if (!fs::exists(iso))
        GTEST_SKIP() << "iso-codes is not installed";
    const TemporaryFolder folder;
    const V document = json(TestSupport::readFile(iso));
    const V* countries = document.find("3166-1");
    ASSERT_TRUE(countries && countries->isArray());
    const fs::path source = folder.write("countries.json", JSONText::write(*countries) + "\n");

    BakeOptions toCSV;
    toCSV.format = OutputFormat::csv;
    const BakeResult csv = BakeEngine::process(std::vector<fs::path>{source}, toCSV, folder / "one",
                                               std::make_shared<BakeJob>());
    ASSERT_EQ(csv.outputs.size(), 1u);
    EXPECT_EQ(csv.outputs[0].filename(), "countries.csv");

    BakeOptions toJSON;
    toJSON.format = OutputFormat::json;
    const BakeResult back =
        BakeEngine::process(csv.outputs, toJSON, folder / "two", std::make_shared<BakeJob>());
    ASSERT_EQ(back.outputs.size(), 1u);

    // Every value in iso-codes is a string, so the only change is the empty text a record gets
    // for a column it lacks.
    const Table::Grid grid = Table::grid(*countries);
    V::Array expected;
    for (const auto& row : grid.rows) {
        V::Object record;
        for (std::size_t c = 0; c < grid.header.size(); ++c)
            record.emplace_back(grid.header[c], row[c]);
        expected.push_back(V::object(std::move(record)));
    }
    EXPECT_EQ(json(TestSupport::readFile(back.outputs[0])), V::array(std::move(expected)));
    EXPECT_GT(countries->items().size(), 200u);
}

} // namespace DataConverterTestsFile
