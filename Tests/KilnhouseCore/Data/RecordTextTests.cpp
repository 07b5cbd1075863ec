/*
 * Checks three readers in BinaryData: properties files, Windows registry exports and HAR logs,
 * each compared with a value parsed from JSON. The first two take text, while har takes an already
 * parsed value and reshapes it. The tables of cases call these readers directly; the tests that go
 * through the hub, DataConverter::read, write real files and so also cover the choice of reader
 * and the decoding of bytes. One test reads the configuration of an installed OpenJDK 17 and is
 * skipped where it is missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/BinaryData.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "TestSupport.h"

namespace RecordTextTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

using namespace DataTestSupport;

namespace {

using V = DataValue;

// Little-endian UTF-16 of ASCII text.
std::string utf16LE(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

// A backslash at the end of a line joins the next one without its indentation, so Blob comes out
// as hex:01,02,03. The digits after dword: are hexadecimal, which makes 00000010 the number 16,
// and @ stands for the key's default value.
const char* const demoRegistry = "Windows Registry Editor Version 5.00\n"
                                 "\n"
                                 "[HKEY_CURRENT_USER\\Software\\Demo]\n"
                                 "@=\"x\"\n"
                                 "\"Name\"=\"C:\\\\Temp\"\n"
                                 "\"Count\"=dword:00000010\n"
                                 "\"Blob\"=hex:01,02,\\\n"
                                 "  03\n";

const char* const demoExpected = R"json({"HKEY_CURRENT_USER\\Software\\Demo":
    {"(Default)": "x", "Name": "C:\\Temp", "Count": 16, "Blob": "hex:01,02,03"}})json";

// Expects plain LF input: text that already had CR LF would come out with two CRs before each LF.
std::string withCRLF(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace

TEST(PropertiesReader, ReadsKeysValuesAndComments) {
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {"a=1\nb: two\n\n# note\n! note\nc", R"({"a": "1", "b": "two", "c": ""})"},
        {"ratio: 1=2\na=b:c", R"({"ratio": "1=2", "a": "b:c"})"},
        {"v=line\\none\\ttab", R"({"v": "line\none\ttab"})"},
        {"u=\\u00e9 \\= \\: \\\\n", R"({"u": "\\u00e9 \\= \\: \\\n"})"},
        {"key = first \\\n   second", R"({"key": "first second"})"},
        {"k=ends\\\\\nnext=1", R"({"k": "ends\\\\", "next": "1"})"},
        {"k=a\\\n# still the value\nx=1", R"({"k": "a# still the value", "x": "1"})"},
        {"k=a\\\n\n# comment", R"({"k": "a"})"},
        {"k=a\\\r\n  b\r\nz=2\r\n", R"({"k": "ab", "z": "2"})"},
        {"k=1\nk=2", R"({"k": "1", "k": "2"})"},
        {"  spaced key  =  value  ", R"({"spaced key": "value"})"},
        {"\t\xE3\x80\x80k=v\xE2\x80\x83", R"({"k": "v"})"},
        {"a=1\xE2\x80\xA8"
         "b=2\xC2\x85"
         "c=3\x0B"
         "d=4\x0C"
         "e=5\r"
         "f=6",
         R"({"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6"})"},
        // A mark joining "=" makes another character, so ":" separates.
        {"a=\xCC\xB8"
         "b:c",
         "{\"a=\xCC\xB8"
         "b\": \"c\"}"},
        // A last line still asking for a continuation keeps what it has.
        {"k=tail\\", R"({"k": "tail"})"},
        {"", "{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BinaryData::properties(c.text), json(c.expected)) << c.text;
}

// A hand-written file in the style of a resource bundle, read through the hub.
TEST(PropertiesReader, ReadsAResourceBundle) {
    const TestSupport::TemporaryFolder folder;
    // Only the invalid last byte turns into U+FFFD, and the accented letters before it still read
    // as UTF-8. PlainText differs here: it takes a whole file as Windows-1252 once any of it is
    // invalid.
    const fs::path file = folder.write("Messages_fr.properties", "# Messages\xC2\xA0pour l'application\n"
                                                                 "greeting=Bonjour, {0} \\u00e0 vous\n"
                                                                 "farewell = Au revoir\\n\\tà bientôt\n"
                                                                 "long.message = Ceci est un message \\\n"
                                                                 "               sur deux lignes\n"
                                                                 "path=C:\\\\Program Files\\\\App\n"
                                                                 "empty=\n"
                                                                 "bad=\xFF\n");
    EXPECT_EQ(DataConverter::read(file),
              json(R"({"greeting": "Bonjour, {0} \\u00e0 vous", "farewell": "Au revoir\n\tà bientôt",
                      "long.message": "Ceci est un message sur deux lignes",
                      "path": "C:\\\\Program Files\\\\App", "empty": "", "bad": "\uFFFD"})"));
}

TEST(PropertiesReader, ReadsTheJavaRuntimesOwnFiles) {
    // The values checked below are those of this installation's own files, so a machine where they
    // have been edited would fail the test.
    const fs::path folder = "/etc/java-17-openjdk";
    if (!fs::exists(folder / "security/java.security") || !fs::exists(folder / "logging.properties"))
        GTEST_SKIP() << "no OpenJDK 17 configuration on this machine";
    const V security = BinaryData::properties(TestSupport::readFile(folder / "security/java.security"));
    EXPECT_EQ(*security.find("package.access"), str("sun.misc.,sun.reflect.,org.GNOME.Accessibility."));
    EXPECT_EQ(*security.find("package.definition"), str("sun.misc.,sun.reflect."));
    EXPECT_TRUE(security.find("jdk.certpath.disabledAlgorithms")->text().starts_with("MD2, MD5, SHA1 jdkCA"));
    // Commented-out settings whose lines end in a backslash stay comments.
    EXPECT_EQ(security.find("Group.SHA2ECDSA"), nullptr);
    for (const auto& [key, value] : security.members()) {
        EXPECT_FALSE(key.starts_with("#")) << key;
        EXPECT_TRUE(value.isString()) << key;
    }
    const V logging = BinaryData::properties(TestSupport::readFile(folder / "logging.properties"));
    EXPECT_EQ(*logging.find("handlers"), str("java.util.logging.ConsoleHandler"));
    EXPECT_EQ(*logging.find(".level"), str("INFO"));
    EXPECT_EQ(*logging.find("java.util.logging.FileHandler.pattern"), str("%h/java%u.log"));
}

TEST(RegistryReader, ReadsKeysAndValues) {
    EXPECT_EQ(BinaryData::registry(demoRegistry), json(demoExpected));
    EXPECT_EQ(BinaryData::registry(withCRLF(demoRegistry)), json(demoExpected));
    // A dword becomes a number only if its digits are hexadecimal and fit in 32 bits: FFFFFFFF is
    // 4294967295, while xyz, no digits at all and the nine digits of 100000000 stay text with
    // their prefix. Case doesn't matter in the prefix. Lines before the first header are dropped,
    // lines without = are skipped, and a repeated header starts another member of the same name. A
    // line splits at its first =.
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {"[K]\n\"a\"=dword:xyz\n\"b\"=dword:FFFFFFFF\n\"c\"=dword:\n\"d\"=DWORD:0000001f\n\"e\"=dword:"
         "100000000",
         R"({"K": {"a": "dword:xyz", "b": 4294967295, "c": "dword:", "d": 31, "e": "dword:100000000"}})"},
        {"[K]\n[K]\n\"a\"=\"1\"\n[]\n", R"({"K": {}, "K": {"a": "1"}, "": {}})"},
        {"\"early\"=\"dropped\"\n[K]\n; comment=kept\nno equals here\n", R"({"K": {"; comment": "kept"}})"},
        {"[K]\n\"path\"=\"a\\\\\\\\b\\\"c\"\n", R"({"K": {"path": "a\\\\b\\\"c"}})"},
        {"[K]\n\"e\"=\"\"\n\"q\"=\"\n\"u\"=\"open\n", R"({"K": {"e": "", "q": "", "u": "ope"}})"},
        {"[K]\n\"x\"=hex(2):25,00,\\\n  41,00\n\"gone\"=-\n\"s\"=hex(7):61,00,\\\n",
         R"({"K": {"x": "hex(2):25,00,41,00", "gone": "-", "s": "hex(7):61,00,"}})"},
        {"[K]\n\"=\"=\"v\"\n\"a=b\"=\"c\"\n", R"({"K": {"": "=\"v", "a": "b\"=\"c\""}})"},
        {"[-HKEY_CURRENT_USER\\Old]\n", R"({"-HKEY_CURRENT_USER\\Old": {}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BinaryData::registry(c.text), json(c.expected)) << c.text;
}

// Registry exports are UTF-16 with a byte-order mark; older ones are plain 8-bit text, whose even
// length must not make them read as UTF-16.
TEST(RegistryReader, DecodesTheHubsEncodings) {
    const TestSupport::TemporaryFolder folder;
    const std::string exported = withCRLF(demoRegistry);
    EXPECT_EQ(DataConverter::read(folder.write("bom.reg", "\xFF\xFE" + utf16LE(exported))),
              json(demoExpected));
    EXPECT_EQ(DataConverter::read(folder.write("nobom.reg", utf16LE(exported))), json(demoExpected));
    std::string bigEndian = "\xFE\xFF";
    // The zero byte is built as a string of length 1, because the literal "\0" would convert to an
    // empty string.
    for (const char c : exported)
        bigEndian += std::string(1, '\0') + c;
    EXPECT_EQ(DataConverter::read(folder.write("be.reg", bigEndian)), json(demoExpected));

    std::string old = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Old]\r\n\"Name\"=\"v\"\r\n";
    // With an odd length the file couldn't be UTF-16 in the first place and the check would prove
    // nothing, so a line break pads it.
    if (old.size() % 2)
        old += "\n";
    EXPECT_EQ(DataConverter::read(folder.write("old.reg", old)),
              json(R"({"HKEY_CURRENT_USER\\Software\\Old": {"Name": "v"}})"));
    // As with properties files, a byte that isn't valid UTF-8 becomes U+FFFD; there is no fallback
    // to Windows-1252, which would have given é.
    EXPECT_EQ(DataConverter::read(folder.write("latin.reg", "[K]\n\"n\"=\"caf\xE9\"\n")),
              json(R"({"K": {"n": "caf\uFFFD"}})"));
}

TEST(HARReader, FlattensEntries) {
    // The entries go from complete to useless: one with no response, one whose request and content
    // have the wrong type, and the bare number 42. Each still gives a record with the same seven
    // fields, so records and entries keep matching by position. What can't be found is null, and
    // what is found is copied whatever its type, as the object under status shows.
    const V log = json(R"({"log": {"version": "1.2", "creator": {"name": "browser", "version": "1"},
        "entries": [
          {"startedDateTime": "2024-05-01T12:00:00.000Z", "time": 1234.5,
           "request": {"method": "GET", "url": "https://example.test/", "headers": []},
           "response": {"status": 200, "content": {"size": 5120, "mimeType": "text/html"}}},
          {"startedDateTime": "2024-05-01T12:00:01.000Z", "time": 12,
           "request": {"method": "POST", "url": "https://example.test/api"}},
          {"request": "not an object", "response": {"status": {"odd": true}, "content": []}},
          42
        ]}})");
    EXPECT_EQ(BinaryData::har(log), json(R"([
        {"started": "2024-05-01T12:00:00.000Z", "method": "GET", "url": "https://example.test/", "status": 200,
         "type": "text/html", "bytes": 5120, "time_ms": 1234.5},
        {"started": "2024-05-01T12:00:01.000Z", "method": "POST", "url": "https://example.test/api",
         "status": null, "type": null, "bytes": null, "time_ms": 12},
        {"started": null, "method": null, "url": null, "status": {"odd": true}, "type": null, "bytes": null,
         "time_ms": null},
        {"started": null, "method": null, "url": null, "status": null, "type": null, "bytes": null,
         "time_ms": null}])"));
    // An empty log is still a HAR log, so the result is an empty list and not the log object.
    EXPECT_EQ(BinaryData::har(json(R"({"log": {"entries": []}})")), V::array());
    // JSON that is no HAR log stays what it is.
    for (const char* other : {R"({"log": {"entries": {}}})", R"({"log": []})", "[1, 2]", "\"text\""})
        EXPECT_EQ(BinaryData::har(json(other)), json(other)) << other;
}

TEST(HARReader, ReadsThroughTheHub) {
    const TestSupport::TemporaryFolder folder;
    // Neither the capitals in the extension nor the byte-order mark before the JSON may keep the
    // hub from reading this as a HAR log.
    const fs::path file = folder.write(
        "session.HAR", "\xEF\xBB\xBF{\"log\":{\"entries\":[{\"startedDateTime\":\"t\",\"time\":1.50,"
                       "\"request\":{\"method\":\"GET\",\"url\":\"u\"},\"response\":{\"status\":304,"
                       "\"content\":{\"size\":0,\"mimeType\":\"\"}}}]}}");
    const V records = DataConverter::read(file);
    // Stops the test on a wrong count, since the next lines index the first record.
    ASSERT_EQ(records.items().size(), 1u);
    EXPECT_EQ(*records.items()[0].find("time_ms"), V::number("1.50"));
    EXPECT_EQ(*records.items()[0].find("status"), V::number("304"));
}

} // namespace RecordTextTestsFile
