/*
 * Feeds Evernote exports to MoreDocuments::evernote and compares the single HTML page it returns,
 * in which the notes follow one another with a rule between them. One test covers a realistic
 * export, one the order in which Evernote's own tags are replaced by HTML, and one the time stamps
 * that noteDate takes and the sentences thrown for unusable exports. The page shows a note's date
 * in the form noteDate gives, so the first test calls noteDate itself to build the text it
 * expects.
 */
#include <gtest/gtest.h>

#include <string>

#include "KilnhouseCore/Documents/NoteExports.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace NoteExportsTestsFile {

using namespace KilnhouseCore;

namespace {

// The sentence of the BakeError thrown for this export. It names the file, so the fixed "n.enex"
// turns up in the expected texts.
std::string failure(std::string_view data) {
    return TestSupport::sentenceOf<BakeError>([&] { MoreDocuments::evernote(data, "n.enex"); });
}

} // namespace

TEST(Evernote, NotesBecomeOnePage) {
    // As the program exports: a DOCTYPE naming a remote DTD (never fetched), CDATA bodies, resources.
    const std::string enex = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE en-export SYSTEM "http://xml.evernote.com/pub/evernote-export3.dtd">
<en-export export-date="20240201T100000Z" application="Evernote" version="10">
  <note>
    <title>Groceries &amp; more</title>
    <created>20240131T093000Z</created>
    <content><![CDATA[<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE en-note SYSTEM "http://xml.evernote.com/pub/enml2.dtd"><en-note style="x"><div><en-todo checked="true"/>milk</div><div><en-todo checked="false"/>eggs<en-todo/></div><en-media hash="ab" type="image/png"/><en-media hash="cd" type="image/png"></en-media></en-note>]]></content>
    <resource><data encoding="base64">iVBORw0KGgo=</data><mime>image/png</mime><resource-attributes><file-name>title</file-name></resource-attributes><title>not a title</title></resource>
  </note>
  <note>
    <content><![CDATA[<en-note>plain</en-note>]]></content>
    <created>20240131T093000+0100</created>
  </note>
</en-export>
)";
    const std::string page = MoreDocuments::evernote(enex, "n.enex");
    const auto date = MoreDocuments::noteDate("20240131T093000Z");
    // The date is dereferenced below, so the test has to stop here if there is none.
    ASSERT_TRUE(date);
    EXPECT_NE(date->find("2024"), std::string::npos);
    // The second note has no title and gets the fallback heading, and its stamp ends in an offset
    // instead of Z, so it has no date line. The title inside the resource must not replace the
    // note's own. A to-do counts as ticked only with checked="true"; "false" and no attribute both
    // give the empty box.
    const std::string expected =
        "<html><head><meta charset=\"utf-8\"></head><body>\n"
        "<h1>Groceries &amp; more</h1>\n"
        "<p><small>" + *date + "</small></p>\n"
        "<div><div>\u2611 milk</div><div>\u2610 eggs\u2610 </div><i>[attachment]</i><i>[attachment]</i></en-media></div>\n"
        "<hr>\n"
        "<h1>Untitled note</h1>\n"
        "<div>plain</div>\n"
        "</body></html>";
    EXPECT_EQ(page, expected);
}

TEST(Evernote, TagsAreRewrittenOneKindAtATime) {
    // Each kind of tag runs to the first ">" after it, and what one kind's removal joins counts for the next.
    const struct {
        const char* content;
        const char* body;
    } cases[] = {
        {"<en-<?xml?>todo/>x", "\u2610 x"},
        {"<!doctype en-note><!DocType x>y", "y"},
        {"<?xml version=\"1.0\">text<?xml?>", "<?xml version=\"1.0\">text"},
        {"a<en-media hash=\"a\"", "a<en-media hash=\"a\""},
        {"<en-todo/>checked=\"true\">", "\u2610 checked=\"true\">"},
        {"</en-note <en-note>", "</div>"},
        {"<en-note <en-media/>", "<div>[attachment]</i>"},
        {"<en-todolist checked=\"true\"><en-notes>", "\u2611 <div>"},
    };
    for (const auto& c : cases) {
        const std::string page = MoreDocuments::evernote(
            std::string("<en-export><note><content><![CDATA[") + c.content + "]]></content></note></en-export>", "n.enex");
        // The div comes from the en-note tag, so contents without one stand bare between the
        // heading and the end of the page.
        EXPECT_EQ(page, "<html><head><meta charset=\"utf-8\"></head><body>\n<h1>Untitled note</h1>\n" +
                            std::string(c.body) + "\n</body></html>")
            << c.content;
    }
}

TEST(Evernote, DatesAndRefusals) {
    // White space around the stamp is ignored. 2024 is a leap year, so 29 February exists, and
    // years reach back to 1.
    for (const char* stamp : {" 20240131T093000Z\n", "20240229T120000Z", "18991231T235959Z", "00010101T000000Z"})
        EXPECT_TRUE(MoreDocuments::noteDate(stamp)) << stamp;
    // Refused are offsets, fractions, other layouts, days the calendar lacks (29 February 2023, 30
    // February), month 13, hour 24, second 60, and a letter l in place of a digit.
    for (const char* stamp : {"20240131T093000+0100", "20240131T093000.123Z", "", "2024-01-31", "20230229T120000Z",
                              "20240230T000000Z", "20241301T000000Z", "20240131T240000Z", "20240131T235960Z",
                              "2024013lT000000Z"})
        EXPECT_FALSE(MoreDocuments::noteDate(stamp)) << stamp;
    // A well-formed export without notes and one that breaks off in the middle get different
    // sentences.
    EXPECT_EQ(failure("<en-export></en-export>"), "n.enex has no notes.");
    EXPECT_EQ(failure("<en-export><note><title>cut"), "n.enex isn't a valid Evernote export.");
}

} // namespace NoteExportsTestsFile
