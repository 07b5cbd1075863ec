/*
 * Tests how text is taken from XPS packages, in two stages: the glyph runs of one page are put
 * together into lines, and the pages of a zip package are put together into one HTML document.
 * Small builders write the page markup so that each test states only positions and text. Packages
 * without pages or without text must fail with a sentence that names the file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KilnhouseCore/Documents/XPSText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"
#include "ZipTestSupport.h"

namespace XPSTextTestsFile {

using namespace KilnhouseCore;

namespace {

// The text goes into the attribute unescaped, so callers must pass text that is already valid
// there.
std::string glyphs(double x, double y, std::string_view text) {
    return "<Glyphs OriginX=\"" + std::to_string(x) + "\" OriginY=\"" + std::to_string(y) +
           "\" FontUri=\"/f.odttf\" FontRenderingEmSize=\"12\" UnicodeString=\"" + std::string(text) + "\"/>";
}

std::string fixedPage(const std::string& content) {
    return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\">" +
           content + "</FixedPage>";
}

std::string failure(const std::filesystem::path& path) {
    // Only the sentence matters here; the converted HTML is discarded.
    return TestSupport::sentenceOf<BakeError>([&] { MoreDocuments::xps(path); });
}

} // namespace

TEST(XPSText, RunsJoinOnTheirBaseline) {
    using Lines = std::vector<std::string>;
    // The runs at 100 and 102.5 are close enough to share a line and are ordered by x, so "Hello"
    // at 10 comes before "world" at 200. The run at 110 starts a new line, and "Top" at 50 comes
    // first although it is written third.
    EXPECT_EQ(MoreDocuments::xpsPageLines(fixedPage(glyphs(200, 102.5, "world") + glyphs(10, 100, "Hello") +
                                                    glyphs(10, 50, "Top") + glyphs(10, 110, "below"))),
              (Lines{"Top", "Hello world", "below"}));
    // A leading "{}" is an escape and is dropped, leaving "{Note}". The empty run adds nothing.
    // "1e1" is read as 10, and the unreadable OriginY doesn't lose the run: "b" lands on the same
    // line as the run without any origin.
    EXPECT_EQ(MoreDocuments::xpsPageLines(fixedPage(
                  "<Canvas><Glyphs UnicodeString=\"{}{Note}\"/><Glyphs OriginX=\"5\" UnicodeString=\"\"/>"
                  "<Glyphs OriginX=\"1e1\" OriginY=\"x\" UnicodeString=\"b\"/></Canvas>")),
              (Lines{"{Note} b"}));
    // A page that breaks off keeps what came before.
    EXPECT_EQ(MoreDocuments::xpsPageLines("<FixedPage>" + glyphs(0, 0, "kept") + "<Glyphs"), (Lines{"kept"}));
}

TEST(XPSText, PackagesInNaturalOrder) {
    TestSupport::TemporaryFolder folder;
    TestSupport::ZipMembers members = {{"[Content_Types].xml", "<Types/>"}};
    // The pages are added out of order, and sorting their names as text would give 1, 10, 11, 2.
    // The expected order is by number.
    for (int n : {10, 2, 1, 11})
        members.emplace_back("Documents/1/Pages/" + std::to_string(n) + ".fpage",
                             fixedPage(glyphs(0, 0, "page " + std::to_string(n))));
    members.emplace_back("Documents/1/Pages/12.FPAGE", fixedPage("<Path Data=\"M 0 0\"/>"));
    const auto package = TestSupport::writeZip(folder / "d.xps", members);
    EXPECT_EQ(MoreDocuments::xps(package), "<html><head><meta charset=\"utf-8\"></head><body>\n"
                                           "<p>page 1</p>\n<hr>\n<p>page 2</p>\n<hr>\n<p>page 10</p>\n<hr>\n"
                                           "<p>page 11</p>\n<hr>\n</body></html>");

    // This package has a page but no text, which gives a different sentence from having no pages.
    // A file that isn't a zip is reported like a package without pages.
    const auto pictures = TestSupport::writeZip(folder / "p.oxps", {{"Documents/1/Pages/1.fpage", fixedPage("")}});
    EXPECT_EQ(failure(pictures), "p.oxps has no text to convert. Its pages may be scanned images.");
    const auto none = TestSupport::writeZip(folder / "n.xps", {{"a.txt", "x"}});
    EXPECT_EQ(failure(none), "n.xps has no pages.");
    EXPECT_EQ(failure(TestSupport::writeFile(folder / "bad.xps", "not a zip")), "bad.xps has no pages.");
}

} // namespace XPSTextTestsFile
