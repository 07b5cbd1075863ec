/*
 * Feeds hand-written HTML to sanitize and compares the markup that comes back, with the second
 * argument, confined, set to false and to true. A table of small inputs fixes the exact output;
 * the later tests turn to size, nesting depth and one shape that makes the parser library assert.
 * Text goes in and text comes out, so the tests share no state and can run in any order. Expected
 * strings hold the markup as it is written back: attribute values quoted, open elements closed,
 * special characters escaped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "TestSupport.h"

namespace HTMLSanitizingTestsFile {

using KilnhouseCore::DocumentConverter::sanitize;

// The two expected strings differ where a reference is local but leaves the page's folder: a root
// path in a url(), parent steps and file: addresses stay when confined is false and are blocked
// when it is true. Web addresses and script schemes are blocked either way.
TEST(HTMLSanitizing, RewritesTagsInBothModes) {
    struct Case {
        const char* name;
        std::string html;
        std::string open; // confined: false
        std::string confined;
    };
    const Case cases[] = {
        {"script with content, any case", "a<SCRIPT type=x>alert(1)</Script >b", "ab", "ab"},
        {"lazy: ends at the first closing tag", "<script>1</script>keep<script>2</script>", "keep", "keep"},
        // A browser reads everything after an unclosed script as its code.
        {"unclosed script tag takes the rest", "<p><script src=x>text</p>", "<p></p>", "<p></p>"},
        {"iframe, object, noscript", "<iframe>i</iframe><object>o</object><noscript>n</noscript>.", ".", "."},
        {"void elements go, neighbours stay", "<b>x</b><link rel=a><meta charset=b><base href=c><embed src=d><i>y</i>",
         "<b>x</b><i>y</i>", "<b>x</b><i>y</i>"},
        {"web address in an image", R"h(<img src="https://host/a.png">)h", R"h(<img src="blocked://host/a.png">)h",
         R"h(<img src="blocked://host/a.png">)h"},
        {"protocol-relative", R"h(<img src="//host/a.png">)h", R"h(<img src="blocked://host/a.png">)h",
         R"h(<img src="blocked://host/a.png">)h"},
        {"javascript, spaces before the colon", R"h(<a href="javascript :x()">a</a>)h", R"h(<a href="blocked:x()">a</a>)h",
         R"h(<a href="blocked:x()">a</a>)h"},
        {"tabs and line breaks inside a scheme", "<a href=\"java\tscr\nipt:x\">a</a><img src=\"ht\r\ntp://h\">",
         "<a href=\"blocked:x\">a</a><img src=\"blocked://h\">", "<a href=\"blocked:x\">a</a><img src=\"blocked://h\">"},
        {"references in tags are decoded before the check", R"h(<a href="jav&#x61;script&colon;x">&#65;&colon;</a>)h",
         R"h(<a href="blocked:x">A:</a>)h", R"h(<a href="blocked:x">A:</a>)h"},
        {"named tab and line break references", R"h(<a href="java&Tab;script&NewLine;:x">)h",
         R"h(<a href="blocked:x"></a>)h", R"h(<a href="blocked:x"></a>)h"},
        {"event attributes, quoted, bare, after a slash", R"h(<img src=a.png onerror="x()"><svg/onload=y()><b ONCLICK='z'>)h",
         R"h(<img src="a.png"><b></b>)h", R"h(<img src="a.png"><b></b>)h"},
        {"@import rules go whole; url(/x) in a style block", "<style>@import 'a.css'; p{background:url(/x.png)}</style>",
         "<style> p{background:url(/x.png)}</style>", "<style> p{background:url(blocked:/x.png)}</style>"},
        {"parent step", R"h(<img src="../up.png">)h", R"h(<img src="../up.png">)h", R"h(<img src="blocked:../up.png">)h"},
        {"plain relative reference", R"h(<img src="pic.png">)h", R"h(<img src="pic.png">)h", R"h(<img src="pic.png">)h"},
        {"file scheme", R"h(<img src="file:///etc/x.png">)h", R"h(<img src="file:///etc/x.png">)h",
         R"h(<img src="blocked:///etc/x.png">)h"},
        {"web address in the text stays", "see https://example.com/ &#65; now", "see https://example.com/ A now",
         "see https://example.com/ A now"},
        {"a removed tag can't join its neighbours into a new one", "<scr<script>ipt>x()<b>b</b>",
         "ipt&gt;x()<b>b</b>", "ipt&gt;x()<b>b</b>"},
        // A ">" inside a quoted value doesn't end the tag.
        {"quoted > before a handler", R"h(<img alt=">" onerror="alert(1)" src=x>)h", R"h(<img alt="&gt;" src="x">)h",
         R"h(<img alt="&gt;" src="x">)h"},
        {"quoted > before a script address", R"h(<a title=">" href="javascript:alert(1)">a</a>)h",
         R"h(<a title="&gt;" href="blocked:alert(1)">a</a>)h", R"h(<a title="&gt;" href="blocked:alert(1)">a</a>)h"},
        {"single-quoted > before a handler", "<div title='>' onmouseover=alert(1)>d</div>",
         R"h(<div title="&gt;">d</div>)h", R"h(<div title="&gt;">d</div>)h"},
        {"frames, framesets and embeds go with their content",
         R"h(<frameset><frame src="statement.txt"></frameset><iframe src="a.txt">t</iframe><embed src="b.txt">)h", "", ""},
        {"meta refresh and base", R"h(<meta http-equiv="refresh" content="0; url=x.txt"><base href="/etc/"><p>p</p>)h",
         "<p>p</p>", "<p>p</p>"},
        {"comments go, with what they hide", "a<!-- <img src=\"statement.txt\"> -->b", "ab", "ab"},
        {"an imported font doesn't take the next rule with it",
         "<style>@import url(https://fonts.example/css?family=A);\nh1{color:red}</style>",
         "<style>\nh1{color:red}</style>", "<style>\nh1{color:red}</style>"},
        {"escaped @import and web addresses in CSS",
         R"h(<style>@\69mport "x.css"; .a{background:url(\68ttp://h/x.png)}</style><p style="background:url('//h/y.png')">)h",
         R"h(<style> .a{background:url(blocked://h/x.png)}</style><p style="background:url(blocked://h/y.png)"></p>)h",
         R"h(<style> .a{background:url(blocked://h/x.png)}</style><p style="background:url(blocked://h/y.png)"></p>)h"},
        {"other schemes, pictures from data", R"h(<a href="vbscript:x">v</a><img src="data:image/png;base64,AA"><a href="data:text/html,x">d</a>)h",
         R"h(<a href="blocked:x">v</a><img src="data:image/png;base64,AA"><a href="blocked:text/html,x">d</a>)h",
         R"h(<a href="blocked:x">v</a><img src="data:image/png;base64,AA"><a href="blocked:text/html,x">d</a>)h"},
        {"climbing out in the middle of a path", R"h(<img src="a/../../up.png"><img src="a\..\..\up.png">)h",
         R"h(<img src="a/../../up.png"><img src="a\..\..\up.png">)h",
         R"h(<img src="blocked:a/../../up.png"><img src="blocked:a\..\..\up.png">)h"},
        {"a whole page keeps its structure", "<!DOCTYPE html><html lang=en><head><title>T &amp; t</title></head>"
         "<body class=b><pre>\n\nx</pre></body></html>",
         R"h(<!DOCTYPE html><html lang="en"><head><title>T &amp; t</title></head><body class="b"><pre>)h" "\n\nx</pre></body></html>",
         R"h(<!DOCTYPE html><html lang="en"><head><title>T &amp; t</title></head><body class="b"><pre>)h" "\n\nx</pre></body></html>"},
        {"no tags at all", "just text", "just text", "just text"},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ carries on after a mismatch, so the trace has to tell which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize(c.html, false), c.open);
        EXPECT_EQ(sanitize(c.html, true), c.confined);
    }
}

TEST(HTMLSanitizing, LargeInputsStayLinear) {
    // Many tags and one long unterminated tag: neither may make the expressions backtrack for long.
    std::string many, written;
    // These paragraphs are siblings, each closed before the next opens, so 320,000 bytes of them
    // never come near the depth limit and must come back complete.
    for (int i = 0; i < 20000; ++i) {
        many += "<p class=a>x</p>";
        written += "<p class=\"a\">x</p>";
    }
    EXPECT_EQ(sanitize(many, true), written);
    // A tag that never ends is no tag.
    const std::string open = "<a href=\"" + std::string(1 << 20, 'h') + " text";
    // The quote after href= never closes, so the mebibyte of h and the word after it belong to the
    // unfinished tag and go with it.
    EXPECT_EQ(sanitize(open, true), "");
}

// The units pile up in different ways. HTML ignores the slash at the end of a div tag, so that
// form opens a level like the plain one. In the unit with a table cell, the div's end tag can't
// reach past the cell to the div outside, which stays open. A depth count that trusted slashes or
// end tags would come out too low.
TEST(HTMLSanitizing, DeepNestingStaysFastAndKeepsItsText) {
    // The tree builder's time grows with the square of the nesting: deep pages are cut to a few
    // hundred levels first, however their tags try to look closed.
    for (const std::string unit : {"<div>", "<div/>", "<span><div>", "<div><table><td></div>", "<p><b id=1>x</p>",
                                   "<select><xmp></select><div>", "<b><div>", "<font color=red><p>"}) {
        SCOPED_TRACE(unit);
        std::string page;
        for (int i = 0; i < 40000; ++i)
            page += unit;
        // The marker sits after all the opened levels, so finding it shows that the cut takes away
        // levels and not text.
        page += "end of page";
        // Started once the page is built, so that only sanitize counts against the five seconds.
        const TestSupport::ProcessorTimer started;
        const std::string out = sanitize(page, true);
        EXPECT_LT(started.elapsed(), std::chrono::seconds(5));
        EXPECT_NE(out.find("end of page"), std::string::npos);
    }
    // An ordinary long page loses nothing.
    std::string rows = "<table>";
    // No cell, row or font is closed by hand. The next td or tr closes the cell before it with
    // whatever is open inside, so 3,000 rows stay shallow and the depth cut must leave them alone.
    for (int i = 0; i < 3000; ++i)
        rows += "<tr><td><font face=Arial>cell<td><p>x<b>y</b>";
    EXPECT_EQ(sanitize(rows + "</table>", false).find("<font"), sanitize(rows, false).find("<font"));
    std::size_t fonts = 0;
    const std::string out = sanitize(rows + "</table>", false);
    for (std::size_t at = out.find("<font"); at != std::string::npos; at = out.find("<font", at + 1))
        ++fonts;
    // One font per row: fewer would mean the cut reached an ordinary page, more that an open font
    // was carried into later cells.
    EXPECT_EQ(fonts, 3000u);
}

TEST(HTMLSanitizing, CDATAInForeignMarkupInsideATableDoesntEndTheProcess) {
    // The parser library asserts on this shape; the sanitiser must never hand it over as such.
    const std::string page = "url(==></script>]]></p><math><table><svg><title><![CDATA[@import<plaintext></style>"
                             "-->=/*/*<!--&<!--']]><img src=<pre><pre>";
    // HTML reads CDATA as a section only inside foreign markup such as svg or math. An assertion
    // would end the whole test run, so returning at all is part of the check.
    EXPECT_EQ(sanitize(page, true).find("<svg"), std::string::npos);
    EXPECT_EQ(sanitize("<table><svg><![CDATA[x<td>]]></svg>y", false).find("CDATA"), std::string::npos);
}

} // namespace HTMLSanitizingTestsFile
