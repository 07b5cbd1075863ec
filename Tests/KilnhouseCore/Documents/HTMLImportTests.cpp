/*
 * Checks how HTML becomes text and PDF, and what the import refuses to load on the way. Two groups
 * test pure string steps that run without a GUI application: limiting how deeply tags nest, and
 * turning CSS lengths into pixels. The fixture tests import or print real pages into a temporary
 * folder, then look at the plain text or ask pdfimages what ended up in the PDF. Pictures are
 * tried both confined to the page's folder and not, and a local listening socket shows whether a
 * web reference caused a connection.
 */
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "Platform/AttributedText.h"
#include "TestSupport.h"

namespace HTMLImportTestsFile {

using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;
using TestSupport::writeFile;

namespace {

// A 2 x 2 RGB PNG.
const std::string png(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00"
    "\x00\xfd\xd4\x9a\x73\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c\x60\xf2\x3f\x00\x1b\xf2"
    "\x03\xfd\xf3\xe7\x4b\xb1\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The search moves on by one character after a match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(std::string_view text, std::string_view piece) {
    std::size_t found = 0;
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1))
        ++found;
    return found;
}

} // namespace

TEST(HTMLNesting, DropsTagsBelowTheLimitAndKeepsText) {
    struct Case {
        const char* name;
        std::string html;
        // The search for "<div" leaves out the closing bracket, so tags with attributes would
        // count as well, and end tags don't match it.
        std::size_t opens, closes; // "<div" and "</div>" kept
        std::string text;          // must stay
    };
    // In the first case 44 of the 300 levels lose both their start and end tags, but the text
    // inside them stays. The 1,500 void and self-closed tags would pass the limit of 256 if they
    // added depth, and the div after them would be lost. In the last case one of the two "<div"
    // matches is inside the comment.
    const Case cases[] = {
        {"300 nested divs keep 256", repeated("<div>", 300) + "deep" + repeated("</div>", 300), 256, 256, "deep"},
        {"siblings never nest", repeated("<div>x</div>", 1000), 1000, 1000, "x"},
        {"paragraphs left open close each other", "<div>" + repeated("<p>para", 1000) + "</div>", 1, 1, "para"},
        {"void and self-closed tags add no depth", repeated("<br><img src=a.png><span/>", 500) + "<div>end</div>", 1, 1,
         "end"},
        {"stray end tags are copied", "</div></div><div>a</div>", 1, 3, "a"},
        {"comments and style content are copied", "<!-- <div> --><style>div>p{}</style><div>s</div>", 2, 1, "div>p{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = DocumentConverter::withinNesting(c.html);
        EXPECT_EQ(count(out, "<div"), c.opens);
        EXPECT_EQ(count(out, "</div>"), c.closes);
        EXPECT_NE(out.find(c.text), std::string::npos);
    }
}

class HTMLImport : public testing::Test {
  protected:
    // This runs once, before the first test of the fixture. The folder below is a member, so each
    // test gets a fresh one.
    static void SetUpTestSuite() { Platform::ensureGuiApplication(); }
    TemporaryFolder folder;
};

TEST_F(HTMLImport, DeepNestingImportsInSecondsWithItsText) {
    // Both depths are far beyond the 256 levels that are kept; builds with sanitizers are slower
    // and get a tenth. No time is measured, so trouble would show as a crash or a very long run.
    const int depth = TestSupport::sanitizedBuild ? 20000 : 200000;
    const auto text = DocumentConverter::html(repeated("<div>", depth) + "bottom" + repeated("</div>", depth),
                                              folder.path(), true);
    EXPECT_NE(text.plainText().find("bottom"), std::string::npos);
}

TEST_F(HTMLImport, EmptyMarkupGivesEmptyText) {
    // The script's source must not count as text, or the result wouldn't be empty.
    EXPECT_TRUE(DocumentConverter::html("<div><span></span></div><script>x</script>", folder.path(), true).isEmpty());
    // One line break separates the two blocks, and none follows the last.
    EXPECT_EQ(DocumentConverter::html("<h1>Title</h1><p>a <b>b</b></p>", folder.path(), true).plainText(),
              "Title\na b");
}

TEST_F(HTMLImport, PicturesLoadOnlyFromDataAndAllowedFiles) {
    if (!TestSupport::hasProgram("pdfimages"))
        GTEST_SKIP() << "pdfimages is missing";
    // The page's folder is one level below the temporary folder, so files placed directly in the
    // latter lie outside what the page may use.
    const auto base = folder.path() / "page";
    std::filesystem::create_directories(base / "sub");
    writeFile(base / "pic.png", png);
    writeFile(base / "sub" / "pic.png", png);
    const auto outside = writeFile(folder.path() / "outside.png", png);
    // The link's own path is inside the page's folder, but its target isn't, and the target is
    // what counts.
    std::filesystem::create_symlink(outside, base / "link.png");
    // Nothing writes to this pipe, so an attempt to read a picture from it could block the test.
    ASSERT_EQ(::mkfifo((base / "pipe.png").c_str(), 0600), 0);
    writeFile(base / "fake.png", "not a picture");
    // Relative references that only the working folder holds.
    writeFile(folder.path() / "cwd.png", png);
    std::filesystem::create_directories(folder.path() / "Pictures");
    writeFile(folder.path() / "Pictures" / "cwd.png", png);
    struct Case {
        std::string source;
        int pictures; // in the PDF, whether the page counts as the user's own or as confined
    };
    // Going up is fine as long as the path ends inside the folder: "sub/../pic.png" loads and
    // "sub/../../outside.png" doesn't. The %2e%2e form stands for the same two dots, and absolute
    // paths and file URLs to the outside picture are refused as well.
    const Case cases[] = {
        {"pic.png", 1},
        {"sub/pic.png", 1},
        {"sub/../pic.png", 1},
        {"../outside.png", 0},
        {outside.string(), 0},
        {"file://" + outside.string(), 0},
        {"sub/../../outside.png", 0},
        {"%2e%2e/outside.png", 0},
        {"link.png", 0},
        {"cwd.png", 0},
        {"Pictures/cwd.png", 0},
        {"pipe.png", 0},
        {"fake.png", 0},
        {"missing.png", 0},
        {"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEUlEQVR4nGP4z8AARAxg8j8AG/ID/fPnS7EAAAAASUVORK5CYII=", 1},
        {"http://127.0.0.1:9/x.png", 0},
    };
    // pdfimages prints two heading lines and then one line for each picture, so three line breaks
    // mean one picture. If it printed nothing the result would be -2, which matches no case.
    const auto picturesIn = [](const std::filesystem::path& pdf) {
        const auto list = TestSupport::capture({"pdfimages", "-list", pdf.string()}).out;
        return static_cast<int>(count(list, "\n")) - 2;
    };
    // The working folder belongs to the whole process, so it is put back after the loop for the
    // tests that follow.
    const auto previous = std::filesystem::current_path();
    // From here "cwd.png" exists relative to the process but not to the page. It would load only
    // if references were resolved against the wrong folder.
    std::filesystem::current_path(folder.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string page = "<p>before</p><img src=\"" + c.source + "\"><p>after</p>";
        const auto confined = folder.path() / "confined.pdf";
        DocumentConverter::printHTML(page, base, confined);
        EXPECT_EQ(picturesIn(confined), c.pictures);
        const auto open = folder.path() / "open.pdf";
        // The unconfined route must give the same count, so the flag doesn't open up files outside
        // the page's folder.
        DocumentConverter::printPDF(DocumentConverter::html(page, base, false), open);
        EXPECT_EQ(picturesIn(open), c.pictures);
        // Nothing refused is left for a later step to try.
        const std::string text = DocumentConverter::html(page, base, false).plainText();
        // U+FFFC stands in plain text where a picture is embedded. A refused picture must leave
        // none, or a later step could still try to load its source.
        EXPECT_EQ(text.find("\uFFFC") != std::string::npos, c.pictures == 1) << text;
    }
    std::filesystem::current_path(previous);
}

TEST_F(HTMLImport, OversizedPicturesShrinkIntoTheTextColumn) {
    if (!TestSupport::hasProgram("pdfimages") || !TestSupport::hasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "pdfimages or python3 is missing";
    const auto picture = folder.path() / "wide.png";
    // Pillow makes the 3000 by 40 picture. If the module isn't installed the command fails and the
    // test is skipped.
    if (!TestSupport::run({"/usr/bin/python3", "-c", "import sys; from PIL import Image; Image.new('RGB', (3000, 40)).save(sys.argv[1])",
                           picture.string()}))
        GTEST_SKIP() << "python3-pil is missing";
    const auto pdf = folder.path() / "wide.pdf";
    DocumentConverter::printHTML("<p>a</p><img src=\"wide.png\">", folder.path(), pdf);
    // One picture whose 3000 pixels span at most the 7-inch column: at least 3000 / 7 pixels an inch.
    const auto list = TestSupport::capture({"pdfimages", "-list", pdf.string()}).out;
    std::istringstream lines(list);
    std::string line;
    // The two heading lines are read and thrown away; the third line describes the first picture.
    std::getline(lines, line);
    std::getline(lines, line);
    ASSERT_TRUE(std::getline(lines, line)) << list;
    std::istringstream fields(line);
    std::string field;
    std::vector<std::string> columns;
    while (fields >> field)
        columns.push_back(field);
    // Columns 3 and 12, counted from zero, are the width in pixels and the horizontal pixels per
    // inch. The check keeps a shorter line from being indexed past its end.
    ASSERT_GE(columns.size(), 14u) << line;
    // The stored picture keeps its full width, so it is shrunk by scaling on the page and not by
    // dropping pixels.
    EXPECT_EQ(columns[3], "3000");
    // 3000 / 7 is about 428.6, and the 1 taken off allows for rounding in the listing. A picture
    // wider than the column would give a lower figure.
    EXPECT_GE(std::stod(columns[12]), 3000.0 / 7 - 1) << line;
}

TEST(CSSLengths, BecomePrintedPixelsInsideTagsAndStyleBlocksOnly) {
    struct Case {
        std::string html, expected;
    };
    // An inch is 72 pixels here, so a point is 1 and a pica 12; 2.54cm and 25.4MM both give 72,
    // and .5in gives 36. Units match in either case. Text between tags, em lengths, the colour and
    // the file name stay as they are. The 400 nines don't stop the height after them from being
    // converted.
    const Case cases[] = {
        {R"(<p style="margin-left:72pt">x</p>)", R"(<p style="margin-left:72px">x</p>)"},
        {R"(<p style="margin: 1in 2.54cm 25.4MM .5in">)", R"(<p style="margin: 72px 72px 72px 36px">)"},
        {"<style>p{font-size:12pt;width:1pc}</style>", "<style>p{font-size:12px;width:12px}</style>"},
        {"<p>a 12pt font, 3 in long</p>", "<p>a 12pt font, 3 in long</p>"},
        {R"(<p style="width:2em;color:#12in">)", R"(<p style="width:2em;color:#12in">)"},
        {R"(<a href="v1.5in.html">)", R"(<a href="v1.5in.html">)"},
        // Digits of other scripts aren't CSS numbers; a number past a double's range stays as written.
        {"<p style=\"width:\xD9\xA3pt\">", "<p style=\"width:\xD9\xA3pt\">"},
        {"<p style=\"width:" + std::string(400, '9') + "pt;height:1in\">",
         "<p style=\"width:" + std::string(400, '9') + "pt;height:72px\">"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DocumentConverter::cssLengthsInPixels(c.html), c.expected) << c.html;
}

TEST_F(HTMLImport, WebReferencesMakeNoConnection) {
    // A listener on the loopback: any attempt to fetch would leave a connection waiting to be accepted.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
    // then reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Once the socket listens, the system completes incoming connections by itself, so even an
    // attempt that was soon given up would wait in the queue.
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // Four ways to name the listener: http, https, a reference without a scheme, and a background
    // in a style attribute.
    const std::string page = "<img src=\"http://" + host + "/a.png\"><img src=\"https://" + host +
                             "/b.png\"><img src=\"//" + host + "/c.png\"><p style=\"background:url(http://" + host +
                             "/d.png)\">text</p>";
    // Being unconfined must not allow web access either, so both modes are held to the same
    // result.
    for (const bool confined : {true, false}) {
        const auto pdf = folder.path() / "web.pdf";
        DocumentConverter::printPDF(DocumentConverter::html(page, folder.path(), confined), pdf);
        // The check comes after the PDF is written, so it covers fetches made during the import as
        // well as during printing.
        EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << confined;
    }
    ::close(listener);
}

} // namespace HTMLImportTestsFile
