#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/StructuredText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

using namespace KilnhouseCore;
namespace fs = std::filesystem;

using namespace DataTestSupport;

namespace {

using V = DataValue;

V toml(std::string_view text) {
    return StructuredText::readTOML(text, "f.toml");
}

// The failure's sentence, whichever of the two kinds the reader throws.
std::string failure(const std::function<void()>& work) {
    try {
        work();
    } catch (const BakeError& error) {
        return error.errorDescription();
    } catch (const JSONText::Failure& error) {
        return "JSON: " + error.message;
    }
    return "(no error)";
}

std::string repeated(std::string_view text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

// Loads the TOML text with python3-tomli and compares it with the JSON text (Infinity and NaN
// allowed), key order aside but number kinds included: an integer never equals a float.
const char* const tomliCompare = R"(
import json, math, sys, tomli
def same(a, b):
    if type(a) is not type(b): return False
    if isinstance(a, dict): return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list): return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, float) and math.isnan(a): return math.isnan(b)
    return a == b
try:
    loaded = tomli.loads(open(sys.argv[1], encoding='utf-8').read())
except Exception as error:
    print('invalid:', error); sys.exit(0)
expected = json.loads(open(sys.argv[2], encoding='utf-8').read())
print('same' if same(loaded, expected) else 'differs: ' + repr(loaded))
)";

bool hasTomli() {
    return TestSupport::capture({"/usr/bin/python3", "-c", "import tomli"}).status == 0;
}

std::string tomliVerdict(const std::string& tomlText, const std::string& expectedJSON) {
    const TestSupport::TemporaryFolder folder;
    const fs::path tomlFile = folder.write("value.toml", tomlText);
    const fs::path jsonFile = folder.write("expected.json", expectedJSON);
    const auto outcome = TestSupport::capture({"/usr/bin/python3", "-c", tomliCompare, tomlFile, jsonFile});
    if (outcome.status != 0)
        return "python3 failed: " + outcome.err;
    return outcome.out.substr(0, outcome.out.find('\n'));
}

} // namespace

TEST(TOMLRead, Documents) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"", "{}"},
        {"# only a comment\n\n   # another\n", "{}"},
        {"[server]\n", "{}"},
        {"[server]\nport = 80", R"({"server": {"port": 80}})"},
        {"[[p]]\nn = 1\n[[p]]\nn = 2", R"({"p": [{"n": 1}, {"n": 2}]})"},
        {"[[p]]\nn = 1\n[[p]]\nn = 2\n[p.s]\nx = 1", R"({"p": [{"n": 1}, {"n": 2, "s": {"x": 1}}]})"},
        {"a.\"b.c\" = 1", R"({"a": {"b": {"c": 1}}})"},
        {"a = 1\nb = 2\na = 3", R"({"a": 3, "b": 2})"},
        {"[t]\nx.y = true\n[u]\nz = false", R"({"t": {"x": {"y": true}}, "u": {"z": false}})"},
        {"[ \"q\" . r ]\nk = 'v'", R"({"q": {"r": {"k": "v"}}})"},
        {"\"a b\" = 1\n'' = 2", R"({"a b": 1, "": 2})"},
        {"a = [\n  1,\n  2,\n]", R"({"a": [1, 2]})"},
        {"a = [1, 2,]\nb = []\nc = [ ]", R"({"a": [1, 2], "b": [], "c": []})"},
        {"a = [[1, 2], [\"x,y]\", []], 'z']", R"({"a": [[1, 2], ["x,y]", []], "z"]})"},
        {"a = [ # comment\n 1, # one\n 2 ]", R"({"a": [1, 2]})"},
        {"ok = 1\ns = \"[\"\nt = 2", R"({"ok": 1})"},
        {"a = \"x\\ty\" # note\nb = 'C:\\dir\\n'", R"({"a": "x\ty", "b": "C:\\dir\\n"})"},
        {"a = \"#not a comment\"#but this is", R"({"a": "#not a comment"})"},
        {"a = { b = 1 }\nd = 1979-05-27\nt = 07:32:00\nw = True",
         R"({"a": "{ b = 1 }", "d": "1979-05-27", "t": "07:32:00", "w": "True"})"},
        {"a = 1\r\n\r\nb = 2\rc = 3", R"({"a": 1, "b": 2, "c": 3})"},
        {"\xEF\xBB\xBF"
         "a = 1",
         "{\"\xEF\xBB\xBF"
         "a\": 1}"},
        {"a = 1\n[[a]]\nb = 2", R"({"a": 2, "a": [{}]})"},
        {"a = [1]\n[[a]]\nb = 2", R"({"a": [1, {"b": 2}]})"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(toml(test.text), json(test.expected)) << test.text;
}

TEST(TOMLRead, EmptyPathsReplaceTheRoot) {
    // An empty key path stores into the root itself.
    EXPECT_EQ(toml("a = 1\n[[]]\nb = 2"), json(R"({"b": 2})"));
    EXPECT_EQ(toml("a = 1\n= 5"), V::number("5"));
    EXPECT_EQ(toml("a = 1\n[]\nb = 2\n[ . ]\nc = 3"), json(R"({"a": 1, "b": 2, "": {"": {"c": 3}}})"));
}

TEST(TOMLRead, NumbersKeepTheirTextWithoutUnderscores) {
    const V value = toml("a = 1_000\nb = 0x1F\nc = +inf\nd = nan\ne = 6.02e23\nf = -0.5\n"
                         "g = 0o17\nh = 0b101\ni = 1979-05-27T07:32:00Z\nj = 1__2\nk = _");
    const V expected = V::object({{"a", V::number("1000")},
                                  {"b", V::number("0x1F")},
                                  {"c", V::number("+inf")},
                                  {"d", V::number("nan")},
                                  {"e", V::number("6.02e23")},
                                  {"f", V::number("-0.5")},
                                  {"g", V::string("0o17")},
                                  {"h", V::string("0b101")},
                                  {"i", V::string("1979-05-27T07:32:00Z")},
                                  {"j", V::number("12")},
                                  {"k", V::string("_")}});
    EXPECT_EQ(value, expected);
}

TEST(TOMLRead, Failures) {
    struct Case {
        std::string text;
        std::string sentence;
    };
    const std::string longLine = "this line is much longer than forty characters and has no equals sign";
    const Case cases[] = {
        {"a = 1\njust words", "f.toml has a line TOML can't read: just words"},
        {longLine, "f.toml has a line TOML can't read: " + longLine.substr(0, 40)},
        {"a = \"\"\"text\"\"\"", "f.toml uses multi-line strings, which aren't supported yet."},
        {"a = [ '''x''' ]", "f.toml uses multi-line strings, which aren't supported yet."},
        {"a = \"x\" y", "JSON: unexpected text after the data"},
        {"a = \"open", "JSON: unclosed text"},
        {"a = [1, \"\\u12\"]", "JSON: bad \\u escape"},
        {"a = [\"ok\", \"bad\" x, " + repeated("[", 300) + repeated("]", 301),
         "JSON: unexpected text after the data"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(failure([&] { toml(test.text); }), test.sentence) << test.text;
}

TEST(TOMLRead, NestingIsBounded) {
    const std::string tooDeep = "f.toml nests its values too deeply.";
    // The key's value sits at depth 1, so 199 nested arrays reach the deepest accepted depth, 199.
    EXPECT_EQ(failure([&] { toml("a = " + repeated("[", 199) + repeated("]", 199)); }), "(no error)");
    EXPECT_EQ(failure([&] { toml("a = " + repeated("[", 200) + repeated("]", 200)); }), tooDeep);
    EXPECT_EQ(failure([&] { toml("a = " + repeated("[", 100000)); }), "(no error)"); // never closes: dropped
    EXPECT_EQ(failure([&] { toml("a = " + repeated("[", 100000) + repeated("]", 100000)); }), tooDeep);
    EXPECT_EQ(failure([&] { toml(repeated("k.", 198) + "k = 1"); }), "(no error)");
    EXPECT_EQ(failure([&] { toml(repeated("k.", 199) + "k = 1"); }), tooDeep);
    EXPECT_EQ(failure([&] { toml(repeated("k.", 200000) + "k = 1"); }), tooDeep);
    EXPECT_EQ(failure([&] { toml("[" + repeated("t.", 150) + "t]\n" + repeated("u.", 60) + "u = 1"); }),
              tooDeep);
}

TEST(TOMLRead, LargeInputsReadInLinearTime) {
    // Each would take minutes if a table, a long array or an array of nested arrays were rescanned.
    std::string keys;
    for (int i = 0; i < 100000; ++i)
        keys += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    EXPECT_EQ(toml(keys).members().size(), 100000u);

    std::string lines = "a = [\n";
    for (int i = 0; i < 100000; ++i)
        lines += "  " + std::to_string(i) + ",\n";
    EXPECT_EQ(toml(lines + "]").find("a")->items().size(), 100000u);

    const std::string nested =
        "a = " + repeated("[", 150) + repeated("1, ", 200000) + "1" + repeated("]", 150);
    const V document = toml(nested);
    const V* a = document.find("a");
    ASSERT_TRUE(a);
    const V* inner = a;
    for (int i = 1; i < 150; ++i)
        inner = &inner->items().front();
    EXPECT_EQ(inner->items().size(), 200001u);
}

TEST(TOMLRead, ArrayItemsFollowTheSplittingRules) {
    // The last character of an array text is dropped whatever it is, and an item that starts with
    // "[" is read the same way.
    EXPECT_EQ(toml("a = [1, 2] x"), json(R"({"a": [1, "2]"]})"));
    EXPECT_EQ(toml("a = [[1, 2] , 3]"), json(R"({"a": [[1, 2], 3]})"));
    EXPECT_EQ(toml("a = [[ ],1], 2]"), json(R"({"a": [[], "1], 2"]})"));
    EXPECT_EQ(toml("a = [[1, [2,], 3]]"), json(R"({"a": [[1, [2], 3]]})"));
    EXPECT_EQ(toml("a = [[1, \"]\", 2,]"), json(R"({"a": [[1, "]", 2]]})"));
    EXPECT_EQ(toml("a = [[1, 2,, ]]]"), json(R"({"a": [[1, 2, "]"]]})"));
    EXPECT_EQ(failure([] { toml("a = [[1, 2, \"]]\""); }), "JSON: unclosed text");
    EXPECT_EQ(toml("a = ['it''s', \"x,y\"]"), json(R"({"a": ["it''s", "x,y"]})"));
}

TEST(TOMLWrite, Layout) {
    struct Case {
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"{}", "\n"},
        {R"({"a": {"x": 1, "b": {"y": 2}}})", "[a.b]\ny = 2\n\n[a]\nx = 1\n"},
        {R"({"a": {"b": {"y": 2}}})", "[a.b]\ny = 2\n"},
        {R"({"a": {}, "n": 1})", "n = 1\n"},
        {R"({"m": [{"a": 1}, 2]})", "m = [{ a = 1 }, 2]\n"},
        {R"({"a b": 1, "t": {"c.d": {"x": "y"}}})", "\"a b\" = 1\n\n[t.\"c.d\"]\nx = \"y\"\n"},
        {R"({"": true})", "\"\" = true\n"},
        {R"({"p": [{"n": 1, "o": {"k": false}, "e": {}}, {"n": 2}]})",
         "[[p]]\nn = 1\no = { k = false }\ne = {  }\n\n[[p]]\nn = 2\n"},
        {R"({"s": "line\nbreak \"q\" \\", "l": [[1, 2], []]})",
         "s = \"line\\nbreak \\\"q\\\" \\\\\"\nl = [[1, 2], []]\n"},
        {R"({"a": 1, "t": {"u": [{"v": 1}], "w": 2}})", "a = 1\n\n[[t.u]]\nv = 1\n\n[t]\nw = 2\n"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(StructuredText::writeTOML(json(test.value)), test.expected) << test.value;
}

TEST(TOMLWrite, Refusals) {
    EXPECT_EQ(failure([] { StructuredText::writeTOML(json("[1]")); }),
              "TOML needs named values at the top level.");
    EXPECT_EQ(failure([] { StructuredText::writeTOML(json("3")); }),
              "TOML needs named values at the top level.");
    EXPECT_EQ(failure([] { StructuredText::writeTOML(json(R"({"a": null})")); }),
              "TOML can't store empty (null) values.");
    EXPECT_EQ(failure([] { StructuredText::writeTOML(json(R"({"a": [{"b": {"c": [null]}}]})")); }),
              "TOML can't store empty (null) values.");
}

TEST(TOMLWrite, NumbersInTOMLSpelling) {
    // Valid TOML number text is kept; other spellings become the same number of the same kind.
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"+5", "+5"},
        {"-0", "-0"},
        {"1E5", "1E5"},
        {"1_000", "1_000"},
        {"0x1F", "0x1F"},
        {"0o17", "0o17"},
        {"6.02e+23", "6.02e+23"},
        {"inf", "inf"},
        {"-nan", "-nan"},
        {".5", "0.5"},
        {"-.5e3", "-0.5e3"},
        {"5.", "5.0"},
        {"007", "7"},
        {"-00.10", "-0.10"},
        {"1__0", "10"},
        {"0X1F", "31"},
        {"-0x1F", "-31"},
        {"+0b11", "3"},
        {"0x1p3", "8.0"},
        {"0x1.8p1", "3.0"},
        {"Infinity", "inf"},
        {"-INF", "-inf"},
        {"NaN", "nan"},
        {"+Infinity", "+inf"},
        {"twelve", "\"twelve\""},
    };
    for (const Case& test : cases)
        EXPECT_EQ(StructuredText::writeTOML(V::object({{"n", V::number(test.text)}})),
                  std::string("n = ") + test.written + "\n")
            << test.text;
}

TEST(TOMLWrite, StringsEscapeWhatTOMLForbids) {
    EXPECT_EQ(StructuredText::writeTOML(V::object({{"s\x7f", V::string("a\x7f\x01/\xE2\x80\xA8")}})),
              "\"s\\u007f\" = \"a\\u007f\\u0001/\xE2\x80\xA8\"\n");
}

TEST(TOMLWrite, ReadBackByTomli) {
    if (!hasTomli())
        GTEST_SKIP() << "python3-tomli is not installed";
    struct Case {
        V value;
        const char* expected; // as Python's json module reads it
    };
    const Case cases[] = {
        {json(R"({"title": "T", "owner": {"name": "x y", "dob": "1979"}, "list": [1, 2.5, "three", true]})"),
         R"({"title": "T", "owner": {"name": "x y", "dob": "1979"}, "list": [1, 2.5, "three", true]})"},
        {json(R"({"a": {"x": 1, "b": {"y": 2, "c": {"z": [[], [{}]]}}}, "top": -1})"),
         R"({"a": {"x": 1, "b": {"y": 2, "c": {"z": [[], [{}]]}}}, "top": -1})"},
        {json(
             R"({"p": [{"n": 1, "o": {"k": false}}, {"n": 2, "m": [{"q": "r"}]}], "t": {"u": [{"v": 1}], "w": 2}})"),
         R"({"p": [{"n": 1, "o": {"k": false}}, {"n": 2, "m": [{"q": "r"}]}], "t": {"u": [{"v": 1}], "w": 2}})"},
        {json(R"({"key with space": {"dotted.key": {"\"quoted\"": "v"}}, "": "empty key", "é": "ü"})"),
         R"({"key with space": {"dotted.key": {"\"quoted\"": "v"}}, "": "empty key", "é": "ü"})"},
        {V::object({{"s", V::string(std::string("tab\t nl\n cr\r del\x7f nul") + '\0' +
                                    " bs\\ q\" ls\xE2\x80\xA8")}}),
         R"({"s": "tab\t nl\n cr\r del\u007f nul\u0000 bs\\ q\" ls\u2028"})"},
        {V::object({{"a", V::number("+5")},
                    {"b", V::number(".5")},
                    {"c", V::number("5.")},
                    {"d", V::number("0x1F")},
                    {"e", V::number("-0x1F")},
                    {"f", V::number("007")},
                    {"g", V::number("Infinity")},
                    {"h", V::number("-inf")},
                    {"i", V::number("NaN")},
                    {"j", V::number("1E5")},
                    {"k", V::number("0x1p3")},
                    {"l", V::number("-00.10")}}),
         R"({"a": 5, "b": 0.5, "c": 5.0, "d": 31, "e": -31, "f": 7, "g": Infinity, "h": -Infinity, "i": NaN,
             "j": 100000.0, "k": 8.0, "l": -0.1})"},
    };
    for (const Case& test : cases) {
        const std::string text = StructuredText::writeTOML(test.value);
        EXPECT_EQ(tomliVerdict(text, test.expected), "same") << text;
    }
}

// TOML files that Debian packages install: whatever the reader makes of them, our writing of it
// is valid TOML holding the same values.
TEST(TOMLWrite, RealFilesFromDebianPackagesRoundTripThroughTomli) {
    if (!hasTomli())
        GTEST_SKIP() << "python3-tomli is not installed";
    const auto listing = TestSupport::capture({"dpkg-query", "-S", "*.toml"});
    std::vector<fs::path> files;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line) && files.size() < 40;) {
        const auto colon = line.find(": /");
        if (colon == std::string::npos)
            continue;
        const fs::path file = line.substr(colon + 2);
        if (fs::is_regular_file(file))
            files.push_back(file);
    }
    if (files.empty())
        GTEST_SKIP() << "no TOML files from Debian packages on this machine";
    int read = 0;
    for (const fs::path& file : files) {
        const std::string text = TestSupport::readFile(file);
        V value;
        try {
            value = StructuredText::readTOML(text, file.filename().string());
        } catch (const BakeError& error) {
            EXPECT_TRUE(error.errorDescription().starts_with(file.filename().string() + " ")) << file;
            continue;
        } catch (const JSONText::Failure&) {
            continue;
        }
        ++read;
        ASSERT_TRUE(value.isObject()) << file;
        EXPECT_EQ(tomliVerdict(StructuredText::writeTOML(value), JSONText::write(value)), "same") << file;
    }
    EXPECT_GT(read, 0);
}
