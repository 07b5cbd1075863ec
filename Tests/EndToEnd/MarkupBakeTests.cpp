/*
 * Converts Markdown, Textile, Word and manual pages through the bake program and looks for
 * expected pieces of text in what comes out. The fixture's convert runs the program, checks the
 * exit status and the extension, and returns the path, which the tests pass to pdftotext, unzip or
 * a plain file read. Environment variables choose between rendering routes, so they must be set
 * before a conversion starts; the tests loop over the routes and expect the same words from each.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"
#include "BuildPaths.h"

namespace MarkupBakeTestsFile {

// Markdown, Textile and manual pages in, and the markup outputs, through the calyxa-bake harness.
namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

// This convert hides the base class's function of that name, returns a string and adds a check of
// the extension.
class MarkupBake : public BakeTestSupport::BakeTest {
  protected:
    // The converted file's path, or "" after a failure reported in the test.
    std::string convert(const fs::path& input, const std::string& format) {
        const Outcome outcome = run({"convert", "--format", format, input.string()});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        if (outcome.status != 0)
            return "";
        // The first line printed is the output's path. Without a line break find gives npos and
        // substr takes the whole text.
        const std::string output = outcome.out.substr(0, outcome.out.find('\n'));
        // For most formats the extension is the format's own name; three differ, so latex is
        // expected as .tex, asciidoc as .adoc and mediawiki as .wiki.
        EXPECT_EQ(fs::path(output).extension().string(), "." + (format == "latex"       ? std::string("tex")
                                                                : format == "asciidoc"  ? std::string("adoc")
                                                                : format == "mediawiki" ? std::string("wiki")
                                                                                        : format));
        return output;
    }
    std::string pdfText(const std::string& pdf) { return TestSupport::capture({"pdftotext", pdf, "-"}).out; }

    // A member, so the UTF-8 locale is in place before the test body runs its first conversion.
    TestSupport::ScopedVariable locale{"LC_ALL", "en_GB.UTF-8"};
};

// The escaped bytes are an accented e in UTF-8, and the code block holds characters that HTML must
// escape, so both encoding and escaping are put to the test.
const char* readme = "# Calyxa notes\n\nA **bold** start and *italic* words, caf\xC3\xA9.\n\n- one\n- two\n\n"
                     "After the list.\n\n```\ncode & <tags>\n```\n";

TEST_F(MarkupBake, MarkdownToEveryKind) {
    if (!TestSupport::hasProgram("pdftotext"))
        GTEST_SKIP() << "poppler-utils are missing";
    const fs::path source = folder.write("in/notes.md", readme);
    // The browser engine prints the page with its style sheet; without it, the text system does.
    for (const bool browser : {true, false}) {
        SCOPED_TRACE(browser ? "browser engine" : "text system");
        TestSupport::ScopedVariable helpers{"KILNHOUSE_HELPERS", BuildPaths::helpers};
        TestSupport::ScopedVariable renderer{"KILNHOUSE_WEB_RENDERER"};
        // The first round gives the variable no value, the second turns the browser renderer off.
        // Both must yield the same words.
        renderer.set(browser ? std::nullopt : std::optional<std::string>("off"));
        const std::string pdf = convert(source, "pdf");
        const std::string text = pdfText(pdf);
        for (const char* word : {"Calyxa notes", "bold", "caf\xC3\xA9", "After the list.", "code & <tags>"})
            EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
    }
    // The variables of the loop are out of scope here, so these conversions run without its
    // settings.
    const std::string html = TestSupport::readFile(convert(source, "html"));
    EXPECT_NE(html.find("Calyxa notes"), std::string::npos);
    EXPECT_NE(html.find("code &amp; &lt;tags&gt;"), std::string::npos);
    const std::string docx = convert(source, "docx");
    // Reads just the main document part from the archive, so a match in another part can't satisfy
    // the check.
    EXPECT_NE(TestSupport::capture({"unzip", "-p", docx, "word/document.xml"}).out.find("After the list."),
              std::string::npos);
    const std::string latex = TestSupport::readFile(convert(source, "latex"));
    EXPECT_NE(latex.find("\\section{Calyxa notes}"), std::string::npos) << latex;
    EXPECT_NE(latex.find("\\textbf{bold}"), std::string::npos) << latex;
    EXPECT_NE(latex.find("\\begin{itemize}\n  \\item one\n  \\item two\n\\end{itemize}"), std::string::npos);
    const std::string rst = TestSupport::readFile(convert(source, "rst"));
    // The underline is as long as the title, 12 characters for "Calyxa notes"; reStructuredText
    // doesn't accept a shorter one as sound.
    EXPECT_NE(rst.find("Calyxa notes\n============\n"), std::string::npos) << rst;
    EXPECT_NE(rst.find("- one\n- two\n\nAfter the list."), std::string::npos) << rst;
}

// Markdown is first made into a Word file, and that file becomes the source for the markup
// outputs, so a fault in the first step shows up here too.
TEST_F(MarkupBake, WordToMarkup) {
    const fs::path md =
        folder.write("in/memo.md", "# Memo\n\nShip **Friday** and *quietly*.\n\n1. crates\n2. boxes\n");
    const std::string docx = convert(md, "docx");
    // convert returns an empty string on failure, and copying from that would throw instead of
    // giving a clear message.
    ASSERT_FALSE(docx.empty());
    const fs::path word = folder / "word/memo.docx";
    fs::create_directories(word.parent_path());
    fs::copy_file(docx, word);
    // The same heading, emphasis and numbered list in each markup's own signs. LaTeX's title is
    // the file's name, "memo", while the heading "Memo" becomes a section. Org is expected to
    // write 1. for both items, Markdown to count 1. and 2.
    const struct {
        const char* format;
        std::vector<std::string> expected;
    } cases[] = {
        {"md", {"# Memo\n", "Ship **Friday** and *quietly*.", "1. crates\n2. boxes\n"}},
        {"latex", {"\\title{memo}", "\\section{Memo}", "\\begin{enumerate}\n  \\item crates"}},
        {"asciidoc", {"== Memo\n", "Ship *Friday* and _quietly_.", ". crates\n. boxes\n"}},
        {"mediawiki", {"== Memo ==\n", "Ship '''Friday''' and ''quietly''.", "# crates\n# boxes\n"}},
        {"org", {"* Memo\n", "Ship *Friday* and /quietly/.", "1. crates\n1. boxes\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string text = TestSupport::readFile(convert(word, c.format));
        for (const auto& piece : c.expected)
            EXPECT_NE(text.find(piece), std::string::npos) << piece << " in " << text;
    }
}

TEST_F(MarkupBake, TextileAndManualPages) {
    if (!TestSupport::hasProgram("pdftotext"))
        GTEST_SKIP() << "poppler-utils are missing";
    // &#45; is a hyphen written as a character reference. It must come out decoded, which the last
    // check on this text confirms.
    const fs::path textile =
        folder.write("in/notes.textile", "h1. Textile title\n\nA *strong* word and command&#45;line.\n\n"
                                         "|_. Name|_. Value|\n|alpha|1|\n\n* first\n* second\n");
    // The name and the bracketed argument stand on separate source lines and are joined with a
    // space, hence the search for "tool [". The \fI and \fR marks change the font and must not
    // appear between them.
    const fs::path manual = folder.write("in/tool.1", ".TH TOOL 1\n.SH NAME\ntool \\- does things\n"
                                                      ".SH SYNOPSIS\n.B tool\n[\\fIfile\\fR]\n");
    const TestSupport::TemporaryFolder helpers;
    // A mandoc that fails leaves the page to the built-in reader.
    helpers.addProgram("mandoc", "#!/bin/sh\nexit 3\n");
    for (const bool formatter : {true, false}) {
        SCOPED_TRACE(formatter ? "mandoc" : "built-in reader");
        // Leaves out the first round where mandoc isn't installed; the round with the built-in
        // reader still runs.
        if (formatter && !fs::exists("/usr/bin/mandoc"))
            continue;
        TestSupport::ScopedVariable variable{"KILNHOUSE_HELPERS"};
        // No value leaves the choice of mandoc to the program, while the folder with the failing
        // mandoc forces the built-in reader.
        variable.set(formatter ? std::nullopt : std::optional(helpers.path().string()));
        for (const char* format : {"pdf", "txt"}) {
            SCOPED_TRACE(format);
            const std::string output = convert(manual, format);
            // format is a plain character pointer, so it is compared through std::string;
            // comparing the pointers would compare addresses.
            const std::string text =
                format == std::string("pdf") ? pdfText(output) : TestSupport::readFile(output);
            for (const char* word : {"NAME", "SYNOPSIS", "does things", "tool ["})
                EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
        }
    }
    for (const char* format : {"pdf", "txt"}) {
        SCOPED_TRACE(format);
        const std::string output = convert(textile, format);
        const std::string text =
            format == std::string("pdf") ? pdfText(output) : TestSupport::readFile(output);
        for (const char* word : {"Textile title", "strong", "command-line", "Name", "alpha", "second"})
            EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
        EXPECT_EQ(text.find("&#45;"), std::string::npos);
    }
    // A page with nothing to show says so.
    const fs::path empty = folder.write("in/tar.man", ".\\\" nothing but a comment\n");
    TestSupport::ScopedVariable variable{"KILNHOUSE_HELPERS", helpers.path().string()};
    // Calls run directly because convert would report the expected failure as an error.
    const Outcome refused = run({"convert", "--format", "txt", empty.string()});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("tar.man has no manual text."), std::string::npos) << refused.err;
}

} // namespace

} // namespace MarkupBakeTestsFile
