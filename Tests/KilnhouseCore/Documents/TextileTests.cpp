/*
 * Converts Textile to HTML and compares the pages with tables of expected blocks and inline
 * phrases. The inline rules are also written as regular expressions, and random lines must come
 * out the same from both, so the expressions serve as a readable statement of what the scanner
 * does. Long lines full of unfinished openings then check that the time stays in proportion to the
 * length. Last, Textile made by pandoc from installed README files goes through the converter and
 * on into attributed text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "MarkupTestSupport.h"
#include "Platform/AttributedText.h"
#include "Platform/Regex.h"
#include "Platform/XMLText.h"
#include "TestSupport.h"

namespace TextileTestsFile {

using namespace KilnhouseCore;

namespace {

// The fixed frame around each page. The tables below hold only what stands between these two
// strings, so a change to the frame is made here once.
const std::string opening = "<html><head><meta charset=\"utf-8\"></head><body>\n";
const std::string closing = "</body></html>";

TEST(Textile, Blocks) {
    // A block mark needs its full stop and a blank: "h2.Title" stays a paragraph, as does "h7.
    // Title", whose level doesn't exist. Classes, styles and alignment signs before the stop are
    // accepted and dropped. A list keeps the type of its first line at each depth, so "* b" after
    // "# a" stays in the ordered list, while the deeper "## b" opens one of its own. "*bold*" at a
    // line start is no list, as no blank follows the star.
    const struct {
        std::string source, body;
    } cases[] = {
        {"", ""},
        {"\n\n \n\n\t\n", ""},
        {"h2. Title", "<h2>Title</h2>\n"},
        {"h2(big). Title", "<h2>Title</h2>\n"},
        {"h2{color:red}<>=. Title", "<h2>Title</h2>\n"},
        {"h2.Title", "<p>h2.Title</p>\n"},
        {"h7. Title", "<p>h7. Title</p>\n"},
        {"bc. <a> *x*\nline", "<pre><code>&lt;a&gt; *x*\nline</code></pre>\n"},
        {"pre. code", "<pre><code>code</code></pre>\n"},
        {"bq. *quoted*", "<blockquote><p><b>quoted</b></p></blockquote>\n"},
        {"p(x). text", "<p>text</p>\n"},
        {"fn1. Note", "<p><sup>1</sup> Note</p>\n"},
        {"fn. Note", "<p>fn. Note</p>\n"},
        {"* a\n** b", "<ul><li>a</li><ul><li>b</li></ul></ul>\n"},
        {"# a\n* b", "<ol><li>a</li><li>b</li></ol>\n"},
        {"* a\n## b\n* c", "<ul><li>a</li><ol><li>b</li></ol><li>c</li></ul>\n"},
        {"*bold* first\nsecond", "<p><b>bold</b> first<br>second</p>\n"},
        {"*a*\n*b*", "<p><b>a</b><br><b>b</b></p>\n"},
        {"|_. A|_. B|\n|1|2|",
         "<table border=\"1\"><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>\n"},
        {"| a | b |  \n|c|",
         "<table border=\"1\"><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>\n"},
        // A row without its closing bar keeps its last cell.
        {"|a|b", "<table border=\"1\"><tr><td>a</td><td>b</td></tr></table>\n"},
        {"a\nb", "<p>a<br>b</p>\n"},
        {"one\n\n\ntwo", "<p>one</p>\n<p>two</p>\n"},
        {"a\r\n\r\nb\r\nc", "<p>a</p>\n<p>b<br>c</p>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(MoreDocuments::textile(c.source), opening + c.body + closing);
    }
}

TEST(Textile, InlinePhrases) {
    // The full stop or bracket after an address stays outside the link. An address needs two
    // characters, so "b" alone makes none. A mark inside a word doesn't open a phrase, which keeps
    // snake_case_word whole, nor does one followed by a blank, as in "2 * 3 * 4".
    const struct {
        std::string source, html;
    } cases[] = {
        {"\"Link\":http://x.org/a.", "<a href=\"http://x.org/a\">Link</a>."},
        {"(\"Link\":http://x.org/a)", "(<a href=\"http://x.org/a\">Link</a>)"},
        {"\"a\":b", "&quot;a&quot;:b"},
        {"snake_case_word and _it_", "snake_case_word and <i>it</i>"},
        {"-gone- +under+ @code@ ^sup^ ~sub~",
         "<s>gone</s> <u>under</u> <code>code</code> <sup>sup</sup> <sub>sub</sub>"},
        {"*a* b*", "<b>a* b</b>"},
        {"2 * 3 * 4", "2 * 3 * 4"},
        {"<b> & \"", "&lt;b&gt; &amp; &quot;"},
        // References stay references, as Textile passes them through.
        {"command&#45;line &#x2D; &amp; &copy; & &#; &x",
         "command&#45;line &#x2D; &amp; &copy; &amp; &amp;#; &amp;x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(MoreDocuments::textile(c.source), opening + "<p>" + c.html + "</p>\n" + closing);
    }
}

// The inline rules as a regular-expression engine runs them, after the same escaping.
std::string regexInline(const std::string& escapedText) {
    // Built on the first call and kept, since the comparison below runs thousands of texts through
    // the same patterns.
    static const std::vector<std::pair<Platform::Regex, std::string>> rules = [] {
        std::vector<std::pair<Platform::Regex, std::string>> list;
        // The quotes are matched in their escaped form because escaping comes first. The last
        // character of the address may not be a punctuation sign from the list, so "x.org/a."
        // gives back its full stop.
        list.emplace_back(Platform::Regex("&quot;([^&]+?)&quot;:(\\S+[^\\s.,;:!?)])"),
                          "<a href=\"$2\">$1</a>");
        // The sign after the closing mark is only looked at, not taken: in "*a*\n*b*" the line end
        // must still be there to stand before the second phrase. The longer form of the phrase is
        // tried before the single character, so "*a* b*" becomes one bold "a* b" and not a bold
        // "a" with a stray star.
        for (const auto& [marker, tag] : {std::pair{"\\*", "b"}, {"_", "i"}, {"-", "s"}, {"\\+", "u"}})
            list.emplace_back(Platform::Regex(std::string("(^|[\\s(])") + marker + "(\\S(?:.*?\\S)?)" +
                                              marker + "(?=$|[\\s.,;:!?)])"),
                              std::string("$1<") + tag + ">$2</" + tag + ">");
        list.emplace_back(Platform::Regex("@([^@]+)@"), "<code>$1</code>");
        list.emplace_back(Platform::Regex("\\^([^^]+)\\^"), "<sup>$1</sup>");
        list.emplace_back(Platform::Regex("~([^~]+)~"), "<sub>$1</sub>");
        return list;
    }();
    // Each rule works on the whole output of the one before, so the order of the list matters.
    // From "*_a_*" the bold rule makes "<b>_a_</b>"; the italic rule then finds its mark behind
    // ">" and leaves it alone.
    std::string s = escapedText;
    for (const auto& [pattern, replacement] : rules)
        s = pattern.replaceAll(s, replacement);
    // Breaks are put in last. While the rules run, a line end still counts as the blank that may
    // stand before a mark; after "<br>" a phrase at the start of a line would no longer be found.
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("<br>") : std::string(1, c);
    return out;
}

TEST(Textile, InlineScansEqualTheRegularExpressions) {
    // No "&" but that of the quotes: references kept or escaped are the escaping's business, tested above.
    const std::vector<std::string> alphabet = {
        "*",        "*",        "_", "-",  "+",  "@", "^",  "~",  "\"",       "\"",
        ":",        ".",        ",", "!",  "?",  "(", ")",  " ",  " ",        "\t",
        "a",        "b",        "/", "\n", "\r", "<", "\v", "\f", "\xC2\xA0", "\xE2\x80\xA8",
        "\xC3\xA9", "\xC2\x85", "x"};
    // The seed is fixed and the standard defines this generator's numbers, so a failing text comes
    // back on the next run.
    std::mt19937 random(25);
    const int count = TestSupport::sanitizedBuild ? 1500 : 6000;
    for (int i = 0; i < count; ++i) {
        // A letter at both ends keeps the text a plain paragraph: it can't open with a list or
        // table mark, and no blanks stand at its edges to be trimmed.
        std::string text = "a";
        const int length = static_cast<int>(random() % 40);
        for (int k = 0; k < length; ++k)
            text += alphabet[random() % alphabet.size()];
        text += "a";
        if (text.find("\n\n") != std::string::npos || text.find("\r\n") != std::string::npos)
            continue; // a second block, or a line end the reader unifies first
        const std::string expected =
            opening + "<p>" + regexInline(Platform::htmlEscaped(text)) + "</p>\n" + closing;
        ASSERT_EQ(MoreDocuments::textile(text), expected) << text;
    }
}

// Lines that make a backtracking engine rescan to the end of the line from every opening.
TEST(Textile, HostileLinesStayLinear) {
    const std::size_t size = TestSupport::sanitizedBuild ? 100'000 : 1'000'000;
    // Each unit opens a phrase that never ends properly: in " *x*x" the second star is followed by
    // a letter and so can't close. A million characters hold 200,000 such openings, and a rescan
    // from each would take about 100 billion steps, far beyond the limit of five seconds.
    for (const char* unit : {" *x*x", " _x_x", " -x-x", " +x+x", "\"a\":", "\"a", "@a", " (*x"}) {
        SCOPED_TRACE(unit);
        std::string text = "a";
        while (text.size() < size)
            text += unit;
        const TestSupport::ProcessorTimer start;
        const std::string page = MoreDocuments::textile(text);
        const double seconds =
            start.elapsed().count();
        EXPECT_LT(seconds, 5.0);
        // Guards against being quick by giving up: the page must hold at least as much as the
        // text.
        EXPECT_GT(page.size(), text.size());
    }
}

// Textile written by pandoc from real READMEs: tables, code blocks, links and character references.
TEST(Textile, PandocWrittenReadmes) {
    if (!TestSupport::hasProgram("/usr/bin/pandoc"))
        GTEST_SKIP() << "pandoc is missing";
    Platform::ensureGuiApplication();
    int read = 0;
    for (const char* readme :
         {"/usr/share/doc/python3-tomli/README.md.gz", "/usr/share/doc/python3-yaml/README.md",
          "/usr/share/doc/man-db/README.md.gz"}) {
        SCOPED_TRACE(readme);
        if (!std::filesystem::exists(readme))
            continue;
        // With -f, zcat passes a file that isn't compressed through unchanged, so both sorts of
        // README take the same path.
        const std::string markdown = TestSupport::capture({"/usr/bin/zcat", "-f", readme}).out;
        const auto made =
            MarkupTestSupport::runOnFile({"/usr/bin/pandoc", "-f", "gfm", "-t", "textile"}, markdown);
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string page = MoreDocuments::textile(made.out);
        const auto text = Platform::AttributedText::fromHTML(page, {});
        const std::string plain = text.plainText();
        // A reference that was escaped a second time would be shown as its own letters in the
        // plain text. Found here, it means the "&" of "&#45;" was turned into "&amp;".
        EXPECT_EQ(plain.find("&#45;"), std::string::npos);
        EXPECT_EQ(plain.find("&quot;"), std::string::npos);
        // A line starting with a bar in pandoc's output marks a table. The check goes both ways: a
        // table must be read where there is one, and none may appear where there isn't.
        const bool hasTable = made.out.find("\n|") != std::string::npos;
        bool tableRead = false;
        for (const auto& block : text.blocks())
            tableRead = tableRead || block.kind == Platform::Block::Kind::table;
        EXPECT_EQ(tableRead, hasTable);
        EXPECT_NE(page.find("<pre><code>"), std::string::npos);
        ++read;
    }
    // Files that are missing are passed over one by one; with none read, the test is reported as
    // skipped instead of passing without having checked anything.
    if (read == 0)
        GTEST_SKIP() << "no README files in /usr/share/doc";
}

} // namespace

} // namespace TextileTestsFile
