/*
 * Checks the property list reader and writer, with JSON as the notation for the values on both
 * sides. Reading goes through readOutcome, which gives a value or a refusal as one string, so both
 * kinds share a table. Writing is first matched against XML fragments, then its output is handed
 * to Python's plistlib, to xmllint and to the reader itself. That last test has no skip, so it
 * needs both programs installed.
 */
#include <gtest/gtest.h>

#include <string>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/PropertyLists.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace PropertyListsTestsFile {

using namespace DataTestSupport;

namespace {

using KilnhouseCore::BakeError;
using KilnhouseCore::DataValue;
using KilnhouseCore::JSONText;
namespace PropertyList = KilnhouseCore::PropertyList;

std::string xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

// The value as JSON, or the failure's sentence.
std::string readOutcome(std::string_view bytes) {
    try {
        // The name given here is the one the malformed-list sentences quote.
        return JSONText::write(PropertyList::read(TestSupport::bytes(bytes), "list.plist"));
    } catch (const BakeError& error) {
        return error.errorDescription();
    }
}

// The outermost array is at depth 0, so the innermost of n arrays is at n - 1 and `inner` is at n.
std::string arrays(int levels, const std::string& inner = "") {
    std::string out;
    for (int i = 0; i < levels; ++i)
        out += "<array>";
    out += inner;
    for (int i = 0; i < levels; ++i)
        out += "</array>";
    return out;
}

// Python's plistlib reading a file, printed as JSON with its keys in file order.
std::string pythonJSON(const std::filesystem::path& file) {
    const auto outcome = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import plistlib, json, sys\n"
         "print(json.dumps(plistlib.load(open(sys.argv[1], 'rb')), ensure_ascii=False), end='')",
         file.string()});
    // An ASSERT would need a function returning void; with EXPECT the failure is recorded and
    // whatever Python printed is still returned.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.out;
}

} // namespace

TEST(PropertyListsTests, ReadsIntoDataValues) {
    const std::string deep200 = arrays(200);              // innermost array at depth 199
    const std::string deep201 = arrays(201);              // innermost array at depth 200
    const std::string scalar200 = arrays(200, "<true/>"); // the boolean at depth 200
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected; // JSON, or the sentence
    };
    // Ordering raw code points would put e followed by U+0301 before f. The expected order has it
    // after f, beside U+00E9, because canonically equal spellings sort as one, yet both entries
    // stay. The list that is both too deep and malformed must be reported as malformed, so the
    // depth refusal can't come before the rest has been parsed.
    const Case cases[] = {
        {"keys sorted by code point",
         xml("<dict><key>b</key><true/><key>a</key><true/><key>C</key><true/></dict>"),
         R"({"C": true, "a": true, "b": true})"},
        {"a repeated key keeps its last value",
         xml("<dict><key>k</key><string>1</string><key>j</key><string>2</string><key>k</key><string>3</"
             "string></dict>"),
         R"({"j": "2", "k": "3"})"},
        {"canonically equal keys sort together",
         xml("<dict><key>f</key><true/><key>e\xCC\x81</key><false/><key>\xC3\xA9</key><true/></dict>"),
         "{\"f\": true, \"e\xCC\x81\": false, \"\xC3\xA9\": true}"},
        {"numbers keep their decimal text",
         xml("<array><integer>0x10</integer><integer>-7</integer><real>3.0</real><real>1.50</real>"
             "<integer>18446744073709551615</integer></array>"),
         R"([16, -7, 3, 1.5, 18446744073709551615])"},
        {"dates as ISO 8601 and data as Base64",
         xml("<array><date>2024-05-01T12:00:00Z</date><data>AAEC/w==</data></array>"),
         R"(["2024-05-01T12:00:00Z", "AAEC/w=="])"},
        {"old text form", "{ b = (1, \"two\"); a = <00ff>; }", R"({"a": "AP8=", "b": ["1", "two"]})"},
        {"depth 199 is read", xml(deep200),
         JSONText::write(json(std::string(200, '[') + std::string(200, ']')))},
        {"an array at depth 200 is refused", xml(deep201), "This property list is nested too deeply."},
        {"a scalar at depth 200 is refused", xml(scalar200), "This property list is nested too deeply."},
        {"far too deep", xml(arrays(5000)), "This property list is nested too deeply."},
        {"malformed, however deep", xml(arrays(250) + "<oops/>"), "list.plist isn't a valid property list."},
        {"not a list at all", "just some; text = ", "list.plist isn't a valid property list."},
        {"empty file", "", "list.plist isn't a valid property list."},
    };
    for (const auto& c : cases) {
        // An expected text that opens with a brace or bracket is JSON, and writing it again gives
        // it the same spacing as the outcome. A refusal sentence therefore must not begin with
        // either character.
        const std::string expected = c.expected.starts_with("{") || c.expected.starts_with("[")
                                         ? JSONText::write(json(c.expected))
                                         : c.expected;
        EXPECT_EQ(readOutcome(c.bytes), expected) << c.name;
    }
}

TEST(PropertyListsTests, KeyedArchiverUIDsReadAsNull) {
    // [UID 5, true] in the binary form.
    std::string list("bplist00\xA2\x01\x02\x80\x05\x09", 14);
    // Where the three objects start: the array at 8, the UID at 11, the boolean at 13. Changing
    // the bytes above moves these offsets.
    list += std::string("\x08\x0B\x0D", 3);
    // The 32-byte trailer: one-byte offsets and references, three objects, object 0 on top, and
    // the offset table at 14 (0x0E), which is the length of the part before it.
    list += std::string(6, '\0') + "\x01\x01" + std::string(7, '\0') + "\x03" + std::string(8, '\0') +
            std::string(7, '\0') + "\x0E";
    EXPECT_EQ(readOutcome(list), JSONText::write(json("[null, true]")));
}

TEST(PropertyListsTests, WritesXMLPropertyLists) {
    struct Case {
        const char* name;
        std::string value;    // JSON
        std::string expected; // the document between <plist version="1.0"> and </plist>, or the sentence
    };
    // A refusal names the place of the null from root, with dots before keys and indexes in
    // brackets. The check covers members that a later one with the same key replaces, so the first
    // b is refused though only the second would be written.
    const Case cases[] = {
        {"null inside an array under a key", R"({"items": [null]})",
         "Property lists can't store empty (null) values, found at root.items[0]."},
        {"null at the top", "null", "Property lists can't store empty (null) values, found at root."},
        {"null overwritten by a later key still refused", R"({"a": {"b": null, "b": 1}})",
         "Property lists can't store empty (null) values, found at root.a.b."},
        {"a repeated key keeps its last value", R"({"k": 1, "k": 2})",
         "<dict>\n\t<key>k</key>\n\t<integer>2</integer>\n</dict>\n"},
        {"empty containers", R"([[], {}])", "<array>\n\t<array/>\n\t<dict/>\n</array>\n"},
        {"escaping and forbidden characters", R"(["a&<>\"\u0001\r"])",
         "<array>\n\t<string>a&amp;&lt;&gt;&quot;\xEF\xBF\xBD&#13;</string>\n</array>\n"},
    };
    for (const auto& c : cases) {
        std::string outcome;
        try {
            outcome = PropertyList::write(json(c.value));
        } catch (const BakeError& error) {
            outcome = error.errorDescription();
        }
        // The XML fragments begin with a tag, so this word is enough to tell a refusal from a
        // document.
        if (c.expected.starts_with("Property")) {
            EXPECT_EQ(outcome, c.expected) << c.name;
            continue;
        }
        // With the plist tags around it the fragment must be the whole content, while whatever
        // precedes the opening tag is left free.
        EXPECT_NE(outcome.find("<plist version=\"1.0\">\n" + c.expected + "</plist>\n"), std::string::npos)
            << c.name << "\n"
            << outcome;
    }
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it is written
    // as a real. 1e400 is past the range of a double and becomes +infinity, and -0 becomes the
    // integer 0.
    const std::string numbers =
        PropertyList::write(json(R"([42, 1.5, -0, 9223372036854775808, 1e400, "x"])"));
    EXPECT_NE(numbers.find("<integer>42</integer>\n\t<real>1.5</real>\n\t<integer>0</integer>\n"
                           "\t<real>9223372036854775808</real>\n\t<real>+infinity</real>\n"),
              std::string::npos)
        << numbers;
    // A number whose text is no number at all is the real 0.
    EXPECT_NE(PropertyList::write(DataValue::number("abc")).find("<real>0</real>"), std::string::npos);
}

TEST(PropertyListsTests, OurOutputReadsBackInPythonAndXmllint) {
    const TestSupport::TemporaryFolder folder;
    // XML parsers turn a raw CR LF into LF, so "lines" survives only because the writer escapes
    // the CR. The keys are out of order on purpose of the comparison below, which expects them
    // sorted in the file.
    const DataValue value =
        json(R"({"name": "Calyxa", "sizes": [1, -2, 3.25, 1e300], "on": true, "off": false,
        "nested": {"z": [], "y": {}, "x": "caf\u00e9 \ud83d\ude00 <&>"}, "lines": "a\r\nb"})");
    const auto file = folder.write("out.plist", PropertyList::write(value));
    EXPECT_EQ(pythonJSON(file),
              R"({"lines": "a\r\nb", "name": "Calyxa", "nested": {"x": "café 😀 <&>", "y": {}, "z": []}, )"
              R"("off": false, "on": true, "sizes": [1, -2, 3.25, 1e+300]})");
    const auto lint = TestSupport::capture({"xmllint", "--noout", file.string()});
    EXPECT_EQ(lint.status, 0) << lint.err;
    EXPECT_EQ(lint.err, "");
    // And our own reader gives the value back with its keys sorted.
    EXPECT_EQ(
        PropertyList::read(TestSupport::bytes(TestSupport::readFile(file)), "out.plist"),
        json(R"({"lines": "a\r\nb", "name": "Calyxa", "nested": {"x": "caf\u00e9 \ud83d\ude00 <&>", "y": {},
                  "z": []}, "off": false, "on": true, "sizes": [1, -2, 3.25, 1e+300]})"));
}

} // namespace PropertyListsTestsFile
