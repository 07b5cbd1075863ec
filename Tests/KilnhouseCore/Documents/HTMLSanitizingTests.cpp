#include <gtest/gtest.h>
#include <string>

#include "KilnhouseCore/Documents/DocumentConverter.h"

using KilnhouseCore::DocumentConverter::sanitize;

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
        {"unclosed script tag alone", "<p><script src=x>text</p>", "<p>text</p>", "<p>text</p>"},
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
        {"references in tags vanish, never decoded", R"h(<a href="jav&#x61;script&colon;x">&#65;&colon;</a>)h",
         R"h(<a href="javscriptx">&#65;&colon;</a>)h", R"h(<a href="javscriptx">&#65;&colon;</a>)h"},
        {"named tab and line break references", R"h(<a href="java&Tab;script&NewLine;:x">)h", R"h(<a href="blocked:x">)h",
         R"h(<a href="blocked:x">)h"},
        {"event attributes, quoted, bare, after a slash", R"h(<img src=a.png onerror="x()"><svg/onload=y()><b ONCLICK='z'>)h",
         R"h(<img src=a.png ><svg/><b >)h", R"h(<img src=a.png ><svg/><b >)h"},
        {"@import and url(/x) in a style block", "<style>@import 'a.css'; p{background:url(/x.png)}</style>",
         "<style> 'a.css'; p{background:url(/x.png)}</style>",
         "<style> 'a.css'; p{background:url(blocked:/x.png)}</style>"},
        {"parent step", R"h(<img src="../up.png">)h", R"h(<img src="../up.png">)h", R"h(<img src="blocked:../up.png">)h"},
        {"plain relative reference", R"h(<img src="pic.png">)h", R"h(<img src="pic.png">)h", R"h(<img src="pic.png">)h"},
        {"file scheme", R"h(<img src="file:///etc/x.png">)h", R"h(<img src="file:///etc/x.png">)h",
         R"h(<img src="blocked:///etc/x.png">)h"},
        {"web address in the text stays", "see https://example.com/ &#65; now", "see https://example.com/ &#65; now",
         "see https://example.com/ &#65; now"},
        {"a removed tag can't join its neighbours into a new one", "<scr<script>ipt>x()<b>b</b>",
         "&lt;script>x()<b>b</b>", "&lt;script>x()<b>b</b>"},
        {"no tags at all", "just text", "just text", "just text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize(c.html, false), c.open);
        EXPECT_EQ(sanitize(c.html, true), c.confined);
    }
}

TEST(HTMLSanitizing, LargeInputsStayLinear) {
    // Many tags and one long unterminated tag: neither may make the expressions backtrack for long.
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "<p class=a>x</p>";
    EXPECT_EQ(sanitize(many, true).size(), many.size());
    const std::string open = "<a href=\"" + std::string(1 << 20, 'h') + " text";
    EXPECT_EQ(sanitize(open, true), open);
}
