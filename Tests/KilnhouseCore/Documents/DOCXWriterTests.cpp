/*
 * Writes styled text with DocumentConverter::writeDOCX and checks the package from three sides:
 * with outside programs, by reading it back with readDOCX, and by looking at the raw XML. Most
 * tests share the text that sample() builds, so a change there changes what several of them
 * expect. The round trips compare outlines of the text before and after, and check sizes, colours
 * and alignment separately. Tests that depend on an outside program are skipped where it is
 * missing.
 */
#include <gtest/gtest.h>

#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Documents/OfficeDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "OfficeDocumentsTestSupport.h"

namespace DOCXWriterTestsFile {

using namespace KilnhouseCore;
using namespace OfficeTestSupport;
using TestSupport::TemporaryFolder;

namespace {

// What python-docx sees: the title, a line a paragraph (style, text, bold and italic runs, list
// level), a line a table row, a line a picture with its size in points.
const std::string pythonDocxView = R"(
import sys, docx
from docx.oxml.ns import qn
d = docx.Document(sys.argv[1])
print('title|' + (d.core_properties.title or ''))
for p in d.paragraphs:
    text = ''.join(t.text or '' for t in p._p.iter(qn('w:t')))
    pPr = p._p.pPr
    level = '-' if pPr is None or pPr.numPr is None else str(pPr.numPr.ilvl.val)
    bold = ','.join(r.text for r in p.runs if r.bold)
    italic = ','.join(r.text for r in p.runs if r.italic)
    print('|'.join(['p', p.style.name, text, 'b:' + bold, 'i:' + italic, 'l:' + level]))
for t in d.tables:
    for row in t.rows:
        print('row|' + ';'.join(c.text for c in row.cells))
for s in d.inline_shapes:
    print('picture|%d x %d' % (round(s.width.pt), round(s.height.pt)))
)";

// Splits at newlines, keeps empty lines in between and adds none for a newline at the end:
// "a\n\nb\n" gives "a", "" and "b". Without a further newline find() returns npos, which min()
// turns into the end of the text; start then passes the size and the loop ends.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The builder works in order: text goes into the paragraph or cell begun last, and endTable() has
// to come before the next paragraph of the body. The &, < and > in the link and in a cell are
// there to show that the writer escapes them.
Platform::AttributedText sample() {
    Platform::AttributedText text;
    text.beginParagraph({.headingLevel = 1});
    text.appendText("Findings", {.pointSize = 24, .bold = true});
    text.beginParagraph({.alignment = Platform::Alignment::centre});
    text.appendText("Plain ");
    text.appendText("bold", {.bold = true});
    text.appendText(" and ");
    text.appendText("italic", {.italic = true});
    text.appendText(" with ");
    text.appendText("a link", {.link = "https://example.org/?a=1&b=<2>"});
    text.appendLineBreak();
    text.appendText("second line\tafter a tab",
                    {.family = "DejaVu Serif", .pointSize = 14, .colour = 0x3366CC});
    text.beginParagraph({.list = Platform::ListKind::bulleted, .listLevel = 1, .listId = 1});
    text.appendText("apple");
    text.beginParagraph({.list = Platform::ListKind::bulleted, .listLevel = 2, .listId = 1});
    text.appendText("pip");
    // Both numbered items carry listId 2, which makes them one list counting 1, 2; the bullets
    // have an id of their own.
    text.beginParagraph({.list = Platform::ListKind::numbered, .listLevel = 1, .listId = 2});
    text.appendText("first");
    text.beginParagraph({.list = Platform::ListKind::numbered, .listLevel = 1, .listId = 2});
    text.appendText("second");
    text.beginTable();
    text.beginRow();
    // Spans both columns, so this row has one cell above the two of the next row.
    text.beginCell(2);
    text.appendText("wide");
    text.beginRow();
    text.beginCell();
    text.appendText("c");
    text.beginCell();
    text.appendText("d & <e>");
    text.endTable();
    text.beginParagraph();
    text.appendPicture({.bytes = tinyPNG, .width = 72, .height = 54});
    // No paragraph is begun after the break, yet "Last page" comes back as a paragraph of its own
    // with pageBreakBefore set.
    text.appendPageBreak();
    text.appendText("Last page", {.monospace = true, .pointSize = 11});
    return text;
}

class DOCXWriter : public testing::Test {
  protected:
    static void SetUpTestSuite() { Platform::ensureGuiApplication(); }
    TemporaryFolder folder;
};

} // namespace

TEST_F(DOCXWriter, WritesAPackageThatPythonDocxAndTheToolsRead) {
    if (!hasPythonModule("docx") || !TestSupport::hasProgram("unzip") || !TestSupport::hasProgram("xmllint"))
        GTEST_SKIP() << "python3-docx, unzip or xmllint is missing";
    const fs::path file = folder / "findings.docx";
    DocumentConverter::writeDOCX(sample(), file, "Findings & <More>");

    EXPECT_TRUE(TestSupport::run({"unzip", "-tq", file.string()}));
    const auto members = TestSupport::capture({"unzip", "-Z1", file.string()});
    // Each part except the pictures, which are binary, has to be well-formed XML.
    for (const auto& member : linesOf(members.out)) {
        if (member.starts_with("word/media/"))
            continue;
        SCOPED_TRACE(member);
        // For example, "[Content_Types].xml" becomes "[[]Content_Types].xml", where the class
        // "[[]" matches just the one bracket.
        std::string pattern; // unzip reads "[" as the start of a wildcard class
        for (const char c : member)
            pattern += c == '[' ? std::string("[[]") : std::string(1, c);
        // File and pattern are passed as $0 and $1 rather than pasted into the command, so the
        // shell doesn't interpret their characters. A pipeline's status is that of its last
        // command, so the result is xmllint's.
        EXPECT_TRUE(TestSupport::run(
            {"sh", "-c", "unzip -p \"$0\" \"$1\" | xmllint --noout -", file.string(), pattern}));
    }
    EXPECT_NE(members.out.find("word/media/image1.png"), std::string::npos);

    const auto view = python(pythonDocxView, {file.string()});
    ASSERT_EQ(view.status, 0) << view.err;
    // The script prints by kind, so all body paragraphs come before the rows and the picture. It
    // joins only w:t elements, so the line break and the tab leave no gap in "linksecond lineafter
    // a tab". Levels are the file's own, counted from 0, one less than listLevel. python-docx
    // returns a merged cell once for each column it covers, hence "wide;wide".
    expectInOrder(linesOf(view.out),
                  {
                      "title|Findings & <More>",
                      "p|Heading 1|Findings|b:Findings|i:|l:-",
                      "p|Normal|Plain bold and italic with a linksecond lineafter a tab|b:bold|i:italic|l:-",
                      "p|Normal|apple|b:|i:|l:0",
                      "p|Normal|pip|b:|i:|l:1",
                      "p|Normal|first|b:|i:|l:0",
                      "p|Normal|second|b:|i:|l:0",
                      "p|Normal|Last page|b:|i:|l:-",
                      "row|wide;wide",
                      "row|c;d & <e>",
                      "picture|72 x 54",
                  });
}

TEST_F(DOCXWriter, LibreOfficeReadsTheSameText) {
    if (!TestSupport::hasProgram("soffice"))
        GTEST_SKIP() << "LibreOffice is missing";
    const fs::path file = folder / "findings.docx";
    DocumentConverter::writeDOCX(sample(), file, "Findings");
    const auto converted = soffice(file, folder / "office", "txt:Text (encoded):UTF8");
    ASSERT_FALSE(converted.empty());
    const std::string text = TestSupport::readFile(converted);
    // LibreOffice writes the numbers out as text, so "1. first" and "2. second" prove that the two
    // items belong to one running list.
    for (const char* expected : {"Findings", "Plain bold and italic with a link", "second line\tafter a tab",
                                 "apple", "pip", "1. first", "2. second", "wide", "d & <e>", "Last page"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text;
}

TEST_F(DOCXWriter, WhatItWritesReadsBackAlike) {
    const Platform::AttributedText original = sample();
    const fs::path file = folder / "first.docx";
    DocumentConverter::writeDOCX(original, file, "");
    const auto read = DocumentConverter::readDOCX(file);
    EXPECT_EQ(outline(read), outline(original));
    // Sizes, families, colours and alignment survive too.
    const auto before = original.blocks(), after = read.blocks();
    // The blocks are indexed below, so a different count has to end the test here.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[1].paragraph.style.alignment, Platform::Alignment::centre);
    // The run appended last to the second paragraph, "second line\tafter a tab", the one that has
    // a family, size and colour of its own.
    const auto& run = after[1].paragraph.runs.back();
    EXPECT_EQ(run.style.family, "DejaVu Serif");
    EXPECT_EQ(run.style.pointSize, 14);
    EXPECT_EQ(run.style.colour, 0x3366CCu);
    EXPECT_EQ(after[0].paragraph.runs.at(0).style.pointSize, 24);
    EXPECT_TRUE(after.back().paragraph.style.pageBreakBefore);
    EXPECT_TRUE(after.back().paragraph.runs.at(0).style.monospace);

    // Written again, the second package reads back as the first did.
    const fs::path again = folder / "second.docx";
    // Writes what was read, not the original, so the writer also has to cope with text as the
    // reader fills it in.
    DocumentConverter::writeDOCX(read, again, "Again");
    const auto twice = DocumentConverter::readDOCX(again);
    EXPECT_EQ(outline(twice), outline(read));
    EXPECT_EQ(twice.title(), "Again");
}

TEST_F(DOCXWriter, ProducersDocumentsSurviveAPassThroughOurs) {
    if (!TestSupport::hasProgram("pandoc"))
        GTEST_SKIP() << "pandoc is missing";
    // The Markdown names the picture without a folder; pandoc finds it through --resource-path, so
    // it has to lie in this folder before the run.
    folder.write("tiny.png", tinyPNG);
    const auto source =
        folder.write("source.md", "# Head\n\nSome **bold** text.\n\n1. one\n2. two\n    - inner\n\n"
                                  "| a | b |\n|---|---|\n| c | d |\n\n![](tiny.png){width=2in}\n");
    const fs::path made = folder / "pandoc.docx";
    ASSERT_TRUE(TestSupport::run({"pandoc", "-s", "--resource-path", folder.path().string(), "--metadata",
                                  "title=Passed", "-o", made.string(), source.string()}));
    const auto first = DocumentConverter::readDOCX(made);
    const fs::path ours = folder / "ours.docx";
    DocumentConverter::writeDOCX(first, ours, first.title());
    const auto second = DocumentConverter::readDOCX(ours);
    // Compares the whole outline before and after our writer. The fixed lines below are needed
    // too, since a reader that lost the same thing both times would pass this comparison.
    EXPECT_EQ(outline(second), outline(first));
    EXPECT_EQ(second.title(), "Passed");
    // The picture's width of 2 inches is 144 points, and its height follows in proportion: 144 x
    // 54 / 72 = 108.
    expectInOrder(outline(second), {"h1 Head", "Some **bold** text.", "#1 one", "#1 two", "-2 inner",
                                    "table 2x2", "[png 144x108]"});
}

TEST_F(DOCXWriter, AnEmptyTextIsAValidDocumentAndNoFileIsReplaced) {
    const fs::path file = folder / "empty.docx";
    DocumentConverter::writeDOCX(Platform::AttributedText(), file, "Empty");
    EXPECT_TRUE(DocumentConverter::readDOCX(file).plainText().empty());
    EXPECT_EQ(DocumentConverter::readDOCX(file).title(), "Empty");

    // The writer has to refuse a path that is already taken, and the old bytes are read again
    // afterwards to show that it failed before touching them.
    const fs::path existing = folder.write("existing.docx", "keep me");
    EXPECT_EQ(
        TestSupport::sentenceOf<BakeError>([&] { DocumentConverter::writeDOCX(sample(), existing, "x"); }),
        "Couldn't create existing.docx.");
    EXPECT_EQ(TestSupport::readFile(existing), "keep me");
}

TEST_F(DOCXWriter, CellsSpanningRowsBecomeVerticalMerges) {
    // The text comes from HTML because the builder calls used in sample() offer a span over
    // columns but none over rows.
    const auto text = Platform::AttributedText::fromHTML(
        "<table><tr><td rowspan=\"2\">tall</td><td>a</td></tr><tr><td>b</td></tr></table>", folder.path());
    const fs::path file = folder / "merged.docx";
    DocumentConverter::writeDOCX(text, file, "");
    const auto document = ZipMembers::read(file, "word/document.xml", 1 << 20);
    ASSERT_TRUE(document);
    // The cell that starts the merge has to stand before the one that continues it. Both are
    // checked against npos first: a missing "continue" would be npos, the largest value, and would
    // pass the comparison of order.
    const auto restart = document->find("<w:vMerge w:val=\"restart\"/>");
    const auto below = document->find("<w:vMerge w:val=\"continue\"/>");
    EXPECT_NE(restart, std::string::npos);
    EXPECT_NE(below, std::string::npos);
    EXPECT_LT(restart, below);
    // Read back, the merged place is an empty cell of its own: the text's builder has no row spans.
    expectInOrder(outline(DocumentConverter::readDOCX(file)),
                  {"table 2x2", "cell 0,0: tall", "cell 0,1: a", "cell 1,0: ", "cell 1,1: b"});
}

} // namespace DOCXWriterTestsFile
