/*
 * Checks how MarkupWriter::write turns a list of Markdown blocks into LaTeX, reStructuredText,
 * AsciiDoc, MediaWiki, Org and plain text. Two table-driven tests compare whole outputs, so
 * spacing, escaping and the blank lines between blocks count as much as the markup itself. The
 * blocks are built by two small helpers, and two shared lists, one of common block kinds and one
 * with a link, go through several formats so that their results can be set side by side. The last
 * test writes real files from the linked list and has the formats' own programs read them,
 * skipping programs that aren't installed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "TestSupport.h"

namespace MarkupWriterTestsFile {

using namespace KilnhouseCore;
using Markdown::Block;
using K = Markdown::Block::Kind;

namespace {

const std::string latexHeader =
    "\\documentclass{article}\n\\usepackage[utf8]{inputenc}\n\\usepackage[T1]{fontenc}\n"
    "\\title{Doc}\n\\begin{document}\n\n";

// A run is its text, then bold, then italic, then an optional link address.
Block block(K kind, std::vector<Block::Run> runs) {
    return {kind, std::move(runs)};
}
Block plain(K kind, const std::string& text) {
    return block(kind, {{text, false, false}});
}

// Level 1 heading, paragraph, then two bullets in a row: the neighbouring bullets must come out as
// one list with no blank line between its items.
const std::vector<Block> headingParagraphBullets = {plain(K::heading(1), "Head"),
                                                    plain(K::paragraph(), "Para"), plain(K::bullet(), "a"),
                                                    plain(K::bullet(), "b")};

// "see the site." with "the site" leading to an address that needs encoding, "site" in bold.
const std::vector<Block> linkedParagraph = {
    block(K::paragraph(), {{"see ", false, false},
                           {"the ", false, false, "https://example.com/a b(1)?q=5%#top"},
                           {"site", true, false, "https://example.com/a b(1)?q=5%#top"},
                           {".", false, false}})};

// Covers lists that open and close as the block kind changes, escaping, and characters LaTeX can't
// typeset. In "kinds change" a bullet followed by a numbered item closes itemize and opens
// enumerate on the next line, while the blank line comes only after the last list, before the
// paragraph.
TEST(MarkupWriter, LaTeX) {
    const struct {
        const char* name;
        std::vector<Block> blocks;
        // What follows latexHeader, up to the end of the document. A bold run holding only a space
        // comes out as a bare space, without \textbf. U+FFFC, U+0001 and the form feed vanish,
        // which leaves two spaces in "picture  here". Two U+2028 in a heading give one newline and
        // a space: two newlines would make a blank line, which TeX reads as the end of a
        // paragraph, inside \section's argument.
        std::string body;
    } cases[] = {
        {"empty", {}, "\\end{document}\n"},
        {"heading, paragraph and list", headingParagraphBullets,
         "\\section{Head}\n\nPara\n\n\\begin{itemize}\n  \\item a\n  \\item "
         "b\n\\end{itemize}\n\n\\end{document}\n"},
        {"kinds change",
         {plain(K::bullet(), "a"), plain(K::numbered(), "b"), plain(K::paragraph(), "p")},
         "\\begin{itemize}\n  \\item a\n\\end{itemize}\n\\begin{enumerate}\n  \\item "
         "b\n\\end{enumerate}\n\np\n\n"
         "\\end{document}\n"},
        {"levels",
         {plain(K::heading(2), "Two"), plain(K::heading(3), "Three")},
         "\\subsection{Two}\n\n\\subsubsection{Three}\n\n\\end{document}\n"},
        {"special characters",
         {plain(K::paragraph(), "\\ & % $ # _ { } ~ ^ 100%")},
         "\\textbackslash{} \\& \\% \\$ \\# \\_ \\{ \\} \\textasciitilde{} \\textasciicircum{} 100\\%\n\n"
         "\\end{document}\n"},
        {"decorations",
         {block(K::paragraph(),
                {{"b", true, false}, {"i", false, true}, {"bi", true, true}, {" ", true, false}})},
         "\\textbf{b}\\emph{i}\\textbf{\\emph{bi}} \n\n\\end{document}\n"},
        // pdflatex stops on controls and on a "[" that \item would take for its label.
        {"what pdflatex can't take",
         {plain(K::paragraph(), "picture \uFFFC here\x01\f"), plain(K::bullet(), "[x] done"),
          plain(K::heading(1), "one\u2028\u2028two")},
         "picture  here\n\n\\begin{itemize}\n  \\item {}[x] done\n\\end{itemize}\n\n\\section{one\n two}\n\n"
         "\\end{document}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MarkupWriter::write(c.blocks, OutputFormat::latex, "Doc"), latexHeader + c.body);
    }
    // Searched for pieces rather than compared whole, because the hyperref line falls in the
    // middle of the header.
    const std::string linked = MarkupWriter::write(linkedParagraph, OutputFormat::latex, "Doc");
    EXPECT_NE(linked.find("\\usepackage[T1]{fontenc}\n\\usepackage{hyperref}\n"), std::string::npos) << linked;
    // The address is encoded first and escaped for LaTeX second: the space becomes %20 and then
    // \%20, and "5%#top" becomes "5\%\#top". The two runs with the same address share one \href,
    // with the bold kept inside it, and the full stop stays outside.
    EXPECT_NE(linked.find("see \\href{https://example.com/a\\%20b(1)?q=5\\%\\#top}{the \\textbf{site}}.\n"),
              std::string::npos)
        << linked;
    // The title goes through the same escaping as the text. A bare % would comment out the rest of
    // the line, closing brace included.
    EXPECT_NE(MarkupWriter::write(std::vector<Block>{}, OutputFormat::latex, "50% & more")
                  .find("\n\\title{50\\% \\& more}\n"),
              std::string::npos);
}

// Heading marks depend on the level: AsciiDoc and MediaWiki use one equals sign more than the
// level, so level 3 gives "====" in AsciiDoc, while Org uses as many stars as the level. RST draws
// an underline instead, with =, - and ~ for levels 1 to 3.
TEST(MarkupWriter, OtherFormats) {
    const struct {
        const char* name;
        OutputFormat format;
        std::vector<Block> blocks;
        // The whole output. RST underlines are as wide as the title but at least three columns:
        // "Hi" gets 3, three wide characters get 6, and "Cafe" with a combining accent and an "s"
        // gets 5. Blanks at the edge of a decorated run move outside its marks, so bold "Note: "
        // becomes "**Note:** ", because these markups don't take a mark next to a space on its
        // inner side. Plain text isn't escaped, but link texts are, since a stray bracket or
        // backquote would end the link early.
        std::string text;
    } cases[] = {
        {"rst", OutputFormat::rst, headingParagraphBullets, "Head\n====\n\nPara\n\n- a\n- b\n"},
        {"asciidoc", OutputFormat::asciidoc, headingParagraphBullets, "== Head\n\nPara\n\n* a\n* b\n"},
        {"mediawiki", OutputFormat::mediawiki, headingParagraphBullets, "== Head ==\n\nPara\n\n* a\n* b\n"},
        {"org", OutputFormat::org, headingParagraphBullets, "* Head\n\nPara\n\n- a\n- b\n"},
        {"plain", OutputFormat::txt, headingParagraphBullets, "Head\n\nPara\n\na\nb\n"},
        {"rst short underline", OutputFormat::rst, {plain(K::heading(1), "Hi")}, "Hi\n===\n"},
        {"rst levels",
         OutputFormat::rst,
         {plain(K::heading(2), "Eight ch"), plain(K::heading(3), "x")},
         "Eight ch\n--------\n\nx\n~~~\n"},
        // docutils counts East Asian wide characters as two columns and combining marks as none.
        {"rst wide",
         OutputFormat::rst,
         {plain(K::heading(1), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E")},
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n======\n"},
        {"rst combining",
         OutputFormat::rst,
         {plain(K::heading(1), "Cafe\xCC\x81s")},
         "Cafe\xCC\x81s\n=====\n"},
        {"asciidoc levels", OutputFormat::asciidoc, {plain(K::heading(3), "Three")}, "==== Three\n"},
        {"mediawiki levels", OutputFormat::mediawiki, {plain(K::heading(2), "Two")}, "=== Two ===\n"},
        {"org levels", OutputFormat::org, {plain(K::heading(3), "Three")}, "*** Three\n"},
        // docutils reads "1." twice as one paragraph: items count like Markdown's.
        {"rst numbers",
         OutputFormat::rst,
         {plain(K::numbered(), "a"), plain(K::numbered(), "b"), plain(K::bullet(), "c"),
          plain(K::numbered(), "d")},
         "1. a\n2. b\n\n- c\n\n1. d\n"},
        {"org numbers",
         OutputFormat::org,
         {plain(K::numbered(), "a"), plain(K::numbered(), "b")},
         "1. a\n1. b\n"},
        {"mediawiki numbers",
         OutputFormat::mediawiki,
         {plain(K::numbered(), "a"), plain(K::bullet(), "b")},
         "# a\n\n* b\n"},
        // Without a comment line between them, the second list would nest in the first.
        {"asciidoc lists apart",
         OutputFormat::asciidoc,
         {plain(K::bullet(), "a"), plain(K::numbered(), "b"), plain(K::numbered(), "c"),
          plain(K::paragraph(), "p")},
         "* a\n\n//\n\n. b\n. c\n\np\n"},
        {"rst decorations",
         OutputFormat::rst,
         {block(K::paragraph(),
                {{"Note: ", true, false}, {"it", false, true}, {"both", true, true}, {" ", true, true}})},
         "**Note:** *it***both** \n"},
        {"asciidoc decorations",
         OutputFormat::asciidoc,
         {block(K::paragraph(), {{"bi", true, true}, {"i", false, true}})},
         "*_bi_*_i_\n"},
        {"mediawiki decorations",
         OutputFormat::mediawiki,
         {block(K::paragraph(), {{"bi", true, true}, {" b ", true, false}})},
         "'''''bi''''' '''b''' \n"},
        {"org decorations",
         OutputFormat::org,
         {block(K::heading(1), {{"it", false, true}}), block(K::paragraph(), {{"bi", true, true}})},
         "* /it/\n\n*/bi/*\n"},
        {"no escaping", OutputFormat::rst, {plain(K::paragraph(), "*a* `b` \\c")}, "*a* `b` \\c\n"},
        {"empty", OutputFormat::org, {}, "\n"},
        {"rst link", OutputFormat::rst, linkedParagraph, "see `the site <https://example.com/a%20b(1)?q=5%#top>`__.\n"},
        {"asciidoc link", OutputFormat::asciidoc, linkedParagraph,
         "see link:https://example.com/a%20b(1)?q=5%#top[the *site*].\n"},
        {"mediawiki link", OutputFormat::mediawiki, linkedParagraph,
         "see [https://example.com/a%20b(1)?q=5%#top the '''site'''].\n"},
        {"org link", OutputFormat::org, linkedParagraph, "see [[https://example.com/a%20b(1)?q=5%#top][the *site*]].\n"},
        {"link texts escaped", OutputFormat::rst, {block(K::paragraph(), {{"<a> `b`", false, false, "x"}})},
         "`\\<a> \\`b\\` <x>`__\n"},
        {"asciidoc link text with an equals sign", OutputFormat::asciidoc,
         {block(K::paragraph(), {{"a=\"b\"]", false, false, "x"}})}, "link:x[\"a=\\\"b\\\"\\]\"]\n"},
        {"a link of blanks is its blanks", OutputFormat::org,
         {block(K::paragraph(), {{"a", false, false}, {" ", false, false, "x"}, {"b", false, false}})}, "a b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The title is passed for these formats too but must leave no trace: the expected texts
        // don't contain "ignored".
        const std::string text = MarkupWriter::write(c.blocks, c.format, "ignored");
        EXPECT_EQ(text, c.text);
        // Blocks are separated by one blank line at most, whatever kinds meet.
        EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
    }
}

} // namespace

namespace {

// Each markup's own tool finds the link with its whole address.
TEST(MarkupWriter, LinksReadBackByTheirTools) {
    // Shared by the tools and kept until the end of the test, because the PDF made in the loop is
    // read after it.
    const TestSupport::TemporaryFolder folder;
    // The address of linkedParagraph as the writer should encode it: the space turns into %20,
    // while the parentheses, the lone % and the # stay as they are.
    const std::string address = "https://example.com/a%20b(1)?q=5%#top";
    struct Tool {
        OutputFormat format;
        std::string file;
        std::vector<std::string> command; // the file's path goes last
        std::string output;                // what the command's output holds
    };
    // rst2html5 and asciidoctor (through "-o -") print their HTML, so the link is looked for in
    // their output. pdflatex writes page.pdf into the folder instead, and its link is checked
    // after the loop. Its two flags make it exit with an error rather than wait for input.
    const Tool tools[] = {
        {OutputFormat::rst, "page.rst", {"/usr/bin/rst2html5"}, "href=\"" + address + "\">the site</a>"},
        {OutputFormat::asciidoc, "page.adoc", {"/usr/bin/asciidoctor", "-o", "-"},
         "href=\"" + address + "\">the <strong>site</strong></a>"},
        {OutputFormat::latex, "page.tex",
         {"/usr/bin/pdflatex", "-interaction=nonstopmode", "-halt-on-error", "-output-directory",
          folder.path().string()},
         ""},
    };
    for (const Tool& tool : tools) {
        // A missing program skips its own row only, so the others still run.
        if (!TestSupport::hasProgram(tool.command.front()))
            continue;
        const auto path = TestSupport::writeFile(folder / tool.file,
                                                 MarkupWriter::write(linkedParagraph, tool.format, "Doc"));
        std::vector<std::string> command = tool.command;
        command.push_back(path.string());
        const auto outcome = TestSupport::capture(command);
        EXPECT_EQ(outcome.status, 0) << tool.file << outcome.out << outcome.err;
        EXPECT_NE(outcome.out.find(tool.output), std::string::npos) << tool.file << outcome.out;
    }
    // The PDF exists only if pdflatex was there and got as far as writing it, so this check
    // depends on the loop above.
    if (TestSupport::hasProgram("/usr/bin/pdfinfo") && std::filesystem::exists(folder / "page.pdf")) {
        // pdfinfo lists the link targets stored in the PDF. Finding the plain address there shows
        // that the backslashes written before % and # were for LaTeX alone and don't end up in the
        // link.
        EXPECT_NE(TestSupport::capture({"/usr/bin/pdfinfo", "-url", (folder / "page.pdf").string()}).out.find(address),
                  std::string::npos);
    }
}

} // namespace

} // namespace MarkupWriterTestsFile
