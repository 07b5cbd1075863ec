/*
 * Checks how styled text is sorted into blocks and how blocks are written as Markdown or as an
 * XHTML body. Short specs become an AttributedText through document(), Markdown::blocks gives each
 * paragraph a kind from its list data, font sizes and bold runs, and Markdown::markdown and
 * Markdown::xhtmlBody write the result. Heading levels are relative to the size that most
 * characters have, so a test of one paragraph needs a longer body beside it. The writers are also
 * fed blocks built by hand, which keeps their cases apart from the sorting.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/Markdown.h"
#include "Platform/AttributedText.h"

namespace MarkdownBlocksTestsFile {

using namespace KilnhouseCore;
using Markdown::Block;
using Platform::AttributedText;
using Platform::ListKind;

namespace {

// The defaults make a plain run at the body size, so a case names only what differs. Cases fill
// the fields by position: a new field belongs at the end.
struct RunSpec {
    std::string text;
    double size = 12;
    bool bold = false;
    bool italic = false;
    std::string link{};
};

// With no list kind it is an ordinary paragraph. The level is handed on either way.
struct ParagraphSpec {
    std::vector<RunSpec> runs;
    std::optional<ListKind> list{};
    int listLevel = 1;
};

AttributedText document(const std::vector<ParagraphSpec>& paragraphs) {
    AttributedText text;
    for (const auto& paragraph : paragraphs) {
        // The paragraph has to be begun before its runs, since appendText isn't told where a run
        // belongs. All paragraphs share list id 1.
        text.beginParagraph({.list = paragraph.list, .listLevel = paragraph.listLevel, .listId = 1});
        for (const auto& run : paragraph.runs)
            text.appendText(
                run.text, {.pointSize = run.size, .bold = run.bold, .italic = run.italic, .link = run.link});
    }
    return text;
}

// A body of 12 points that outweighs the paragraph under test.
ParagraphSpec bodyText() {
    return {{{std::string(200, 'x')}}};
}

// Puts the body first and returns the kind of the second block. If there aren't exactly two blocks
// a default kind is returned, which keeps the index in range.
Block::Kind kindOf(const ParagraphSpec& paragraph) {
    const auto blocks = Markdown::blocks(document({bodyText(), paragraph}));
    return blocks.size() == 2 ? blocks[1].kind : Block::Kind{};
}

class MarkdownBlocks : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { Platform::ensureGuiApplication(); }
};

TEST_F(MarkdownBlocks, HeadingsBySizeAgainstTheBody) {
    // Sizes are judged as ratios to the 12 point body. 19.2 is 1.6 times and already level 1, 16
    // is 1.33 times and level 2, and 13 is 1.08 times and level 3 only if all its text is bold.
    // 12.6 is exactly 1.05 times and stays a paragraph even in bold. A list kind outranks size, so
    // the 24 point item is a bullet.
    const struct {
        ParagraphSpec paragraph;
        Block::Kind kind;
    } cases[] = {
        {{{{"Big", 24}}}, Block::Kind::heading(1)},
        {{{{"At 1.6", 19.2}}}, Block::Kind::heading(1)},
        {{{{"Sixteen", 16}}}, Block::Kind::heading(2)},
        {{{{"Bold 13", 13, true}}}, Block::Kind::heading(3)},
        {{{{"Bold", 13, true}, {"  ", 13}}}, Block::Kind::heading(3)}, // blank runs don't count
        {{{{"Half", 13, true}, {"plain", 13}}}, Block::Kind::paragraph()},
        {{{{"Plain 13", 13}}}, Block::Kind::paragraph()},
        {{{{"Exactly 1.05", 12.6, true}}}, Block::Kind::paragraph()},
        {{{{"Small", 9, true}}}, Block::Kind::paragraph()},
        {{{{"Big item", 24}}, ListKind::bulleted}, Block::Kind::bullet()},
        {{{{"Numbered", 12}}, ListKind::numbered}, Block::Kind::numbered()},
        {{{{"Inner", 12}}, ListKind::numbered, 2}, Block::Kind::numbered()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paragraph.runs.front().text);
        EXPECT_EQ(kindOf(c.paragraph), c.kind);
    }
}

TEST_F(MarkdownBlocks, BodyIsTheSizeOfMostCharacters) {
    // 300 characters at 18 points outweigh the few at 12, so the body is 18 here and the 12 point
    // text is just a small paragraph. 29 / 18 is 1.61, enough for level 1.
    const auto blocks = Markdown::blocks(
        document({{{{std::string(300, 'b'), 18}}}, {{{"small", 12}}}, {{{"    ", 29}}}, {{{"", 12}}}}));
    ASSERT_EQ(blocks.size(), 3u); // the empty paragraph gives none
    EXPECT_EQ(blocks[0].kind, Block::Kind::paragraph());
    EXPECT_EQ(blocks[1].kind, Block::Kind::paragraph());
    EXPECT_EQ(blocks[2].kind, Block::Kind::heading(1)); // blanks at 1.6 times the body
    EXPECT_EQ(blocks[2].runs, (std::vector<Block::Run>{{"    ", false, false}}));
    EXPECT_TRUE(Markdown::blocks(AttributedText()).empty());
}

TEST_F(MarkdownBlocks, ImportedPagesKeepTheirStructure) {
    // Markdown::blocks gets sizes and styles, not elements, which is why the h4 comes back as a
    // paragraph. The long sentence makes its own size the body. A nested item becomes a block of
    // its own kind with no trace of its depth, and each table cell becomes a paragraph.
    const auto text = AttributedText::fromHTML(
        "<h1>One</h1><h2>Two</h2><h3>Three <i>it</i></h3><h4>Four</h4><p>Body <b>bold</b> text with "
        "enough words to be the body of this page.</p><ul><li>bullet<ol><li>inner</li></ol></li></ul>"
        "<ol type=\"a\"><li>lettered</li></ol><table><tr><td>cell one</td><td>cell two</td></tr></table>",
        {});
    std::vector<std::pair<Block::Kind, std::string>> found;
    for (const auto& block : Markdown::blocks(text)) {
        // A change of style splits a paragraph into runs, so they are joined again: "Three " and
        // "it" are two runs of one heading.
        std::string joined;
        for (const auto& run : block.runs)
            joined += run.text;
        found.emplace_back(block.kind, joined);
    }
    const std::vector<std::pair<Block::Kind, std::string>> expected = {
        {Block::Kind::heading(1), "One"},
        {Block::Kind::heading(2), "Two"},
        {Block::Kind::heading(3), "Three it"},
        {Block::Kind::paragraph(), "Four"},
        {Block::Kind::paragraph(), "Body bold text with enough words to be the body of this page."},
        {Block::Kind::bullet(), "bullet"},
        {Block::Kind::numbered(), "inner"},
        {Block::Kind::numbered(), "lettered"}, // letters number a list too
        {Block::Kind::paragraph(), "cell one"},
        {Block::Kind::paragraph(), "cell two"},
    };
    EXPECT_EQ(found, expected);
    // Heading runs lose their bold; italics stay.
    const auto blocks = Markdown::blocks(text);
    EXPECT_EQ(blocks[2].runs.back(), (Block::Run{"it", false, true}));
}

Block block(Block::Kind kind, std::vector<Block::Run> runs) {
    return {kind, std::move(runs)};
}
Block plain(Block::Kind kind, const std::string& text) {
    return block(kind, {{text, false, false}});
}

TEST_F(MarkdownBlocks, MarkdownText) {
    using K = Block::Kind;
    // In the first case the markers of neighbouring runs simply meet: one star closes d and three
    // open e, which makes four in a row. The bold blank at the end gets no markers and is then
    // trimmed away.
    const struct {
        const char* name;
        std::vector<Block> blocks;
        // Items of a list follow each other on single newlines, and other blocks are parted by an
        // empty line. The count starts again at 1 once another kind of block comes between. A
        // U+2028 becomes two blanks and a newline, Markdown's hard break.
        std::string markdown;
    } cases[] = {
        {"empty", {}, "\n"},
        {"bold and italic runs",
         {block(K::paragraph(), {{"a ", false, false},
                                 {"b", true, false},
                                 {" c", false, false},
                                 {"d", false, true},
                                 {"e", true, true},
                                 {" ", true, false}})},
         "a **b** c*d****e***\n"},
        {"heading", {plain(K::heading(1), "Title"), plain(K::paragraph(), "text")}, "# Title\n\ntext\n"},
        {"levels", {plain(K::heading(2), "Two"), plain(K::heading(3), "Three")}, "## Two\n\n### Three\n"},
        {"numbering restarts",
         {plain(K::numbered(), "a"), plain(K::numbered(), "b"), plain(K::bullet(), "c"),
          plain(K::numbered(), "d")},
         "1. a\n2. b\n- c\n1. d\n"},
        // An empty line ends the list; without it the paragraph would continue the last item.
        {"paragraph after a list",
         {plain(K::bullet(), "item"), plain(K::paragraph(), "after")},
         "- item\n\nafter\n"},
        {"heading after a list",
         {plain(K::numbered(), "item"), plain(K::heading(1), "H")},
         "1. item\n\n# H\n"},
        {"line separator", {plain(K::paragraph(), "one\u2028two")}, "one  \ntwo\n"},
        {"joined runs", {block(K::paragraph(), {{"a", true, false}, {"b", true, false}})}, "**ab**\n"},
        {"blanks outside the markers",
         {block(K::paragraph(), {{"Note: ", true, false}, {"text", false, false}})},
         "**Note:** text\n"},
        {"blanks and breaks outside",
         {block(K::paragraph(), {{" a\u2028", false, true}, {"b", false, false}})},
         "*a*  \nb\n"},
        {"leading and trailing space trimmed", {plain(K::paragraph(), "  text  ")}, "text\n"},
    };
    // Blanks at the edge of a marked run have to move outside the markers, because Markdown
    // doesn't take a closing marker that follows a blank: bold "Note: " is written with its blank
    // after the stars.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Markdown::markdown(c.blocks), c.markdown);
    }
    // A link keeps its address; a bold run inside it is marked inside its brackets.
    const auto text = document({{{{"bold ", 12, true}, {"link", 12, true, false, "http://x"}}}});
    EXPECT_EQ(Markdown::markdown(text), "**bold** [**link**](http://x)\n");
}

TEST_F(MarkdownBlocks, LinksKeepTheirAddressesButNoScript) {
    // A leading blank, a tab or capitals don't hide a script or data scheme: the address goes and
    // the words stay. In an address that is kept, blanks and parentheses are percent-encoded,
    // since they could end the Markdown target early, and brackets in the words get a backslash.
    const auto blocks = Markdown::blocks(AttributedText::fromHTML(
        "<p>see <a href=\"https://example.com/a b(1)\">the [site]</a>, <a href=\" Java\tScript:alert(1)\">this</a>"
        " and <a href=\"DATA:text/html,x\">that</a></p>",
        {}));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(Markdown::markdown(blocks), "see [the \\[site\\]](https://example.com/a%20b%281%29), this and that\n");
}

TEST_F(MarkdownBlocks, XHTMLBody) {
    using K = Block::Kind;
    // A change from bullets to numbers closes one list element and opens the other. The body ends
    // without a newline.
    EXPECT_EQ(Markdown::xhtmlBody(std::vector<Block>{plain(K::bullet(), "a"), plain(K::numbered(), "b"),
                                                     plain(K::paragraph(), "1 < 2 & \"q\"")}),
              "<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>\n<p>1 &lt; 2 &amp; &quot;q&quot;</p>");
    // The form feed and the control character are dropped, as XML 1.0 allows neither. Unlike the
    // Markdown writer, this one keeps the element around a bold blank.
    EXPECT_EQ(
        Markdown::xhtmlBody(std::vector<Block>{
            block(K::heading(2), {{"T", false, true}}),
            block(K::paragraph(), {{"x", true, true}, {" ", true, false}, {"page\fbreak\x01", false, false}}),
            plain(K::bullet(), "a"), plain(K::bullet(), "b")}),
        "<h2><em>T</em></h2>\n<p><strong><em>x</em></strong><strong> </strong>pagebreak</p>\n<ul>\n"
        "<li>a</li>\n<li>b</li>\n</ul>");
    // No blocks give an empty string here, where Markdown::markdown gives a single newline.
    EXPECT_EQ(Markdown::xhtmlBody(AttributedText()), "");
}

} // namespace

} // namespace MarkdownBlocksTestsFile
