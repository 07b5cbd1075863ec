/*
 * Checks Markdown::html, which turns a small Markdown dialect into an HTML page. Fixed cases
 * settle the block and inline forms, and random lines are compared with regexInline, a slower
 * second way to the same inline result. Long lines full of unclosed markers are timed, and cmark
 * serves as an outside judge: some sources must give the same element tree as its page and others
 * must not. The expected pages are built by page(), so the cases hold only body lines.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "MarkupTestSupport.h"
#include "Platform/Regex.h"
#include "Platform/XMLText.h"
#include "TestSupport.h"

namespace MarkdownTestsFile {

using namespace KilnhouseCore;

namespace {

const std::string opening = R"(<html><head><meta charset="utf-8"></head><body>)";

// Each body line goes after a newline, and so does the end of the page. With no lines the head and
// the end stand on two lines, which is what an empty source gives.
std::string page(const std::vector<std::string>& lines) {
    std::string out = opening;
    for (const auto& line : lines)
        out += "\n" + line;
    return out + "\n</body></html>";
}

TEST(MarkdownPage, Blocks) {
    // A line that isn't an item ends a list at once, so "- a" and then "text" give a list and a
    // separate paragraph. Each quoted line is a quote of its own and loses one mark: ">> c" keeps
    // the second as text. A fence left open runs to the end of the source and is closed there, and
    // its language word is dropped.
    const struct {
        std::string source;
        // Near misses stay text: four dashes are no rule, seven hashes no heading, and a hash or
        // number needs a blank after it. Digits outside ASCII do count as list numbers. A lone
        // carriage return is an ordinary character and ends no line.
        std::vector<std::string> body;
    } cases[] = {
        {"", {}},
        {"one\ntwo", {"<p>one two</p>"}},
        {"one\n\ntwo", {"<p>one</p>", "<p>two</p>"}},
        {"- a\n- b\n1. c", {"<ul>", "<li>a</li>", "<li>b</li>", "</ul>", "<ol>", "<li>c</li>", "</ol>"}},
        {"- a\ntext", {"<ul>", "<li>a</li>", "</ul>", "<p>text</p>"}},
        {"text\n* a", {"<p>text</p>", "<ul>", "<li>a</li>", "</ul>"}},
        {"7. seven\n+ x", {"<ol>", "<li>seven</li>", "</ol>", "<ul>", "<li>x</li>", "</ul>"}},
        {"text\n---", {"<p>text</p>", "<hr>"}},
        {"----\n***\n___", {"<p>----</p>", "<hr>", "<hr>"}},
        {"```js\n  <x> & \"y\"\n\n*not em*",
         {"<pre><code>", "  &lt;x&gt; &amp; &quot;y&quot;", "", "*not em*", "</code></pre>"}},
        {"  ```\na\n```\nb", {"<pre><code>", "a", "</code></pre>", "<p>b</p>"}},
        {"<b>bold</b>", {"<p>&lt;b&gt;bold&lt;/b&gt;</p>"}},
        {"# One\n###### Six\n####### seven", {"<h1>One</h1>", "<h6>Six</h6>", "<p>####### seven</p>"}},
        {"#word\n#\n#\tx", {"<p>#word # #\tx</p>"}},
        {"## Closed ##", {"<h2>Closed ##</h2>"}},
        {"  #   Spaced  ", {"<h1>Spaced</h1>"}},
        {">", {"<blockquote></blockquote>"}},
        {"> a\n> b\n>> c",
         {"<blockquote>a</blockquote>", "<blockquote>b</blockquote>", "<blockquote>&gt; c</blockquote>"}},
        {"1) no\n1.no", {"<p>1) no 1.no</p>"}},
        {"\xD9\xA3. arabic\n\xC2\xBD. half", {"<ol>", "<li>arabic</li>", "<li>half</li>", "</ol>"}},
        {"-  spaced item", {"<ul>", "<li> spaced item</li>", "</ul>"}},
        {"a\r\nb\r\n\r\nc", {"<p>a b</p>", "<p>c</p>"}},
        {"a\rb", {"<p>a\rb</p>"}},
        {" \t \nx", {"<p>x</p>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(Markdown::html(c.source), page(c.body));
    }
}

TEST(MarkdownPage, InlineForms) {
    // Code spans don't shield what they hold: the replacements run one after another over the
    // whole line, so stars inside backticks still become emphasis. Each form needs at least one
    // character between its markers, which leaves two backticks or four stars as they are.
    const struct {
        std::string source, body;
    } cases[] = {
        {"a `b *c* d` e", "a <code>b <em>c</em> d</code> e"},
        {"snake_case_name and _word_", "snake_case_name and <em>word</em>"},
        {"**strong** __also__ *em*", "<strong>strong</strong> <strong>also</strong> <em>em</em>"},
        {"![logo](a.png)", "<img alt=\"logo\" src=\"a.png\">"},
        {"![](a.png) ![x]()", "<img alt=\"\" src=\"a.png\"> ![x]()"}, // "()" holds no address
        {"[x](a?b&c=\"d\")", "<a href=\"a?b&amp;c=&quot;d&quot;\">x</a>"},
        {"[a](b) [](c) [d]", "<a href=\"b\">a</a> [](c) [d]"},
        {"``", "``"},
        {"****", "****"},
        {"x_y_ _z_", "x_y_ <em>z</em>"},
        {"a & b < c", "a &amp; b &lt; c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // The leading "a " makes every line a paragraph, so that a marker at its start can't be
        // read as a block.
        EXPECT_EQ(Markdown::html("a " + c.source), page({"<p>a " + c.body + "</p>"}));
    }
}

// The seven replacements as a regular-expression engine runs them: the definition the scans keep to.
std::string regexInline(const std::string& text) {
    // Built once and kept, since the random test calls this function thousands of times.
    static const std::vector<std::pair<Platform::Regex, std::string>> rules = [] {
        std::vector<std::pair<Platform::Regex, std::string>> list;
        list.emplace_back(Platform::Regex("`([^`]+)`"), "<code>$1</code>");
        // Double markers have to go before single ones. The other way round, the single star rule
        // would match inside a strong form and leave a stray star on each side of the emphasis.
        list.emplace_back(Platform::Regex("\\*\\*([^*]+)\\*\\*"), "<strong>$1</strong>");
        list.emplace_back(Platform::Regex("__([^_]+)__"), "<strong>$1</strong>");
        list.emplace_back(Platform::Regex("\\*([^*]+)\\*"), "<em>$1</em>");
        // An underscore beside an ASCII letter or digit opens and closes nothing, so
        // snake_case_name stays whole. An accented letter doesn't hold it back.
        list.emplace_back(Platform::Regex("(?<![A-Za-z0-9])_([^_]+)_(?![A-Za-z0-9])"), "<em>$1</em>");
        // Images go before links. The link rule also fits the part after the exclamation mark and
        // would turn an image into a link with that mark in front.
        list.emplace_back(Platform::Regex("!\\[([^\\]]*)\\]\\(([^)]+)\\)"), "<img alt=\"$1\" src=\"$2\">");
        list.emplace_back(Platform::Regex("\\[([^\\]]+)\\]\\(([^)]+)\\)"), "<a href=\"$2\">$1</a>");
        return list;
    }();
    // Escaping comes first. Done last, it would also escape the elements the rules put in.
    std::string s = Platform::htmlEscaped(text);
    for (const auto& [pattern, replacement] : rules)
        s = pattern.replaceAll(s, replacement);
    return s;
}

TEST(MarkdownPage, InlineScansEqualTheRegularExpressions) {
    // Stars and underscores are in twice to make pairs more likely. The accented letter takes two
    // bytes, which tries the scans on text beyond ASCII.
    const std::vector<std::string> alphabet = {"`", "*", "*", "_", "_", "!", "[",  "]",        "(", ")",
                                               "a", "b", "1", " ", "&", "<", "\"", "\xC3\xA9", "\t"};
    // The fixed seed gives the same lines in each run, so a failure can be repeated.
    std::mt19937 random(25);
    const int count = TestSupport::sanitizedBuild ? 1500 : 6000;
    for (int i = 0; i < count; ++i) {
        // The letter at each end keeps the line a paragraph and leaves no blank at an edge.
        std::string text = "a";
        const int length = static_cast<int>(random() % 40);
        for (int k = 0; k < length; ++k)
            text += alphabet[random() % alphabet.size()];
        text += "a";
        ASSERT_EQ(Markdown::html(text), page({"<p>" + regexInline(text) + "</p>"})) << text;
    }
}

// Lines that make a backtracking engine rescan to the end of the line from every opening.
TEST(MarkdownPage, HostileLinesStayLinear) {
    // At a million bytes "[a](" opens 250,000 links. Scanning to the end of the line from each
    // would pass over some 125 billion characters, far beyond the limit of five seconds.
    const std::size_t size = TestSupport::sanitizedBuild ? 100'000 : 1'000'000;
    const auto repeated = [size](std::string_view unit) {
        std::string text = "a";
        while (text.size() < size)
            text += unit;
        return text;
    };
    for (const char* unit : {"[a](", "![a](", "**a", "__a", "_a", "`a", "[a]", "*a"}) {
        SCOPED_TRACE(unit);
        const std::string text = repeated(unit);
        const TestSupport::ProcessorTimer start;
        const std::string html = Markdown::html(text);
        const double seconds =
            start.elapsed().count();
        EXPECT_LT(seconds, 5.0);
        EXPECT_GT(html.size(), text.size());
    }
    // The one in the middle of many that closes is still found.
    const std::string text = repeated("[a](") + "x)";
    // A link's address runs up to the first closing parenthesis, so one at the very end of the
    // line must still complete a link, however many openings come before it.
    EXPECT_NE(Markdown::html(text).find("<a href=\""), std::string::npos);
}

// Inside the dialect, our page and cmark's give the same elements and texts; outside it they differ
// in the ways the dialect chooses.
TEST(MarkdownPage, AgreesWithCmarkInsideTheDialect) {
    if (!TestSupport::hasProgram("/usr/bin/cmark") || !TestSupport::hasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "cmark or python3 is missing";
    const std::vector<std::pair<const char*, std::string>> same = {
        {"headings", "# One\n## Two\n### Three\n#### Four\n##### Five\n###### Six"},
        {"paragraphs", "first line\nsecond line\n\nnext paragraph"},
        {"bullets", "- a\n- b\n- c"},
        {"numbers", "1. a\n2. b\n3. c"},
        {"lists then text", "- a\n- b\n\n1. x\n2. y\n\nafter"},
        {"fence", "```\ncode <x> & y\n  indented\n```"},
        {"code span", "a `b < c` d"},
        {"strong", "**strong** and __strong__"},
        {"emphasis", "*em* and _em_ but snake_case_name"},
        {"links", "[text](http://example.org/a?b=1&c=2) and [x](y.html)"},
        {"images", "![logo](logo.png) and ![](empty.png)"},
        {"rule", "text\n\n***\n\nmore"},
        {"escaping", "a < b & c > \"d\""},
    };
    // Our page and cmark's for each source, read in one run of the parser.
    const auto trees = [](const std::vector<std::pair<const char*, std::string>>& sources) {
        // Two pages go in for each source, ours at 2 * i and cmark's at 2 * i + 1, and the
        // comparisons below rely on that order.
        std::vector<std::string> pages;
        for (const auto& [name, source] : sources) {
            pages.push_back(MarkupTestSupport::body(Markdown::html(source)));
            pages.push_back(MarkupTestSupport::cmark(source));
        }
        auto result = MarkupTestSupport::elementTrees(pages);
        // Keeps those indexes in range if the parser answered with fewer trees.
        result.resize(pages.size());
        return result;
    };
    const auto sameTrees = trees(same);
    for (std::size_t i = 0; i < same.size(); ++i) {
        SCOPED_TRACE(same[i].first);
        EXPECT_EQ(sameTrees[2 * i], sameTrees[2 * i + 1]);
    }
    // Each of these uses a form that the dialect leaves out or reads in its own way, such as a
    // nested list or emphasis inside code.
    const std::vector<std::pair<const char*, std::string>> different = {
        {"setext heading", "Title\n====="},
        {"nested list", "- a\n  - b"},
        {"indented code", "para\n\n    code"},
        {"raw HTML", "<b>bold</b>"},
        {"tilde fence", "~~~\ncode\n~~~"},
        {"hard break", "a  \nb"},
        {"autolink", "<http://example.org>"},
        {"backslash escape", "\\*not em\\*"},
        {"reference link", "[a][r]\n\n[r]: http://example.org"},
        {"parenthesis marker", "1) item"},
        {"lazy quote", "> a\nb"},
        {"emphasis in code", "`*a*`"},
        {"closing hashes", "## Title ##"},
        {"fence language", "```sh\necho \"hi\"\n```"},
        {"quote paragraph", "> quoted words"},
    };
    const auto differentTrees = trees(different);
    for (std::size_t i = 0; i < different.size(); ++i) {
        SCOPED_TRACE(different[i].first);
        // A case that begins to agree with cmark fails here, which shows that the dialect has
        // changed and the case belongs in the first list.
        EXPECT_NE(differentTrees[2 * i], differentTrees[2 * i + 1]);
    }
}

} // namespace

} // namespace MarkdownTestsFile
