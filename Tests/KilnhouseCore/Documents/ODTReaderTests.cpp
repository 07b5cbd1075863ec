/*
 * Reads OpenDocument text files with DocumentConverter::readODT and compares the result, flattened
 * to one line per paragraph or cell by outline. Three tests read files written by pandoc,
 * LibreOffice and python's odf module, and are skipped where those are missing. The other two
 * build packages by hand through the fixture: one packs styles, lists, tables, links and pictures
 * into a single document, the other checks that broken or oversized packages are refused with one
 * fixed sentence within a time limit. In the outlines "-" marks a bullet and "#" a numbered item,
 * and the digit after it is the nesting level, not the item's number.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "KilnhouseCore/Documents/OfficeDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "OfficeDocumentsTestSupport.h"

namespace ODTReaderTestsFile {

using namespace KilnhouseCore;
using namespace OfficeTestSupport;
using TestSupport::TemporaryFolder;

namespace {

// Opens the root element and binds the prefixes used in the tests' XML. It is left open on
// purpose: withContent adds the styles and the body and closes it, and a prefix not bound here
// would make the XML invalid for a namespace-aware parser.
const std::string contentStart = "<?xml version=\"1.0\"?><office:document-content "
                                 "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                                 "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
                                 "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
                                 "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
                                 "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
                                 "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
                                 "xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                                 "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\">";

class ODTReader : public testing::Test {
  protected:
    // Runs once, before the first test of the suite.
    static void SetUpTestSuite() { Platform::ensureGuiApplication(); }
    // GoogleTest makes a new fixture object for each test, so files of the same name in different
    // tests don't meet.
    TemporaryFolder folder;

    // Writes a package whose content.xml holds the given automatic styles and body, and returns
    // its path. Both strings go in as raw XML, so callers escape their own text. Further members,
    // such as pictures or meta.xml, are added through the last argument.
    fs::path withContent(const std::string& name, const std::string& styles, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& more = {}) {
        const fs::path file = folder / name;
        // OpenDocument wants mimetype as the first member of the package, so the order of this
        // list matters.
        std::vector<std::pair<std::string, std::string>> members = {
            {"mimetype", "application/vnd.oasis.opendocument.text"},
            {"content.xml", contentStart + "<office:automatic-styles>" + styles +
                                "</office:automatic-styles><office:body><office:text>" + body +
                                "</office:text></office:body></office:document-content>"}};
        members.insert(members.end(), more.begin(), more.end());
        // An ASSERT returns without a value and so can't be used in a function that returns a
        // path. After a failure here the path is still returned, and the reading that follows may
        // fail too.
        EXPECT_TRUE(writePackage(file, members));
        return file;
    }
};

} // namespace

TEST_F(ODTReader, ReadsWhatPandocWrites) {
    if (!TestSupport::hasProgram("pandoc"))
        GTEST_SKIP() << "pandoc is missing";
    const auto file = pandocDocument(folder, "odt");
    // An empty path means the document couldn't be made. Stopping here keeps that apart from a
    // reading error.
    ASSERT_FALSE(file.empty());
    const auto text = DocumentConverter::readODT(file);
    EXPECT_EQ(text.title(), "Made Elsewhere");
    expectInOrder(outline(text), pandocOutline);
}

// The pandoc document goes through LibreOffice as DOCX and comes back as ODT, so the same outline
// is expected from XML that another program laid out.
TEST_F(ODTReader, ReadsWhatLibreOfficeWrites) {
    if (!TestSupport::hasProgram("pandoc") || !TestSupport::hasProgram("soffice"))
        GTEST_SKIP() << "pandoc or LibreOffice is missing";
    const auto source = pandocDocument(folder, "docx");
    ASSERT_FALSE(source.empty());
    // The result goes to a folder of its own, apart from the source document.
    const auto file = soffice(source, folder / "office", "odt");
    ASSERT_FALSE(file.empty());
    const auto text = DocumentConverter::readODT(file);
    EXPECT_EQ(text.title(), "Made Elsewhere");
    expectInOrder(outline(text), pandocOutline);
}

TEST_F(ODTReader, ReadsWhatPythonOdfWrites) {
    if (!hasPythonModule("odf"))
        GTEST_SKIP() << "python3-odf is missing";
    // Builds the document from objects, so the XML is the module's own. The heading style goes
    // among the named styles and the others among the automatic ones, which makes the reader look
    // in both places. The inner list names no style: its bullet has to come from level 2 of the
    // outer list's style.
    static const std::string script = R"(
import sys
from odf.opendocument import OpenDocumentText
from odf.style import Style, TextProperties
from odf.text import H, P, Span, A, List, ListItem, ListStyle, ListLevelStyleBullet, ListLevelStyleNumber
from odf.table import Table, TableColumn, TableRow, TableCell
from odf.draw import Frame, Image
from odf import dc
out, png = sys.argv[1], sys.argv[2]
doc = OpenDocumentText()
doc.meta.addElement(dc.Title(text='Made By Odf'))
def style(name, family, **properties):
    s = Style(name=name, family=family)
    s.addElement(TextProperties(**properties))
    doc.automaticstyles.addElement(s)
    return s
bold, italic = style('B', 'text', fontweight='bold'), style('I', 'text', fontstyle='italic')
heading = Style(name='Heading_20_1', displayname='Heading 1', family='paragraph')
heading.addElement(TextProperties(fontsize='20pt', fontweight='bold'))
doc.styles.addElement(heading)
bullets, numbers = ListStyle(name='Bullets'), ListStyle(name='Numbers')
bullets.addElement(ListLevelStyleBullet(level=1, bulletchar='*'))
bullets.addElement(ListLevelStyleBullet(level=2, bulletchar='-'))
numbers.addElement(ListLevelStyleNumber(level=1, numformat='1', numsuffix='.'))
doc.automaticstyles.addElement(bullets)
doc.automaticstyles.addElement(numbers)
doc.text.addElement(H(outlinelevel=1, stylename=heading, text='Odf Heading'))
p = P(text='Plain ')
p.addElement(Span(stylename=bold, text='bold'))
p.addText(' and ')
p.addElement(Span(stylename=italic, text='italic'))
p.addText(' ')
p.addElement(A(href='https://example.org/odf', text='linked'))
doc.text.addElement(p)
def item(text, inner=None):
    i = ListItem()
    i.addElement(P(text=text))
    if inner is not None:
        i.addElement(inner)
    return i
nested = List()
nested.addElement(item('nested'))
outer = List(stylename=bullets)
outer.addElement(item('apple', nested))
doc.text.addElement(outer)
numbered = List(stylename=numbers)
numbered.addElement(item('first'))
numbered.addElement(item('second'))
doc.text.addElement(numbered)
table = Table(name='T')
table.addElement(TableColumn(numbercolumnsrepeated=2))
for row in (('a', 'b'), ('c', 'd')):
    r = TableRow()
    for value in row:
        c = TableCell()
        c.addElement(P(text=value))
        r.addElement(c)
    table.addElement(r)
doc.text.addElement(table)
frame = Frame(width='1in', height='0.75in', anchortype='as-char')
frame.addElement(Image(href=doc.addPicture(png)))
picture = P()
picture.addElement(frame)
doc.text.addElement(picture)
doc.save(out)
)";
    const auto png = folder.write("tiny.png", tinyPNG);
    const fs::path file = folder / "odf.odt";
    // The script takes the output path first and the picture second, as sys.argv[1] and
    // sys.argv[2].
    const auto made = python(script, {file.string(), png.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto text = DocumentConverter::readODT(file);
    EXPECT_EQ(text.title(), "Made By Odf");
    // The frame is 1 in by 0.75 in, and at 72 points to the inch that makes the 72x54 in the last
    // line.
    expectInOrder(outline(text),
                  {"h1 Odf Heading", "Plain **bold** and *italic* [linked](https://example.org/odf)",
                   "-1 apple", "-2 nested", "#1 first", "#1 second", "table 2x2", "cell 0,0: a",
                   "cell 0,1: b", "cell 1,0: c", "cell 1,1: d", "[png 72x54]"});
    // The size is set only in the heading's named style, so 20 here shows that the style was found
    // and applied to the run.
    EXPECT_EQ(text.blocks().at(0).paragraph.runs.at(0).style.pointSize, 20);
}

// Each construct appears once with a known result, so a change in the reader shows up as one
// differing line in the outline or one failing value after it.
TEST_F(ODTReader, FollowsStylesSpansAndRepeats) {
    // Half is relative: 50% inside a paragraph of style Big, which has 20pt, has to give 10. Mixed
    // numbers its first level and puts bullets on its second, so an item's marker depends on the
    // level as well as on the list.
    const std::string styles =
        "<style:style style:name=\"Big\" style:family=\"paragraph\"><style:paragraph-properties "
        "fo:text-align=\"end\"/>"
        "<style:text-properties fo:font-size=\"20pt\" fo:color=\"#112233\"/></style:style>"
        "<style:style style:name=\"Half\" style:family=\"text\"><style:text-properties fo:font-size=\"50%\" "
        "fo:font-weight=\"bold\" style:text-position=\"super 58%\"/></style:style>"
        "<style:style style:name=\"Page\" style:family=\"paragraph\"><style:paragraph-properties "
        "fo:break-before=\"page\"/>"
        "</style:style><text:list-style style:name=\"Mixed\"><text:list-level-style-number text:level=\"1\" "
        "style:num-format=\"1\"/><text:list-level-style-bullet text:level=\"2\"/></text:list-style>";
    // The table has a cell over two columns, one over two rows, a cell repeated twice and a row
    // repeated twice. The first frame offers an SVG before a PNG, and the second holds a text box
    // in the middle of a paragraph. Of the two links one leads to a web address and the other to a
    // local file.
    const std::string body =
        "<text:p text:style-name=\"Big\">big <text:span text:style-name=\"Half\">small</text:span></text:p>"
        "<text:p>a<text:s text:c=\"3\"/>b<text:tab/>c<text:line-break/>d</text:p>"
        "<text:list text:style-name=\"Mixed\"><text:list-item><text:p>one</text:p><text:list><text:list-item>"
        "<text:p>inner</text:p></text:list-item></text:list></text:list-item></text:list>"
        "<text:p>between</text:p>"
        "<text:list text:style-name=\"Mixed\" "
        "text:continue-numbering=\"true\"><text:list-item><text:p>two</text:p>"
        "</text:list-item></text:list>"
        "<table:table><table:table-column table:number-columns-repeated=\"3\"/>"
        "<table:table-row><table:table-cell "
        "table:number-columns-spanned=\"2\"><text:p>wide</text:p></table:table-cell>"
        "<table:covered-table-cell/><table:table-cell table:number-rows-spanned=\"2\"><text:p>tall</text:p>"
        "</table:table-cell></table:table-row>"
        "<table:table-row><table:table-cell "
        "table:number-columns-repeated=\"2\"><text:p>x</text:p></table:table-cell>"
        "<table:covered-table-cell/></table:table-row>"
        "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell "
        "table:number-columns-repeated=\"3\"/>"
        "</table:table-row></table:table>"
        "<text:p text:style-name=\"Page\">next <text:a xlink:href=\"https://example.org/\">page</text:a> "
        "<text:a "
        "xlink:href=\"file:///etc/passwd\">local</text:a><text:note><text:note-citation>1</"
        "text:note-citation>"
        "<text:note-body><text:p>note</text:p></text:note-body></text:note></text:p>"
        "<text:p><draw:frame svg:width=\"2in\" svg:height=\"1.5in\"><draw:image "
        "xlink:href=\"Pictures/v.svg\"/>"
        "<draw:image "
        "xlink:href=\"Pictures/p.png\"/></draw:frame><draw:frame><draw:text-box><text:p>boxed</text:p>"
        "</draw:text-box></draw:frame>after</text:p>";
    // Both pictures are in the package, so the choice of the PNG can't come from the SVG being
    // absent. The title holds an escaped ampersand that must be read as a plain one.
    const auto file =
        withContent("styled.odt", styles, body,
                    {{"Pictures/p.png", tinyPNG},
                     {"Pictures/v.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
                     {"meta.xml", "<office:document-meta xmlns:office=\"urn:oasis:names:tc:opendocument:"
                                  "xmlns:office:1.0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                                  "<office:meta><dc:title>Styled &amp; set</dc:title></office:meta>"
                                  "</office:document-meta>"}});
    const auto text = DocumentConverter::readODT(file);
    EXPECT_EQ(text.title(), "Styled & set");
    const auto lines = outline(text);
    // Compared whole, so extra lines fail too. One row, one more and one repeated twice make 4
    // rows of 3 columns. Column 1 of row 0 has no line because "wide" spans it, and the repeated
    // cell gives its "x" once, leaving cell 1,1 empty. The file link keeps its text but loses its
    // address, the note leaves only its citation, hence "local1", and the boxed text follows the
    // paragraph that held it. The PNG measures 2 by 1.5 inches, 144x108 points.
    EXPECT_EQ(lines, (std::vector<std::string>{"big **small**",
                                               "a   b\tc\u2028d",
                                               "#1 one",
                                               "-2 inner",
                                               "between",
                                               "#1 two",
                                               "table 4x3",
                                               "cell 0,0 span 2: wide",
                                               "cell 0,2: tall",
                                               "cell 1,0: x",
                                               "cell 1,1: ",
                                               "cell 1,2: ",
                                               "cell 2,0: ",
                                               "cell 2,1: ",
                                               "cell 2,2: ",
                                               "cell 3,0: ",
                                               "cell 3,1: ",
                                               "cell 3,2: ",
                                               "next [page](https://example.org/) local1",
                                               "[png 144x108]after",
                                               "boxed"}))
        << joined(lines);

    const auto blocks = text.blocks();
    const auto& big = blocks.at(0).paragraph;
    // The style says "end", which is the right side in text that runs from left to right.
    EXPECT_EQ(big.style.alignment, Platform::Alignment::right);
    EXPECT_EQ(big.runs.at(0).style.pointSize, 20);
    EXPECT_EQ(big.runs.at(0).style.colour, 0x112233u);
    // Half of the paragraph's 20 points, not of some default size.
    EXPECT_EQ(big.runs.at(1).style.pointSize, 10);
    EXPECT_EQ(big.runs.at(1).style.position, Platform::CharacterStyle::Position::superscript);
    // The list picks up its numbering after the paragraph between.
    EXPECT_EQ(blocks.at(2).paragraph.style.listId, blocks.at(5).paragraph.style.listId);
    // The table counts as one block at index 6, whatever its number of cells, so the paragraph
    // after it is at 7.
    EXPECT_TRUE(blocks.at(7).paragraph.style.pageBreakBefore);
}

// The cases fall into three groups: packages that are missing, incomplete or cut, small files
// whose repeat counts ask for huge results, and very deep nesting. They share one expected
// sentence, so the outcome doesn't tell which limit was met.
TEST_F(ODTReader, RefusesUnreadableAndHostilePackagesQuickly) {
    // A table of one row and one cell, with the given attributes on each. A few bytes of repeat or
    // span are enough to ask for an enormous grid.
    auto table = [](const std::string& rowAttributes, const std::string& cellAttributes) {
        return "<table:table><table:table-row " + rowAttributes + "><table:table-cell " + cellAttributes +
               "><text:p>x</text:p></table:table-cell></table:table-row></table:table>";
    };
    std::string lists, tables;
    // 100,000 levels, opened here and closed in the second loop, so the XML is well formed and
    // only its depth is unusual. A reader that calls itself for each level could run out of stack,
    // which would end the whole test program instead of failing one case.
    for (int i = 0; i < 100'000; ++i) {
        lists += "<text:list><text:list-item>";
        tables += "<table:table><table:table-row><table:table-cell>";
    }
    lists += "<text:p>deep</text:p>";
    tables += "<text:p>deep</text:p>";
    for (int i = 0; i < 100'000; ++i) {
        lists += "</text:list-item></text:list>";
        tables += "</table:table-cell></table:table-row></table:table>";
    }
    // The file is made by a function and not up front, so a case that is skipped below costs
    // nothing. The functions capture by reference and must therefore run while the strings and the
    // lambda above still exist.
    struct Case {
        std::string name;
        std::function<fs::path()> make;
    };
    const std::vector<Case> cases = {
        {"missing.odt", [&] { return folder / "missing.odt"; }},
        {"nocontent.odt",
         [&] {
             const fs::path file = folder / "nocontent.odt";
             // A readable package with nothing in it but mimetype: the content.xml that the text
             // would come from is absent.
             EXPECT_TRUE(writePackage(file, {{"mimetype", "application/vnd.oasis.opendocument.text"}}));
             return file;
         }},
        {"truncated.odt",
         [&] {
             const auto whole =
                 withContent("whole.odt", "", "<text:p>" + std::string(5000, 'x') + "</text:p>");
             const std::string bytes = TestSupport::readFile(whole);
             // A ZIP file keeps its directory at the end, so the first half alone has members but
             // no list of them.
             return folder.write("truncated.odt", bytes.substr(0, bytes.size() / 2));
         }},
        {"xxe.odt",
         [&] {
             const fs::path file = folder / "xxe.odt";
             // The document type declares an entity that points to a local file, and the body uses
             // it. Refusing the document means that none of that file's text can turn up in a
             // result.
             EXPECT_TRUE(writePackage(
                 file, {{"content.xml", "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                                        "<d>&x;</d>"}}));
             return file;
         }},
        {"rows.odt",
         [&] { return withContent("rows.odt", "", table("table:number-rows-repeated=\"1000000000\"", "")); }},
        {"columns.odt",
         [&] {
             return withContent("columns.odt", "", table("", "table:number-columns-repeated=\"1000000000\""));
         }},
        {"span.odt",
         [&] {
             return withContent("span.odt", "", table("", "table:number-columns-spanned=\"1000000000\""));
         }},
        {"area.odt",
         [&] {
             // 90,000 rows of 900 columns make 81,000,000 cells. Both counts are far below the
             // billion of the cases above, so it is their product that has to be limited.
             return withContent(
                 "area.odt", "",
                 table("table:number-rows-repeated=\"90000\"", "table:number-columns-repeated=\"900\""));
         }},
        {"spaces.odt",
         [&] { return withContent("spaces.odt", "", "<text:p><text:s text:c=\"1000000000\"/></text:p>"); }},
        {"lists.odt", [&] { return withContent("lists.odt", "", lists); }},
        {"manyspaces.odt",
         [&] {
             std::string spaces;
             // 10,000 elements of 10,000 spaces each come to 100,000,000. Since a single one is
             // modest, the spaces have to be added up over the document.
             for (int i = 0; i < 10'000; ++i)
                 spaces += "<text:s text:c=\"10000\"/>";
             return withContent("manyspaces.odt", "", "<text:p>" + spaces + "</text:p>");
         }},
        {"grids.odt",
         [&] {
             std::string grids;
             // A grid has 250 x 250 = 62,500 cells and the five together 312,500. As with the
             // spaces, what is checked is the sum over several tables and not the size of one.
             for (int i = 0; i < 5; ++i)
                 grids +=
                     table("table:number-rows-repeated=\"250\"", "table:number-columns-repeated=\"250\"");
             return withContent("grids.odt", "", grids);
         }},
        {"tables.odt", [&] { return withContent("tables.odt", "", tables); }},
        {"bomb.odt",
         [&] {
             const fs::path file = folder / "bomb.odt";
             EXPECT_TRUE(writePackage(file, {}, "content.xml", 1536ll << 20, 1536ll << 20));
             return file;
         }},
    };
    for (const auto& c : cases) {
        // Grids and spaces within the limits are laid down before the one past them. Under the sanitizers
        // that takes long and runs the same counting as the normal build, so they run there.
        const bool heavy = c.name == "grids.odt" || c.name == "manyspaces.odt";
        // Skipped before make is called, so the large XML isn't built either.
        if (heavy && TestSupport::sanitizedBuild)
            continue;
        SCOPED_TRACE(c.name);
        // Made before the timer starts, so that building the package doesn't count towards the
        // reader's time.
        const fs::path file = c.make();
        const TestSupport::ProcessorTimer started;
        // The sentence names the file, so a case's name has to equal the name of the file its
        // function makes.
        EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { DocumentConverter::readODT(file); }),
                  c.name + " couldn't be read as a document.");
        // The heavy cases get 30 seconds, the others 3, or 30 under the sanitizers, which slow the
        // code down. The limit catches a reader that does refuse in the end, but only after laying
        // out much of what was asked for.
        const int seconds = heavy ? 30 : 3 * (TestSupport::sanitizedBuild ? 10 : 1);
        EXPECT_LT(started.elapsed(), std::chrono::seconds(seconds));
    }
}

} // namespace ODTReaderTestsFile
