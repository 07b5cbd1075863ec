/*
 * Checks both directions of DocumentConverter::rtf: the overload that reads RTF into an
 * AttributedText, or gives nothing when it refuses the input, and the one that writes such a text
 * with a title. Short handwritten RTF pins down the reader, and a round trip checks that writer
 * and reader agree. LibreOffice and unrtf then read what the writer makes, and LibreOffice
 * supplies RTF for the reader. Results are mostly compared through blocks(), the sequence of
 * paragraphs and tables; tests that need a missing program are skipped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DocumentTestSupport.h"
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "Platform/AttributedText.h"
#include "TestSupport.h"

namespace RTFTestsFile {

using namespace KilnhouseCore;
using namespace Platform;

namespace {

const std::string& tinyPNG = TestSupport::tinyPNG();

// Makes the hex digits in which RTF carries picture data, two per byte, high half first: 0x89
// becomes "89".
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned here: as a negative char, 0x89 would give a negative index into
    // digits.
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A refusal is recorded as a failure but does not stop the caller, which gets an empty vector and
// has to check the size before it indexes.
std::vector<Block> blocksOf(std::string_view rtf) {
    const auto text = DocumentConverter::rtf(rtf);
    EXPECT_TRUE(text) << rtf;
    return text ? text->blocks() : std::vector<Block>{};
}

// The marker keeps a refusal apart from a document that was read but has no text.
std::string plainOf(std::string_view rtf) {
    const auto text = DocumentConverter::rtf(rtf);
    return text ? text->plainText() : "(refused)";
}

class RTF : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ensureGuiApplication(); }

    // LibreOffice converts `file` into the folder; its profile, shared by the suite's runs, starts
    // slowly only once.
    static bool office(const std::string& filter, const std::filesystem::path& file) {
        static TestSupport::TemporaryFolder profile;
        // The result lands beside the input under the same stem, so ours.rtf becomes ours.docx in
        // the test's own folder.
        return TestSupport::run({"soffice", TestSupport::officeProfile(profile.path()),
                                 "--headless", "--convert-to", filter, "--outdir",
                                 file.parent_path().string(), file.string()});
    }
};

TEST_F(RTF, TextAndItsEncodings) {
    const struct {
        // The later rows set what does not reach the text: hidden runs, headers, footers, document
        // information and unknown groups marked \*. \line becomes U+2028, not a new paragraph, and
        // a missing closing brace is tolerated.
        std::string rtf, plain;
    } cases[] = {
        {"{\\rtf1 Hello\\par World}", "Hello\nWorld"},
        {"{\\rtf1\\ansi\\ansicpg1252 caf\\'e9 \\'80}", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"{\\rtf1 caf\\u233?s}", "caf\xC3\xA9s"},
        {"{\\rtf1\\uc2 \\u8364\\'80\\'80!}", "\xE2\x82\xAC!"},
        {"{\\rtf1\\uc0 \\u8364 x}", "\xE2\x82\xAC"
                                    "x"},
        {"{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80"},
        {"{\\rtf1{\\fonttbl{\\f1\\fcharset204 Arial;}}\\f1 \\'cf\\'f0\\'e8}", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"{\\rtf1\\ansicpg932 \\'82\\'a0}", "\xE3\x81\x82"},
        {"{\\rtf1 a\\{b\\}c\\\\d\\~e\\tab f\\emdash}", "a{b}c\\d\xC2\xA0"
                                                       "e\tf\xE2\x80\x94"},
        {"{\\rtf1 one\\line two}", "one\xE2\x80\xA8two"},
        {"{\\rtf1 shown{\\v hidden} {\\header head}{\\footer foot}{\\*\\unknown junk}end}", "shown end"},
        {"{\\rtf1{\\info{\\title T}{\\author A}}body}", "body"},
        {"{\\rtf1 no closing brace", "no closing brace"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plainOf(c.rtf), c.plain) << c.rtf;
}

TEST_F(RTF, CharacterAndParagraphStyles) {
    // Sizes are in half points, so \fs36 is 18 and \fs24 is 12. The colour table starts with an
    // empty entry for the automatic colour, which makes \cf1 the red and \cf2 the blue 0x0080FF.
    // Each closing brace restores the style that held before its group.
    const auto blocks = blocksOf(
        "{\\rtf1{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\fmodern Courier New;}}"
        "{\\colortbl;\\red255\\green0\\blue0;\\red0\\green128\\blue255;}"
        "{\\stylesheet{Normal;}{\\s2 heading 2;}}"
        "\\pard\\qc\\f0\\fs36\\b Big\\b0\\par"
        "\\pard\\s2 Styled\\par"
        "\\pard\\outlinelevel0 Outline\\par"
        "\\pard\\qj\\fs24 plain {\\i\\ul\\strike\\cf1 mixed}{\\super 2}{\\f1 code}{\\cf2 blue}\\par}");
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].paragraph.style.alignment, Alignment::centre);
    // at() throws when there is no run, which ends in a failed test instead of a read past the
    // end.
    const auto& big = blocks[0].paragraph.runs.at(0).style;
    EXPECT_EQ(big.pointSize, 18);
    EXPECT_TRUE(big.bold);
    EXPECT_EQ(big.family, "Arial");
    // A heading is known by the name of its style, "heading 2", or by \outlinelevel, which counts
    // from 0: level 0 becomes heading 1.
    EXPECT_EQ(blocks[1].paragraph.style.headingLevel, 2);
    EXPECT_EQ(blocks[2].paragraph.style.headingLevel, 1);
    const auto& runs = blocks[3].paragraph.runs;
    EXPECT_EQ(blocks[3].paragraph.style.alignment, Alignment::justified);
    // The runs are "plain ", "mixed", "2", "code" and "blue", one for each change of style.
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[1].text, "mixed");
    EXPECT_TRUE(runs[1].style.italic && runs[1].style.underline && runs[1].style.strikethrough);
    EXPECT_EQ(runs[1].style.colour, 0xFF0000u);
    EXPECT_EQ(runs[2].style.position, CharacterStyle::Position::superscript);
    EXPECT_TRUE(runs[3].style.monospace);
    EXPECT_EQ(runs[4].style.colour, 0x0080FFu);
    EXPECT_EQ(runs[0].style.pointSize, 12);
}

TEST_F(RTF, LinksListsTablesPicturesBreaksAndTitle) {
    // A paragraph finds its list in steps: \ls1 names an override, that leads to \listid7, and
    // \ilvl picks the level there. \levelnfc0 is decimal numbering and \levelnfc23 a bullet, so
    // the same list is numbered at its first level and bulleted at its second.
    const std::string rtf =
        "{\\rtf1{\\info{\\title Quarterly \\u8212? report}}"
        "{\\*\\listtable{\\list{\\listlevel\\levelnfc0}{\\listlevel\\levelnfc23}\\listid7}"
        "{\\list{\\listlevel\\levelnfc23}\\listid8}}"
        "{\\*\\listoverridetable{\\listoverride\\listid7\\ls1}{\\listoverride\\listid8\\ls2}}"
        "{\\field{\\*\\fldinst HYPERLINK \"https://example.org/a?b=1\"}{\\fldrslt link}} and "
        "{\\field{\\*\\fldinst HYPERLINK \"javascript:alert(1)\"}{\\fldrslt bad}}\\par"
        "\\pard\\ls1\\ilvl0{\\listtext 1.\\tab}first\\par"
        "\\pard\\ls1\\ilvl1{\\listtext o\\tab}nested\\par"
        "\\pard\\ls2 dot\\par"
        "\\pard\\page after break\\par"
        "\\trowd\\clmgf\\cellx2000\\clmrg\\cellx4000\\cellx6000\n"
        "\\pard\\intbl wide\\cell\\cell right\\cell\\row"
        "\\trowd\\cellx2000\\cellx4000\\cellx6000\n"
        "\\pard\\intbl a\\par second line\\cell b\\cell c\\cell\\row"
        "\\pard {\\pict\\pngblip\\picw4\\pich3\\picwgoal600\\pichgoal450 " +
        hex(tinyPNG) + "}\\par}";
    const auto text = DocumentConverter::rtf(rtf);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->title(), "Quarterly \xE2\x80\x94 report");
    const auto blocks = text->blocks();
    ASSERT_GE(blocks.size(), 7u);
    const auto& links = blocks[0].paragraph.runs;
    // The refused address leaves its text as plain as its neighbour's.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].style.link, "https://example.org/a?b=1");
    EXPECT_EQ(links[1].text, " and bad");
    EXPECT_EQ(links[1].style.link, "");

    const struct {
        std::string text;
        ListKind kind;
        int level;
    } items[] = {
        {"first", ListKind::numbered, 1}, {"nested", ListKind::bulleted, 2}, {"dot", ListKind::bulleted, 1}};
    // RTF counts list levels from 0, the text from 1. The first run must be the item itself: the
    // "1." and tab in \listtext are a ready-made marker for readers without lists and are dropped.
    for (int i = 0; i < 3; ++i) {
        const auto& paragraph = blocks[1 + i].paragraph;
        EXPECT_EQ(paragraph.runs.at(0).text, items[i].text);
        ASSERT_TRUE(paragraph.style.list) << items[i].text;
        EXPECT_EQ(*paragraph.style.list, items[i].kind) << items[i].text;
        EXPECT_EQ(paragraph.style.listLevel, items[i].level);
    }
    // The break is a property of the paragraph that holds \page, not a block of its own.
    EXPECT_TRUE(blocks[4].paragraph.style.pageBreakBefore);
    EXPECT_EQ(blocks[4].paragraph.runs.at(0).text, "after break");

    // Both are looked up by kind, so the test does not depend on their exact place. They point
    // into `blocks`, which has to stay alive and unchanged.
    const Block* table = nullptr;
    const Block* picture = nullptr;
    for (const auto& block : blocks) {
        if (block.kind == Block::Kind::table)
            table = &block;
        else if (!block.paragraph.runs.empty() && block.paragraph.runs[0].picture)
            picture = &block;
    }
    ASSERT_TRUE(table);
    EXPECT_EQ(table->table->rows, 2);
    EXPECT_EQ(table->table->columns, 3);
    const auto& cells = table->table->cells;
    // \clmgf opens a merged cell and \clmrg continues it, so the three \cell marks of the first
    // row give two cells, the first spanning two columns. With the three of the second row that
    // makes five.
    ASSERT_EQ(cells.size(), 5u);
    EXPECT_EQ(cells[0].columnSpan, 2);
    EXPECT_EQ(cells[0].blocks.at(0).paragraph.runs.at(0).text, "wide");
    EXPECT_EQ(cells[1].blocks.at(0).paragraph.runs.at(0).text, "right");
    // \par inside a cell starts another paragraph of that cell, not another cell.
    ASSERT_EQ(cells[2].blocks.size(), 2u);
    EXPECT_EQ(cells[2].blocks[1].paragraph.runs.at(0).text, "second line");
    ASSERT_TRUE(picture);
    const auto& read = *picture->paragraph.runs[0].picture;
    EXPECT_EQ(read.bytes, tinyPNG);
    // The goal sizes decide, not \picw and \pich. They are in twips, 20 to the point: 600 / 20 =
    // 30 and 450 / 20 = 22.5.
    EXPECT_DOUBLE_EQ(read.width, 30);
    EXPECT_DOUBLE_EQ(read.height, 22.5);
}

TEST_F(RTF, HostileInputsAreRefusedQuickly) {
    const TestSupport::ProcessorTimer started;
    // Each brace opens a group, so a reader that went down without a limit could run out of stack
    // on 100,000 of them.
    const std::string nested = "{\\rtf1 " + std::string(100'000, '{') + "x" + std::string(100'000, '}') + "}";
    std::string wideRow = "{\\rtf1\\trowd";
    // 1001 cell edges, each 100 twips to the right of the last, as a correct row would have them;
    // only their number is unusual.
    for (int i = 0; i < 1001; ++i)
        wideRow += "\\cellx" + std::to_string(100 * (i + 1));
    wideRow += "\\intbl a\\cell\\row}";
    // Wide rows, many of them: 260 rows of 1000 cells pass the document's count of cells.
    std::string manyCells = "{\\rtf1";
    for (int row = 0; row < 260; ++row) {
        manyCells += "\\trowd\\intbl ";
        for (int cell = 0; cell < 1000; ++cell)
            manyCells += "\\cell";
        manyCells += "\\row";
    }
    manyCells += "}";
    const std::string cases[] = {
        "",
        "plain text",
        nested,
        "{\\rtf1{\\pict\\pngblip\\bin999999999 xx}}",
        "{\\rtf1{\\pict\\pngblip\\bin-5 xx}}",
        "{\\rtf1 \\bin50 short}",
        "{\\rtf1\\uc100 x}",
        "{\\rtf1 \\" + std::string(40, 'a') + " x}",
        "{\\rtf1 \\fs12345678901 x}",
        wideRow,
        manyCells,
    };
    // The message shows the first 60 characters and the size, since the nested case alone has over
    // 200,000.
    for (const auto& rtf : cases)
        EXPECT_FALSE(DocumentConverter::rtf(rtf)) << rtf.substr(0, 60) << " " << rtf.size();
    // Deep but allowed nesting and a big \bin that fits are read.
    EXPECT_EQ(plainOf("{\\rtf1 " + std::string(400, '{') + "deep" + std::string(400, '}') + "}"), "deep");
    // The four opening braces after \bin4 are raw data and open no groups. If they were counted,
    // "ok" would still be inside the skipped \* group.
    EXPECT_EQ(plainOf("{\\rtf1 {\\*\\objdata \\bin4 {{{{}ok}"), "ok");
    // The sanitized build looks for memory errors here, not for time.
    if (!TestSupport::sanitizedBuild) {
        // The limit covers everything since `started`, the building of the long strings included.
        EXPECT_LT(started.elapsed(), std::chrono::seconds(5));
    }
}

TEST_F(RTF, WrittenTextReadsBackTheSame) {
    AttributedText text;
    // The title passed to the writer below wins over this one, as the check for "Round <trip>"
    // shows.
    text.setTitle("ignored");
    text.beginParagraph({.alignment = Alignment::centre, .headingLevel = 1});
    text.appendText("Caf\xC3\xA9 {title} \\ \xF0\x9F\x98\x80", {.pointSize = 20, .bold = true});
    text.beginParagraph({.alignment = Alignment::right});
    text.appendText("red ", {.italic = true, .colour = 0xCC0000});
    text.appendText("link", {.underline = true, .link = "https://example.org/?q=\"x\""});
    text.appendLineBreak();
    text.appendText("mono\tcode", {.monospace = true, .pointSize = 11});
    text.appendText("2", {.position = CharacterStyle::Position::subscript});
    for (const auto& [item, kind, level] : {std::tuple{"one", ListKind::numbered, 1},
                                            {"two", ListKind::numbered, 1},
                                            {"inner", ListKind::bulleted, 2}}) {
        // The level serves as the list id too, so "one" and "two" belong to one list and "inner"
        // to another.
        text.beginParagraph({.list = kind, .listLevel = level, .listId = level});
        text.appendText(item);
    }
    text.beginTable();
    text.beginRow();
    // The single cell spans both columns, so the table has three cells in all: 0 is "span", 1 is
    // "x" and 2 holds the picture.
    text.beginCell(2);
    text.appendText("span");
    text.beginRow();
    text.beginCell();
    text.appendText("x");
    text.beginCell();
    text.appendPicture({.bytes = tinyPNG, .width = 40, .height = 30});
    text.endTable();
    text.appendPageBreak();
    text.appendText("last");

    const std::string rtf = DocumentConverter::rtf(text, "Round <trip>");
    const auto back = DocumentConverter::rtf(rtf);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title(), "Round <trip>");
    EXPECT_EQ(back->plainText(), text.plainText());
    const auto before = text.blocks(), after = back->blocks();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(i);
        // Must stop the test on a mismatch, because the branch below dereferences the table of
        // both blocks.
        ASSERT_EQ(after[i].kind, before[i].kind);
        if (before[i].kind == Block::Kind::table) {
            const auto &a = *before[i].table, &b = *after[i].table;
            EXPECT_EQ(b.rows, a.rows);
            EXPECT_EQ(b.columns, a.columns);
            ASSERT_EQ(b.cells.size(), a.cells.size());
            EXPECT_EQ(b.cells[0].columnSpan, 2);
            EXPECT_EQ(b.cells[2].blocks.at(0).paragraph.runs.at(0).picture->bytes, tinyPNG);
            EXPECT_DOUBLE_EQ(b.cells[2].blocks.at(0).paragraph.runs.at(0).picture->width, 40);
            continue;
        }
        const auto &p = before[i].paragraph, &q = after[i].paragraph;
        EXPECT_EQ(q.style.alignment, p.style.alignment);
        EXPECT_EQ(q.style.headingLevel, p.style.headingLevel);
        EXPECT_EQ(q.style.list, p.style.list);
        EXPECT_EQ(q.style.listLevel, p.style.listLevel);
        EXPECT_EQ(q.style.pageBreakBefore, p.style.pageBreakBefore);
        // The same number of runs is required, so the writer and reader may neither split nor
        // merge them; this also keeps the index into q.runs in range.
        ASSERT_EQ(q.runs.size(), p.runs.size());
        for (std::size_t r = 0; r < p.runs.size(); ++r) {
            const auto &s = p.runs[r].style, &t = q.runs[r].style;
            EXPECT_EQ(q.runs[r].text, p.runs[r].text);
            EXPECT_EQ(t.pointSize, s.pointSize);
            EXPECT_EQ(t.bold, s.bold);
            EXPECT_EQ(t.italic, s.italic);
            EXPECT_EQ(t.underline, s.underline);
            EXPECT_EQ(t.monospace, s.monospace);
            EXPECT_EQ(t.colour, s.colour);
            EXPECT_EQ(t.position, s.position);
            // The quotes in the address do not come back: it stands between quotes in the
            // HYPERLINK field, where one of its own would end it early. So ?q="x" is read as ?q=x.
            EXPECT_EQ(t.link, s.link.empty() ? "" : "https://example.org/?q=x");
        }
    }
}

TEST_F(RTF, OtherReadersTakeOurRTF) {
    AttributedText text;
    text.beginParagraph({.headingLevel = 1});
    text.appendText("Overview", {.pointSize = 24, .bold = true});
    text.beginParagraph();
    text.appendText("plain ");
    text.appendText("strong", {.bold = true});
    text.appendText(" caf\xC3\xA9");
    for (const char* item : {"alpha", "beta"}) {
        text.beginParagraph({.list = ListKind::bulleted, .listId = 1});
        text.appendText(item);
    }
    text.beginTable();
    text.beginRow();
    text.beginCell();
    text.appendText("cell one");
    text.beginCell();
    text.appendText("cell two");
    text.endTable();
    TestSupport::TemporaryFolder folder;
    const auto file = folder.write("ours.rtf", DocumentConverter::rtf(text, "Our title"));

    if (TestSupport::hasProgram("unrtf")) {
        // unrtf writes picture files into the current folder; it runs in ours.
        const auto html = TestSupport::capture({"sh", "-c", "cd \"$1\" && unrtf --html ours.rtf", "sh",
                                                folder.path().string()})
                              .out;
        for (const char* expected : {"<title>Our title</title>", "<b>strong</b>", "caf&eacute;", "alpha",
                                     "beta", "<td>", "cell two"})
            EXPECT_NE(html.find(expected), std::string::npos) << expected << " in " << html;
    }
    // Placed after the unrtf checks, so those still run on a machine without LibreOffice.
    if (!TestSupport::hasProgram("soffice") || !TestSupport::hasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "LibreOffice is missing";
    ASSERT_TRUE(office("docx", file));
    // The script prints one line per paragraph with text: style name, text, the bold runs, and
    // whether the paragraph has numbering properties. Tables follow with the cells of their first
    // row. A Python error gives a nonzero status, and the assertion then shows its message.
    const auto report = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         // python-docx misses the core properties of LibreOffice's packages; the title is read directly.
         "import docx,sys,zipfile,re\n"
         "d=docx.Document(sys.argv[1])\n"
         "core=zipfile.ZipFile(sys.argv[1]).read('docProps/core.xml').decode()\n"
         "print('title', re.search('<dc:title>([^<]*)', core).group(1))\n"
         "for p in d.paragraphs:\n"
         "  if p.text: print('para', p.style.name, repr(p.text), [r.text for r in p.runs if r.bold],"
         " p._p.pPr is not None and p._p.pPr.numPr is not None)\n"
         "for t in d.tables:\n"
         "  print('table', [c.text for c in t.rows[0].cells])\n",
         (folder / "ours.docx").string()});
    ASSERT_EQ(report.status, 0) << report.err;
    for (const char* expected : {"title Our title", "'Overview'", "'plain strong caf\xC3\xA9'", "['strong']",
                                 "'alpha'", "'beta'", "table ['cell one', 'cell two']"})
        EXPECT_NE(report.out.find(expected), std::string::npos) << expected << " in " << report.out;
    // The style name stands right before the quoted text, so this proves a real heading style and
    // not just large bold type.
    EXPECT_NE(report.out.find("Heading 1 'Overview'"), std::string::npos) << report.out;
    // Reads as no bold runs and True for numbering: the bullet arrived as a list item and not as
    // typed text.
    EXPECT_NE(report.out.find("'alpha' [] True"), std::string::npos) << report.out;
}

// Goes the other way round: LibreOffice turns an HTML page into RTF, and the reader has to recover
// its structure.
TEST_F(RTF, LibreOfficesRTFReadsIntact) {
    if (!TestSupport::hasProgram("soffice") || !TestSupport::hasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "LibreOffice is missing";
    TestSupport::TemporaryFolder folder;
    // The picture has to exist before the conversion, since the page refers to it by a bare name
    // in the same folder.
    ASSERT_TRUE(TestSupport::run(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom PIL import Image\nImage.new('RGB',(40,30),(0,0,255)).save(sys.argv[1])",
         (folder / "pic.png").string()}));
    const auto page = folder.write(
        "page.html",
        "<html><head><title>Made elsewhere</title></head><body><h1>Main heading</h1>"
        "<p>Normal <b>bold</b> and <i>italic</i> and <a href=\"https://example.org/x\">a link</a>.</p>"
        "<ul><li>bullet one</li><li>bullet two</li></ul><ol><li>number one</li><li>number two</li></ol>"
        "<table border=\"1\"><tr><td>r1c1</td><td>r1c2</td></tr><tr><td>r2c1</td><td>r2c2</td></tr></table>"
        "<p><img src=\"pic.png\" width=\"40\" height=\"30\"></p></body></html>");
    ASSERT_TRUE(office("rtf:Rich Text Format", page));
    const auto text = DocumentConverter::rtf(TestSupport::readFile(folder / "page.rtf"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->title(), "Made elsewhere");
    // Paragraphs are found by their whole text, joined from the runs, so other paragraphs that
    // LibreOffice adds do no harm. If two have the same text, the later one is kept.
    std::map<std::string, const Paragraph*> byText;
    const Table* table = nullptr;
    const Picture* picture = nullptr;
    // Has to outlive the map and both pointers, which refer into it.
    const auto blocks = text->blocks();
    for (const auto& block : blocks) {
        if (block.kind == Block::Kind::table) {
            table = block.table.get();
            continue;
        }
        std::string whole;
        for (const auto& run : block.paragraph.runs) {
            whole += run.text;
            if (run.picture)
                picture = &*run.picture;
        }
        byText[whole] = &block.paragraph;
    }
    // Checked before each lookup because operator[] would insert a null pointer for an absent
    // text, and the next line would follow it.
    ASSERT_TRUE(byText.contains("Main heading"));
    EXPECT_EQ(byText["Main heading"]->style.headingLevel, 1);
    ASSERT_TRUE(byText.contains("Normal bold and italic and a link."));
    bool bold = false, italic = false, link = false;
    // The words must be runs of their own: "bold" counts only if a run has exactly that text and
    // is bold, so a style that spreads to its neighbours fails.
    for (const auto& run : byText["Normal bold and italic and a link."]->runs) {
        bold |= run.text == "bold" && run.style.bold;
        italic |= run.text == "italic" && run.style.italic;
        link |= run.text == "a link" && run.style.link == "https://example.org/x";
    }
    EXPECT_TRUE(bold && italic && link);
    for (const auto& [item, kind] : {std::pair{"bullet one", ListKind::bulleted},
                                     {"bullet two", ListKind::bulleted},
                                     {"number one", ListKind::numbered},
                                     {"number two", ListKind::numbered}}) {
        ASSERT_TRUE(byText.contains(item)) << item;
        EXPECT_EQ(byText[item]->style.list, kind) << item;
    }
    ASSERT_TRUE(table);
    EXPECT_EQ(table->rows, 2);
    EXPECT_EQ(table->columns, 2);
    ASSERT_EQ(table->cells.size(), 4u);
    // Cells are stored row by row: the second cell of the second row is 1 * 2 + 1 = 3.
    EXPECT_EQ(table->cells[3].blocks.at(0).paragraph.runs.at(0).text, "r2c2");
    ASSERT_TRUE(picture);
    // These are the dimensions of the image itself, 40 x 30 as drawn above, not its printed size
    // in points.
    EXPECT_EQ(picture->pixelWidth, 40);
    EXPECT_EQ(picture->pixelHeight, 30);
}

} // namespace

} // namespace RTFTestsFile
