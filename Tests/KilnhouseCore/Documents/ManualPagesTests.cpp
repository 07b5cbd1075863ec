/*
 * Checks that MoreDocuments::manual turns manual page source into HTML, and that
 * MoreDocuments::isManual knows such a page by its first lines. The conversion has two paths:
 * mandoc when it can be found and gives manual text, and a built-in reader otherwise. The fixture
 * writes each source to a temporary folder and hands over the path, and the tests pick the path by
 * what helper is in reach: none, a shell script posing as mandoc, or the system's own. A
 * BareMachine object hides mandoc only while it lives, so it has to be in scope during the
 * conversion.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/AttributedText.h"
#include "TestSupport.h"

namespace ManualPagesTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

namespace {

// Both paths put this head in front of their result. Pages are compared whole, so any change to it
// has to be made here too.
const std::string opening = "<html><head><meta charset=\"utf-8\"></head><body>";

class ManualPages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { Platform::ensureGuiApplication(); }

    std::string manual(const std::string& name, const std::string& source) {
        return MoreDocuments::manual(folder.write(name, source));
    }
    // Runs the same conversion only for the error it ends in; a source that converts well gives
    // "(no error)", as the last refused case expects.
    std::string sentence(const std::string& name, const std::string& source) {
        return TestSupport::sentenceOf<BakeError>([&] { manual(name, source); });
    }

    TestSupport::TemporaryFolder folder;
};

TEST_F(ManualPages, BuiltInReader) {
    const TestSupport::BareMachine machine; // no mandoc
    const struct {
        // Macros such as .B and .Nm add their argument and a blank without ending the line, while
        // plain text ends it: ".B -v" and then "verbose" give "-v verbose" and one newline. The
        // font escapes B, I, R and P vanish, and an escape the reader doesn't know stays as
        // written.
        std::string source, body;
    } cases[] = {
        {".SH \"SEE ALSO\"", "<h2>SEE ALSO</h2>\n"},
        {".Sh DESCRIPTION\n.Nm tool\n.Nd does things", "<h2>DESCRIPTION</h2>\ntool does things "},
        {".SH NAME\n.B -v\nverbose", "<h2>NAME</h2>\n-v verbose\n"},
        {".SH NAME\n.PP\n.LP\n.TP 8\n.IP x", "<h2>NAME</h2>\n<br><br>\n<br><br>\n<br><br>\n<br><br>\n"},
        {".SH NAME\n\\fBls\\fR lists \\fIfiles\\fP", "<h2>NAME</h2>\nls lists files\n"},
        {".SH NAME\na\\-b \\(em \\e \\fX", "<h2>NAME</h2>\na-b \\(em \\e \\fX\n"},
        {".\\\" comment\n'\\\" another\n.SH NAME", "<h2>NAME</h2>\n"},
        {".TH LS 1\n.SH NAME\n.B\n.nf\n.RS 4", "<h2>NAME</h2>\n"},
        {".SH NAME\n.I \"quoted <x>\"", "<h2>NAME</h2>\n&quot;quoted &lt;x&gt;&quot; "},
        {".SH NAME\r\nx", "<h2>NAME</h2>\n\nx\n"},
        {".SH NAME\n\nx & y", "<h2>NAME</h2>\n\nx &amp; y\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // The built-in reader starts its body on a new line after the head; a page from mandoc
        // follows the head directly.
        EXPECT_EQ(manual("page.1", c.source), opening + "\n" + c.body + "</body></html>");
    }
    // Twelve characters of content or fewer are no manual text.
    const struct {
        std::string source, sentence;
    } refused[] = {
        {".PP", "empty.man has no manual text."},
        {"", "empty.man has no manual text."},
        {".\\\" only a comment\n", "empty.man has no manual text."},
        {".B -v", "empty.man has no manual text."},
        {".SH NAME", "(no error)"},
    };
    // Markup counts towards the twelve. A .PP alone makes two break elements and a newline, 9
    // characters, and is refused; .SH NAME makes a heading line of 14 and passes.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(sentence("empty.man", c.source), c.sentence);
    }
}

// mandoc found the way every helper is, judged by its exit status and its manual text.
TEST_F(ManualPages, FormatterAnswers) {
    const TestSupport::BareMachine machine;
    const TestSupport::TemporaryFolder helpers;
    // Locals end in reverse order, so the variable goes before the folder it names.
    const TestSupport::ScopedVariable variable("KILNHOUSE_HELPERS", helpers.path().string());
    // The %s only marks the place for the manual text. It is found and replaced as a string, not
    // by a format function.
    const std::string frame =
        "<table class=\"head\"><tr><td>()</td></tr></table>\n<div class=\"manual-text\">%s</div>\n"
        "<table class=\"foot\"></table>\n";
    const auto fake = [&](int status, const std::string& manualText) {
        std::string out = frame;
        out.replace(out.find("%s"), 2, manualText);
        // The script exits with 9 unless its first five arguments are exactly the expected ones,
        // so a changed command line shows up as a failed helper. The quoted EOF keeps the shell
        // from expanding anything in the page.
        helpers.addProgram(
            "mandoc",
            "#!/bin/sh\n[ \"$1 $2 $3 $4 $5\" = \"-T html -O fragment --\" ] || exit 9\ncat <<'EOF'\n" + out +
                "EOF\nexit " + std::to_string(status) + "\n");
    };
    fake(0, "<p>formatted</p>");
    EXPECT_EQ(manual("ok.1", ".TH A 1\n.SH NAME"), opening + frame.substr(0, frame.find("%s")) +
                                                       "<p>formatted</p>" +
                                                       frame.substr(frame.find("%s") + 2) + "</body></html>");
    fake(1, "<p>warned</p>"); // warnings still count as success
    EXPECT_NE(manual("warn.1", ".SH NAME").find("<p>warned</p>"), std::string::npos);
    // A frame around nothing, or a failure, leaves the page to the built-in reader.
    for (int status : {0, 2, 3}) {
        SCOPED_TRACE(status);
        // Status 0 comes with an empty frame, and 2 and 3 come with text that must not reach the
        // page. Each reason for falling back is thus tried without the other.
        fake(status, status == 0 ? "" : "<p>ignored</p>");
        EXPECT_EQ(manual("plain.1", ".SH NAME\ntext"), opening + "\n<h2>NAME</h2>\ntext\n</body></html>");
        EXPECT_EQ(sentence("comment.man", ".\\\" nothing\n"), "comment.man has no manual text.");
    }
    helpers.addProgram("mandoc", "#!/bin/sh\nexit 0\n"); // no output at all
    EXPECT_EQ(manual("quiet.1", ".SH NAME\ntext"), opening + "\n<h2>NAME</h2>\ntext\n</body></html>");
}

// Real pages from the system: man and mdoc macros, and a German page in UTF-8, through mandoc and
// through the built-in reader.
TEST_F(ManualPages, SystemPages) {
    const struct {
        const char* path;
        // The German heading is given as UTF-8 bytes, in two literals: B and E are hex digits, so
        // in one literal they would be read as part of the escape before them.
        std::vector<std::string> headings;
    } pages[] = {
        {"/usr/share/man/man1/tar.1.gz", {"NAME", "SYNOPSIS"}},
        {"/usr/share/man/man3/archive_read.3.gz", {"NAME", "SYNOPSIS"}},
        {"/usr/share/man/de/man1/apropos.1.gz",
         {"BEZEICHNUNG", "\xC3\x9C"
                         "BERSICHT"}},
    };
    const bool haveMandoc = fs::exists("/usr/bin/mandoc");
    int read = 0;
    for (const auto& page : pages) {
        SCOPED_TRACE(page.path);
        if (!fs::exists(page.path))
            continue;
        ++read;
        const auto unpacked = TestSupport::capture({"/usr/bin/zcat", page.path});
        ASSERT_EQ(unpacked.status, 0);
        // The stem drops only the last extension: tar.1.gz is written as tar.1.
        const fs::path file = folder.write(fs::path(page.path).stem(), unpacked.out);
        for (bool formatter : {true, false}) {
            SCOPED_TRACE(formatter ? "mandoc" : "built-in");
            if (formatter && !haveMandoc)
                continue;
            // An optional, so that the bare machine starts for the built-in pass alone and ends
            // with that pass of the loop.
            std::optional<TestSupport::BareMachine> machine;
            if (!formatter)
                machine.emplace();
            const std::string html = MoreDocuments::manual(file);
            // Only mandoc's frame carries this class, so it proves which of the two paths made the
            // page.
            EXPECT_EQ(html.find("class=\"manual-text\"") != std::string::npos, formatter);
            // The headings are looked for in the plain text because the two paths mark them up
            // differently.
            const std::string text = Platform::AttributedText::fromHTML(html, {}).plainText();
            for (const auto& heading : page.headings)
                EXPECT_NE(text.find(heading), std::string::npos) << heading;
        }
    }
    // Without this a system that has none of the pages would report a pass with nothing checked.
    if (read == 0)
        GTEST_SKIP() << "no manual pages in /usr/share/man";
}

TEST(ManualSniffing, FirstLinesOfTheHead) {
    const auto head = [](const std::string& text) { return TestSupport::bytes(text); };
    // Filled with 40 lines of two bytes each. The first 39 * 2 bytes are 39 lines, so a macro
    // after them stands on the fortieth and still counts; after all 40 it stands on the
    // forty-first and doesn't.
    std::string fortyOne;
    for (int i = 0; i < 40; ++i)
        fortyOne += "x\n";
    // A macro name needs a blank after it: .TH at the end of a line or before a tab is no sign of
    // a manual. Neither is a macro behind a first line of 600 bytes.
    const struct {
        std::string text;
        bool manual;
    } cases[] = {
        {".TH LS 1\n", true},
        {"\n\n\n.Dd May 1\n", true},
        {" \n.Dt X 1\n", true},
        {fortyOne.substr(0, 39 * 2) + ".SH NAME\n", true},
        {fortyOne + ".SH NAME\n", false},
        {"\n\n" + fortyOne.substr(0, 39 * 2) + ".SH NAME\n", true}, // empty lines don't count
        {".TH\n", false},
        {".TH\tX\n", false},
        {"ordinary prose\n", false},
        {"", false},
        {std::string(600, 'x') + "\n.TH X 1\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(MoreDocuments::isManual(head(c.text)), c.manual);
    }
}

} // namespace

} // namespace ManualPagesTestsFile
