/*
 * Checks how StructuredText reads and writes XML, using tables of documents with their expected
 * results. Reading goes through outcome(), which turns either the parsed value or a BakeError into
 * one string, so a row can expect a value or a failure sentence. Written XML is compared byte for
 * byte and then handed to the external xmllint program, so the writing tests need that program on
 * the machine. The last tests join both directions: what the writer produces has to be accepted by
 * the reader.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/StructuredText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"
#include "BuildPaths.h"

namespace XMLTestsFile {

using namespace DataTestSupport;

namespace {

using KilnhouseCore::BakeError;
using KilnhouseCore::DataValue;
using KilnhouseCore::JSONText;
namespace StructuredText = KilnhouseCore::StructuredText;

// The default name is part of the expected results: failure sentences start with it, as in
// "data.xml isn't well-formed XML."
DataValue readXML(std::string_view document, std::string_view name = "data.xml") {
    const auto bytes = TestSupport::bytes(document);
    return StructuredText::readXML(bytes, name);
}

// The value as compact JSON, or the failure's sentence.
std::string outcome(std::string_view document) {
    // Only BakeError becomes text. Any other exception leaves this helper and fails the calling
    // test, so an unexpected kind of failure can't pass for an expected sentence.
    try {
        return JSONText::write(readXML(document));
    } catch (const BakeError& error) {
        return error.errorDescription();
    }
}

// nested(2, "x") gives <e><e>x</e></e>. The count includes the document element, so the innermost
// element lies levels - 1 below it.
std::string nested(int levels, const std::string& inner = "") {
    std::string out;
    for (int i = 0; i < levels; ++i)
        out += "<e>";
    out += inner;
    for (int i = 0; i < levels; ++i)
        out += "</e>";
    return out;
}

// The value reached by following the key "e" `levels` times from the document's object.
const DataValue* descend(const DataValue& value, int levels) {
    const DataValue* at = &value;
    // Stops at the first missing key and returns null, so a test can tell a chain that is too
    // short from one that ends in an empty value. Zero levels give back the value itself.
    for (int i = 0; i < levels && at; ++i)
        at = at->find("e");
    return at;
}

// Nine levels of entities that each repeat the one below ten times: a billion "lol"s when expanded.
std::string billionLaughs() {
    return TestSupport::readFile(std::filesystem::path(BuildPaths::fixtures) / "xml" / "billion-laughs.xml");
}

// Both the exit status and the error output are checked, so a mere warning from xmllint fails too.
// The folder object has to stay in scope until xmllint has read the file.
void expectWellFormed(const std::string& xml) {
    const TestSupport::TemporaryFolder folder;
    const auto file = folder.write("out.xml", xml);
    const auto lint = TestSupport::capture({"xmllint", "--noout", file.string()});
    EXPECT_EQ(lint.status, 0) << lint.err << xml;
    EXPECT_EQ(lint.err, "") << xml;
}

} // namespace

TEST(XMLTests, ReadsDocuments) {
    // Makes sure the fixture really holds the entity chain. An empty text gives the same sentence
    // as a refused one, so without this check the billion laughs row could pass with nothing in
    // the file.
    ASSERT_NE(billionLaughs().find("&lol9;"), std::string::npos);
    struct Case {
        const char* name;
        std::string document;
        std::string expected; // JSON of the value, or the sentence
    };
    // The UTF-16 row passes its length, 18: two bytes of byte-order mark and eight characters of
    // two bytes. Without it the string would end at the first zero byte, right after "<". In the
    // #text row the pieces " one " and " two " are joined first and trimmed only at the outer
    // ends, which leaves two spaces in the middle.
    const Case cases[] = {
        {"two children of one name become an array", "<r><a>1</a><a>2</a><b>3</b></r>",
         R"({"r": {"a": ["1", "2"], "b": "3"}})"},
        {"repeats gathered at the first one's place", "<r><a>1</a><b>2</b><a>3</a></r>",
         R"({"r": {"a": ["1", "3"], "b": "2"}})"},
        {"only an attribute", R"(<r><a x="1"/></r>)", R"({"r": {"a": {"@x": "1"}}})"},
        {"only white space is the empty string", "<r>\n \t </r>", R"({"r": ""})"},
        {"empty element", "<r/>", R"({"r": ""})"},
        {"attributes sorted by name", R"(<r zeta="1" alpha="2" Mid="3"/>)",
         R"({"r": {"@Mid": "3", "@alpha": "2", "@zeta": "1"}})"},
        {"namespace prefix kept, declaration an attribute", R"(<x:r xmlns:x="urn:x"><x:a>1</x:a></x:r>)",
         R"({"x:r": {"@xmlns:x": "urn:x", "x:a": "1"}})"},
        {"CDATA and text merged", "<r>a<![CDATA[<b>&]]>c</r>", R"({"r": "a<b>&c"})"},
        {"text around children kept in one #text, last", "<r> one <c/> two </r>",
         R"({"r": {"c": "", "#text": "one  two"}})"},
        {"attributes, then children, then text", R"(<r b="2" a="1">t<c>x</c></r>)",
         R"({"r": {"@a": "1", "@b": "2", "c": "x", "#text": "t"}})"},
        {"trimming takes Unicode spaces and line breaks", "<r>\xC2\xA0\xE2\x80\xA8x\xE3\x80\x80</r>",
         R"({"r": "x"})"},
        {"entities and character references", "<r>&lt;&amp;&#x263A;</r>", "{\"r\": \"<&\xE2\x98\xBA\"}"},
        {"comments and processing instructions ignored", "<?xml version=\"1.0\"?><!-- c --><r><?pi x?>1</r>",
         R"({"r": "1"})"},
        {"UTF-16 with a byte-order mark", std::string("\xFF\xFE<\0r\0>\0\xE9\0<\0/\0r\0>\0", 18),
         "{\"r\": \"\xC3\xA9\"}"},
        {"not closed", "<r><a></r>", "data.xml isn't well-formed XML."},
        {"no document element", "<?xml version=\"1.0\"?>", "data.xml isn't well-formed XML."},
        {"empty document", "", "data.xml isn't well-formed XML."},
        {"text only", "hello", "data.xml isn't well-formed XML."},
        {"two document elements", "<a/><b/>", "data.xml isn't well-formed XML."},
        {"billion laughs refused", billionLaughs(), "data.xml isn't well-formed XML."},
    };
    for (const auto& c : cases) {
        // A leading brace marks JSON, which is parsed and written again so that its spacing
        // matches what outcome() produces. Anything else is a sentence and compared as it stands.
        // This works because each value expected here is an object keyed by the document element's
        // name.
        const std::string expected =
            c.expected.starts_with("{") ? JSONText::write(json(c.expected)) : c.expected;
        EXPECT_EQ(outcome(c.document), expected) << c.name;
    }
}

TEST(XMLTests, NeverResolvesExternalEntities) {
    const TestSupport::TemporaryFolder folder;
    const auto secret = folder.write("secret.txt", "TOP-SECRET");
    // This DTD declares the entity leak, so the second and third documents reach the marker text
    // only if the DTD is loaded first and the entity is then resolved as well. The second asks for
    // the DTD through a parameter entity, the third as its external subset.
    const auto dtd = folder.write("evil.dtd", "<!ENTITY leak SYSTEM \"file://" + secret.string() + "\">");
    const std::string documents[] = {
        "<!DOCTYPE r [<!ENTITY xxe SYSTEM \"file://" + secret.string() + "\">]><r>&xxe;</r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtd.string() + "\"> %p;]><r>&leak;</r>",
        "<!DOCTYPE r SYSTEM \"file://" + dtd.string() + "\"><r>&leak;</r>",
    };
    // The marker must be absent whether the reader fails or returns a value, which is why the
    // outcome's text is searched instead of compared. Only the first document's exact sentence is
    // pinned below.
    for (const auto& document : documents)
        EXPECT_EQ(outcome(document).find("TOP-SECRET"), std::string::npos) << document;
    EXPECT_EQ(outcome(documents[0]), "data.xml isn't well-formed XML.");
}

TEST(XMLTests, DropsChildrenBelowTheDepthLimit) {
    // Elements at depths 0 to 200 below the document element are kept; their children are not.
    const DataValue kept = readXML(nested(201, "deep"));
    // The first step goes from the document's object to the document element, so 201 steps arrive
    // at the element 200 below it, the deepest one kept.
    ASSERT_NE(descend(kept, 201), nullptr);
    EXPECT_EQ(*descend(kept, 201), DataValue::string("deep"));

    // One level more: the innermost element now lies 201 below the document element and is dropped
    // together with its text.
    const DataValue cut = readXML(nested(202, "deeper"));
    const DataValue* last = descend(cut, 201);
    ASSERT_NE(last, nullptr);
    // Its child was dropped, but it still counts as having one: an object with nothing in it.
    EXPECT_EQ(*last, DataValue::object());

    // The 200 outer elements take depths 0 to 199, so the one with the attribute sits at depth
    // 200. It keeps its attribute and its own text and loses only its child.
    const DataValue withText = readXML(nested(200, "<e a=\"1\">t<e>gone</e></e>"));
    EXPECT_EQ(*descend(withText, 201), json(R"({"@a": "1", "#text": "t"})"));

    // Far deeper than any stack would allow for one frame per level.
    const DataValue huge = readXML(nested(200'000));
    EXPECT_NE(descend(huge, 201), nullptr);
}

TEST(XMLTests, WritesDocuments) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    struct Case {
        const char* name;
        std::string value; // JSON
        std::string body;  // after the declaration
    };
    // Names are cleaned before they are compared: "a b" and "a_b" both become a_b, and the first
    // value wins. A repeated #text also keeps its first value, and an array as an attribute
    // becomes an empty one. The empty array "e" writes no element but leaves an empty line behind.
    // The last row's expected text is split into several literals because a "b" straight after
    // \xBD would be taken as another hexadecimal digit.
    const Case cases[] = {
        {"one key names the root", R"({"doc": {"a": 1, "b": true, "c": null}})",
         "<doc>\n  <a>1</a>\n  <b>true</b>\n  <c></c>\n</doc>\n"},
        {"two keys wrapped in root", R"({"a": "x", "b": "y"})", "<root>\n  <a>x</a>\n  <b>y</b>\n</root>\n"},
        {"a scalar alone", R"("text")", "<root>text</root>\n"},
        {"unsafe names", R"({"1st key": {"ns:tag": "", "é": ""}})",
         "<_1st_key>\n  <ns_tag></ns_tag>\n  <_></_>\n</_1st_key>\n"},
        {"attributes and text",
         R"({"r": {"@id": "7", "@list": [1], "@on": false, "#text": "t", "#text": "u"}})",
         "<r id=\"7\" list=\"\" on=\"false\">t</r>\n"},
        {"escaping in text and attributes", R"({"r": {"@q": "a&<>\"'", "v": "a&<>\"'"}})",
         "<r q=\"a&amp;&lt;&gt;&quot;'\">\n  <v>a&amp;&lt;&gt;&quot;'</v>\n</r>\n"},
        {"arrays become repeated siblings, nested arrays flattened", R"({"r": {"i": [1, [2, 3]], "e": []}})",
         "<r>\n  <i>1</i>\n  <i>2</i>\n  <i>3</i>\n\n</r>\n"},
        {"text before children on the first line", R"({"r": {"#text": "t", "c": {"d": "x"}}})",
         "<r>t\n  <c>\n    <d>x</d>\n  </c>\n</r>\n"},
        {"a top-level array gets one root holding items", R"([1, {"a": 2}])",
         "<root>\n  <item>1</item>\n  <item>\n    <a>2</a>\n  </item>\n</root>\n"},
        {"a single key holding an array", R"({"list": ["a", "b"]})",
         "<list>\n  <item>a</item>\n  <item>b</item>\n</list>\n"},
        {"an empty top-level array", "[]", "<root></root>\n"},
        {"repeated attribute names keep the first", R"({"r": {"@a b": "1", "@a_b": "2", "@a b": "3"}})",
         "<r a_b=\"1\"></r>\n"},
        {"characters XML forbids become U+FFFD", "{\"r\": \"a\\u0001b\\u001Fc\\uFFFEd\\uFFFFe\\tf\"}",
         "<r>a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c\xEF\xBF\xBD"
         "d\xEF\xBF\xBD"
         "e\tf</r>\n"},
    };
    for (const auto& c : cases) {
        const std::string written = StructuredText::writeXML(json(c.value));
        EXPECT_EQ(written, head + c.body) << c.name;
        expectWellFormed(written);
    }
}

TEST(XMLTests, WrittenDocumentsReadBack) {
    // Attribute keys first and in name order, then children: the same object comes back, except
    // that numbers and booleans become strings and a one-item array becomes the item.
    const DataValue written = json(R"({"doc": {"@id": 5, "@kind": "x", "name": "n", "flag": true,
        "tags": ["a", "b"], "one": ["only"], "child": {"@z": "1", "#text": "t"}}})");
    // Differs from the written value in three places: 5 and true come back as strings, and the
    // list ["only"] comes back as its single item.
    const DataValue expected = json(R"({"doc": {"@id": "5", "@kind": "x", "name": "n", "flag": "true",
        "tags": ["a", "b"], "one": "only", "child": {"@z": "1", "#text": "t"}}})");
    EXPECT_EQ(readXML(StructuredText::writeXML(written)), expected);
}

TEST(XMLTests, OddValuesStillMakeWellFormedDocuments) {
    // Spells the control characters U+0001 to U+001F as JSON escapes, so they pass through the
    // JSON parser and reach the writer as real characters. Zero is left out.
    std::string controls;
    for (int c = 1; c < 0x20; ++c) {
        // Each escape takes seven bytes: a backslash, "u", four digits and the terminating zero.
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04X", c);
        controls += escape;
    }
    const std::string values[] = {
        R"({"": {"@": "", "#text": 1, "-x": {"@-": [], "@xmlns": "urn:a"}, "xml": [[[]]], "a b": {}}})",
        R"([[1, 2], [], {"@a": "attribute under item"}, null, false])",
        "{\"\\ud83d\\ude00\": \"" + controls + "x\"}",
        R"({"r": {"#text": {"nested": "ignored"}, "@x": {"y": 1}}})",
    };
    // No exact text is expected here, only that xmllint and our own reader both accept the result.
    for (const auto& value : values) {
        const std::string written = StructuredText::writeXML(json(value));
        expectWellFormed(written);
        EXPECT_NO_THROW(readXML(written)) << written;
    }
    // Bytes that aren't UTF-8 in a string made elsewhere.
    expectWellFormed(StructuredText::writeXML(DataValue::object({{"r", DataValue::string("a\xFF\xC3z")}})));
}

} // namespace XMLTestsFile
