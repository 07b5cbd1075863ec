/*
 * Checks how StructuredText reads INI text, writes it in INI or env form, and renders Markdown
 * tables. Expected and input values are mostly spelled as JSON and turned into DataValue trees, so
 * each table row pairs one text with one tree. Data that a format can't hold is expected to be
 * refused with an exact sentence rather than flattened or dropped. One test also compares the
 * reader with Python on the machine's own os-release file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/StructuredText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace INITestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

using namespace DataTestSupport;

namespace {

using V = DataValue;

using TestSupport::bakeSentence;

const char* const nestedSentence = "Settings files can't hold nested lists; those values would be lost.";

} // namespace

TEST(INIRead, Settings) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // A line splits at whichever of "=" and ":" comes first, so "x:y=z" is the key x with the
    // value "y=z". A line with neither is dropped, and values stay strings, so 1 is expected as
    // "1". Quotes come off only as a matching pair, and escapes inside them are kept as written. A
    // repeated section makes a second member instead of joining the first, and a byte order mark
    // stays part of the first key.
    const Case cases[] = {
        {"", "{}"},
        {"; comment\n# comment\n\n", "{}"},
        {"a = 1\n[s]\nb = 2\n[t]\nc: 3\ntop = later",
         R"({"a": "1", "s": {"b": "2"}, "t": {"c": "3", "top": "later"}})"},
        {"[s]\nx = 1\nfirst = 2\n[s]\ny = 3", R"({"s": {"x": "1", "first": "2"}, "s": {"y": "3"}})"},
        {"[e]\n[ spaced name ]\nk=v", R"({"e": {}, " spaced name ": {"k": "v"}})"},
        {"key: value\nno separator here\nv = b ; not a comment",
         R"({"key": "value", "v": "b ; not a comment"})"},
        {"a==b\nurl = http://x\nx:y=z\nk = v = w",
         R"({"a": "=b", "url": "http://x", "x": "y=z", "k": "v = w"})"},
        {"export A=1\nexport\nexport B = two words", R"({"A": "1", "B": "two words"})"},
        {"a=\"x y\"\nb='z'\nc=\"open\nd='\ne=\"\"\nf=\"x'\ng=\"a\\\"b\"",
         R"({"a": "x y", "b": "z", "c": "\"open", "d": "'", "e": "", "f": "\"x'", "g": "a\\\"b"})"},
        {"k = v\r\nl = w\rm = x\xE2\x80\xA8n = y", R"({"k": "v", "l": "w", "m": "x", "n": "y"})"},
        {"\xC2\xA0 a\t=\tb \xE3\x80\x80", R"({"a": "b"})"},
        {"a = 1\na = 2", R"({"a": "1", "a": "2"})"},
        {"=no key\n: also none", R"({"": "no key", "": "also none"})"},
        {"\xEF\xBB\xBF"
         "a=1",
         "{\"\xEF\xBB\xBF"
         "a\": \"1\"}"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(StructuredText::readINI(test.text), json(test.expected)) << test.text;
}

TEST(INIRead, OSReleaseAsEnvMatchesPython) {
    const fs::path file = "/etc/os-release";
    if (!fs::exists(file))
        GTEST_SKIP() << "no /etc/os-release";
    const V ours = StructuredText::readINI(TestSupport::readFile(file));
    ASSERT_TRUE(ours.find("ID"));
    const auto outcome =
        TestSupport::capture({"/usr/bin/python3", "-c",
                              "import json, platform; print(json.dumps(platform.freedesktop_os_release()))"});
    // A Python that lacks this function, or can't find the file, exits with an error, which says
    // nothing about our reader.
    if (outcome.status != 0)
        GTEST_SKIP() << "python3 can't read os-release: " << outcome.err;
    const V python = JSONText(outcome.out).parse();
    // Walks only our members, because Python fills in defaults for some missing fields and may
    // therefore have more keys than the file.
    for (const auto& [key, value] : ours.members()) {
        // Escapes are kept as written here and resolved by Python.
        if (value.text().find('\\') != std::string::npos)
            continue;
        const V* theirs = python.find(key);
        ASSERT_TRUE(theirs) << key;
        EXPECT_EQ(value, *theirs) << key;
    }
}

TEST(INIWrite, INIAndEnv) {
    struct Case {
        const char* value;
        const char* ini;
        const char* env;
    };
    // INI writes the plain keys before the sections, since a plain key after a header would belong
    // to that section; "mixed.Case" therefore moves ahead of "straße". Env has no sections, so it
    // keeps the member order and joins the names in upper case: k in o becomes O_K, and ß becomes
    // SS. Top-level names keep their case. Env values with spaces, quotes or "#" are quoted, but a
    // backslash alone doesn't cause quoting.
    const Case cases[] = {
        {"{}", "\n", "\n"},
        {R"({"s": "text", "n": 1.50, "o": {"k": "v", "b": true}})",
         "s = text\nn = 1.50\n\n[o]\nk = v\nb = true\n", "s=text\nn=1.50\nO_K=v\nO_B=true\n"},
        {R"({"m": "say \"hi\" #1", "p": "C:\\dir", "h": "a#b"})", "m = say \"hi\" #1\np = C:\\dir\nh = a#b\n",
         "m=\"say \\\"hi\\\" #1\"\np=C:\\dir\nh=\"a#b\"\n"},
        {R"({"z": null, "f": false})", "z = \nf = false\n", "z=\nf=false\n"},
        {R"({"e": {}, "t": 1})", "t = 1\n\n[e]\n\n", "t=1\n"},
        {R"({"a": {"x": 1}, "b": {"y": 2}})", "[a]\nx = 1\n\n[b]\ny = 2\n", "A_X=1\nB_Y=2\n"},
        {R"({"straße": {"ß-key": "1"}, "mixed.Case": "k"})", "mixed.Case = k\n\n[straße]\nß-key = 1\n",
         "STRASSE_SS-KEY=1\nmixed.Case=k\n"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(StructuredText::writeINI(json(test.value), false), test.ini) << test.value;
        EXPECT_EQ(StructuredText::writeINI(json(test.value), true), test.env) << test.value;
    }
}

TEST(INIWrite, Refusals) {
    // Both output forms must refuse the same data with the same sentence.
    for (const bool env : {false, true}) {
        EXPECT_EQ(bakeSentence([&] { StructuredText::writeINI(json("[]"), env); }),
                  "Settings files need named values at the top level.");
        // Even an empty list is refused, although it holds no items that could be lost.
        EXPECT_EQ(bakeSentence([&] { StructuredText::writeINI(json(R"({"a": []})"), env); }), nestedSentence);
        EXPECT_EQ(bakeSentence([&] { StructuredText::writeINI(json(R"({"a": {"b": [1]}})"), env); }),
                  nestedSentence);
        // One level of objects becomes sections; an object inside a section is refused, even when
        // empty.
        EXPECT_EQ(bakeSentence([&] { StructuredText::writeINI(json(R"({"a": {"b": {}}})"), env); }),
                  nestedSentence);
    }
}

TEST(INIWrite, LineBreaksNeverStartANewKeyOrSection) {
    // The literal is split after \xA8 because the following "d" is a hex digit and would be read
    // as part of the escape.
    const V value = V::object({{"a", V::string("x\n[evil]\nb=1\r\nc=2\xE2\x80\xA8"
                                               "d=3")},
                               {"k\ney", V::string("v")},
                               {"s\n[t]", V::object({{"i", V::string("1\n[u]")}})}});
    EXPECT_EQ(StructuredText::writeINI(value, false),
              "a = x\\n[evil]\\nb=1\\r\\nc=2\\u2028d=3\nk\\ney = v\n\n[s\\n[t]]\ni = 1\\n[u]\n");
    // Upper-casing must come before escaping: the section gives S\n[T] with a small n, where the
    // other order would give \N. The values are quoted, the keys are not.
    EXPECT_EQ(StructuredText::writeINI(value, true),
              "a=\"x\\n[evil]\\nb=1\\r\\nc=2\\u2028d=3\"\nk\\ney=v\nS\\n[T]_I=\"1\\n[u]\"\n");
    // The reader doesn't undo these escapes, so only the member count is compared: a, the odd key
    // and the one section. A break that got through would add members.
    const V readINI = StructuredText::readINI(StructuredText::writeINI(value, false));
    EXPECT_EQ(readINI.members().size(), 3u);
    EXPECT_EQ(StructuredText::readINI(StructuredText::writeINI(value, true)).members().size(), 3u);
}

TEST(MarkdownTable, Text) {
    struct Case {
        const char* value;
        const char* expected;
    };
    // Columns appear in the order their keys are first seen, and a missing or null value leaves
    // its cell blank. A pipe is escaped and a line break becomes <br>, with \r\n counted as one,
    // because either would otherwise break the row. For lists of lists the first row sets the
    // header here, so the longer second row keeps its third cell without a heading.
    const Case cases[] = {
        {R"([{"a": 1, "b": "x|y\nz"}, {"a": true, "c": null}])",
         "| a | b | c |\n| --- | --- | --- |\n| 1 | x\\|y<br>z |  |\n| true |  |  |\n"},
        {R"({"p|q": "r\r\ns\rt"})", "| p\\|q |\n| --- |\n| r<br>s<br>t |\n"},
        {R"([[1, 2], [3, 4, 5]])", "| column1 | column2 |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 | 5 |\n"},
        {"[]", "|  |\n|  |\n"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(StructuredText::markdownTable(json(test.value)), test.expected) << test.value;
    EXPECT_EQ(
        bakeSentence([] { StructuredText::markdownTable(json(R"([{"a": [1]}])")); }),
        "Tables need a list of flat records. This data has nested lists or objects, which would be lost.");
    // A lone scalar has no records to make rows from and gets the same sentence as nested data.
    EXPECT_EQ(
        bakeSentence([] { StructuredText::markdownTable(json("7")); }),
        "Tables need a list of flat records. This data has nested lists or objects, which would be lost.");
}

} // namespace INITestsFile
