/*
 * Builds documents through AttributedText and reads them back as blocks, the paragraphs and tables
 * that hold styled runs. Building works at a current place: appendText adds to the paragraph or
 * cell opened last, so the order of the begin and end calls decides where the content lands. The
 * later tests go through HTML, first importing pages and then exporting a document and importing
 * it again. Sizes are asserted before elements are used, so a wrong structure ends the test
 * instead of reading past a vector.
 */
#include <gtest/gtest.h>

#include <string>

#include "DocumentTestSupport.h"
#include "Platform/AttributedText.h"

namespace AttributedTextTestsFile {

namespace {

using namespace Platform;

const std::string& tinyPNG = TestSupport::tinyPNG();

class AttributedTextTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, since Qt needs its GUI application object
    // before fonts can be used.
    static void SetUpTestSuite() { ensureGuiApplication(); }
};

TEST_F(AttributedTextTest, StylesBuiltAreReadBack) {
    AttributedText text;
    text.setTitle("Report");
    // The first beginParagraph must not leave an empty paragraph before the heading, or there
    // would be three blocks below instead of two.
    text.beginParagraph({.headingLevel = 1});
    text.appendText("Title", {.pointSize = 24, .bold = true});
    text.beginParagraph({.alignment = Alignment::centre});
    // No style is given, so this run must get the defaults, 12 points and not bold, rather than
    // inherit from the heading before it.
    text.appendText("plain ");
    // Fields that aren't named keep their defaults, which is why bold is expected to read back as
    // false.
    CharacterStyle rich{.family = "DejaVu Serif",
                        .pointSize = 14,
                        .italic = true,
                        .underline = true,
                        .strikethrough = true,
                        .colour = 0x336699,
                        .link = "https://example.org/?a=1&b=2",
                        .position = CharacterStyle::Position::superscript};
    text.appendText("rich", rich);
    // A line break stays inside the paragraph. It reads back as a run of its own holding U+2028,
    // which makes four runs with "plain ", "rich" and "code".
    text.appendLineBreak();
    text.appendText("code", {.monospace = true, .pointSize = 11});

    const auto blocks = text.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(text.title(), "Report");
    const auto& heading = blocks[0].paragraph;
    EXPECT_EQ(heading.style.headingLevel, 1);
    ASSERT_EQ(heading.runs.size(), 1u);
    EXPECT_EQ(heading.runs[0].style.pointSize, 24);
    EXPECT_TRUE(heading.runs[0].style.bold);

    const auto& body = blocks[1].paragraph;
    EXPECT_EQ(body.style.alignment, Alignment::centre);
    ASSERT_EQ(body.runs.size(), 4u);
    EXPECT_EQ(body.runs[0].text, "plain ");
    EXPECT_EQ(body.runs[0].style.pointSize, 12);
    EXPECT_FALSE(body.runs[0].style.monospace);
    const auto& read = body.runs[1].style;
    EXPECT_EQ(read.family, "DejaVu Serif");
    EXPECT_EQ(read.pointSize, 14);
    EXPECT_TRUE(read.italic && read.underline && read.strikethrough);
    EXPECT_FALSE(read.bold);
    EXPECT_EQ(read.colour, 0x336699u);
    EXPECT_EQ(read.link, "https://example.org/?a=1&b=2");
    EXPECT_EQ(read.position, CharacterStyle::Position::superscript);
    EXPECT_EQ(body.runs[2].text, "\u2028");
    EXPECT_EQ(body.runs[3].text, "code");
    EXPECT_TRUE(body.runs[3].style.monospace);
    EXPECT_EQ(body.runs[3].style.pointSize, 11);
    // "Title", separator, "plain rich", line separator, "code".
    EXPECT_EQ(text.length(), 5u + 1 + 10 + 1 + 4);
}

TEST_F(AttributedTextTest, ListsKeepKindLevelAndMembership) {
    AttributedText text;
    // The number 7 ties "one", "inner" and "two" into one list although the kind and level change
    // in between, while 8 starts another list.
    struct Item {
        std::string text;
        ListKind kind;
        int level, id;
    };
    const Item items[] = {{"one", ListKind::numbered, 1, 7},
                          {"inner", ListKind::bulleted, 2, 7},
                          {"two", ListKind::numbered, 1, 7},
                          {"other", ListKind::bulleted, 1, 8}};
    for (const auto& item : items) {
        text.beginParagraph({.list = item.kind, .listLevel = item.level, .listId = item.id});
        text.appendText(item.text);
    }
    // A paragraph without a list kind ends the list, so "after" must not become a fifth item.
    text.beginParagraph();
    text.appendText("after");
    const auto blocks = text.blocks();
    ASSERT_EQ(blocks.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(items[i].text);
        const auto& style = blocks[i].paragraph.style;
        ASSERT_TRUE(style.list);
        EXPECT_EQ(*style.list, items[i].kind);
        EXPECT_EQ(style.listLevel, items[i].level);
        EXPECT_EQ(blocks[i].paragraph.runs.at(0).text, items[i].text);
    }
    // The ids are compared with each other and not with 7 and 8, so AttributedText is free to
    // number its lists in its own way.
    EXPECT_EQ(blocks[0].paragraph.style.listId, blocks[2].paragraph.style.listId);
    EXPECT_NE(blocks[0].paragraph.style.listId, blocks[3].paragraph.style.listId);
    EXPECT_FALSE(blocks[4].paragraph.style.list);
}

TEST_F(AttributedTextTest, TablesWithSpansNestingAndPictures) {
    AttributedText text;
    text.appendText("before");
    text.beginTable();
    text.beginRow();
    // This cell covers both columns, so the table has two rows and two columns but three cells.
    text.beginCell(2);
    // The line break inside the text starts a second paragraph in the same cell, and bold has to
    // carry over to it.
    text.appendText("wide\nsecond line", {.bold = true});
    text.beginRow();
    text.beginCell();
    // Just the width is given. The picture is 4 pixels wide and its shape is kept, so a width of
    // 30 gives a height of 30 × 3/4 = 22.5.
    ASSERT_TRUE(text.appendPicture({.bytes = tinyPNG, .width = 30}));
    text.beginCell();
    // A table begun inside an open cell is nested in it. Its endTable leads back to that cell, so
    // "below inner" lands under the nested table and not after the outer one.
    text.beginTable();
    text.beginRow();
    text.beginCell();
    text.appendText("inner");
    text.endTable();
    text.appendText("below inner");
    text.endTable();
    text.appendText("after");

    const auto blocks = text.blocks();
    // The blocks around the table are reached from the front and the back, so an additional empty
    // paragraph after the table wouldn't matter.
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_EQ(blocks.front().paragraph.runs.at(0).text, "before");
    EXPECT_EQ(blocks.back().paragraph.runs.at(0).text, "after");
    const auto& table = *blocks[1].table;
    EXPECT_EQ(table.rows, 2);
    EXPECT_EQ(table.columns, 2);
    // Cells are listed row by row: the wide one, the picture, then the one with the nested table.
    ASSERT_EQ(table.cells.size(), 3u);
    EXPECT_EQ(table.cells[0].columnSpan, 2);
    ASSERT_EQ(table.cells[0].blocks.size(), 2u);
    EXPECT_EQ(table.cells[0].blocks[1].paragraph.runs.at(0).text, "second line");
    EXPECT_TRUE(table.cells[0].blocks[1].paragraph.runs.at(0).style.bold);
    const auto& picture = table.cells[1].blocks.at(0).paragraph.runs.at(0).picture;
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->bytes, tinyPNG);
    EXPECT_EQ(picture->format, "png");
    EXPECT_EQ(picture->pixelWidth, 4);
    EXPECT_DOUBLE_EQ(picture->width, 30);
    EXPECT_DOUBLE_EQ(picture->height, 22.5);
    // Qt keeps a paragraph before a table at the start of a cell.
    const auto& nested = table.cells[2].blocks;
    // The three blocks are that leading paragraph, the nested table and "below inner", which puts
    // the table at index 1.
    ASSERT_EQ(nested.size(), 3u);
    ASSERT_EQ(nested[1].kind, Block::Kind::table);
    EXPECT_EQ(nested[1].table->cells.at(0).blocks.at(0).paragraph.runs.at(0).text, "inner");
    EXPECT_EQ(nested.back().paragraph.runs.at(0).text, "below inner");
}

TEST_F(AttributedTextTest, RefusedPicturesAddNothing) {
    AttributedText text;
    // Twenty bytes of a PNG hold its signature and the width but end inside the header chunk. All
    // cases share one text, so the length of zero at the end covers them together.
    const std::string cases[] = {"", "not a picture", tinyPNG.substr(0, 20), "GIF89a\x01\x00\x01\x00"};
    for (const auto& bytes : cases)
        EXPECT_FALSE(text.appendPicture({.bytes = bytes}));
    EXPECT_EQ(text.length(), 0u);
}

TEST_F(AttributedTextTest, ImportedHeadingSizesAreResolved) {
    const auto text = AttributedText::fromHTML(
        "<h1>a</h1><h2>b</h2><h3>c</h3><p>d</p><ol><li>x<ul><li>y</li></ul></li></ol>", {});
    const auto blocks = text.blocks();
    // Three headings, one paragraph and two list items. The inner item is a block of its own after
    // the outer one, and its level alone shows the nesting.
    ASSERT_EQ(blocks.size(), 6u);
    // The headings are 2, 1.5 and 1.2 times the 12 points of body text.
    const double sizes[] = {24, 18, 14.4, 12};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(blocks[i].paragraph.runs.at(0).style.pointSize, sizes[i], 0.01) << i;
    EXPECT_EQ(blocks[4].paragraph.style.list, ListKind::numbered);
    EXPECT_EQ(blocks[5].paragraph.style.list, ListKind::bulleted);
    EXPECT_EQ(blocks[5].paragraph.style.listLevel, 2);
}

TEST_F(AttributedTextTest, ImportedLineEndsCountOnce) {
    // CR LF and a lone CR each count as one line end. In the first page one break follows "a" and
    // two follow "b", so doubled breaks would show at once.
    const std::string pages[] = {"<pre style=\"white-space: pre-wrap\">a\r\nb\r\n\r\nc</pre>",
                                 "<pre>a\r\nb\r\n\r\nc</pre>", "<pre style=\"white-space: pre-wrap\">a\rb\r\rc</pre>"};
    for (const auto& page : pages)
        EXPECT_EQ(AttributedText::fromHTML(page, {}).plainText(), "a\nb\n\nc") << page;
}

TEST_F(AttributedTextTest, HTMLCarriesTitleEscapedAndPicturesInside) {
    AttributedText text;
    text.appendText("x < y");
    text.appendPicture({.bytes = tinyPNG});
    const std::string html = text.toHTML("a <b> & c");
    EXPECT_NE(html.find("<title>a &lt;b&gt; &amp; c</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("x &lt; y"), std::string::npos);
    // The picture travels inside the page as a data address, so the HTML needs no second file and
    // the import below can find it.
    EXPECT_NE(html.find("src=\"data:image/png;base64,"), std::string::npos);
    const auto back = AttributedText::fromHTML(html, {}).blocks();
    ASSERT_FALSE(back.empty());
    ASSERT_EQ(back[0].paragraph.runs.size(), 2u);
    // The same bytes come back, so the picture wasn't encoded anew on the way.
    EXPECT_EQ(back[0].paragraph.runs[1].picture->bytes, tinyPNG);
}

} // namespace

} // namespace AttributedTextTestsFile
