/*
 * Builds saved web pages as strings, passes them to MHTML::html and compares the page that comes
 * back, or the sentence of the BakeError when there is none. Many inputs come from archive, which
 * frames a page and ready-made parts; picture makes image parts for it. The tests go from
 * recognising a file through splitting and decoding it to inlining its pictures, and end with the
 * limits on parts and page size.
 */
#include <gtest/gtest.h>

#include <string>

#include "DocumentTestSupport.h"
#include "KilnhouseCore/Documents/MHTML.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Base64.h"
#include "TestSupport.h"

namespace MHTMLTestsFile {

using namespace KilnhouseCore;

namespace {

std::string page(std::string_view file) {
    return MHTML::html(file, "p.mht");
}

std::string failure(std::string_view file) {
    return TestSupport::sentenceOf<BakeError>([&] { MHTML::html(file, "p.mht"); });
}

// A view without a copy, so the text must outlive it; the temporary strings passed below last
// until their call is done.
std::span<const std::uint8_t> span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A multipart file with the page first and then the parts given, LF line ends.
std::string archive(std::string_view html, std::string_view parts, std::string_view pageHeaders = "Content-Type: text/html") {
    // Each part given must begin with its own delimiter and end in a line break, since the closing
    // delimiter follows directly. The line break after the page counts as its body, so x comes
    // back with one behind it.
    return "MIME-Version: 1.0\nContent-Type: multipart/related; boundary=\"b=1\"\n\npreamble\n--b=1\n" +
           std::string(pageHeaders) + "\n\n" + std::string(html) + "\n" + std::string(parts) + "--b=1--\nafter\n";
}

std::string picture(std::string_view headers, std::string_view bytes) {
    return "--b=1\n" + std::string(headers) + "\nContent-Transfer-Encoding: base64\n\n" + Platform::base64(bytes) + "\n";
}

} // namespace

TEST(MHTML, Recognition) {
    EXPECT_TRUE(MHTML::isMHTML(span("MIME-Version: 1.0\n"), "mht"));
    EXPECT_TRUE(MHTML::isMHTML(span("Content-Type: MULTIPART/RELATED;"), "mhtml"));
    // Header text matches in any case, but the extension has to be in lower case.
    EXPECT_FALSE(MHTML::isMHTML(span("MIME-Version: 1.0\n"), "MHT"));
    EXPECT_FALSE(MHTML::isMHTML(span("MIME-Version: 1.0\n"), "eml"));
    // The marker starts at offset 2,048, too far in to be found.
    EXPECT_FALSE(MHTML::isMHTML(span(std::string(2048, 'x') + "MIME-Version"), "mht"));
}

TEST(MHTML, Parsing) {
    // The declared windows-1252 leaves the bytes alone: applied, it would turn C3 A9 into four
    // bytes. An escape such as =ZZ stays as written, while = at a line's end joins the lines.
    const struct {
        std::string what, file, page;
    } cases[] = {
        {"single part, quoted-printable", "Content-Transfer-Encoding: quoted-printable\n\n<p>caf=C3=A9 =\nx=ZZ =", "<p>caf\xC3\xA9 x=ZZ ="},
        {"body that is itself MIME", "Content-Type: text/html\n\n--b\nContent-Type: text/html\n\nx", "--b\nContent-Type: text/html\n\nx"},
        {"boundary with '=' in quotes", archive("<p>page</p>", ""), "<p>page</p>\n"},
        {"folded boundary, upper-case name",
         "Content-Type: multipart/related;\n\tBOUNDARY=zz\n\n--zz\nContent-Type: text/html\n\nfolded\n--zz--", "folded\n"},
        {"page in capitals with a charset", archive("caf\xC3\xA9", "", "Content-Type: TEXT/HTML; charset=windows-1252"), "caf\xC3\xA9\n"},
        {"parts after the closing delimiter", archive("x", "") + "--b=1\nContent-Type: text/html\n\nlate\n", "x\n"},
        {"a piece without a blank line is skipped",
         "Content-Type: multipart/related; boundary=q\n\n--q\nContent-Type: text/html\n--q\nContent-Type: text/html\n\nsecond\n--q--", "second\n"},
        {"CR LF throughout", "Content-Type: multipart/related; boundary=q\r\n\r\n--q\r\nContent-Type: text/html\r\n\r\n<p>a</p>\r\n<p>b</p>\r\n--q--\r\n", "<p>a</p>\n<p>b</p>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(page(c.file), c.page);
    }
    EXPECT_EQ(failure("no blank line\nat all"), "p.mht isn't a saved web page.");
    EXPECT_EQ(failure(archive("x", "", "Content-Type: text/plain")), "p.mht has no web page inside.");
}

TEST(MHTML, PicturesInlineByWholeReference) {
    const std::string png = TestSupport::tinyPNG();
    const std::string uri = "data:image/png;base64," + Platform::base64(png);
    const std::string html = R"x(<img src="a.png"><img src="data.png"><img src="cid:one@x"><img src=cid:>)x"
                             R"x(<div style="background:url(a.png)"></div><img src='a.png'><img src="cid:two">)x";
    // References match whole: data.png ends in a.png and still stays. cid:one@x finds the
    // Content-ID without its angle brackets, an empty ID matches nothing, and the part typed
    // Image/png with a capital isn't inlined, so cid:two stays.
    const std::string parts = picture("Content-Type: image/png; name=a.png\nContent-Location: a.png", png) +
                              picture("Content-Type: image/png\nContent-ID: <one@x>", png) +
                              picture("Content-Type: image/png\nContent-ID: <>", png) +
                              picture("Content-Type: Image/png\nContent-ID: <two>", png);
    const std::string expected = R"x(<img src=")x" + uri + R"x("><img src="data.png"><img src=")x" + uri +
                                 R"x("><img src=cid:><div style="background:url()x" + uri +
                                 R"x()"></div><img src=')x" + uri + R"x('><img src="cid:two">)x" + "\n";
    EXPECT_EQ(page(archive(html, parts)), expected);

    // Parts sent as binary keep their bytes, CR LF inside them included.
    const std::string raw = png + std::string("\r\n\x00\xFF", 4);
    const std::string binary = "--b=1\nContent-Type: image/png\nContent-Location: r.png\nContent-Transfer-Encoding: binary\n\n" + raw + "\n";
    // The line break before the closing delimiter counts as the part's last byte, so the expected
    // data includes it.
    EXPECT_EQ(page(archive(R"(<img src="r.png">)", binary)),
              R"(<img src="data:image/png;base64,)" + Platform::base64(raw + "\n") + "\">\n");
}

TEST(MHTML, Limits) {
    // At most 20,001 parts: a reference to part 20,002 stays.
    std::string parts;
    parts.reserve(20002 * 60);
    for (int i = 1; i <= 20001; ++i)
        parts += "--b=1\nContent-Type: text/plain\nContent-Location: " + std::to_string(i) + "\n\nx\n";
    const std::string late = picture("Content-Type: image/png\nContent-Location: late.png", "GIF8");
    const std::string early = picture("Content-Type: image/png\nContent-Location: early.png", "GIF8");
    // The page comes first, early.png second and then 20,001 fillers, which puts late.png in place
    // 20,004, past the limit.
    const std::string result = page(archive(R"(<img src="early.png"><img src="late.png">)", early + parts + late));
    EXPECT_NE(result.find("data:image/png;base64,R0lGOA==\"><img src=\"late.png\""), std::string::npos) << result.substr(0, 200);

    // One picture named a great many times stops being inlined once the page would pass its cap.
    const std::string big(TestSupport::sanitizedBuild ? 1 << 20 : 8 << 20, 'p');
    std::string many;
    for (int i = 0; i < 64; ++i)
        many += R"(<img src="p.png">)";
    // An 8 MiB picture takes 11,184,812 characters in base64, so 64 copies would come to about 683
    // MiB.
    const std::string capped = page(archive(many, picture("Content-Type: image/png\nContent-Location: p.png", big)));
    EXPECT_LE(capped.size(), MHTML::maxPageBytes);
    // With the 1 MiB picture of a sanitized build the copies come to only about 85 MiB, so a
    // leftover reference isn't demanded there.
    if (!TestSupport::sanitizedBuild) {
        EXPECT_NE(capped.find(R"(<img src="p.png">)"), std::string::npos);
    }
}

} // namespace MHTMLTestsFile
