/*
 * Checks how translation files are recognised, read, written and converted, mostly through tables
 * of small inputs with the exact result expected. A read catalog is flattened into one string, or
 * replaced by the error's sentence, so that successful and failing inputs share a table and one
 * comparison. Writers are compared character by character first, then their files are read back
 * and given to outside tools, in tests that skip themselves when a tool is not installed. The
 * .strings reader is also compared with a regular expression on random text and run on very long
 * input. Tests that touch the disk work in temporary folders of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/Translations.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "Platform/Regex.h"
#include "TestSupport.h"

namespace TranslationTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;
using Localization::Entry;
using TestSupport::TemporaryFolder;

namespace {

using TestSupport::bakeSentence;

// One line per entry: key, then language=text pairs, then the comment after "#"; then the languages.
std::string describe(const Localization::Catalog& catalog) {
    std::string out;
    // Entries come out in catalog order, but the texts inside one entry follow the order of its
    // values, which is sorted by language code. The Zebra entry of the string catalog case
    // therefore prints de, en, fr although its file names fr first.
    for (const Entry& entry : catalog.entries) {
        out += entry.key + " |";
        for (const auto& [language, text] : entry.values)
            out += " " + language + "=" + text;
        // The mark is written for an empty comment too, so "b #" (an empty comment was read) and
        // "b" (there was no comment) stay different results in the expected strings.
        if (entry.comment)
            out += " #" + *entry.comment;
        out += "\n";
    }
    // The catalog's own language list is printed separately because its order carries meaning: the
    // string catalog case expects "en de fr", source language first, while its entry lists de
    // before en. Conversion later depends on which language leads.
    out += "languages:";
    for (const std::string& language : catalog.languages)
        out += " " + language;
    return out;
}

// The file read, described, or the sentence it fails with.
std::string readOutcome(const fs::path& file) {
    // Only BakeError is turned into text. Any other exception leaves this function and fails the
    // test, so a reader can't hide an unexpected error behind a sentence.
    try {
        return describe(Localization::read(file));
    } catch (const BakeError& error) {
        return error.errorDescription();
    }
}

Entry entry(std::string key, std::string text, std::optional<std::string> comment = std::nullopt,
            std::string language = "en") {
    // The inner braces make a map with a single language. Tests that need several languages for
    // one key build the Entry directly instead of calling this helper.
    return Entry{std::move(key), {{std::move(language), std::move(text)}}, std::move(comment)};
}

ConversionContext context(const TemporaryFolder& folder) {
    // Each call makes a new job, so two conversions in one test share no job state, and the work
    // folder is the test's own temporary folder.
    ConversionContext result;
    result.job = std::make_shared<BakeJob>();
    result.work = folder.path();
    return result;
}

// Four units, one for each way of finding a key. The id wins for "greeting", the source text
// serves when there is no id, resname is used for "byname", and the unit without a source is
// dropped, so three entries come out of four units.
const char* const xliff12 = R"(<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file source-language="en" target-language="fr" datatype="plaintext" original="a">
    <body>
      <trans-unit id="greeting"><source>Hello</source><target>Bonjour</target><note>Start screen</note></trans-unit>
      <trans-unit><source>Keyed by source</source><target>Par la source</target></trans-unit>
      <trans-unit id="nosource"><target>Seul</target></trans-unit>
      <trans-unit resname="byname"><source>Name</source></trans-unit>
    </body>
  </file>
</xliff>
)";

} // namespace

// The name and the first part of the content are passed in as arguments, so the paths under /x
// need no file behind them. Only the last part, which goes through the inspector, writes real
// files.
TEST(TranslationTests, DetectsByExtensionAndContent) {
    struct Case {
        const char* name;
        const char* head;
        bool expected;
    };
    // For .strings, .xcstrings, .po and .pot the name decides, even with an empty head, and case
    // doesn't matter (Doc.XLIFF, messages.PO). For .arb, .xlf, .resx and .xml the head must
    // confirm it: {"title": "x"} is plain JSON until "@@locale" or a matching "@title" appears,
    // and <datum> must not pass for <data. Android needs both a resources root and a string
    // element, which is why the head with only plurals is refused.
    const Case cases[] = {
        {"app_en.arb", R"({"@@locale": "en"})", true},
        {"app_en.arb", R"({"title": "x", "@title": {}})", true},
        {"app_en.arb", R"({"title": "x"})", false},
        {"Doc.XLIFF", "<?xml version=\"1.0\"?><xliff version=\"2.0\">", true},
        {"doc.xlf", "<?xml version=\"1.0\"?><html>", false},
        {"Strings.resx", "<root><resheader name=\"resmimetype\">", true},
        {"Strings.resx", "<root><data name=\"a\">", true},
        {"Strings.resx", "<root><datum>", false},
        {"Localizable.strings", "", true},
        {"Catalog.xcstrings", "{}", true},
        {"messages.PO", "", true},
        {"template.pot", "anything", true},
        {"strings.xml", "<resources>\n  <string name=\"a\">b</string>", true},
        {"strings.xml", "<resources>\n  <plurals name=\"a\">", false},
        {"data.xml", "<catalog><string name=\"a\">", false},
        {"notes.txt", "msgid \"a\"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Localization::detect(fs::path("/x") / c.name, c.head), c.expected)
            << c.name << " " << c.head;
    // The same answer has to come through the service interface, which is the way other parts of
    // the engine reach the translation code.
    EXPECT_TRUE(Services::data().isLocalization("/x/a.strings", ""));

    const TemporaryFolder folder;
    // The inspector reads from disk, so both files exist here. They share the .xml extension and
    // differ in content: the Android resources become the localization family, while the bare
    // catalog element falls back to the data family.
    const SourceInfo android = SourceInspector::inspect(folder.write(
        "strings.xml",
        "<?xml version=\"1.0\"?>\n<resources>\n  <string name=\"a\">b</string>\n</resources>\n"));
    EXPECT_EQ(android.family, FileFamily::localization);
    EXPECT_EQ(android.detail, "Translations");
    EXPECT_EQ(SourceInspector::inspect(folder.write("data.xml", "<catalog/>")).family, FileFamily::data);
}

// Each row names a file, gives its bytes and states the whole outcome. Since readOutcome() returns
// a string in either case, a row that expects "x.strings has no translations." sits beside rows
// that expect entries.
TEST(TranslationTests, ReadsEachFormat) {
    struct Case {
        const char* what;
        // Folder names belong to the input, because the language can come from them: de.lproj
        // gives de, values-es gives es and values-zh-rCN gives zh-rCN. Without such a folder or a
        // language inside the file the rows expect en.
        const char* path; // inside the temporary folder
        std::string content;
        std::string expected; // describe() or the sentence
    };
    const Case cases[] = {
        // Apple .strings
        {"comment, escapes, a pair over several lines, a pair without ; and line comments",
         "Localizable.strings",
         "// line comment\n/*  Shown on start \n */\n\"greeting\" = \"Hello\\nthere\";\n"
         "\"multi\"\n  =\n  \"line\"\n  ;\n\"broken\" = \"no semicolon\"\n\"quote \\\"q\\\"\" = "
         "\"back\\\\slash\\U00e9\";\n",
         "greeting | en=Hello\nthere #Shown on start\nmulti | en=line\nquote \"q\" | en=back\\slashU00e9\n"
         "languages: en"},
        {"a folder named x.lproj gives the language", "de.lproj/Localizable.strings", "\"a\" = \"b\";",
         "a | de=b\nlanguages: de"},
        {"two comments before one pair are taken together", "x.strings", "/* one */ /* two */ \"a\" = \"b\";",
         "a | en=b #one */ /* two\nlanguages: en"},
        {"a pair without ; is skipped with its comment", "x.strings",
         "/* c */ \"a\" = \"b\" \"k\" = \"v\";\n\"x\" = \"y\";", "k | en=v\nx | en=y\nlanguages: en"},
        {"a comment whose pair is broken reaches over it to the next comment", "x.strings",
         "/* c */ \"a\" = \"b\" /* d */ \"k\" = \"v\";", "k | en=v #c */ \"a\" = \"b\" /* d\nlanguages: en"},
        {"an empty comment is a comment", "x.strings", "/**/\"a\" = \"b\";", "a | en=b #\nlanguages: en"},
        {"an unclosed comment leaves the pairs after it", "x.strings", "/* open \"a\" = \"b\";",
         "a | en=b\nlanguages: en"},
        {"nothing matches", "x.strings", "// just a comment\n", "x.strings has no translations."},
        // string catalogs
        {"catalog languages and the key as the source text", "Localizable.xcstrings",
         R"({"sourceLanguage": "en", "strings": {
              "Zebra": {"comment": "Animal", "localizations": {
                 "fr": {"stringUnit": {"state": "translated", "value": "Zèbre"}},
                 "de": {"stringUnit": {"value": "Zebra-de"}},
                 "es": {"variations": {}}}},
              "Apple": {}}, "version": "1.0"})",
         "Apple | en=Apple\nZebra | de=Zebra-de en=Zebra fr=Zèbre #Animal\nlanguages: en de fr"},
        {"catalog without strings", "a.xcstrings", R"({"sourceLanguage": "en"})",
         "a.xcstrings isn't a valid string catalog."},
        {"catalog syntax error names the file", "a.xcstrings", R"({"strings": {,}})",
         "a.xcstrings isn't valid JSON: expected a key"},
        // ARB
        {"arb language from values-es, numbers skipped, descriptions", "values-es/app.arb",
         R"({"title": "Título", "@title": {"description": "Window title"}, "count": 3, "b": "B"})",
         "b | es=B\ntitle | es=Título #Window title\nlanguages: es"},
        {"arb locale", "app.arb", R"({"@@locale": "pt_BR", "a": "x"})", "a | pt_BR=x\nlanguages: pt_BR"},
        {"arb not an object", "app.arb", "[1]", "app.arb isn't valid ARB."},
        {"arb syntax error names the file", "app.arb", "{\"a\": }",
         "app.arb isn't valid JSON: unexpected character"},
        // gettext
        {"po header, comments, continuations, plurals and context", "fr.lproj/messages.po",
         "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
         "#. Greeting\n#: src/main.c:10\nmsgid \"Hello\"\nmsgstr \"Bonjour\"\n\n"
         "msgid \"\"\n\"Long \"\n\"key\"\nmsgstr \"\"\n\"Longue \"\n\"clé\"\n\n"
         "msgctxt \"menu\"\nmsgid \"File\"\nmsgid_plural \"Files\"\nmsgstr[0] \"Fichier\"\nmsgstr[1] "
         "\"Fichiers\"\n",
         "Hello | fr=Bonjour #Greeting\nLong key | fr=Longue clé\nFile | fr=\nlanguages: fr"},
        {"a comment between two entries belongs to the first", "a.pot",
         "msgid \"a\"\nmsgstr \"\"\n# note\nmsgid \"b\"\nmsgstr \"\"\n",
         "a | en= #note\nb | en=\nlanguages: en"},
        {"windows line ends", "a.po",
         "#. c\r\nmsgid \"a\"\r\nmsgstr \"b\"\r\n\r\nmsgid \"x\"\r\nmsgstr \"y\"\r\n",
         "a | en=b #c\nx | en=y\nlanguages: en"},
        {"only the header", "a.po", "msgid \"\"\nmsgstr \"x\"\n", "a.po has no translations."},
        {"the header's language wins over the folder's", "values-de/app.po",
         "msgid \"\"\nmsgstr \"\"\n\"Project-Id-Version: app\\n\"\n\"Language: fr_CA\\n\"\n\n"
         "msgid \"Hello\"\nmsgstr \"Bonjour\"\n",
         "Hello | fr_CA=Bonjour\nlanguages: fr_CA"},
        {"a template's empty language keeps the default", "app.pot",
         "msgid \"\"\nmsgstr \"Language: \\n\"\n\nmsgid \"Hello\"\nmsgstr \"\"\n", "Hello | en=\nlanguages: en"},
        {"a later entry without an id is no header", "app.po",
         "msgid \"Hello\"\nmsgstr \"Hi\"\n\nmsgid \"\"\nmsgstr \"Language: de\\n\"\n\nmsgid \"Bye\"\nmsgstr \"Ciao\"\n",
         "Hello | en=Hi\nBye | en=Ciao\nlanguages: en"},
        // XLIFF
        {"xliff 1.2", "a.xliff", xliff12,
         "greeting | en=Hello fr=Bonjour #Start screen\nKeyed by source | en=Keyed by source fr=Par la "
         "source\n"
         "byname | en=Name\nlanguages: en fr"},
        {"xliff 2.0 with segments", "b.xlf",
         R"(<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en" trgLang="de">
              <file id="f"><unit id="u1"><notes><note>First</note></notes>
                <segment><source>One</source><target>Eins</target></segment>
                <segment><source>Two</source><target>Zwei</target></segment></unit>
              <unit id="u2"><segment><source>Three</source></segment></unit></file></xliff>)",
         "u1 | de=Zwei en=Two #First\nu2 | en=Three\nlanguages: de en"},
        {"a target language equal to the source replaces the source", "c.xlf",
         R"(<xliff><file source-language="en" target-language="en"><trans-unit id="a"><source>x</source>)"
         R"(<target>y</target></trans-unit></file></xliff>)",
         "a | en=y\nlanguages: en"},
        {"broken xliff", "a.xlf", "<xliff><file></xliff>", "a.xlf isn't valid XLIFF."},
        {"xliff declaring entities is refused", "a.xlf",
         "<!DOCTYPE xliff [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><xliff><file><trans-unit id=\"a\">"
         "<source>&e;</source></trans-unit></file></xliff>",
         "a.xlf isn't valid XLIFF."},
        // .NET resources
        {"resx texts, comments, and typed resources skipped", "Strings.fr.resx",
         R"(<root><resheader name="resmimetype"><value>text/microsoft-resx</value></resheader>
              <data name="Title" xml:space="preserve"><value>Hello &amp; welcome</value><comment>Window</comment></data>
              <data name="Icon" type="System.Drawing.Bitmap"><value>AAAA</value></data>
              <data name="Plain"><value>Text</value></data></root>)",
         "Title | en=Hello & welcome #Window\nPlain | en=Text\nlanguages: en"},
        {"broken resx", "a.resx", "<root><data>", "a.resx isn't valid .NET resources."},
        // Android
        {"android escapes, markup and arrays", "res/values-zh-rCN/strings.xml",
         R"(<resources><string name="its">It\'s \"quoted\"\nnext</string>
              <string name="bold">Say <b>hi</b></string>
              <string-array name="arr"><item>one</item></string-array>
              <string name="plain">Plain</string></resources>)",
         "its | zh-rCN=It's \"quoted\"\nnext\nplain | zh-rCN=Plain\nlanguages: zh-rCN"},
        {"only plurals", "strings.xml",
         R"(<resources><plurals name="n"><item quantity="one">one</item></plurals></resources>)",
         "strings.xml has no translations."},
        {"another extension reads as Android resources", "strings.txt",
         R"(<resources><string name="a">b</string></resources>)", "a | en=b\nlanguages: en"},
        {"broken android resources", "strings.xml", "<resources><string name=\"a\">",
         "strings.xml isn't valid Android resources."},
    };
    for (const Case& c : cases) {
        // A new folder for each row matters because names such as x.strings and a.po repeat, and
        // the writer of one row must not meet the file of another.
        const TemporaryFolder folder;
        EXPECT_EQ(readOutcome(folder.write(c.path, c.content)), c.expected) << c.what;
    }
}

TEST(TranslationTests, ReadsXMLFilesInOtherEncodings) {
    const TemporaryFolder folder;
    // The byte E9 is é in ISO-8859-1 but is not valid UTF-8 by itself, so the expected "Café"
    // appears only if the reader honours the encoding named in the XML declaration.
    const fs::path latin = folder.write(
        "latin.xlf", "<?xml version='1.0' encoding='ISO-8859-1'?><xliff><file source-language=\"fr\">"
                     "<trans-unit id=\"a\"><source>Caf\xE9</source></trans-unit></file></xliff>");
    EXPECT_EQ(readOutcome(latin), "a | fr=Café\nlanguages: fr");

    // FF FE is the byte order mark of little-endian UTF-16, so in every unit that follows the low
    // byte comes first.
    std::string utf16 = "\xFF\xFE";
    for (const char c : std::string("<?xml version=\"1.0\" encoding=\"utf-16\"?><root><data name=\"t\">"
                                    "<value>\xC3\xA9t\xC3\xA9</value></data></root>")) {
        // Every character here is ASCII except é, written as its UTF-16 code unit.
        if (c == '\xC3')
            continue;
        // The é arrives as two UTF-8 bytes, C3 and A9. The first was skipped above and the second
        // becomes E9, which together with the zero byte below forms the unit 00E9. An ASCII letter
        // such as t goes through unchanged and gives 74 00.
        utf16 += c == '\xA9' ? '\xE9' : c;
        utf16 += '\0';
    }
    EXPECT_EQ(readOutcome(folder.write("Strings.resx", utf16)), "t | en=été\nlanguages: en");
}

TEST(TranslationTests, StringsReaderFindsWhatThePatternFinds) {
    // The reader scans by hand; a regular expression engine with the pattern is the reference.
    const Platform::Regex pattern(
        R"re((?:/\*\s*(.*?)\s*\*/\s*)?"((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"\s*;)re",
        Platform::Regex::dotMatchesLineSeparators);
    // The fragments are chosen to collide: lone quotes, half comment marks, single backslashes and
    // ready-made pairs. The line separator and the no-break space are there because the reader and
    // the pattern must agree on what counts as white space and on what a dot matches.
    const std::string_view pieces[] = {
        "\"", "\"a\"", "\"\\\"\"", " = ", "=",      ";", "\"k\" = \"v\";", "/* c */", "/*",    "*/", "*",
        "/",  " ",     "\\",       "\n",  "\u2028", "é", "\\n\"",          "\"é\"",   "\u00a0"};
    // Backslash escapes as the reader removes them, applied to the pattern's captures.
    const auto unescaped = [](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A backslash takes the next character with it, so n, t and r become control
            // characters and anything else stands for itself: \" gives a quote. The pattern pairs
            // each backslash with a character, so the bounds check below only keeps the index
            // inside the text.
            if (text[i] != '\\') {
                out += text[i];
            } else if (i + 1 < text.size()) {
                const char c = text[++i];
                out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
            }
        }
        return out;
    };
    // The seed is fixed and the raw generator output is reduced with %, so the same 20000 texts
    // are tried on every platform and a failure can be repeated. The standard's distribution
    // classes don't promise equal results across libraries.
    std::mt19937 random(7);
    int matched = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Between 0 and 11 fragments, so the empty text is tried as well.
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i)
            text += pieces[random() % std::size(pieces)];
        std::string expected;
        for (const auto& match : pattern.allMatches(text)) {
            expected += unescaped(match.group(text, 2)) + "=" + unescaped(match.group(text, 3));
            // This asks whether the comment group took part in the match, not whether it holds
            // text. An empty comment still adds "#", as the reader keeps an empty comment apart
            // from none.
            if (match.groups[1])
                expected += "#" + std::string(match.group(text, 1));
            expected += "\n";
        }
        std::string got;
        // Parsing throws when a text holds no pair. Entries are appended only after parse() has
        // returned, so the string is then still empty and has to equal an equally empty
        // expectation.
        try {
            for (const Entry& e : Localization::parse(text, "strings", "x.strings", "en").entries)
                got += e.key + "=" + e.values.at("en") + (e.comment ? "#" + *e.comment : "") + "\n";
        } catch (const BakeError&) {
        }
        EXPECT_EQ(got, expected) << text;
        matched += !expected.empty();
    }
    // Guards the comparison itself: if the fragments hardly ever formed a pair, both sides would
    // be empty in nearly all rounds and the equality above would prove little.
    EXPECT_GT(matched, 1000);
}

// No time is measured. A reader that rescanned the rest from each of 200,000 starts would need
// steps in the order of 40,000,000,000, so a loss of linear behaviour shows as a test that seems
// to hang.
TEST(TranslationTests, StringsReaderStaysLinearOnHostileText) {
    // Each of these makes a backtracking matcher rescan the rest of the text from every start.
    const std::size_t count = 200'000;
    std::string comments, escapedQuotes, unclosed;
    for (std::size_t i = 0; i < count; ++i) {
        // A comment and a pair that lacks its semicolon. Each copy looks like the start of a match
        // and fails only at the point where the next copy begins.
        comments += "/* c */ \"k\" = \"v\" ";
        escapedQuotes += "\\\"";
    }
    // The quote put in front opens a string in which every later quote is escaped, so its end is
    // searched for through the whole text and never found.
    escapedQuotes = "\"" + escapedQuotes;
    unclosed = "/*" + std::string(count, '"') + comments;
    for (const std::string& text : {comments, escapedQuotes, unclosed})
        EXPECT_EQ(bakeSentence([&] { Localization::parse(text, "strings", "x.strings", "en"); }),
                  "x.strings has no translations.");
    // One complete pair at the very end must still be found. Directly before it stands "v", not
    // the end of a comment, so the entry has no comment in spite of the 200,000 comments earlier
    // in the text.
    const auto good = Localization::parse(comments + "\"last\" = \"pair\";", "strings", "x.strings", "en");
    ASSERT_EQ(good.entries.size(), 1u);
    EXPECT_EQ(good.entries[0].key, "last");
    EXPECT_FALSE(good.entries[0].comment);
}

TEST(TranslationTests, WritesTheThreeFormats) {
    const std::vector<Entry> entries = {
        entry("greeting.title", "Tab\tLF\nQuote\"Back\\CR\r", "Says */ hi"),
        entry("it's -- fine", "It's <b> & \"x\"", "a -- b --- c & <d>"),
        Entry{"multi", {{"de", "Hallo"}, {"en", "Hello"}}, std::nullopt},
    };
    EXPECT_EQ(Localization::text(entries, "en", OutputFormat::appleStrings),
              "/* Says * / hi */\n\"greeting.title\" = \"Tab\\tLF\\nQuote\\\"Back\\\\CR\\r\";\n\n"
              "/* a -- b --- c & <d> */\n\"it's -- fine\" = \"It's <b> & \\\"x\\\"\";\n\n"
              "\"multi\" = \"Hello\";\n");
    EXPECT_EQ(Localization::text(entries, "de", OutputFormat::po),
              "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
              "#. Says */ hi\nmsgid \"greeting.title\"\nmsgstr \"Tab\\tLF\\nQuote\\\"Back\\\\CR\\r\"\n\n"
              "#. a -- b --- c & <d>\nmsgid \"it's -- fine\"\nmsgstr \"It's <b> & \\\"x\\\"\"\n\n"
              "msgid \"multi\"\nmsgstr \"Hallo\"\n");
    // With no language given, the first value is taken, here de. Names keep letters and turn other
    // characters into underscores one by one: "it's -- fine" becomes it_s____fine, with four for
    // the space, two hyphens and space. A carriage return is written as &#13; because an XML
    // parser turns a literal one into a line feed. Hyphens in the comment are spaced apart because
    // XML forbids "--" there.
    EXPECT_EQ(Localization::text(entries, std::nullopt, OutputFormat::androidStrings),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<resources>\n"
              "    <!-- Says */ hi -->\n"
              "    <string name=\"greeting_title\">Tab\tLF\\nQuote&quot;Back\\CR&#13;</string>\n"
              "    <!-- a - - b - - - c &amp; &lt;d&gt; -->\n"
              "    <string name=\"it_s____fine\">It\\'s &lt;b&gt; &amp; &quot;x&quot;</string>\n"
              "    <string name=\"multi\">Hallo</string>\n</resources>\n");

    EXPECT_EQ(Localization::text({}, std::nullopt, OutputFormat::po),
              "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n\n");
    EXPECT_EQ(Localization::text({}, std::nullopt, OutputFormat::appleStrings), "\n");
    // Each of the two line break characters becomes a space, hence the double space. A break left
    // in the comment would put "lines" on a line of its own, outside the comment.
    EXPECT_NE(Localization::text({entry("a", "x", "two\r\nlines")}, "en", OutputFormat::po)
                  .find("\n#. two  lines\n"),
              std::string::npos);
    EXPECT_EQ(bakeSentence([&] { Localization::text(entries, "en", OutputFormat::json); }),
              "JSON isn't a translation format.");

    const TemporaryFolder folder;
    const fs::path target = folder / "out.strings";
    Localization::write(entries, "en", OutputFormat::appleStrings, target);
    EXPECT_EQ(TestSupport::readFile(target), Localization::text(entries, "en", OutputFormat::appleStrings));
    // The target now exists, so a second write has to throw instead of replacing the file.
    EXPECT_THROW(Localization::write(entries, "en", OutputFormat::appleStrings, target),
                 fs::filesystem_error);
}

TEST(TranslationTests, WrittenFilesReadBackTheSame) {
    // Between them the three entries cover tab, line feed, carriage return, quotes, backslashes
    // and non-ASCII letters, in keys and comments as well as in texts.
    const std::vector<Entry> entries = {
        entry("greeting", "Tab\tLF\nQuote\"Back\\slash CR\r end", "Shown first"),
        entry("apostrophe", "It's \"x\" & <y> — ünïcode", std::nullopt),
        entry("key with \\ and \"", "plain", "comment with \" quotes"),
    };
    struct Case {
        OutputFormat format;
        const char* name;
    };
    for (const Case c :
         {Case{OutputFormat::appleStrings, "Localizable.strings"}, Case{OutputFormat::po, "m.po"}}) {
        const TemporaryFolder folder;
        Localization::write(entries, "en", c.format, folder / c.name);
        const auto catalog = Localization::read(folder / c.name);
        // Whole entries are compared, comments and language included. This works because the
        // entries use en, which is also what the reader assumes for these two file names.
        EXPECT_EQ(catalog.entries, entries) << c.name;
    }
    // Android names lose characters and comments are not read, but the texts come back whole.
    const TemporaryFolder folder;
    Localization::write(entries, "en", OutputFormat::androidStrings, folder / "strings.xml");
    const auto catalog = Localization::read(folder / "strings.xml");
    // Fatal on purpose: the loop below indexes both lists by the same position.
    ASSERT_EQ(catalog.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(catalog.entries[i].values, entries[i].values) << i;
    // Space, backslash and space give three underscores, and space and quote give two. Since keys
    // change like this, the loop above pairs entries by position and not by key.
    EXPECT_EQ(catalog.entries[2].key, "key_with___and__");
}

TEST(TranslationTests, TableFormBothWays) {
    const std::vector<Entry> entries = {
        Entry{"a", {{"en", "A"}, {"fr", "Á"}}, std::string("note")},
        Entry{"b", {{"fr", "B"}}, std::nullopt},
    };
    // Every row gets every column. The missing English text of "b" and its missing comment become
    // empty strings, so the rows form a regular table.
    EXPECT_EQ(Localization::table(entries, {"en", "fr"}),
              JSONText(R"([{"key": "a", "en": "A", "fr": "Á", "comment": "note"},
                           {"key": "b", "en": "", "fr": "B", "comment": ""}])")
                  .parse());

    struct Case {
        const char* what;
        const char* table;
        std::string expected; // entries as key=text#comment, or the sentence
    };
    // Column names match without regard to case. After key and comment, the first remaining column
    // holds the text, so French is used and German ignored. A row with an empty key is dropped, an
    // empty comment counts as none, and true becomes the text "true". An empty table has no
    // columns at all and so fails on the missing key column.
    const Case cases[] = {
        {"key, comment and the first other column",
         R"([{"Key": "a", "Comment": "c", "French": "x", "German": "y"},
             {"Key": "", "Comment": "", "French": "skipped"}, {"Key": "b", "Comment": "", "French": true}])",
         "a=x#c b=true "},
        {"id before name: name is the text", R"([{"id": 7, "name": "Seven"}])", "7=Seven "},
        {"arrays of scalars have generated column names", R"([["x", "y"]])",
         "Translation tables need a \"key\" column."},
        {"only key and comment", R"([{"KEY": "a", "comment": "c"}])",
         "Translation tables need a column with the text."},
        {"no rows", "[]", "Translation tables need a \"key\" column."},
        {"nested values", R"([{"key": "a", "text": [1]}])",
         "Tables need a list of flat records. This data has nested lists or objects, which would be lost."},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            for (const Entry& e : Localization::entries(JSONText(c.table).parse())) {
                // A table column isn't known to be a language, so the single text of an entry is
                // stored under the fixed name "value".
                EXPECT_EQ(e.values.size(), 1u);
                got += e.key + "=" + e.values.at("value") + (e.comment ? "#" + *e.comment : "") + " ";
            }
        } catch (const BakeError& error) {
            got = error.errorDescription();
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(TranslationTests, ConvertsTranslationFiles) {
    const std::string deFirst = R"(<xliff><file source-language="en" target-language="de">
        <trans-unit id="a"><source>One</source><target>Eins</target></trans-unit>
        <trans-unit id="b"><source>Two</source></trans-unit></file></xliff>)";
    // The same two units as above in the other order. Now the first unit has no target, so en is
    // the first language met and leads the catalog.
    const std::string deLater = R"(<xliff><file source-language="en" target-language="de">
        <trans-unit id="b"><source>Two</source></trans-unit>
        <trans-unit id="a"><source>One</source><target>Eins</target></trans-unit></file></xliff>)";
    const std::string fr = R"(<xliff><file source-language="en" target-language="fr">
        <trans-unit id="a"><source>One</source><target>Un</target></trans-unit></file></xliff>)";
    struct Case {
        const char* what;
        std::string source;
        OutputFormat format;
        std::string expected;
    };
    // A single-language format gets the catalog's leading language. For the first German file that
    // is de, giving Eins for "a" and the fallback Two for "b". With the order reversed en leads,
    // and "a" is written as One although Eins exists. Tables keep all languages as columns and
    // leave the missing German cell empty.
    const Case cases[] = {
        {"en sorts before fr", fr, OutputFormat::appleStrings, "\"a\" = \"One\";\n"},
        {"de sorts before en; units without a target fall back", deFirst, OutputFormat::appleStrings,
         "\"a\" = \"Eins\";\n\n\"b\" = \"Two\";\n"},
        {"a first unit without a target puts en first", deLater, OutputFormat::po,
         "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
         "msgid \"b\"\nmsgstr \"Two\"\n\nmsgid \"a\"\nmsgstr \"One\"\n"},
        {"tables get key, languages and comment", deFirst, OutputFormat::csv,
         "key,de,en,comment\r\na,Eins,One,\r\nb,,Two,\r\n"},
        {"the table goes through the data writers", fr, OutputFormat::json,
         "[\n  {\n    \"key\": \"a\",\n    \"en\": \"One\",\n    \"fr\": \"Un\",\n    \"comment\": \"\"\n  "
         "}\n]\n"},
    };
    for (const Case& c : cases) {
        const TemporaryFolder folder;
        SourceInfo source(folder.write("in.xliff", c.source));
        // Set by hand because the path goes straight into SourceInfo without passing through the
        // inspector.
        source.family = FileFamily::localization;
        const fs::path target = folder / (std::string("out.") + std::string(c.format.fileExtension()));
        Services::data().localizationConvert(source, target, c.format, context(folder));
        EXPECT_EQ(TestSupport::readFile(target), c.expected) << c.what;
    }
    const TemporaryFolder folder;
    SourceInfo broken(folder.write("broken.xliff", "<xliff>"));
    EXPECT_EQ(bakeSentence([&] {
                  Services::data().localizationConvert(broken, folder / "x.po", OutputFormat::po,
                                                       context(folder));
              }),
              "broken.xliff isn't valid XLIFF.");
    // A source that can't be read must not leave an empty or partial target behind.
    EXPECT_FALSE(fs::exists(folder / "x.po"));
}

TEST(TranslationTests, DataSourcesBecomeTranslationFiles) {
    const TemporaryFolder folder;
    const fs::path csv =
        folder.write("table.csv", "Key,Comment,French\r\nhello,Greeting,Bonjour\r\n,,lost\r\n");
    SourceInfo source(csv);
    source.family = FileFamily::data;
    // This goes through the general data conversion, not localizationConvert(): a CSV file is
    // data, and only the target format makes its table into translations.
    Services::data().convert(source, folder / "out.po", OutputFormat::po, context(folder));
    EXPECT_EQ(TestSupport::readFile(folder / "out.po"),
              "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
              "#. Greeting\nmsgid \"hello\"\nmsgstr \"Bonjour\"\n");
    Services::data().convert(source, folder / "out.strings", OutputFormat::appleStrings, context(folder));
    EXPECT_EQ(TestSupport::readFile(folder / "out.strings"), "/* Greeting */\n\"hello\" = \"Bonjour\";\n");

    const fs::path onlyKeys = folder.write("keys.csv", "key,comment\r\na,b\r\n");
    EXPECT_EQ(bakeSentence([&] {
                  DataConverter::write(DataConverter::read(onlyKeys), OutputFormat::androidStrings,
                                       folder / "strings.xml");
              }),
              "Translation tables need a column with the text.");
    // The missing text column has to be noticed before the target is created.
    EXPECT_FALSE(fs::exists(folder / "strings.xml"));
}

// Input for the outside checkers. The control characters 01 and 02 may not appear in XML 1.0 in
// any form, and "<--->" as well as a comment that ends in a hyphen would break an XML comment if
// copied as they are.
const std::vector<Entry> awkwardEntries = {
    entry("greeting", "Bonjour\ttout le monde\r\n«\"guillemets\"» \\ fin\x01", "Shown\r\nfirst\x02 <--->"),
    entry("it's <b>", "C'est -- ça & <i>", "a --- b-"),
    entry("%d files", "%d fichiers"),
};

TEST(TranslationTests, GettextChecksOurPO) {
    if (!TestSupport::hasProgram("msgfmt"))
        GTEST_SKIP() << "msgfmt (package gettext) is not installed";
    const TemporaryFolder folder;
    Localization::write(awkwardEntries, "en", OutputFormat::po, folder / "out.po");
    // The compiled catalog goes to /dev/null, since only the exit status and the messages matter.
    const auto check =
        TestSupport::capture({"msgfmt", "--check-format", "-o", "/dev/null", (folder / "out.po").string()});
    EXPECT_EQ(check.status, 0) << check.err;
    // Warnings don't change the exit status, so the error output must be empty as well.
    EXPECT_EQ(check.err, "");
    // Passing msgfmt shows correct syntax only. Reading the file back shows that the text, with
    // its line break and control character, is still the same.
    EXPECT_EQ(Localization::read(folder / "out.po").entries[0].values.at("en"),
              awkwardEntries[0].values.at("en"));
}

TEST(TranslationTests, XMLLintChecksOurAndroidStrings) {
    if (!TestSupport::hasProgram("xmllint"))
        GTEST_SKIP() << "xmllint (package libxml2-utils) is not installed";
    const TemporaryFolder folder;
    Localization::write(awkwardEntries, "en", OutputFormat::androidStrings, folder / "strings.xml");
    // Without a schema, xmllint checks that the file is well-formed, and --noout keeps it from
    // printing the document.
    const auto lint = TestSupport::capture({"xmllint", "--noout", (folder / "strings.xml").string()});
    EXPECT_EQ(lint.status, 0) << lint.err;
    EXPECT_EQ(lint.err, "");
}

TEST(TranslationTests, ReadsXLIFFFromTranslateToolkit) {
    if (!TestSupport::hasProgram("po2xliff") || !TestSupport::hasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "translate-toolkit is not installed";
    const TemporaryFolder folder;
    // The second message has a line break, an ampersand and a tag, so it is escaped twice on its
    // way, once as gettext and once as XML, before the reader sees it.
    folder.write("in.po", "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                          "#. Greeting shown on start\nmsgid \"Hello\"\nmsgstr \"Bonjour\"\n\n"
                          "msgid \"Line\\nbreak & <tag>\"\nmsgstr \"Ligne\\nsaut & <tag>\"\n");
    const auto made = TestSupport::capture(
        {"po2xliff", "--progress=none", (folder / "in.po").string(), (folder / "out.xlf").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    // The tool names no target language, so only the source texts are read; the header is a unit too.
    EXPECT_EQ(
        readOutcome(folder / "out.xlf"),
        "2 | en-US=Content-Type: text/plain; charset=UTF-8\n\n3 | en-US=Hello #Greeting shown on start\n"
        "4 | en-US=Line\nbreak & <tag>\nlanguages: en-US");

    // The first unit is given an id. The second keeps the one the library assigns, which is why
    // its key is expected as 3. Both languages are named here, so the targets are read too, unlike
    // in the converted file above.
    const std::string script = R"(
import sys
from translate.storage import xliff
store = xliff.xlifffile(sourcelanguage="en", targetlanguage="fr")
unit = store.addsourceunit("Save")
unit.target = "Enregistrer"
unit.setid("save.button")
unit.addnote("Toolbar button", origin="developer")
other = store.addsourceunit("It's <b>")
other.target = "C'est"
open(sys.argv[1], "wb").write(bytes(store))
)";
    const auto api =
        TestSupport::capture({"/usr/bin/python3", "-c", script, (folder / "api.xliff").string()});
    ASSERT_EQ(api.status, 0) << api.err;
    EXPECT_EQ(
        readOutcome(folder / "api.xliff"),
        "save.button | en=Save fr=Enregistrer #Toolbar button\n3 | en=It's <b> fr=C'est\nlanguages: en fr");
}

} // namespace TranslationTestsFile
