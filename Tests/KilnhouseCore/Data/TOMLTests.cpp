/*
 * Checks the TOML reader and writer of StructuredText. Values read are mostly compared with ones
 * parsed from JSON, and refusals go through failure, which gives two exception types one text
 * form. The writer is checked for its exact layout, then by reading its output back, and last by
 * python3-tomli through tomliVerdict. The reader is more lenient than TOML: it takes repeated keys
 * and bare words. For that reason tomli is given either documents that are valid TOML or the
 * writer's output, and those tests are skipped where it isn't installed.
 */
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

namespace TOMLTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

using namespace DataTestSupport;

namespace {

using V = DataValue;

// The file name passed here opens the BakeError sentences the tests below expect.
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
        // A JSONText::Failure has no file name in its message, so the prefix shows which kind was
        // thrown. The failure cases rely on it: trouble inside quoted text comes as this kind,
        // trouble with the structure of a line as a BakeError.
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

// Asks the same interpreter that tomliVerdict runs, so a tomli installed for another Python
// doesn't count.
bool hasTomli() {
    return TestSupport::capture({"/usr/bin/python3", "-c", "import tomli"}).status == 0;
}

// Gives the script's first line: "same", "differs:" with what tomli loaded, or "invalid:" with its
// parse error. The script ends with status 0 in all three cases, so another status means that
// Python couldn't run it or couldn't parse the expected JSON. It compares types before values
// because Python holds 1, 1.0 and True to be equal, and it treats NaN separately because NaN isn't
// equal to itself.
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
    // A header below an array of tables goes into the newest element, so [p.s] lands beside n = 2.
    // Dates and times stay text exactly as written, True with a capital is text and no boolean,
    // and a missing value reads as an empty string. LF, CR LF and a lone CR each end a line. A
    // [[a]] header after a = [1] appends to that array.
    const Case cases[] = {
        {"", "{}"},
        {"# only a comment\n\n   # another\n", "{}"},
        {"[server]\nport = 80", R"({"server": {"port": 80}})"},
        {"[[p]]\nn = 1\n[[p]]\nn = 2", R"({"p": [{"n": 1}, {"n": 2}]})"},
        {"[[p]]\nn = 1\n[[p]]\nn = 2\n[p.s]\nx = 1", R"({"p": [{"n": 1}, {"n": 2, "s": {"x": 1}}]})"},
        {"a = 1\nb = 2\na = 3", R"({"a": 3, "b": 2})"},
        {"[t]\nx.y = true\n[u]\nz = false", R"({"t": {"x": {"y": true}}, "u": {"z": false}})"},
        {"[ \"q\" . r ]\nk = 'v'", R"({"q": {"r": {"k": "v"}}})"},
        {"\"a b\" = 1\n'' = 2", R"({"a b": 1, "": 2})"},
        {"a . b\t.c = 1\na.d = 2", R"({"a": {"b": {"c": 1}, "d": 2}})"},
        {"a = \"x\\ty\" # note\nb = 'C:\\dir\\n'", R"({"a": "x\ty", "b": "C:\\dir\\n"})"},
        {"d = 1979-05-27\nt = 07:32:00\ndt = 1979-05-27 07:32:00Z\nw = True",
         R"({"d": "1979-05-27", "t": "07:32:00", "dt": "1979-05-27 07:32:00Z", "w": "True"})"},
        {"a = 1\r\n\r\nb = 2\rc = 3", R"({"a": 1, "b": 2, "c": 3})"},
        {"\xEF\xBB\xBF"
         "a = 1",
         "{\"\xEF\xBB\xBF"
         "a\": 1}"},
        {"a = 1\n[[a]]\nb = 2", R"({"a": 2, "a": [{}]})"},
        {"a = [1]\n[[a]]\nb = 2", R"({"a": [1, {"b": 2}]})"},
        {"a =\nb = 1", R"({"a": "", "b": 1})"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(toml(test.text), json(test.expected)) << test.text;
}

// Quotes protect dots: a quoted key part is one key, in key lines, headers and inline tables.
TEST(TOMLRead, QuotedKeysKeepTheirDots) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // In the last case the escaped quote must not end the quoted part; if it did, the dot after b
    // would split the key in two.
    const Case cases[] = {
        {"\"a.b\" = 1", R"({"a.b": 1})"},
        {"a.\"b.c\" = 1\na.'d.e'.f = 2", R"({"a": {"b.c": 1, "d.e": {"f": 2}}})"},
        {"[site.\"example.com\"]\nok = true", R"({"site": {"example.com": {"ok": true}}})"},
        {"[[\"x.y\"]]\nn = 1", R"({"x.y": [{"n": 1}]})"},
        {"t = { \"a.b\" = 1 }", R"({"t": {"a.b": 1}})"},
        {"\"a\\\"b.c\" = 1", R"({"a\"b.c": 1})"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(toml(test.text), json(test.expected)) << test.text;
}

// A header leaves its table even with no keys under it, as every TOML reader does.
TEST(TOMLRead, EmptyTablesStay) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Opening a table again must not reset it: [a] after [a.b] keeps b, and [a] after an inline
    // table keeps its x. Each [[p]] adds an element at once, so the first one stays as an empty
    // table when another header follows directly.
    const Case cases[] = {
        {"[tool.setuptools_scm]", R"({"tool": {"setuptools_scm": {}}})"},
        {"[overrides]\n\n[a.b]\n# nothing here", R"({"overrides": {}, "a": {"b": {}}})"},
        {"[a.b]\n[a]\nx = 1", R"({"a": {"b": {}, "x": 1}})"},
        {"[[p]]\n[[p]]\nn = 1", R"({"p": [{}, {"n": 1}]})"},
        {"[[p]]\n[p.q]", R"({"p": [{"q": {}}]})"},
        {"a = { x = 1 }\n[a]", R"({"a": {"x": 1}})"},
        {"a = 1\n[a.b]", R"({"a": 1})"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(toml(test.text), json(test.expected)) << test.text;
}

TEST(TOMLRead, InlineTables) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Commas, braces and brackets inside quotes or after a # have no effect on structure. The
    // reader therefore has to step over strings and comments to find where a table ends: counting
    // braces alone would close the first entry of `deps` correctly but stop inside the text "b}"
    // of the second.
    const Case cases[] = {
        {R"(authors = [{name = "Kim Davies", email = "kim@example.org"}])",
         R"({"authors": [{"name": "Kim Davies", "email": "kim@example.org"}]})"},
        {R"(license = {file = "LICENSE"})", R"({"license": {"file": "LICENSE"}})"},
        {"e = {}\nf = {   }", R"({"e": {}, "f": {}})"},
        {"a = { b = { c = [1, { d = 2 }] }, e = [] }", R"({"a": {"b": {"c": [1, {"d": 2}]}, "e": []}})"},
        {"a = { b.c = 1, b.d = 'x', 'e' = 3 }", R"({"a": {"b": {"c": 1, "d": "x"}, "e": 3}})"},
        {R"(a = { s = "x, y}", t = 'a]', u = "{" })", R"({"a": {"s": "x, y}", "t": "a]", "u": "{"}})"},
        {"a = { d = 1979-05-27, n = 1_000, w = some words }",
         R"({"a": {"d": "1979-05-27", "n": 1000, "w": "some words"}})"},
        // A repeated key keeps its first position and takes the later value, as in key lines.
        {"a = { x = 1, y = 2, x = 3 }", R"({"a": {"x": 3, "y": 2}})"},
        // Arrays of inline tables over many lines, with comments and a trailing comma.
        {"deps = [\n  { name = \"a\", v = 1 },  # first, ]\n  { name = \"b}\", v = 2 },\n]",
         R"({"deps": [{"name": "a", "v": 1}, {"name": "b}", "v": 2}]})"},
        {"a = {\n  x = 1, # one\n  y = [\n    2,\n  ],\n}", R"({"a": {"x": 1, "y": [2]}})"},
        // Later key lines add to an inline table rather than lose it.
        {"a = { x = 1 }\na.y = 2\n[a.z]\nw = 3", R"({"a": {"x": 1, "y": 2, "z": {"w": 3}}})"},
        {"a = [{ x = 1 }]\n[[a]]\nx = 2", R"({"a": [{"x": 1}, {"x": 2}]})"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(toml(test.text), json(test.expected)) << test.text;
}

// In multi-line text a line break right after the opening quotes is dropped, CR LF becomes LF, and
// a backslash at the end of a line removes the break with all blank space up to the next
// character. Up to two quotes may stand directly before the closing three: of the five after x in
// """"x""""" the last three close the text and the first two belong to it.
TEST(TOMLRead, Strings) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"a = \"#not a comment\"#but this is", R"({"a": "#not a comment"})"},
        {R"(a = "say \"hi\" # still text" # a comment "with quotes)", R"({"a": "say \"hi\" # still text"})"},
        {R"(a = "back\\" # comment)", R"({"a": "back\\"})"},
        {"x = \"[not an array\"\ny = '] and ['\nz = 1", R"({"x": "[not an array", "y": "] and [", "z": 1})"},
        {R"(a = "\b\t\n\f\r\"\\\u00e9\U0001F600\e\x41")", R"({"a": "\b\t\n\f\r\"\\é😀\u001bA"})"},
        {R"(a = "\uD83D\uDE00 \uD800 \U00110000")", R"({"a": "😀 \ufffd \ufffd"})"},
        // An escape TOML doesn't know keeps its backslash, so Windows paths survive.
        {R"(a = "C:\dir\path")", R"({"a": "C:\\dir\\path"})"},
        {"a = \"\"\"\nRoses are red\nViolets are blue\"\"\"", R"({"a": "Roses are red\nViolets are blue"})"},
        {"a = \"\"\"one \\\n    two \\   \n\n  three\\\n\"\"\"", R"({"a": "one two three"})"},
        {"a = \"\"\"[ # not a comment\n\"quoted\" \\\"\"\"\"\nb = 1",
         R"({"a": "[ # not a comment\n\"quoted\" \"", "b": 1})"},
        {"a = \"\"\"\"x\"\"\"\"\"", R"({"a": "\"x\"\""})"},
        {"a = '''\nC:\\x\\n # kept\n'''", R"({"a": "C:\\x\\n # kept\n"})"},
        {"a = ''''quoted' '' ok'''''", R"({"a": "'quoted' '' ok''"})"},
        {"a = '''x\r\ny'''\r\nb = \"\"\"\r\nz\"\"\"", R"({"a": "x\ny", "b": "z"})"},
        {"a = [\"\"\"x\ny\"\"\", '''z''', 'w']", R"({"a": ["x\ny", "z", "w"]})"},
        {"a = \"\xE2\x80\xA8\xC2\x85\"", "{\"a\": \"\xE2\x80\xA8\xC2\x85\"}"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(toml(test.text), json(test.expected)) << test.text;
}

TEST(TOMLRead, Arrays) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // An item with nothing in it adds nothing, which allows the trailing comma and makes [1,,2]
    // the same as [1, 2]. The date and time with a space between them stay one item, because only
    // commas separate.
    const Case cases[] = {
        {"a = [\n  1,\n  2,\n]", R"({"a": [1, 2]})"},
        {"a = [1, 2,]\nb = []\nc = [ ]\nd = [1,,2]", R"({"a": [1, 2], "b": [], "c": [], "d": [1, 2]})"},
        {"a = [[1, 2], [\"x,y]\", []], 'z']", R"({"a": [[1, 2], ["x,y]", []], "z"]})"},
        {R"(a = ["a]", 'b[', "c,d", { k = "v,w" }, [ "]" ] ])",
         R"({"a": ["a]", "b[", "c,d", {"k": "v,w"}, ["]"]]})"},
        {"a = [ # comment [\n 1, # one ]\n 2 ]", R"({"a": [1, 2]})"},
        {"a = [1979-05-27 07:32:00, 1_000, true]", R"({"a": ["1979-05-27 07:32:00", 1000, true]})"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(toml(test.text), json(test.expected)) << test.text;
}

TEST(TOMLRead, NumbersKeepTheirTextWithoutUnderscores) {
    // A value counts as a number only if it has digits its base allows: 0o8 has a digit octal
    // lacks, while 0b and _ have no digits, so these three stay text. Underscores are taken out
    // wherever they stand, so 1__2 reads as 12.
    const V value = toml("a = 1_000\nb = 0x1F\nc = +inf\nd = nan\ne = 6.02e23\nf = -0.5\n"
                         "g = 0o1_7\nh = 0b101\ni = 1979-05-27T07:32:00Z\nj = 1__2\nk = _\nl = 0o8\nm = 0b");
    // Built by hand because JSON has no spelling for values such as 0x1F, +inf or nan.
    const V expected = V::object({{"a", V::number("1000")},
                                  {"b", V::number("0x1F")},
                                  {"c", V::number("+inf")},
                                  {"d", V::number("nan")},
                                  {"e", V::number("6.02e23")},
                                  {"f", V::number("-0.5")},
                                  {"g", V::number("0o17")},
                                  {"h", V::number("0b101")},
                                  {"i", V::string("1979-05-27T07:32:00Z")},
                                  {"j", V::number("12")},
                                  {"k", V::string("_")},
                                  {"l", V::string("0o8")},
                                  {"m", V::string("0b")}});
    EXPECT_EQ(value, expected);
}

TEST(TOMLRead, Failures) {
    struct Case {
        std::string text;
        std::string sentence;
    };
    // The sentence quotes the offending line without its comment and cut to 40 characters, as the
    // case with longLine shows.
    const std::string cannot = "f.toml has a line TOML can't read: ";
    const std::string longLine = "this line is much longer than forty characters and has no equals sign";
    const Case cases[] = {
        {"a = 1\njust words", cannot + "just words"},
        {longLine, cannot + longLine.substr(0, 40)},
        // Structures that never close name the line where they open.
        {"a = [ # list\n  1,\n  2,", cannot + "a = ["},
        {"x = 1\na = {b = 1", cannot + "a = {b = 1"},
        {"a = 1\n[t\nb = 2", cannot + "[t"},
        {"[[t]\nb = 2", cannot + "[[t]"},
        {"[t] b = 2", cannot + "[t] b = 2"},
        {"a = [1] x", cannot + "a = [1] x"},
        {"a = {b = [1] c = 2}", cannot + "a = {b = [1] c = 2}"},
        {"a = [\n  1,\n  [2] 3,\n]", cannot + "[2] 3,"},
        {"a = { b }", cannot + "a = { b }"},
        // Keys need a name.
        {"= 5", cannot + "= 5"},
        {"[]\nb = 2", cannot + "[]"},
        {"[[]]", cannot + "[[]]"},
        {"a..b = 1", cannot + "a..b = 1"},
        {"[ . ]", cannot + "[ . ]"},
        {"a = \"x\" y", "JSON: unexpected text after the data"},
        {"a = [\"x\" y]", "JSON: unexpected text after the data"},
        {"a = '''x''''''", "JSON: unexpected text after the data"},
        {"a = \"open", "JSON: unclosed text"},
        {"a = \"open\nb = \"x\"", "JSON: unclosed text"},
        {"a = 'open\nb = 1", "JSON: unclosed text"},
        {"a = \"\"\"text\"\"", "JSON: unclosed text"},
        {"a = [ '''x\n", "JSON: unclosed text"},
        {"a = \"x\\", "JSON: unclosed text"},
        {"a = [1, \"\\u12\"]", "JSON: bad \\u escape"},
        {"a = \"\\U0001F6\"", "JSON: bad \\u escape"},
        {"a = \"\\xG1\"", "JSON: bad \\u escape"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(failure([&] { toml(test.text); }), test.sentence) << test.text;
}

TEST(TOMLRead, NestingIsBounded) {
    const std::string tooDeep = "f.toml line 1: nesting is too deep";
    const auto outcome = [](const std::string& text) { return failure([&] { toml(text); }); };
    // The key's value sits at depth 1, so 199 nested arrays reach the deepest accepted depth, 199.
    EXPECT_EQ(outcome("a = " + repeated("[", 199) + repeated("]", 199)), "(no error)");
    EXPECT_EQ(outcome("a = " + repeated("[", 200) + repeated("]", 200)), tooDeep);
    // This is also unclosed, but the depth has to be what is reported: the reader must stop at the
    // limit and not follow 100000 levels to the end of the text first.
    EXPECT_EQ(outcome("a = " + repeated("[", 100000)), tooDeep);
    EXPECT_EQ(outcome("a = " + repeated("[", 100000) + repeated("]", 100000)), tooDeep);
    // Inline tables count like arrays, and so do the dotted keys inside them.
    EXPECT_EQ(outcome("a = " + repeated("{b = ", 198) + "{}" + repeated("}", 198)), "(no error)");
    // The outermost table is at depth 1 and each wrapper adds one, so after 199 of them the empty
    // table would sit at 200.
    EXPECT_EQ(outcome("a = " + repeated("{b = ", 199) + "{}" + repeated("}", 199)), tooDeep);
    // The table is at depth 1 and its 198 key parts lead to the number at depth 199. Plain values
    // count as a level too, so one more part is refused.
    EXPECT_EQ(outcome("a = {" + repeated("k.", 197) + "k = 1}"), "(no error)");
    EXPECT_EQ(outcome("a = {" + repeated("k.", 198) + "k = 1}"), tooDeep);
    // Each repetition adds an array and a table, so 100 of them reach depth 200.
    EXPECT_EQ(outcome("a = " + repeated("[{b = ", 100) + repeated("}]", 100)), tooDeep);
    EXPECT_EQ(outcome("a = " + repeated("{b = [", 100000)), tooDeep);
    // Outside inline tables the first key part is already depth 1, so 199 parts are accepted here
    // and 199 in a header, where the last part names the table itself.
    EXPECT_EQ(outcome(repeated("k.", 198) + "k = 1"), "(no error)");
    EXPECT_EQ(outcome(repeated("k.", 199) + "k = 1"), tooDeep);
    EXPECT_EQ(outcome(repeated("k.", 200000) + "k = 1"), tooDeep);
    EXPECT_EQ(outcome("[" + repeated("t.", 198) + "t]"), "(no error)");
    EXPECT_EQ(outcome("[" + repeated("t.", 199) + "t]"), tooDeep);
    EXPECT_EQ(outcome("[[" + repeated("t.", 200000) + "t]]"), tooDeep);
    // Arrays of tables take two levels: the array and its newest table.
    EXPECT_EQ(outcome("[[t]]\n" + repeated("u.", 196) + "u = 1"), "(no error)");
    EXPECT_EQ(outcome("[[t]]\n" + repeated("u.", 197) + "u = 1"), "f.toml line 2: nesting is too deep");
    EXPECT_EQ(outcome("x = 1\n\n[" + repeated("t.", 150) + "t]\n" + repeated("u.", 60) + "u = 1"),
              "f.toml line 4: nesting is too deep");
}

TEST(TOMLRead, LargeInputsReadInLinearTime) {
    // Each would take minutes if a table, a long array or an array of nested arrays were rescanned.
    std::string keys;
    for (int i = 0; i < 100000; ++i)
        keys += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    // No time is measured in this test, so a reader that got slower shows up only as a long run.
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
    // Starts at 1 because `a` is already the outermost of the 150 arrays, so 149 steps reach the
    // innermost. That one holds the 200000 repeated items and the final 1.
    for (int i = 1; i < 150; ++i)
        inner = &inner->items().front();
    EXPECT_EQ(inner->items().size(), 200001u);
}

// Realistic documents read to the values python3-tomli gives, number kinds included.
TEST(TOMLRead, ReadsLikeTomli) {
    if (!hasTomli())
        GTEST_SKIP() << "python3-tomli is not installed";
    // These must stay valid TOML, since tomli refuses some of what our reader accepts. They mix
    // what is easily misread: # and brackets inside quotes, dotted names in quotes, multi-line
    // text, nested inline tables and numbers in several bases.
    const char* const documents[] = {
        R"([build-system]
requires = ["setuptools>=61", "setuptools_scm[toml]>=6.2"]

[project]
name = "demo"
description = """
A package \
described over lines, with "quotes" and a # sign."""
license = {file = "LICENSE"}
authors = [{name = "Kim Davies", email = "kim@example.org"}, { name = "Lee O'Brien" }]
maintainers = [
  {name = "Ana \"Nan\" Ruiz", email = "ana@example.org"},  # lead, [team]
]
dependencies = ['importlib-metadata; python_version<"3.10"', "requests[socks]>=2"]

[project.urls]
"Bug Tracker" = "https://example.org/issues#top"

[project.entry-points."demo.plugins"]
a = "demo.plugins:a"

[tool.setuptools]
package-dir = {"" = "src"}

[tool.setuptools_scm]

[tool.black]
include = '\.pyi?$'
extend-exclude = '''
/(
  \.eggs   # not a comment
  | build
)/
'''

[[tool.mypy.overrides]]
module = ["yaml.*"]
ignore_missing_imports = true

[[tool.mypy.overrides]]
module = "tests.*"

[tool.ruff.per-file-ignores]
"__init__.py" = ["F401"]
)",
        R"([package]
name = "demo"
description = "tab\there \u00e9 \U0001F600 back\\slash"

[[bin]]
name = "demo"

[[bin]]
name = "helper"
test = false

[dependencies]
serde = { version = "1.0", features = ["derive"], default-features = false }
local = { path = "../local" }

[target.'cfg(windows)'.dependencies]
winapi = { version = "0.3", features = ["winuser"] }

[profile.dev.package."*"]
opt-level = 2

[profile.release]
lto = 'fat'

[numbers]
ints = [+99, -17, 1_000, 0xDEAD_beef, 0o755, 0b1101]
floats = [3.14, -0.01, 5e+22, 1e06, -2E-2, 224_617.445_991_228]
nested = { a = { b = [ {c = 1}, {d = [1, {e = 2}]} ] }, "f.g" = 'h' }
)",
    };
    // Here tomli reads the original document and our reading reaches it as JSON, so the TOML
    // writer plays no part. Spellings JSON lacks, such as 0xDEAD_beef or +99, have to leave
    // JSONText::write as the same integers.
    for (const char* document : documents)
        EXPECT_EQ(tomliVerdict(document, JSONText::write(toml(document), 0)), "same") << document;
}

// Plain values of the top level come first, because after a header they would belong to that
// table. Below the top level the order is the reverse: sub-tables come before their parent's own
// header, so a with x and b gives [a.b] and then [a]. A parent that holds only tables gets no
// header, as [a.b] already implies it.
TEST(TOMLWrite, Layout) {
    struct Case {
        const char* value;
        const char* expected;
    };
    // An array is written as [[p]] blocks only if all its elements are tables; with a 2 among
    // them, m stays on one line. Tables inside such a block are written inline, so an empty one
    // there is a pair of braces and not a header.
    const Case cases[] = {
        {"{}", "\n"},
        {R"({"a": {"x": 1, "b": {"y": 2}}})", "[a.b]\ny = 2\n\n[a]\nx = 1\n"},
        {R"({"a": {"b": {"y": 2}}})", "[a.b]\ny = 2\n"},
        // Empty tables are written as their headers, so that they survive.
        {R"({"a": {}, "n": 1})", "n = 1\n\n[a]\n"},
        {R"({"a": {"b": {}}})", "[a.b]\n"},
        {R"({"a": {"b": {}, "x": 1}})", "[a.b]\n\n[a]\nx = 1\n"},
        {R"({"p": [{}, {"n": 1}]})", "[[p]]\n\n[[p]]\nn = 1\n"},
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

// What the writer writes, the reader reads back as the same value: empty tables included.
TEST(TOMLWrite, ReadsBackAsWritten) {
    // The texts hold characters the reader could take for structure, such as # [x], a comma, and
    // closing brackets and braces. They come back unchanged only if the writer quotes them and the
    // reader leaves quoted text alone.
    const char* const values[] = {
        R"({"a": {}})",
        R"({"n": 1, "a": {"b": {}, "c": {"d": {}}}})",
        R"({"p": [{}, {"e": {}, "f": [{"g": {}}]}]})",
        R"({"s": "tab\t \"q\" # [x] \\ é 😀 \u0001", "k.ey": {"sp ace": {"": ["a, b", "c]"]}}})",
        R"({"m": [[1, 2.5], [], [{"x": [true, "}"]}], "z"]})",
    };
    for (const char* text : values) {
        const V value = json(text);
        EXPECT_EQ(toml(StructuredText::writeTOML(value)), value) << text;
    }
}

TEST(TOMLWrite, Refusals) {
    EXPECT_EQ(failure([] { StructuredText::writeTOML(json("[1]")); }),
              "TOML needs named values at the top level.");
    EXPECT_EQ(failure([] { StructuredText::writeTOML(json("3")); }),
              "TOML needs named values at the top level.");
    EXPECT_EQ(failure([] { StructuredText::writeTOML(json(R"({"a": null})")); }),
              "TOML can't store empty (null) values.");
    // This null is in an array within an inline table, so the refusal has to reach values that get
    // no line of their own.
    EXPECT_EQ(failure([] { StructuredText::writeTOML(json(R"({"a": [{"b": {"c": [null]}}]})")); }),
              "TOML can't store empty (null) values.");
}

TEST(TOMLWrite, NumbersInTOMLSpelling) {
    // Valid TOML number text is kept; other spellings become the same number of the same kind.
    struct Case {
        const char* text;
        const char* written;
    };
    // TOML wants digits on both sides of a decimal point, no leading zeros, single underscores
    // between digits, and lowercase prefixes without a sign. So -0x1F is written as its decimal
    // value -31, and 1__0 as 10. Hexadecimal floats are worked out: 0x1p3 is 1 times 2^3, and
    // 0x1.8p1 is 1.5 times 2. They come out as 8.0 and 3.0, because without the decimal point they
    // would read back as integers. Text that is no number becomes a quoted string.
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
    // JSON allows a raw U+007F in text but TOML doesn't, so JSON's escaping rules alone wouldn't
    // be enough. The slash and U+2028 need no escape and stay as they are.
    EXPECT_EQ(StructuredText::writeTOML(V::object({{"s\x7f", V::string("a\x7f\x01/\xE2\x80\xA8")}})),
              "\"s\\u007f\" = \"a\\u007f\\u0001/\xE2\x80\xA8\"\n");
}

TEST(TOMLWrite, ReadBackByTomli) {
    if (!hasTomli())
        GTEST_SKIP() << "python3-tomli is not installed";
    struct Case {
        // Held as a value and not as JSON text, because some cases use number spellings that JSON
        // doesn't have.
        V value;
        const char* expected; // as Python's json module reads it
    };
    // The kind of number counts as well as its size: 5. must arrive as the float 5.0 and 1E5 as
    // 100000.0, while 007 and 0x1F must arrive as integers. The zero byte is added as a character
    // of its own, since a literal used as a C string would end there.
    const Case cases[] = {
        {json(R"({"title": "T", "owner": {"name": "x y", "dob": "1979"}, "list": [1, 2.5, "three", true]})"),
         R"({"title": "T", "owner": {"name": "x y", "dob": "1979"}, "list": [1, 2.5, "three", true]})"},
        {json(R"({"a": {}, "b": {"c": {}, "d": 1}, "p": [{}, {"e": {}}]})"),
         R"({"a": {}, "b": {"c": {}, "d": 1}, "p": [{}, {"e": {}}]})"},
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
    // Takes at most 40 files, which bounds the number of Python runs below.
    for (std::string line; std::getline(lines, line) && files.size() < 40;) {
        // A package name can carry its architecture after a colon, so the search is for the colon,
        // space and slash that come before the path. Skipping two characters keeps the slash.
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
            // The reader may refuse a file, but its sentence has to begin with the file's name. A
            // JSONText::Failure has no name to check, so such a file is passed over.
            EXPECT_TRUE(error.errorDescription().starts_with(file.filename().string() + " ")) << file;
            continue;
        } catch (const JSONText::Failure&) {
            continue;
        }
        ++read;
        ASSERT_TRUE(value.isObject()) << file;
        // Both sides come from our reader's value, one as TOML and one as JSON, so this tests the
        // writer alone and a different reading of the original file doesn't count against it.
        EXPECT_EQ(tomliVerdict(StructuredText::writeTOML(value), JSONText::write(value)), "same") << file;
    }
    // Refused files are skipped above, so without this count the test would pass even if the
    // reader refused them all.
    EXPECT_GT(read, 0);
}

} // namespace TOMLTestsFile
