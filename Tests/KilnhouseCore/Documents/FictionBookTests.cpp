/*
 * Checks the conversion of FictionBook XML into an HTML page, from the bottom up. The first tests
 * cover the XML layer, which strips prefixes from element names and passes start, text and end
 * events to callbacks, whatever encoding the bytes are in. The next ones compare converted books
 * with exact HTML, using helpers that wrap bodies in a full book and strip the fixed page frame
 * again. The last one goes through files and expects the same page as the in-memory route, or a
 * refusal.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace FictionBookTestsFile {

using namespace KilnhouseCore;
using MoreDocuments::Mapper;

namespace {

// Pages must start with exactly this text; its length is also used to cut the frame off.
constexpr std::string_view opening = R"(<html><head><meta charset="utf-8"></head><body>)";

// The author's name and the picture are there to be ignored: the mapping tests compare whole
// pages, so a trace of either would show. Title and bodies go in unescaped, so callers write
// entities such as &amp; themselves.
std::string book(std::string_view bodies, std::string_view title = "") {
    return R"(<?xml version="1.0" encoding="UTF-8"?><FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0">)"
           "<description><title-info><book-title>" +
           std::string(title) +
           "</book-title><author><first-name>Not Shown</first-name></author></title-info></description>" +
           std::string(bodies) +
           "<binary id=\"c.png\" content-type=\"image/png\">iVBORw0KGgo=</binary></FictionBook>";
}

// The checks are EXPECT because ASSERT can't be used in a function that returns a value. The 14 is
// the length of "</body></html>", seven characters for each tag.
std::string bodyOf(std::string_view page) {
    EXPECT_TRUE(page.starts_with(opening));
    EXPECT_TRUE(page.ends_with("</body></html>"));
    return std::string(page.substr(opening.size(), page.size() - opening.size() - 14));
}

// The name given here, b.fb2, is what the expected sentences begin with.
std::string failure(std::string_view data) {
    return TestSupport::sentenceOf<BakeError>([&] { MoreDocuments::fictionBook(data, "b.fb2"); });
}

} // namespace

TEST(XMLMapper, LocalNames) {
    // The result is the last piece between colons that isn't empty: "a:b:c" gives "c", and
    // "title:" gives "title". A name made only of colons has no such piece and comes back whole.
    const struct {
        std::string name, local;
    } cases[] = {{"fb:p", "p"},       {":", ":"}, {"", ""},    {"a:b:c", "c"},
                 {"title:", "title"}, {"p", "p"}, {"::", "::"}};
    for (const auto& c : cases)
        EXPECT_EQ(Mapper::local(c.name), c.local) << c.name;
}

TEST(XMLMapper, EventsWithPrefixesCDATAAndForeignEncodings) {
    std::vector<std::string> events;
    // One mapper serves all the parses below, so a parse must leave nothing behind that disturbs
    // the next.
    Mapper mapper;
    // Only the element name has lost its prefix; the attribute is still reported as "l:href".
    mapper.onStart = [&](std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
        events.push_back("<" + std::string(name) + (attributes.empty() ? "" : " " + attributes[0].name));
    };
    mapper.onText = [&](std::string_view text) { events.push_back(std::string(text)); };
    mapper.onEnd = [&](std::string_view name) { events.push_back("/" + std::string(name)); };
    // Neither prefix is declared, and the input is accepted all the same. The CDATA content
    // arrives as ordinary text, with its markup characters untouched.
    ASSERT_TRUE(mapper.parse(R"(<x:a l:href="y"><![CDATA[<b>&]]></x:a>)"));
    EXPECT_EQ(events, (std::vector<std::string>{"<a l:href", "<b>&", "/a"}));

    // Encodings that expat alone can't read: single-byte sets and two-byte ones, through ICU.
    const struct {
        // The first two rows spell the same word in two single-byte sets, and GBK and Big5 encode
        // the same two characters, so the expected UTF-8 repeats.
        std::string encoding, bytes, text;
    } cases[] = {
        {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"Shift_JIS", "\x93\xfa\x96\x7b", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"GBK", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"Big5", "\xA4\xA4\xA4\xE5", "\xE4\xB8\xAD\xE6\x96\x87"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        events.clear();
        EXPECT_TRUE(
            mapper.parse("<?xml version=\"1.0\" encoding=\"" + c.encoding + "\"?><p>" + c.bytes + "</p>"));
        // The list has exactly one text entry, so the converted text must arrive in a single call.
        EXPECT_EQ(events, (std::vector<std::string>{"<p", c.text, "/p"}));
    }
    // An encoding that can't be used makes the parse return false instead of guessing. UTF-7 is
    // refused too, although ICU has a converter for it.
    EXPECT_FALSE(mapper.parse(R"(<?xml version="1.0" encoding="no-such-set"?><p>x</p>)"));
    EXPECT_FALSE(mapper.parse(R"(<?xml version="1.0" encoding="UTF-7"?><p>x</p>)"));
}

TEST(FictionBook, Mapping) {
    // An empty html field marks input that must be refused. A title directly in a body becomes h1
    // and each enclosing section adds one, up to h6: seven sections would give 8 and are held at
    // 6. Paragraphs inside a title lose their tags and leave a space behind, hence "One Two ".
    const struct {
        std::string bodies, html;
    } cases[] = {
        {"<body><section><title><p>One</p><p>Two</p></title></section></body>", "<h2>One Two </h2>\n"},
        {"<body><title><p>Book</p></title></body>", "<h1>Book </h1>\n"},
        {"<body>" + std::string(7 * 9, ' ') + "</body>", ""},
        {"<body><section><section><section><section><section><section><section><title>Deep</title>"
         "</section></section></section></section></section></section></section></body>",
         "<h6>Deep</h6>\n"},
        {"<body><p>a<empty-line/>b</p></body>", "<p>a<br>b</p>\n"},
        {"<body><poem><stanza><v>line</v></stanza><text-author>Who</text-author></poem></body>",
         "<blockquote><p>line</p>\n<p>Who</p>\n</blockquote>\n"},
        {"<body><p><emphasis>i</emphasis><strong>b</strong><strikethrough>s</strikethrough>x<sub>2</sub>"
         "<sup>3</sup><code>c</code></p><subtitle>*</subtitle><epigraph><cite>q</cite></epigraph></body>",
         "<p><i>i</i>\n<b>b</b>\n<s>s</s>\nx<sub>2</sub>\n<sup>3</sup>\n<code>c</code>\n</p>\n<h3>*</h3>\n"
         "<blockquote><blockquote>q</blockquote>\n</blockquote>\n"},
        {"<body><table><tr><th>h</th><td>d</td></tr></table></body>",
         "<table><tr><th>h</th>\n<td>d</td>\n</tr>\n</table>\n"},
        {"<body><p>x &amp; &lt;y&gt; \"q\" 'a'</p><binary>AAAA</binary></body>",
         "<p>x &amp; &lt;y&gt; &quot;q&quot; 'a'</p>\n"},
        {"<body><p>main</p></body><body name=\"notes\"><section><title><p>N</p></title></section></body>",
         "<p>main</p>\n<h2>N </h2>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bodies);
        // The body here is 63 spaces. The book does have a title, which shows that a title alone
        // doesn't count as text.
        if (c.html.empty()) {
            EXPECT_EQ(failure(book(c.bodies, "Title")), "b.fb2 has no book text.");
            continue;
        }
        // No title is passed, so the page has no heading beyond those the bodies produce.
        EXPECT_EQ(bodyOf(MoreDocuments::fictionBook(book(c.bodies), "b.fb2")), c.html);
    }
    // An empty-line outside a body gives nothing.
    EXPECT_EQ(bodyOf(MoreDocuments::fictionBook(
                  "<FictionBook><empty-line/><body><p>x</p></body></FictionBook>", "b")),
              "<p>x</p>\n");
}

TEST(FictionBook, TitlePrefixesAndRefusals) {
    // The title loses the white space around it and is escaped again on output, so the ampersand
    // stays an entity.
    EXPECT_EQ(
        bodyOf(MoreDocuments::fictionBook(book("<body><p>x</p></body>", " Tom &amp; Jerry\n"), "b.fb2")),
        "<h1>Tom &amp; Jerry</h1>\n<p>x</p>\n");
    // A title of blanks only must not leave an empty h1 behind.
    EXPECT_EQ(bodyOf(MoreDocuments::fictionBook(book("<body><p>x</p></body>", "   "), "b.fb2")),
              "<p>x</p>\n");
    const std::string plain =
        "<FictionBook><body><section><title><p>T</p></title><p>a<emphasis>b</emphasis></p>"
        "</section></body></FictionBook>";
    const std::string prefixed =
        "<fb:FictionBook xmlns:fb=\"x\"><fb:body><fb:section><fb:title><fb:p>T</fb:p>"
        "</fb:title><fb:p>a<fb:emphasis>b</fb:emphasis></fb:p></fb:section></fb:body>"
        "</fb:FictionBook>";
    // Whole pages are compared, so a prefix on the elements may not change a single byte of the
    // output.
    EXPECT_EQ(MoreDocuments::fictionBook(prefixed, "b"), MoreDocuments::fictionBook(plain, "b"));
    // Empty input counts as malformed XML, while the well-formed book without a body two lines
    // further on is refused for lacking text.
    EXPECT_EQ(failure(""), "b.fb2 isn't valid FictionBook.");
    EXPECT_EQ(failure("<FictionBook><body><p>x</body>"), "b.fb2 isn't valid FictionBook.");
    EXPECT_EQ(failure("<FictionBook><description/></FictionBook>"), "b.fb2 has no book text.");
}

// Files are parsed slice by slice; what can't be read as a file is refused before any parsing.
TEST(XMLInput, FilesReadInSlicesAndRefusals) {
    TestSupport::TemporaryFolder folder;
    std::string paragraphs;
    // The text grows past 3 MiB. Each paragraph has its own number, so a slice that was lost or
    // read twice would show. The é takes two bytes, which the edge of a slice may separate.
    for (int i = 0; paragraphs.size() < (3u << 20); ++i)
        paragraphs += "<p>line " + std::to_string(i) + " caf\xC3\xA9</p>";
    const std::string data = book("<body>" + paragraphs + "</body>", "Long");
    const auto file = folder.write("long.fb2", data);
    // Reading from disk must give the same page as converting the bytes in one piece.
    EXPECT_EQ(MoreDocuments::html(file, "fb2"), MoreDocuments::fictionBook(data, "long.fb2"));
    // The cut at 2 MiB falls among the paragraphs, so the parser has taken in a lot of valid text
    // before the end turns out to be missing. No partial page may come back.
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>(
                  [&] { MoreDocuments::html(folder.write("cut.fb2", data.substr(0, 2u << 20)), "fb2"); }),
              "cut.fb2 isn't valid FictionBook.");

    // Over the limit by its size alone: a sparse file, so nothing is written.
    const auto large = folder.write("large.enex", "");
    // One byte over the limit is enough for the refusal.
    std::filesystem::resize_file(large, MoreDocuments::maxXMLFileBytes + 1);
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { MoreDocuments::html(large, "enex"); }),
              "large.enex is too large to convert.");

    std::filesystem::create_directory(folder.path() / "folder.fb2");
    // Opening a pipe for reading normally waits for a writer, and there is none here. If pipes
    // weren't turned away, this test could hang rather than fail.
    ASSERT_EQ(::mkfifo((folder.path() / "pipe.fdx").c_str(), 0600), 0);
    // These are file system errors, not BakeErrors, so code that catches only BakeError will not
    // see them.
    for (const auto& [name, ext] :
         {std::pair{"missing.fb2", "fb2"}, {"folder.fb2", "fb2"}, {"pipe.fdx", "fdx"}})
        EXPECT_THROW(MoreDocuments::html(folder.path() / name, ext), std::filesystem::filesystem_error)
            << name;
}

} // namespace FictionBookTestsFile
