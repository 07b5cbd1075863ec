#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "TestSupport.h"

using namespace KilnhouseCore;
namespace fs = std::filesystem;

using namespace DataTestSupport;

namespace {

using V = DataValue;

V parse(std::string_view text) {
    return JSONText(text).parse();
}

std::string failure(std::string_view text) {
    try {
        JSONText(text).parse();
    } catch (const JSONText::Failure& failure) {
        return failure.message;
    }
    return "(no error)";
}

std::string nested(int depth, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Runs a Python snippet over a file; the snippet exits non-zero when its check fails.
bool python(const std::string& script, const fs::path& file) {
    return TestSupport::run({"/usr/bin/python3", "-c", script, file.string()});
}

bool hasPython() {
    return fs::exists("/usr/bin/python3");
}

// JSON's own parser, refusing the NaN and Infinity words Python would otherwise allow.
const std::string strictLoad = "import json,sys\n"
                               "def no(word): raise ValueError(word)\n"
                               "value = json.load(open(sys.argv[1], encoding='utf-8'), parse_constant=no)\n";

} // namespace

TEST(DataValueJSON, ParsesDocuments) {
    const struct {
        std::string text;
        V expected;
    } cases[] = {
        {"\xEF\xBB\xBF{}", V::object()},
        {"[]", V::array()},
        {"{ \t\r\n }", V::object()},
        {"{\"a\":1,\"a\":2}", V::object({{"a", num("1")}, {"a", num("2")}})},
        {"[true,false,null]", V::array({V::boolean(true), V::boolean(false), V::null()})},
        {"[+5, 1.0, 1E5, 01, .5, 5., -0]",
         V::array({num("+5"), num("1.0"), num("1E5"), num("01"), num(".5"), num("5."), num("-0")})},
        {"\"\\ud83d\\ude00\"", str("\xF0\x9F\x98\x80")},
        {"\"\\ud83d\"", str("\xEF\xBF\xBD")},
        {"\"\\ud83d\\u0041\"", str("\xEF\xBF\xBD"
                                   "A")},
        {"\"\\ude00\"", str("\xEF\xBF\xBD")},
        {"\"a\nb\"", str("a\nb")},
        {"\"\\q\\/\\\\\\\"\"", str("q/\\\"")},
        {"\"\\b\\f\\u+041\\u-000\"", V::string(std::string("\b\fA\0", 4))},
        {"\"\\\xC3\xA9\"", str("\xC3\xA9")},
        {"  \"x\"  \r\n", str("x")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(DataValueJSON, RefusesWithItsMessages) {
    const struct {
        std::string text, message;
    } cases[] = {
        {" \xEF\xBB\xBF{}", "unexpected character"},
        {"[1,]", "unexpected character"},
        {"{\"a\":1,}", "expected a key"},
        {"{\"a\":1, ", "expected a key"},
        {"{1:2}", "expected a key"},
        {"{\"a\" 1}", "expected ':'"},
        {"{\"a\"", "expected ':'"},
        {"{\"a\":1", "unclosed object"},
        {"{\"a\":1 2}", "expected ',' or '}'"},
        {"[1 2]", "expected ',' or ']'"},
        {"[truefalse]", "expected ',' or ']'"},
        {"[", "unexpected end of file"},
        {"", "unexpected end of file"},
        {"[1", "unclosed list"},
        {"truex", "unexpected text after the data"},
        {"{} {}", "unexpected text after the data"},
        {"tru", "unexpected word"},
        {"nul", "unexpected word"},
        {"\"abc", "unclosed text"},
        {"\"abc\\", "unclosed text"},
        {"\"\\u12", "bad \\u escape"},
        {"\"\\u12g4\"", "bad \\u escape"},
        {"\"\\u-001\"", "bad \\u escape"},
        {"\"\\ud83d\\u12\"", "bad \\u escape"},
        {"-", "unexpected character"},
        {"1.2.3", "unexpected character"},
        {"1e", "unexpected character"},
        {"e5", "unexpected character"},
        {"0x1F", "unexpected text after the data"},
        {"NaN", "unexpected character"},
        {"'a'", "unexpected character"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(DataValueJSON, NestingStopsAt199) {
    EXPECT_EQ(parse(nested(200)), parse(nested(200)));
    EXPECT_EQ(failure(nested(201)), "nesting is too deep");
    EXPECT_EQ(failure(nested(200, "1")), "nesting is too deep");
    EXPECT_EQ(failure(nested(199, "{\"a\":1}")), "nesting is too deep");
    EXPECT_EQ(parse(nested(199, "1")).kind(), V::Kind::array);
    // Far deeper input fails cleanly instead of exhausting the stack.
    EXPECT_EQ(failure(std::string(1'000'000, '[')), "nesting is too deep");
}

TEST(DataValueJSON, WritesThePrettyForm) {
    const V value = V::object({{"a", V::array({num("1"), num("2")})}, {"b", V::object()}});
    EXPECT_EQ(JSONText::write(value), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
    EXPECT_EQ(JSONText::write(V::array({V::array()}), 1), "[\n    []\n  ]");
    EXPECT_EQ(JSONText::write(V::object({{"a", num("1")}, {"a", num("2")}})),
              "{\n  \"a\": 1,\n  \"a\": 2\n}");
    EXPECT_EQ(JSONText::write(parse("\"a\nb\"")), "\"a\\nb\"");
}

TEST(DataValueJSON, QuotesStrings) {
    const struct {
        std::string text, quoted;
    } cases[] = {
        {"\x01", "\"\\u0001\""},
        {"\b\f", "\"\\u0008\\u000c\""},
        {"\t\n\r\"\\", "\"\\t\\n\\r\\\"\\\\\""},
        {"a/b\x7F", "\"a/b\x7F\""},
        {"\xE2\x80\xA8 \xC3\xA9", "\"\xE2\x80\xA8 \xC3\xA9\""},
        {"", "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JSONText::quote(c.text), c.quoted);
}

// Number texts that are JSON keep their form; others (from YAML, TOML or binary readers, or the
// JSON reader's lenient runs) are written the way JSON spells the same number, so the output
// always parses.
TEST(DataValueJSON, WritesEveryNumberAsValidJSON) {
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"1.0", "1.0"},
        {"12345678901234567890123", "12345678901234567890123"},
        {"-0", "-0"},
        {"1E+5", "1E+5"},
        {"1e400", "1e400"},
        {"+5", "5"},
        {"01", "1"},
        {"-00.50", "-0.50"},
        {".5", "0.5"},
        {"5.", "5"},
        {"+.5e-3", "0.5e-3"},
        {"1_000", "1000"},
        {"0x1F", "31"},
        {"-0x10", "-16"},
        {"0o17", "15"},
        {"0b101", "5"},
        {"0x1p-2", "0.25"},
        {"inf", "null"},
        {"-inf", "null"},
        {"nan", "null"},
        {".inf", "null"},
        {"-.Inf", "null"},
        {"twelve", "\"twelve\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JSONText::write(num(c.text)), c.written) << c.text;
}

TEST(DataValueJSON, ReadsAndWritesLargeInputInOnePass) {
    // Ten megabytes of members and a long string: a reader that copied its input per value or
    // per character would take minutes here. The sanitizer build reads a tenth of it.
    const int members = TestSupport::sanitizedBuild ? 40'000 : 400'000;
    const std::size_t length = TestSupport::sanitizedBuild ? 400'000 : 4'000'000;
    std::string text = "[";
    for (int i = 0; i < members; ++i)
        text += "{\"k\":" + std::to_string(i) + "},";
    text += "\"" + std::string(length, 'x') + "\"]";
    const V value = parse(text);
    ASSERT_EQ(value.items().size(), static_cast<std::size_t>(members) + 1);
    EXPECT_EQ(value.items().back().text().size(), length);
    EXPECT_EQ(parse(JSONText::write(value)), value);
}

TEST(DataValueEquality, FollowsCasesAndCanonicalEquivalence) {
    EXPECT_NE(num("1"), num("1.0"));
    EXPECT_NE(num("1"), str("1"));
    EXPECT_EQ(str("e\xCC\x81"), str("\xC3\xA9")); // e + combining acute equals precomposed é
    EXPECT_EQ(V::object({{"e\xCC\x81", V::null()}}), V::object({{"\xC3\xA9", V::null()}}));
    EXPECT_NE(V::object({{"a", num("1")}, {"b", num("2")}}), V::object({{"b", num("2")}, {"a", num("1")}}));
    EXPECT_NE(V::array({V::null()}), V::array({V::null(), V::null()}));
    EXPECT_NE(V::boolean(false), V::null());
    EXPECT_EQ(V(), V::null());
}

TEST(DataValueModel, FindsTheFirstMemberWithAKey) {
    const V value = V::object({{"a", num("1")}, {"a", num("2")}});
    ASSERT_NE(value.find("a"), nullptr);
    EXPECT_EQ(*value.find("a"), num("1"));
    EXPECT_EQ(value.find("b"), nullptr);
    EXPECT_EQ(*V::object({{"\xC3\xA9", num("1")}}).find("e\xCC\x81"), num("1"));
    EXPECT_EQ(num("1").find("a"), nullptr);
}

// Python's json module as the peer: what we write, it reads as the value we read.
TEST(DataValuePeer, PythonReadsWhatWeWrite) {
    if (!hasPython())
        GTEST_SKIP() << "no /usr/bin/python3";
    const TestSupport::TemporaryFolder folder;
    const V value =
        V::array({num("+5"), num("0x1F"), num(".5"), num("inf"), num("nan"), num("1.0"),
                  num("12345678901234567890"), str("tab\t\x01 \xE2\x80\xA8 \xF0\x9F\x98\x80 \"q\" \\"),
                  V::object({{"a", V::boolean(true)}, {"", V::null()}})});
    const fs::path file = folder.write("out.json", JSONText::write(value));
    EXPECT_TRUE(python(strictLoad +
                           "assert value == [5, 31, 0.5, None, None, 1.0, 12345678901234567890,\n"
                           "  'tab\\t\\x01 \\u2028 \\U0001F600 \"q\" \\\\', {'a': True, '': None}], value\n"
                           "assert isinstance(value[5], float)\n",
                       file));
}

TEST(DataValuePeer, PythonWritesWhatWeRead) {
    if (!hasPython())
        GTEST_SKIP() << "no /usr/bin/python3";
    const TestSupport::TemporaryFolder folder;
    const fs::path file = folder / "python.json";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                  "import json,sys\n"
                                  "json.dump({'s': 'caf\\u00e9 \\U0001F600 \\x00\\x1f', 'n': [0, -1.5e-7, "
                                  "2**70], 'e': {}, 'l': [[], [None]]},\n"
                                  "  open(sys.argv[1], 'w'), ensure_ascii=True, indent=3)\n",
                                  file.string()}));
    const V value = parse(TestSupport::readFile(file));
    EXPECT_EQ(value, V::object({{"s", V::string(std::string("caf\xC3\xA9 \xF0\x9F\x98\x80 \0\x1F", 13))},
                                {"n", V::array({num("0"), num("-1.5e-07"), num("1180591620717411303424")})},
                                {"e", V::object()},
                                {"l", V::array({V::array(), V::array({V::null()})})}}));
}

// Real data shipped by Debian: our reading, written back, is the document Python reads.
TEST(DataValuePeer, IsoCodesRoundTrip) {
    if (!hasPython())
        GTEST_SKIP() << "no /usr/bin/python3";
    const fs::path folder = "/usr/share/iso-codes/json";
    if (!fs::exists(folder))
        GTEST_SKIP() << "iso-codes is not installed";
    const TestSupport::TemporaryFolder out;
    int checked = 0;
    for (const char* name : {"iso_3166-1.json", "iso_639-3.json", "iso_4217.json", "iso_3166-2.json"}) {
        const fs::path source = folder / name;
        if (!fs::exists(source))
            continue;
        const V value = parse(TestSupport::readFile(source));
        ASSERT_TRUE(value.isObject()) << name;
        const fs::path written = out.write(name, JSONText::write(value) + "\n");
        EXPECT_TRUE(
            TestSupport::run({"/usr/bin/python3", "-c",
                              strictLoad + "assert value == json.load(open(sys.argv[2], encoding='utf-8'))\n",
                              written.string(), source.string()}))
            << name;
        EXPECT_EQ(parse(TestSupport::readFile(written)), value) << name;
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "no iso-codes JSON files";
}
