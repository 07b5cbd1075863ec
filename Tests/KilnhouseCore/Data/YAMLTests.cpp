/*
 * Checks the YAML reader and writer three ways: against tables of expected results, against each
 * other, and against Python's yaml module as an independent reader. Most comparisons go through
 * shown(), which turns a value into one line of text that tells kinds and number texts apart. The
 * values from roundTripValues() are written by YAMLText and then read back both by our reader and
 * by the Python one, so a value added there is tested by both. Tests that depend on Python or on
 * installed YAML files skip themselves, or stop early, when those are missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Data/YAMLReader.h"
#include "KilnhouseCore/Data/YAMLWriter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/UTF8.h"
#include "TestSupport.h"

namespace YAMLTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

using namespace DataTestSupport;

namespace {

using V = DataValue;

// JSON keeps a number's text as written, so expected values read as JSON show exact number texts.

// One line per value that shows every case and text; with `byValue`, numbers show their value,
// so 1e3 and 1.0e+3 look alike.
std::string shown(const V& value, bool byValue = false) {
    // Strings are quoted and numbers carry a "#", so the string 12 shows as "12" and the number as
    // #12. Object members are listed in stored order, with repeated keys, so a difference in order
    // or a lost duplicate shows up in the comparison as well.
    switch (value.kind()) {
    case V::Kind::boolean:
        return value.boolValue() ? "true" : "false";
    case V::Kind::null:
        return "null";
    case V::Kind::string:
        return JSONText::quote(value.text());
    case V::Kind::number: {
        // The exact text matters to the reading tests: 012 and 12 must not look alike there.
        if (!byValue)
            return "#" + std::string(value.text());
        // The text is first turned into a JSON literal, because number texts may hold forms such
        // as 0x1F or 1_000. One that can't be converted is marked "#?" so that it never looks like
        // a converted number.
        const auto number = NumberText::strtodValue(NumberText::jsonLiteral(value.text()));
        return number ? "#" + NumberText::shortest(*number) : "#?" + std::string(value.text());
    }
    case V::Kind::array: {
        std::string out = "[";
        // The text starts as the bracket alone, so a size above one means that an item is already
        // there and a comma is needed. This relies on shown() never giving an empty text.
        for (const V& item : value.items())
            out += (out.size() > 1 ? ", " : "") + shown(item, byValue);
        return out + "]";
    }
    case V::Kind::object: {
        std::string out = "{";
        for (const auto& [key, member] : value.members())
            out += (out.size() > 1 ? ", " : "") + JSONText::quote(key) + ": " + shown(member, byValue);
        return out + "}";
    }
    }
    return "?";
}

// The name "f.yaml" turns up in the expected sentences. The "error: " prefix can't be mistaken for
// a value, since a string value would begin with a quote.
std::string readShown(std::string_view yaml) {
    try {
        return shown(YAMLReader::read(yaml, "f.yaml"));
    } catch (const BakeError& error) {
        return "error: " + error.errorDescription();
    }
}

std::string repeated(std::string_view text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

// Block mappings nested `levels` deep below the top one; the innermost holds a scalar.
std::string nestedMappings(int levels) {
    // nestedMappings(2) gives three lines: "k:", "  k:" and "    k: 1". The scalar therefore
    // stands on line levels + 1, and there is one mapping more than levels.
    std::string out;
    for (int i = 0; i < levels; ++i)
        out += std::string(static_cast<std::size_t>(2 * i), ' ') + "k:\n";
    return out + std::string(static_cast<std::size_t>(2 * levels), ' ') + "k: 1\n";
}

// One row of the reading tables. Only ReadsThePracticalSubset understands the "error: " form; the
// other tests that use this type parse the expected text as JSON in each case.
struct ReadCase {
    const char* what;
    std::string yaml;
    const char* expected; // JSON, or "error: " and the sentence
};

// An input with one document gives that document's value, one with several gives an array of them,
// and one with none gives null. Many odd inputs are not failures: a line that doesn't fit the
// block above it starts another document, so "a: 1" followed by an indented "b: 2" gives two
// objects.
TEST(YAMLReader, ReadsThePracticalSubset) {
    const std::vector<ReadCase> cases = {
        {"empty file", "", "null"},
        {"only comments, directives and markers", "# c\n%YAML 1.2\n---\n...\n  # indented\n", "null"},
        {"two documents with a marker", "a: 1\n---\nb: 2\n", R"([{"a": 1}, {"b": 2}])"},
        {"an indented line starts a document", "a: 1\n  b: 2\n", R"([{"a": 1}, {"b": 2}])"},
        {"scalar documents", "a\n---\nb\n", R"(["a", "b"])"},
        {"a value on the marker line starts the document", "--- {a: 1}\n--- plain\n--- |\n  text\n",
         R"([{"a": 1}, "plain", "text\n"])"},
        {"a comment or an end marker's text is dropped", "--- # c\nb: 2\n... x\n", R"({"b": 2})"},
        {"block keys: first place, last value", "a: 1\nb: 2\na: 3\n", R"({"a": 3, "b": 2})"},
        {"inline keys are all kept", "m: {a: 1, a: 2}\n", R"({"m": {"a": 1, "a": 2}})"},
        {"composed and decomposed keys are one key", "\xC3\xA9: 1\ne\xCC\x81: 2\n", "{\"\xC3\xA9\": 2}"},
        {"sequence at its key's indent", "k:\n- a\n- b\nz: 1\n", R"({"k": ["a", "b"], "z": 1})"},
        {"lone dash at the key's indent", "k:\n-\n", R"([{"k": null}, [null]])"},
        {"literal block", "a: |\n  a\n\n", R"({"a": "a\n"})"},
        {"literal block, strip", "a: |-\n  a\n\n", R"({"a": "a"})"},
        {"literal block, keep", "a: |+\n  a\n\n", R"({"a": "a\n\n"})"},
        {"block lines that look like comments", "a: |\n  # x\n  y\nb: 2\n", R"({"a": "# x\ny\n", "b": 2})"},
        {"block ends at a shallower line", "a: |\n    x\n   y\n", R"([{"a": "x\n"}, "y"])"},
        {"numbers and lookalikes",
         "- 1_000\n- +5\n- 012\n- .5\n- 1e3\n- 0x1F\n- 0X1F\n- 1.2.3\n- yes\n- 2024-01-01\n- .inf\n- 5.\n"
         "- _1\n- -_1\n",
         R"([1000, +5, 012, .5, 1e3, 31, "0X1F", "1.2.3", "yes", "2024-01-01", ".inf", 5., "_1", "-_1"])"},
        {"hexadecimal limits",
         "- 0x-1F\n- 0x7fffffffffffffff\n- 0x8000000000000000\n- 0x-8000000000000000\n- 0x\n",
         R"([-31, 9223372036854775807, "0x8000000000000000", -9223372036854775808, "0x"])"},
        {"null and boolean spellings", "- ~\n- Null\n- NULL\n- TRUE\n- False\n- no\n- tRUE\n- ''\n",
         R"([null, null, null, true, false, "no", "tRUE", ""])"},
        {"quoted scalars", "a: \"x\\ty\"\nb: \"x\\u12\"\nc: 'it''s'\nd: \"a\" b\ne: \"x\\qy\"\n",
         R"({"a": "x\ty", "b": "\"x\\u12\"", "c": "it's", "d": "\"a\" b", "e": "xqy"})"},
        {"inline collections and a comment", "a: [1, [2, 3], {b: c}] # note\n",
         R"({"a": [1, [2, 3], {"b": "c"}]})"},
        {"an unclosed inline list names its line", "- [a, , b,]\n- {a, b: 1,}\n- []\n- {}\n- [\n",
         "error: f.yaml line 5: an inline list isn't closed"},
        {"inline empties", "- [a, , b,]\n- {a, b: 1,}\n- []\n- {}\n",
         R"([["a", null, "b"], {"a": null, "b": 1}, [], {}])"},
        {"inline keys keep their written form", "{1: x, true: y, \"q\": z, 'r': w}",
         R"({"1": "x", "true": "y", "q": "z", "r": "w"})"},
        {"a colon inside an inline list is text", "[a: b, c:d]", R"(["a: b", "c:d"])"},
        {"inline quotes hide delimiters", "[\"a, b\", 'c]', \"d\\\"]\"]", R"(["a, b", "c]", "d\"]"])"},
        {"text after the closing bracket is ignored", "a: [1] tail\n", R"({"a": [1]})"},
        {"comments need a space before them", "a: b #c\nd: e#f\ng: it's # no comment\n",
         R"({"a": "b", "d": "e#f", "g": "it's # no comment"})"},
        {"records in a list", "- a: 1\n  b: 2\n- a: 3\n", R"([{"a": 1, "b": 2}, {"a": 3}])"},
        {"lists in a list", "- - 1\n  - 2\n- - 3\n", R"([[1, 2], [3]])"},
        {"a record's list at its key's indent", "- name: x\n  tags:\n  - a\n  - b\n",
         R"([{"name": "x", "tags": ["a", "b"]}])"},
        {"an item on the next line", "-\n  a: 1\n- # only a comment\n  - 2\n", R"([{"a": 1}, [2]])"},
        {"nested mappings", "a:\n  b:\n    c: 1\n  d: 2\n", R"({"a": {"b": {"c": 1}, "d": 2}})"},
        {"URLs", "u: http://x.org/a\nhttp://y.org\n", R"([{"u": "http://x.org/a"}, "http://y.org"])"},
        {"quoted keys take no escapes", "\"a b\": 1\n'c': 2\n\"x\\ny\": 3\n",
         R"({"a b": 1, "c": 2, "x\\ny": 3})"},
        {"a quoted key needs its colon", "\"a\" : 1\n", R"("\"a\" : 1")"},
        {"trailing spaces", "key:    value   \n", R"({"key": "value"})"},
        {"CR LF line ends", "a: 1\r\nb: 2\r\n", R"({"a": 1, "b": 2})"},
        {"a lone CR stays in its line", "a: 1\rb: 2\n", "{\"a\": \"1\\rb: 2\"}"},
        {"a number never ends in a line break", "a: 5\r\r\n", "{\"a\": \"5\\r\"}"},
        {"a byte-order mark stays",
         "\xEF\xBB\xBF"
         "a: 1\n",
         "{\"\xEF\xBB\xBF"
         "a\": 1}"},
        {"a combining mark makes a colon text", "a:\xCC\x81 b\n", "\"a:\xCC\x81 b\""},
        {"a combining mark makes a dash text", "-\xCC\x81 a\n", "\"-\xCC\x81 a\""},
        {"a directive line inside a mapping", "a:\n  %x\n  b: 1\n", R"({"a": {"b": 1}})"},
    };
    for (const ReadCase& c : cases) {
        // Expected JSON takes the same way through shown() as the result, so both sides have one
        // spelling and the spacing in the table doesn't count. Sentences are compared untouched.
        const std::string expected =
            std::string_view(c.expected).starts_with("error: ") ? c.expected : shown(json(c.expected));
        EXPECT_EQ(readShown(c.yaml), expected) << c.what;
    }
}

// What YAML writers produce for long and multi-line strings: a scalar goes on over the lines below
// that are indented deeper than its key (or its dash); one line break folds to a space and each
// empty line is a line break.
TEST(YAMLReader, ReadsScalarsOverSeveralLines) {
    const std::vector<ReadCase> cases = {
        {"single-quoted with an empty line", "multiline: 'line one\n\n  line two'\nnext: 1\n",
         R"({"multiline": "line one\nline two", "next": 1})"},
        {"plain in a mapping", "a: one\n  two   \n\n\n  three\nb: 1\n", R"({"a": "one two\n\nthree", "b": 1})"},
        {"plain in a list, deep", "- k:\n    - x\n      y\n  z: 1\n", R"([{"k": ["x y"], "z": 1}])"},
        {"plain continued past its dash", "- x\n y\n- a - b\n  - c\n", R"(["x y", "a - b - c"])"},
        {"a plain document", "one\ntwo\n", R"("one two")"},
        {"a plain scalar is text", "a: 1\n  2\n", R"({"a": "1 2"})"},
        {"not deeper than the key", "- k: x\n  y\n", R"([[{"k": "x"}], "y"])"},
        {"ends at a comment line", "a: x\n  # c\n  y\n", R"([{"a": "x"}, "y"])"},
        {"ends after a comment", "a: x\n  y # c\n  z\n", R"([{"a": "x y"}, "z"])"},
        {"ends at a comment on its first line", "a: x # c\n  y\n", R"([{"a": "x"}, "y"])"},
        {"ends at a document marker", "x\n---\ny\n...\n", R"(["x", "y"])"},
        {"quotes are text in a further line", "a: x\n  it's # c\n", R"({"a": "x it's"})"},
        {"double-quoted escapes", "a: \"x\\ty \\\"q\\\" \\\n  z\n\n  w\"\n",
         R"({"a": "x\ty \"q\" z\nw"})"},
        {"an escaped blank before the break", "a: \"x \\ \n  y\"\n", R"({"a": "x   y"})"},
        {"single-quoted doubled quotes", "- 'it''s\n    here'  # c\n- b\n", R"(["it's here", "b"])"},
        {"quoted text holds colons and hashes", "- \"a: b\n  # c\"\n", R"(["a: b # c"])"},
        {"a quote never closed reads alone", "a: \"x\nb: 1\n", R"({"a": "\"x", "b": 1})"},
        {"text after the closing quote", "a: 'x\n  y' z\n", R"([{"a": "'x"}, "y' z"])"},
    };
    // There is no error form in this table: a BakeError would show up as text starting with
    // "error: " and fail the comparison.
    for (const ReadCase& c : cases)
        EXPECT_EQ(readShown(c.yaml), shown(json(c.expected))) << c.what;
}

// Literal and folded block scalars: a folded one keeps the line breaks around more-indented lines,
// and an empty line between two text lines is one line break.
TEST(YAMLReader, ReadsBlockScalars) {
    // The first text line sets the block's indent unless the header gives it: with "|2" a first
    // line indented by four keeps two of its spaces. By default one final line break stays, "-"
    // removes it and "+" keeps every one, so "a", "b" and two empty lines under ">+" give "a b"
    // with three breaks. No break is made up when the file ends without one. Signs inside the
    // header's comment have no effect.
    const std::vector<ReadCase> cases = {
        {"folded", "a: >\n  a\n  b\n\n  c\n", R"({"a": "a b\nc\n"})"},
        {"folded keeps breaks around deeper lines", "a: >\n  x\n    y\n  z\n\n    w\n\n  v\n",
         R"({"a": "x\n  y\nz\n\n  w\n\nv\n"})"},
        {"folded, leading empty line", "a: >\n\n  a\n  b\n", R"({"a": "\na b\n"})"},
        {"white space beyond the indent", "a: |\n  a\n   \n  b\n", R"({"a": "a\n \nb\n"})"},
        {"indentation indicator", "a: |2\n    x\n  y\n", R"({"a": "  x\ny\n"})"},
        {"list items", "- |\n  one\n  two\n- >-2\n   x\n  y\n- |\n- c\n", R"(["one\ntwo\n", " x\ny", "", "c"])"},
        {"a document", "|\n  a\n", R"("a\n")"},
        {"a comment in the header", "a: > # keep - strip +\n  x\n  y\n", R"({"a": "x y\n"})"},
        {"no line break at the end of the file", "a: |\n  a", R"({"a": "a"})"},
        {"empty", "a: |\nb: 1\n", R"({"a": "", "b": 1})"},
        {"empty, strip", "a: |-\n", R"({"a": ""})"},
        {"empty, keep", "a: |+\n\nb: 1\n", R"({"a": "\n", "b": 1})"},
        {"keep, folded", "a: >+\n  a\n  b\n\n\nc: 1\n", R"({"a": "a b\n\n\n", "c": 1})"},
    };
    for (const ReadCase& c : cases)
        EXPECT_EQ(readShown(c.yaml), shown(json(c.expected))) << c.what;
}

TEST(YAMLReader, UnicodeDigitsMakeNumbers) {
    // The bytes are the Arabic-Indic digits one and two. The number keeps them as written instead
    // of turning into 12, and a single letter after a digit makes the item a string.
    const V value = YAMLReader::read("- \xD9\xA1\xD9\xA2\n- \xD9\xA1x\n", "f.yaml");
    EXPECT_EQ(shown(value), "[#\xD9\xA1\xD9\xA2, \"\xD9\xA1x\"]");
}

TEST(YAMLReader, FailsWithItsSentences) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a: 1\n\tb: 2\n", "f.yaml indents with tabs on line 2; YAML needs spaces."},
        {"a: |\n  x\n \ty\n", "f.yaml indents with tabs on line 3; YAML needs spaces."},
        {"\t# only a comment\n", "f.yaml indents with tabs on line 1; YAML needs spaces."},
        {"a: &x 1\n", "f.yaml line 1: anchors, aliases and tags aren't supported"},
        {"\n\nb: *x\n", "f.yaml line 3: anchors, aliases and tags aren't supported"},
        {"- !!str x\n", "f.yaml line 1: anchors, aliases and tags aren't supported"},
        {"a: [1, 2\n", "f.yaml line 1: an inline list isn't closed"},
        {"[[1] 2]\n", "f.yaml line 1: an inline list isn't closed"},
        {"a:\n  - {b: 1\n", "f.yaml line 2: an inline map isn't closed"},
        {"{a: b]}\n", "f.yaml line 1: an inline map isn't closed"},
        {"x: 1\nk:\n" + std::string(200, '[') + std::string(200, ']') + "\n", "(no error)"},
        {"k: " + std::string(201, '[') + std::string(201, ']') + "\n", "f.yaml line 1: nesting is too deep"},
        {"k: " + std::string(200, '[') + "1" + std::string(200, ']') + "\n",
         "f.yaml line 1: nesting is too deep"},
        {nestedMappings(199), "(no error)"},
        {nestedMappings(200), "f.yaml line 201: nesting is too deep"},
        {"- - - " + repeated("- ", 196) + "x\n", "(no error)"},
        {"- - - " + repeated("- ", 197) + "x\n", "f.yaml line 1: nesting is too deep"},
    };
    for (const auto& [yaml, sentence] : cases) {
        const std::string got = TestSupport::sentenceOf<BakeError>([&] { YAMLReader::read(yaml, "f.yaml"); });
        // Some inputs are hundreds of characters long, so the message shows only their first 40.
        EXPECT_EQ(got, sentence) << yaml.substr(0, 40);
    }
}

// Inputs that a quadratic reader would take minutes over.
TEST(YAMLReader, StaysLinearOnLargeInput) {
    // Nothing here measures time: a slow reader shows only as a test that takes very long. The
    // checked sizes make sure that the whole input was really read.
    const V items = YAMLReader::read(repeated("- x\n", 100'000), "f.yaml");
    ASSERT_TRUE(items.isArray());
    EXPECT_EQ(items.items().size(), 100'000u);

    std::string keys;
    // 50,000 different keys are followed by 50,000 repeats of k7. The repeats must neither add
    // members nor move k7 from index 7, and the last value wins, so a reader that searched all
    // earlier keys for each line would be very slow here.
    for (int i = 0; i < 50'000; ++i)
        keys += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    keys += repeated("k7: again\n", 50'000);
    const V members = YAMLReader::read(keys, "f.yaml");
    ASSERT_TRUE(members.isObject());
    EXPECT_EQ(members.members().size(), 50'000u);
    EXPECT_EQ(shown(members.members()[7].second), "\"again\"");

    const V inlineList = YAMLReader::read("a: [" + repeated("b, ", 200'000) + "]", "f.yaml");
    // The comma after the last "b" adds no item, so the count is exactly the number of repeats.
    EXPECT_EQ(inlineList.find("a")->items().size(), 200'000u);

    const V block = YAMLReader::read("a: |+\n  x\n" + std::string(1'000'000, '\n'), "f.yaml");
    // The text is the "x", its own line break and the million empty lines kept by "+": 1,000,002
    // characters.
    EXPECT_EQ(block.find("a")->text().size(), 1'000'002u);

    const V plainLines = YAMLReader::read("a: x\n" + repeated("  y\n", 100'000), "f.yaml");
    // Each further line adds a folded space and a "y": 1 + 2 * 100,000 characters.
    EXPECT_EQ(plainLines.find("a")->text().size(), 200'001u);
    const V quotedLines = YAMLReader::read("a: \"x\n" + repeated("  y\\\n\n", 100'000) + "  \"", "f.yaml");
    // The first break folds to a space after "x", which makes two characters. Each "y" then ends
    // in an escaped break, which vanishes, and is followed by an empty line, which counts as one
    // line break. That adds two characters for each of the 100,000 repeats.
    EXPECT_EQ(quotedLines.find("a")->text().size(), 200'002u);
    // A quote that never closes is looked for once, and the lines below read on their own.
    const V unclosed = YAMLReader::read("\"x\n" + repeated("  y\n", 100'000), "f.yaml");
    // The line with the open quote is one document. The indented lines below it fold into a single
    // plain scalar, the second.
    EXPECT_EQ(unclosed.items().size(), 2u);

    // A single line in which only the last colon ends a key, since the others are followed
    // directly by text. Each of the earlier ones is a candidate that has to be turned down
    // cheaply.
    const V colons = YAMLReader::read(repeated("a:", 300'000), "f.yaml");
    EXPECT_TRUE(colons.isObject());

    // Everything up to the second point looks like a number, so the scalar turns out to be a
    // string only at its very end.
    const V digits = YAMLReader::read("a: " + repeated("\xD9\xA1", 200'000) + ".1.", "f.yaml");
    EXPECT_TRUE(digits.find("a")->isString());
}

TEST(YAMLText, WritesBlockStyle) {
    // Lists under a key are indented by two spaces, while a list or record inside a list starts on
    // the line of its dash. Empty collections have no block form and are written as {} and [].
    // Repeated keys are both written, although our reader keeps only the last value of a repeated
    // block key, so such a value doesn't come back unchanged.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"{}", "{}\n"},
        {"[]", "[]\n"},
        {R"("hello")", "hello\n"},
        {"null", "null\n"},
        {"true", "true\n"},
        {R"([{"a": 1, "b": 2}, {"a": 3}])", "- a: 1\n  b: 2\n- a: 3\n"},
        {"[[1, 2], [3]]", "- - 1\n  - 2\n- - 3\n"},
        {"[[[1]], []]", "- - - 1\n- []\n"},
        {R"({"a": {"b": 1}, "c": [], "d": ["x"]})", "a:\n  b: 1\nc: []\nd:\n  - x\n"},
        {R"({"a ": 1, "": 2, "k": {}})", "\"a \": 1\n\"\": 2\nk: {}\n"},
        {R"({"a": 1, "a": 2})", "a: 1\na: 2\n"},
        {R"([{"a": [{"b": [1]}]}])", "- a:\n    - b:\n        - 1\n"},
    };
    for (const auto& [value, yaml] : cases)
        EXPECT_EQ(YAMLText::write(json(value)), yaml) << value;
}

// Handed over in pieces, large output is the same text: pieces of at least a megabyte, cut only
// at line ends, with the repeated keys and texts it remembers quoted just as the first time.
TEST(YAMLText, WritesLargeDocumentsInWholeLinePieces) {
    V::Array records;
    // A record takes about 70 bytes of YAML, so 40,000 of them come to nearly three megabytes,
    // enough for more than one piece. Every second name is "yes" and each record has the key "on";
    // both need quotes, which makes them the repeated texts whose quoting has to stay the same
    // throughout.
    for (int i = 0; i < 40'000; ++i)
        records.push_back(V::object({{"id", num(std::to_string(i))},
                                     {"name", str(i % 2 ? "yes" : "person " + std::to_string(i))},
                                     {"nested", V::object({{"on", V::array({str("a"), V::null()})}})}}));
    const V value = V::array(std::move(records));
    const std::string whole = YAMLText::write(value);
    std::vector<std::string> pieces;
    // Each piece is copied into a string of its own, so the checks below don't depend on the
    // writer's buffer after the callback returns.
    YAMLText::write(value, [&pieces](std::string_view piece) { pieces.emplace_back(piece); });
    // With a single piece the size check below would never run, so the test stops here instead of
    // passing without having tested the cutting.
    ASSERT_GT(pieces.size(), 1u);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Only the last piece may be shorter than a megabyte, since it holds whatever is left.
        if (i + 1 < pieces.size()) {
            EXPECT_GE(pieces[i].size(), std::size_t{1} << 20);
        }
        EXPECT_TRUE(pieces[i].ends_with('\n'));
        joined += pieces[i];
    }
    EXPECT_EQ(joined, whole);
    EXPECT_TRUE(whole.starts_with("- id: 0\n  name: person 0\n  nested:\n    \"on\":\n      - a\n      - null\n"
                                  "- id: 1\n  name: \"yes\"\n"));
    EXPECT_EQ(YAMLReader::read(whole, "big.yaml"), value);

    // A scalar alone takes the same callback and must arrive as one piece, with its quotes and its
    // final line break.
    std::vector<std::string> scalarPieces;
    YAMLText::write(str("yes"), [&](std::string_view piece) { scalarPieces.emplace_back(piece); });
    EXPECT_EQ(scalarPieces, std::vector<std::string>{"\"yes\"\n"});
}

TEST(YAMLText, QuotesWhatWouldReadAsSomethingElse) {
    // The quoted rows would otherwise change their meaning for some reader: "a:" would become a
    // key, "a #b" would lose its end to a comment, and 1:30 is a base-60 number in YAML 1.1. The
    // plain rows matter as much, because they keep the writer from quoting everything.
    const std::vector<std::pair<const char*, const char*>> cases = {
        // Needing quotes in any YAML reader.
        {"yes", "\"yes\""},
        {"No", "\"No\""},
        {"~", "\"~\""},
        {"123", "\"123\""},
        {"1.5e3", "\"1.5e3\""},
        {"0x10", "\"0x10\""},
        {"", "\"\""},
        {"-a", "\"-a\""},
        {"a: b", "\"a: b\""},
        {"a\nb", "\"a\\nb\""},
        {"nan", "\"nan\""},
        {"a #b", "\"a #b\""},
        {"'q'", "\"'q'\""},
        {" lead", "\" lead\""},
        {"tab\there", "\"tab\\there\""},
        // Plain.
        {"hello world", "hello world"},
        {"a:b", "a:b"},
        {"1,000", "1,000"},
        {"a#b", "a#b"},
        {"_1_", "_1_"},
        {"it's", "it's"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {".", "."},
        {"x.", "x."},
        // What our reader or a YAML 1.1 reader would type.
        {"1_000", "\"1_000\""},
        {"0x_1F", "\"0x_1F\""},
        {"\xD9\xA1\xD9\xA2", "\"\xD9\xA1\xD9\xA2\""},
        {"0b101", "\"0b101\""},
        {"0o17", "\"0o17\""},
        {"1:30", "\"1:30\""},
        {".inf", "\".inf\""},
        {"-.Inf", "\"-.Inf\""},
        {".NaN", "\".NaN\""},
        {"2024-01-01", "\"2024-01-01\""},
        {"2024-01-01 10:00:00", "\"2024-01-01 10:00:00\""},
        {"=", "\"=\""},
        {"<<", "\"<<\""},
        {"a:", "\"a:\""},
        {"...", "\"...\""},
        {"...x", "\"...x\""},
        {"0X1F", "\"0X1F\""},
        // Scalars that YAML reads as line breaks or refuses raw are escaped.
        {"x\xE2\x80\xA8y", "\"x\\u2028y\""},
        {"x\xC2\x85y", "\"x\\u0085y\""},
        {"x\x7Fy", "\"x\\u007fy\""},
        {"\xEF\xBB\xBFx", "\"\xEF\xBB\xBFx\""},
        // An escaped quote must not let a reader take " #" for a comment.
        {"say \"hi\" # now", "\"say \\\"hi\\\" \\u0023 now\""},
    };
    // Each text is written once as a whole document and once as a mapping's value, and the quoting
    // must be the same in both places.
    for (const auto& [text, yaml] : cases) {
        EXPECT_EQ(YAMLText::write(V::string(text)), std::string(yaml) + "\n") << text;
        EXPECT_EQ(YAMLText::write(V::object({{"k", V::string(text)}})), "k: " + std::string(yaml) + "\n")
            << text;
    }
}

TEST(YAMLText, KeysReadBackWhole) {
    // Our reader doesn't undo escapes in quoted keys, so "-a\b" in double quotes with a doubled
    // backslash would come back with two of them. Keys with a backslash or a leading quote that
    // need quoting therefore go in single quotes, where only the single quote itself is doubled.
    // Quotes inside a key, as in say "hi", need nothing.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"plain", "plain: 1\n"},    {"1", "\"1\": 1\n"},       {"say \"hi\"", "say \"hi\": 1\n"},
        {"\"q\"", "'\"q\"': 1\n"},  {"-a\\b", "'-a\\b': 1\n"}, {"'it's' \"x\"", "'''it''s'' \"x\"': 1\n"},
        {"a\nb", "\"a\\nb\": 1\n"},
    };
    for (const auto& [key, yaml] : cases)
        EXPECT_EQ(YAMLText::write(V::object({{key, V::number("1")}})), yaml) << key;
}

TEST(YAMLText, NumbersKeepTheirValue) {
    // A text stays as it is where YAML readers agree on its value, and is respelled otherwise. 012
    // loses its zero because YAML 1.1 reads it as octal, and 1e3 becomes 1.0e+3 because YAML 1.1
    // wants a point and a signed exponent in a float. Other bases become decimal, so 0o17 is 8 + 7
    // = 15. The rows given as bytes hold Arabic-Indic and fullwidth digits, which become ASCII
    // ones. A number whose text is no number at all, 1.2.3, is written as a quoted string.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"0", "0"},
        {"-12", "-12"},
        {"+5", "+5"},
        {"1.", "1."},
        {"1.50", "1.50"},
        {"-0.5E-3", "-0.5E-3"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"012", "12"},
        {".5", "0.5"},
        {"-.5", "-0.5"},
        {"1e3", "1.0e+3"},
        {"1.5e3", "1.5e+3"},
        {"2E-7", "2.0E-7"},
        {"0x1F", "31"},
        {"-0x1F", "-31"},
        {"0o17", "15"},
        {"0b101", "5"},
        {"1_000", "1000"},
        {"inf", ".inf"},
        {"+inf", ".inf"},
        {"-inf", "-.inf"},
        {"-Infinity", "-.inf"},
        {"nan", ".nan"},
        {".inf", ".inf"},
        {"-.inf", "-.inf"},
        {".NaN", ".nan"},
        {"\xD9\xA1\xD9\xA2", "12"},
        {"\xEF\xBC\x93.\xEF\xBC\x95", "3.5"},
        {"1.2.3", "\"1.2.3\""},
    };
    for (const auto& [text, yaml] : cases)
        EXPECT_EQ(YAMLText::write(V::number(text)), std::string(yaml) + "\n") << text;
}

// Values whose YAML goes back through readers; strings chosen to be read as something else when
// written carelessly.
std::vector<V> roundTripValues() {
    // Both the read-back test and the Python test use these values, so each has to survive JSON as
    // well as YAML. No object here repeats a key, since only the last value would come back, and
    // there are no infinite numbers, since JSON can't spell them; the Python test adds those
    // itself.
    std::vector<V> values;
    for (const char* text : {"",
                             "yes",
                             "No",
                             "~",
                             "null",
                             "NULL",
                             "true",
                             "123",
                             "1.5e3",
                             "0x10",
                             "-a",
                             "a: b",
                             "a\nb",
                             "hello world",
                             "a:b",
                             "1,000",
                             "2024-01-01",
                             "2001-12-14t21:59:43.10-05:00",
                             "1_000",
                             "0b101",
                             "0o17",
                             "017",
                             "1:30",
                             ".inf",
                             "-.inf",
                             ".nan",
                             "=",
                             "<<",
                             "a:",
                             "...",
                             "...x",
                             "---",
                             "- x",
                             "%x",
                             "#x",
                             "a #b",
                             "x\xE2\x80\xA8y",
                             "x\xC2\x85y",
                             "x\x7Fy",
                             "tab\there",
                             "\"quoted\"",
                             "'single'",
                             "say \"hi\" # now",
                             "it's # x",
                             "back\\slash",
                             " lead",
                             "trail ",
                             "\xC2\xA0nbsp",
                             "caf\xC3\xA9",
                             "[x",
                             "{x",
                             "&a",
                             "*a",
                             "!t",
                             "|",
                             ">",
                             "?",
                             "@x",
                             "`x",
                             "x: [1]",
                             "\xD9\xA1\xD9\xA2",
                             "0X1F",
                             "+",
                             "-",
                             ".",
                             "\xEF\xBB\xBFx",
                             "e\xCC\x81"})
        values.push_back(V::string(text));
    // The writer respells some of these, such as 0x1F as 31, so they can only be compared by value
    // after the trip.
    for (const char* text : {"0", "-12", "+5", "1.", "1.50", "-0.5E-3", "012", ".5", "1e3", "2E-7", "0x1F",
                             "0o17", "0b101", "1_000", "123456789012345678901234567890"})
        values.push_back(V::number(text));
    values.push_back(V::boolean(true));
    values.push_back(V::null());
    values.push_back(
        json(R"({"a": {"b": [1, [2, [3, {}]], []], "c d": "e"}, "list": [{"x": 1, "y": [true, null]}]})"));
    // Empty and single-item collections directly inside lists, where several dashes share one line
    // and the depth rests on their columns alone.
    values.push_back(json(R"([[[]], [{}], [{"k": [[1]]}]])"));
    // Keys that without quotes would read as a number, a boolean, a list item, a comment or a
    // date, or would lose their blank or their colon.
    values.push_back(
        json(R"({"1": 1, "true": 2, "": 3, " k": 4, "k:": 5, "- k": 6, "#k": 7, "2024-01-01": 8})"));
    return values;
}

TEST(YAMLText, OurOutputReadsBackAsTheValue) {
    for (const V& value : roundTripValues()) {
        const std::string yaml = YAMLText::write(value);
        std::string back;
        // A failure to read becomes the text to compare, so it is reported together with the YAML
        // that caused it and the remaining values are still tested.
        try {
            back = shown(YAMLReader::read(yaml, "out.yaml"), true);
        } catch (const BakeError& error) {
            back = error.errorDescription();
        }
        // Compared by value, because the writer may respell a number: 1e3 goes out as 1.0e+3.
        EXPECT_EQ(back, shown(value, true)) << yaml;
    }
}

// Reads pairs of files (expected JSON, YAML) and prints one line per pair: "same" or what YAML gave.
// Types are compared strictly: a boolean is no number and a date is no string.
constexpr const char* peerScript = R"(
import json, sys, yaml
def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b or (a != a and b != b)
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b
args = sys.argv[1:]
for i in range(0, len(args), 2):
    with open(args[i], encoding='utf-8') as f:
        expected = json.load(f)
    with open(args[i + 1], encoding='utf-8') as f:
        try:
            got = yaml.safe_load(f)
        except yaml.YAMLError as error:
            print('fails: ' + str(error).replace('\n', ' '))
            continue
    print('same' if same(expected, got) else 'differs: ' + repr(got))
)";

// Checks the same interpreter path that peerVerdicts() starts, and that the module can be imported
// there. Call this before peerVerdicts(), which takes both for granted.
bool hasPeerYAML() {
    return fs::exists("/usr/bin/python3") && TestSupport::run({"/usr/bin/python3", "-c", "import yaml"});
}

// The peer's verdict for each (expected JSON, our YAML) pair.
std::vector<std::string> peerVerdicts(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Has to live until the command has finished, because the arguments carry only the paths of
    // the files in it.
    const TestSupport::TemporaryFolder folder;
    std::vector<std::string> command = {"/usr/bin/python3", "-c", peerScript};
    // The script walks its arguments in steps of two, so each pair must add its JSON file first
    // and its YAML file right after it.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        command.push_back(folder.write(std::to_string(i) + ".json", pairs[i].first).string());
        command.push_back(folder.write(std::to_string(i) + ".yaml", pairs[i].second).string());
    }
    const TestSupport::Outcome outcome = TestSupport::capture(command);
    // The script catches only errors of the yaml module and prints them as verdicts. Any other
    // Python error ends it early with a status that isn't zero, and its traceback is shown here.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Line n of the output belongs to pair n. The script keeps to one line per verdict by
    // replacing line breaks in error texts and printing odd values with repr.
    for (std::size_t end = outcome.out.find('\n'); end != std::string::npos;
         end = outcome.out.find('\n', start)) {
        lines.push_back(outcome.out.substr(start, end - start));
        start = end + 1;
    }
    // Makes the result as long as the input, so callers can index it by pair even when the script
    // stopped halfway. The pairs without a line then fail with "(no verdict)".
    lines.resize(pairs.size(), "(no verdict)");
    return lines;
}

TEST(YAMLText, PeerReadsOurOutputAsTheValue) {
    if (!hasPeerYAML())
        GTEST_SKIP() << "python3-yaml is not installed";
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const V& value : roundTripValues())
        pairs.emplace_back(JSONText::write(value), YAMLText::write(value));
    // JSON has no infinities; Python's reader takes these words.
    pairs.emplace_back("[Infinity, -Infinity, NaN, Infinity]",
                       YAMLText::write(V::array(
                           {V::number("inf"), V::number("-inf"), V::number("nan"), V::number("1e999")})));
    // The last pair's fourth item is 1e999, a finite text too large for a Python float. It
    // overflows to infinity there, which is why a second Infinity is expected. NaN differs even
    // from itself, so the script compares it in a way of its own.
    const std::vector<std::string> verdicts = peerVerdicts(pairs);
    for (std::size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ(verdicts[i], "same") << pairs[i].second;
}

// YAML files that Debian packages install, when they are there.
std::vector<fs::path> installedYAMLFiles() {
    std::vector<fs::path> files;
    for (const char* path :
         {"/usr/share/doc/python3-yaml/examples/pygments-lexer/example.yaml",
          "/usr/share/perl/5.36.0/CPAN/Kwalify/distroprefs.yml",
          "/usr/share/doc/libbenchmark-dev/benchmark/_config.yml",
          "/usr/lib/x86_64-linux-gnu/qt6/mkspecs/features/data/testserver/docker-compose-common.yml"})
        if (fs::is_regular_file(path))
            files.emplace_back(path);
    for (const char* folder :
         {"/usr/share/netplan", "/usr/share/doc/yamllint", "/usr/lib/python3/dist-packages/yamllint/conf"}) {
        // With an error code the iterator doesn't throw: a missing folder gives the end iterator
        // at once and the loop runs zero times. Advancing uses the same form, so a folder that
        // can't be read ends the walk without failing the test.
        std::error_code ignored;
        for (fs::recursive_directory_iterator it(folder, ignored), end; it != end; it.increment(ignored))
            if (it->path().extension() == ".yaml" || it->path().extension() == ".yml")
                files.push_back(it->path());
    }
    return files;
}

TEST(YAMLReader, InstalledFilesReadAndWriteBack) {
    const std::vector<fs::path> files = installedYAMLFiles();
    if (files.empty())
        GTEST_SKIP() << "no YAML files from Debian packages are installed";
    std::vector<std::pair<std::string, std::string>> pairs;
    // Runs parallel to pairs, so verdict i can be reported with its file. Files that the reader
    // refuses are in neither list.
    std::vector<fs::path> written;
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        V value;
        try {
            value = YAMLReader::read(Platform::lossyUTF8(TestSupport::readFile(file)), name);
        } catch (const BakeError& error) {
            // Outside the subset: the sentence names the file and, for parse failures, the line.
            EXPECT_TRUE(error.errorDescription().starts_with(name + " ")) << error.errorDescription();
            continue;
        }
        const std::string yaml = YAMLText::write(value);
        // This second read lies outside the try block on purpose of the check: a refused input
        // file is acceptable, but text from our own writer must be readable, and a BakeError here
        // fails the test.
        EXPECT_EQ(shown(YAMLReader::read(yaml, name), true), shown(value, true)) << file;
        pairs.emplace_back(JSONText::write(value), yaml);
        written.push_back(file);
    }
    // Returns instead of skipping, because the read-back check above has already run for these
    // files. Only the comparison with Python is left out.
    if (pairs.empty() || !hasPeerYAML())
        return;
    const std::vector<std::string> verdicts = peerVerdicts(pairs);
    for (std::size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ(verdicts[i], "same") << written[i];
}

} // namespace

} // namespace YAMLTestsFile
