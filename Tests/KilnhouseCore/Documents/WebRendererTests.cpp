/*
 * Tests how web pages become PDFs, from finding a page's references and copying its files to
 * running the helper program that lays it out. The fixture points the helper lookup at a folder
 * through environment variables and gives each test a fresh job and temporary folders. Some tests
 * run the real helper and read the PDF back with command-line tools for text, picture sizes, paper
 * size and colours; others replace it with a shell script to control how it ends. Failures are
 * compared as the sentence a call produces, with "(no error)" for success. A loopback listener
 * shows whether anything tried to reach the web.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KilnhouseCore/Documents/WebRenderer.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "ProcessTestSupport.h"
#include "TestSupport.h"
#include "BuildPaths.h"

namespace WebRendererTestsFile {

using namespace KilnhouseCore;
using TestSupport::ScopedVariable;
using TestSupport::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

using TestSupport::bakeSentence;

// A plain-coloured PNG of the given size, made by the image library's peer in Debian.
void writePNG(const fs::path& file, int width, int height) {
    // The image library doesn't create folders when it saves, so the parent has to exist first.
    fs::create_directories(file.parent_path());
    // A failed ASSERT returns from this function only; the calling test goes on and fails again
    // later, where the picture is missing.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                  "import sys; from PIL import Image; Image.new('RGB', (int(sys.argv[2]), "
                                  "int(sys.argv[3])), (200, 40, 40)).save(sys.argv[1])",
                                  file.string(), std::to_string(width), std::to_string(height)}))
        << file;
}

// The sizes of the pictures in the PDF, as pdfimages lists them.
std::multiset<std::pair<int, int>> pictureSizes(const fs::path& pdf) {
    const auto listing = TestSupport::capture({"pdfimages", "-list", pdf.string()});
    // A multiset keeps duplicates, so a count of 1 also proves that a picture was not embedded
    // twice.
    std::multiset<std::pair<int, int>> sizes;
    std::istringstream lines(listing.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string page, number, type;
        int width = 0, height = 0;
        // The heading and the dashed rule have no integers in the width and height columns, so
        // reading them fails and they are skipped. The type check leaves out masks, which are
        // listed on lines of their own.
        if (fields >> page >> number >> type >> width >> height && type == "image")
            sizes.insert({width, height});
    }
    return sizes;
}

// How many pixels of the first page, drawn small, are clearly green.
std::size_t greenPixels(const fs::path& pdf, const fs::path& scratch) {
    const fs::path stem = scratch / "drawn";
    // With -singlefile the output is named exactly "drawn.ppm", without a page number, so the name
    // read below is known. A failed run counts as no green at all.
    if (!TestSupport::run(
            {"pdftoppm", "-r", "24", "-f", "1", "-l", "1", "-singlefile", pdf.string(), stem.string()}))
        return 0;
    const std::string image = TestSupport::readFile(stem.string() + ".ppm");
    std::istringstream header(image);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    header >> magic >> width >> height >> maximum;
    // One whitespace byte separates the header from the pixels, hence the 1. If the header can't
    // be read, tellg gives -1 and the sum wraps to 0, but the check below then fails on the magic
    // or the maximum and returns early.
    const auto start = static_cast<std::size_t>(header.tellg()) + 1;
    if (magic != "P6" || maximum != 255 || image.size() < start + std::size_t(width) * height * 3)
        return 0;
    std::size_t green = 0;
    for (std::size_t at = start; at + 2 < image.size(); at += 3) {
        // Plain char may be signed, which would turn a value such as 192 negative and break the
        // comparisons.
        const auto r = static_cast<unsigned char>(image[at]), g = static_cast<unsigned char>(image[at + 1]),
                   b = static_cast<unsigned char>(image[at + 2]);
        // The test page's #00c000 is (0, 192, 0) and passes; white fails because its red and blue
        // are 255.
        if (g > 150 && r < 80 && b < 80)
            ++green;
    }
    return green;
}

std::string pdfText(const fs::path& pdf) {
    // The "-" sends the text to standard output, where it is captured, instead of to a file beside
    // the PDF.
    return TestSupport::capture({"pdftotext", pdf.string(), "-"}).out;
}

// "612 x 792" style, rounded to whole points.
std::string pageSize(const fs::path& pdf) {
    const auto info = TestSupport::capture({"pdfinfo", pdf.string()}).out;
    const auto at = info.find("Page size:");
    if (at == std::string::npos)
        return "(none)";
    double width = 0, height = 0;
    std::string by;
    // The 10 is the length of "Page size:". From "594.96 x 841.92 pts" the stream reads 594.96,
    // "x" and 841.92, and adding 0.5 before the cast gives "595 x 842".
    std::istringstream(info.substr(at + 10)) >> width >> by >> height;
    return std::to_string(static_cast<int>(width + 0.5)) + " x " +
           std::to_string(static_cast<int>(height + 0.5));
}

// A listener on the loopback: any attempt to fetch a page resource would leave a connection waiting.
class Listener {
  public:
    Listener() {
        // Non-blocking and close-on-exec: the helper processes started during a test don't inherit
        // the socket.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the address is still 0, so bind picks a free one and getsockname reads it
        // back. Tests running at the same time therefore don't compete for a fixed port.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listener");
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // Whether a connection arrived, waiting a short while for a late one.
    bool wasContacted() const {
        // A listening socket becomes readable once a connection is queued. Nothing here accepts
        // it, so the connection stays queued and asking again gives the same answer. When nothing
        // arrives, the call costs the full 300 ms.
        pollfd waiting{fd_, POLLIN, 0};
        return ::poll(&waiting, 1, 300) > 0;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// References to the listener in every form a page can hold them.
std::string webReferences(const Listener& listener) {
    // In the escaped form, \68 is the CSS escape for "h", so the address reads as http only after
    // CSS parsing and a plain text search for "http:" would miss it. The last paragraph carries
    // both classes because a background is fetched only when its rule matches an element.
    const std::string h = listener.host();
    return "<link rel=\"stylesheet\" href=\"http://" + h + "/s.css\"><style>@import url(http://" + h +
           "/i.css); .w{background:url(http://" + h + "/bg.png)} .e{background:url(\\68ttp://" + h +
           "/escaped.png)}</style><img src=\"http://" + h + "/a.png\"><img src=\"https://" + h +
           "/b.png\"><img src=\"//" + h +
           "/c.png\"><img src=\"http://localhost:" + std::to_string(listener.port()) +
           "/d.png\"><iframe src=\"http://" + h + "/f.html\"></iframe><p class=\"w e\">web</p>";
}

// Checks the condition every 10 ms for at most `bound`; whether it came true.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    // Nobody else can see this mutex or notify this condition variable, so wait_for is simply a 10
    // ms pause. A spurious wake-up just checks the condition earlier.
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock guard(lock);
    const auto deadline = Clock::now() + bound;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // bound of zero.
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        never.wait_for(guard, std::chrono::milliseconds(10));
    }
    return true;
}

using TestSupport::processes;

// Running, not merely a zombie waiting to be reaped.
bool isRunning(pid_t pid) {
    // A killed process stays listed as 'Z' until its parent collects it, so merely finding the pid
    // would report a dead process as alive. A pid that isn't listed counts as not running.
    for (const auto& process : processes())
        if (process.pid == pid)
            return process.state != 'Z';
    return false;
}

// The fixture has the same name as the class under test and hides it, which is why the tests write
// KilnhouseCore::WebRenderer in full. SetUp selects the built helper, so a test that wants another
// one must change the lookup before it renders.
class WebRenderer : public testing::Test {
  protected:
    void SetUp() override {
        helpers.set(std::string(BuildPaths::helpers));
        webRenderer.set(std::nullopt);
        // Each test gets its own job, so cancelling one render can't affect another test.
        context.job = std::make_shared<BakeJob>();
        context.work = work.path();
    }
    void TearDown() override {
        // Both settings are made through static calls and don't belong to the fixture object, so
        // they are put back here to keep a test's short limit or small budget from reaching the
        // next one.
        KilnhouseCore::WebRenderer::testing::setTimeLimit(std::nullopt);
        KilnhouseCore::WebRenderer::testing::setCopyBudget(std::nullopt);
    }

    // A stand-in helper program in its own folder, which then comes first in the lookup.
    void useStub(std::string_view script) {
        stubs.addProgram("calyxa-webpdf", script);
        helpers.set(stubs.path().string());
    }

    ScopedVariable helpers{"KILNHOUSE_HELPERS"};
    ScopedVariable webRenderer{"KILNHOUSE_WEB_RENDERER"};
    // The tests set this to choose the paper: en_US.UTF-8 is expected to give 612 x 792 points and
    // en_GB.UTF-8 to give 595 x 842.
    ScopedVariable locale{"LC_ALL"};
    // Holds the source pages and their pictures. Copies and finished PDFs go to `work`, outside
    // the folder that a page may read.
    TemporaryFolder folder;
    TemporaryFolder work;
    TemporaryFolder stubs;
    ConversionContext context;
};

} // namespace

TEST(WebRendererReferences, FollowImgLinkAndSourceElementsOfTheParsedPage) {
    struct Case {
        const char* page;
        std::vector<std::string> expected;
    };
    // Only a src on img or source and an href on link count: the a, script, video and frame cases
    // yield nothing, and data-src doesn't replace src. Quoted values may contain ">" or the other
    // quote. An empty src is dropped, and so is a tag still open at the end of the page. In "<img
    // <img src=...>" the second "<img" is part of the first tag, so there is one reference.
    // Comments, scripts and textareas hold text, not elements, and "&amp;" is decoded to "&".
    const Case cases[] = {
        {R"(<img src="a.png"><IMG SRC='b.png'><link rel=x href="s.css"><source src="v.webm">)",
         {"a.png", "b.png", "s.css", "v.webm"}},
        {R"(<a href="x.html"><script src="s.js"></script><imgx src="n.png"><video src="v.mp4">)", {}},
        {R"(<img src="first.png" data-src="last.png">)", {"first.png"}},
        {R"(<img src="" alt=x><img src=bare.png><img src="open.png)", {"bare.png"}},
        {R"(<img alt="x > y" src="after.png">)", {"after.png"}},
        {R"(<img src="a>b.png"><img src='q"t.png'>)", {"a>b.png", "q\"t.png"}},
        {R"(<img <img src="inner.png">)", {"inner.png"}},
        {"<img\nsrc=\"line.png\">", {"line.png"}},
        {R"(<!-- <img src="hidden.png"> --><script>x = '<img src="code.png">'</script><frame src="f.txt">)", {}},
        {R"(<textarea><img src="typed.png"></textarea><img src="a&amp;b.png">)", {"a&b.png"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KilnhouseCore::WebRenderer::resourceReferences(c.page), c.expected) << c.page;
}

TEST(WebRendererReferences, LongRunsOfUnclosedTagsTakeLinearTime) {
    // The page is 200,000 pieces of 11 characters, about 2.2 million in all. Scanning to the end
    // again from every "<img" would take some 220 billion steps, far beyond the two seconds
    // allowed.
    std::string page;
    for (int i = 0; i < 200000; ++i)
        page += "<img src=\"x";
    page += "<link href='y'";
    const auto started = Clock::now();
    const auto references = KilnhouseCore::WebRenderer::resourceReferences(page);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    // With no ">" the first tag reaches the end of the page, and a tag the page ends in is no tag.
    EXPECT_TRUE(references.empty());
}

TEST_F(WebRenderer, CopiesOnlyRegularFilesInsideTheSourceFolder) {
    const fs::path source = folder / "site";
    const TemporaryFolder outside;
    folder.write("site/sub/in.png", "in");
    folder.write("site/with space.png", "space");
    folder.write("site/twice.png", "twice");
    folder.write("site/assets/deep/a.css", "a");
    folder.write("site/assets/b.css", "b");
    outside.write("secret.png", "secret");
    // One link leads to a file outside the source folder and one to a folder outside it. The links
    // made below point inside, yet neither is expected in the copy: "sublink/in.png" names an
    // existing file and is still refused because the path passes through a link.
    fs::create_symlink(outside / "secret.png", source / "link.png");
    fs::create_symlink(outside.path(), source / "assets" / "escape");
    fs::create_symlink(source / "sub" / "in.png", source / "assets" / "inner-link.png");
    fs::create_directories(source / "inner");
    fs::create_symlink(source / "sub", source / "sublink");
    // Opening a pipe for reading blocks until a writer appears, so code that tried to copy it
    // would hang here rather than fail.
    ASSERT_EQ(::mkfifo((source / "pipe.png").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((source / "assets" / "pipe.css").c_str(), 0600), 0);
    // The references mix files that may be copied with ways out of the folder: "..", an absolute
    // path, links, a file: address and percent escapes, where "sub/%2e%2e/%2e%2e/x.png" decodes to
    // "sub/../../x.png". "with%20space.png" must be decoded to find its file, and "%zz" is not a
    // valid escape.
    const std::string page =
        "<img src=\"sub/in.png\"><img src=\"with%20space.png\"><img src=\"twice.png\">"
        "<img src='twice.png'><link href=\"assets\"><img src=\"../outside.png\">"
        "<img src=\"" +
        (outside / "secret.png").string() +
        "\"><img src=\"link.png\">"
        "<img src=\"pipe.png\"><img src=\"sub/%2e%2e/%2e%2e/x.png\"><img src=\"file:///etc/hosts\">"
        "<img src=\"inner/../../" +
        outside.path().filename().string() +
        "/secret.png\">"
        "<img src=\"%zz.png\"><img src=\"missing.png\"><img src=\"sub\"><img src=\"sublink/in.png\">"
        "<img src=\"sub/../twice.png\"><img src=\"file:in.png\"><!-- <img src=\"sub/hidden.png\"> -->";
    // The file does exist, so its absence from the copy shows that the reference inside the HTML
    // comment was not followed.
    folder.write("site/sub/hidden.png", "hidden");
    const fs::path into = work / "copy";
    fs::create_directories(into);
    KilnhouseCore::WebRenderer::copyResources(page, source, into);

    std::set<std::string> copied;
    // The walk lists folders as well as files. Marking links makes a picture copied as a link
    // differ from the expected plain name.
    for (const auto& entry : fs::recursive_directory_iterator(into))
        copied.insert(entry.path().lexically_relative(into).string() + (entry.is_symlink() ? " (link)" : ""));
    // Folders are made only to hold the files copied into them.
    const std::set<std::string> expected = {"sub", "sub/in.png", "with space.png", "twice.png"};
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(TestSupport::readFile(into / "with space.png"), "space");
}

TEST_F(WebRenderer, CopyingStopsAtItsBudget) {
    // Of 10 bytes, big.png takes 8 and leaves 2. next.png needs 5 and is skipped, while small.png
    // needs exactly the 2 that remain. One file that doesn't fit therefore doesn't end the
    // copying.
    KilnhouseCore::WebRenderer::testing::setCopyBudget(10);
    folder.write("big.png", std::string(8, 'b'));
    folder.write("next.png", std::string(5, 'n'));
    folder.write("small.png", "ss");
    const fs::path into = work / "copy";
    fs::create_directories(into);
    KilnhouseCore::WebRenderer::copyResources(
        R"(<img src="big.png"><img src="next.png"><img src="small.png">)", folder.path(), into);
    EXPECT_TRUE(fs::exists(into / "big.png"));
    EXPECT_FALSE(fs::exists(into / "next.png"));
    EXPECT_TRUE(fs::exists(into / "small.png"));
}

TEST_F(WebRenderer, AReferencedFolderIsNeverCopied) {
    folder.write("assets/style.css", "css");
    // The destination lies inside the referenced folder, so copying that folder would mean copying
    // the copy into itself.
    const fs::path into = folder / "assets" / "work" / "copy";
    fs::create_directories(into);
    KilnhouseCore::WebRenderer::copyResources(R"(<link href="assets"><img src="assets/">)", folder.path(), into);
    EXPECT_TRUE(fs::is_empty(into));
}

TEST_F(WebRenderer, CanRenderWhenTheHelperIsFoundAndNotSwitchedOff) {
    EXPECT_TRUE(KilnhouseCore::WebRenderer::canRender());
    // The built helper can still be found at this point, so the refusal comes from the switch
    // alone.
    webRenderer.set("off");
    EXPECT_FALSE(KilnhouseCore::WebRenderer::canRender());
    webRenderer.set(std::nullopt);
    helpers.set(stubs.path().string());
    // With both lookups pointing at an empty folder, only the installed location below can still
    // supply a helper. The expected answer thus depends on the machine running the test.
    ProcessRunner::testing::setSystemFolders({stubs.path()});
    const bool foundElsewhere = fs::exists("/usr/local/libexec/calyxa/calyxa-webpdf");
    EXPECT_EQ(KilnhouseCore::WebRenderer::canRender(), foundElsewhere);
    // This override is static too and TearDown doesn't reset it, so it is cleared here before
    // later tests look for programs.
    ProcessRunner::testing::setSystemFolders({});
}

// One render through the page preparation: what the page may show appears, nothing else is read or fetched.
TEST_F(WebRenderer, WebPageShowsItsStylesAndInsidePicturesOnly) {
    const Listener listener;
    const TemporaryFolder outside;
    const fs::path source = folder / "site";
    // Every picture has its own size, because size is the only way to tell them apart in the
    // finished PDF: 40 x 30 is allowed, and 50, 60 and 70 wide are refused.
    writePNG(source / "sub" / "inside.png", 40, 30);
    writePNG(folder / "parent.png", 50, 20);
    writePNG(outside / "absolute.png", 60, 20);
    writePNG(outside / "linked.png", 70, 20);
    fs::create_symlink(outside / "linked.png", source / "linked.png");
    ASSERT_EQ(::mkfifo((source / "pipe.png").c_str(), 0600), 0);
    const std::string page =
        "<html><head><style>p.note::before{content:\"Shown by CSS \"}</style></head><body>"
        "<p class=\"note\">body text</p><p>Grüße – café</p><img src=\"sub/inside.png\"><link "
        "href=\"page.html\"><img src=\"../parent.png\"><img src=\"" +
        (outside / "absolute.png").string() + "\"><img src=\"linked.png\"><img src=\"pipe.png\">" +
        webReferences(listener) + "</body></html>";
    // The table is appended after the closing html tag; HTML parsing still places such content in
    // the body. Its 40 cells make one row too wide for the paper.
    std::string wide = "<table><tr>";
    for (int cell = 1; cell <= 40; ++cell)
        wide += "<td>cell" + std::to_string(cell) + "</td>";
    const fs::path html = folder.write("site/page.html", page + wide + "</tr></table>");
    const fs::path pdf = work / "page.pdf";
    locale.set("en_US.UTF-8");

    EXPECT_EQ(bakeSentence([&] { DocumentConverter::webPDF(html, "html", pdf, context); }), "(no error)");
    const std::string text = pdfText(pdf);
    EXPECT_NE(text.find("Shown by CSS body text"), std::string::npos) << text;
    EXPECT_NE(text.find("Grüße – café"), std::string::npos) << text;
    // A table wider than the paper is zoomed out to fit, not cut off.
    EXPECT_NE(text.find("cell40"), std::string::npos) << text;
    const auto pictures = pictureSizes(pdf);
    EXPECT_EQ(pictures.count({40, 30}), 1u);
    for (const std::pair<int, int>& refused : {std::pair{50, 20}, {60, 20}, {70, 20}})
        EXPECT_EQ(pictures.count(refused), 0u) << refused.first;
    EXPECT_FALSE(listener.wasContacted());
    EXPECT_EQ(pageSize(pdf), "612 x 792");
    // The mask can only be read by setting it, so it is replaced and put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // The PDF must have the permissions of an ordinarily created file, for example 0644 under a
    // mask of 022, and not the narrower ones of a private temporary file.
    EXPECT_EQ(static_cast<mode_t>(fs::status(pdf).permissions()), 0666 & ~mask);
}

// The engine's own defences, on a page that no sanitising touched: scripts, refreshes, web and file
// references outside the readable folder.
TEST_F(WebRenderer, HelperRunsNoScriptsAndReachesNothingOutsideItsFolder) {
    const Listener listener;
    const TemporaryFolder outside;
    writePNG(folder / "shown.png", 30, 40);
    writePNG(outside / "outside.png", 50, 30);
    ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
    // The target of the refresh exists and is inside the readable folder, so only ignoring the
    // refresh keeps its text out of the PDF.
    folder.write("other.html", "<p>Refreshed away</p>");
    // The picture "x" doesn't exist, so its error handler would fire if scripts ran. The green
    // block has no text and shows whether backgrounds are printed.
    const std::string page = "<html><head><meta http-equiv=\"refresh\" content=\"0; "
                             "url=other.html\"><style>body{margin:0}</style></head><body><p>Plain page</p>"
                             "<div style=\"background:#00c000;height:40px\"></div>"
                             "<script>document.write('Script ran')</script><img src=\"x\" "
                             "onerror=\"document.write('Handler ran')\">"
                             "<img src=\"shown.png\"><img src=\"file://" +
                             (outside / "outside.png").string() + "\"><img src=\"" +
                             (outside / "outside.png").string() + "\"><img src=\"pipe.png\">" +
                             webReferences(listener) + "</body></html>";
    const fs::path html = folder.write("page.html", page);
    const fs::path pdf = work / "raw.pdf";
    locale.set("en_GB.UTF-8");
    // A fetch that got through would stall the page until the limit: fail sooner than 180 seconds.
    KilnhouseCore::WebRenderer::testing::setTimeLimit(60);

    const auto started = Clock::now();
    // Calling pdf directly skips the page preparation of webPDF, and folder.path() is the one
    // folder the helper may read from.
    EXPECT_EQ(bakeSentence([&] { KilnhouseCore::WebRenderer::pdf(html, folder.path(), pdf, context.job); }),
              "(no error)");
    std::cout << "One render took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
              << " ms\n";
    const std::string text = pdfText(pdf);
    EXPECT_NE(text.find("Plain page"), std::string::npos) << text;
    for (const char* absent : {"Script ran", "Handler ran", "Refreshed away"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    const auto pictures = pictureSizes(pdf);
    EXPECT_EQ(pictures.count({30, 40}), 1u);
    EXPECT_EQ(pictures.count({50, 30}), 0u);
    EXPECT_FALSE(listener.wasContacted());
    EXPECT_EQ(pageSize(pdf), "595 x 842");
    EXPECT_GT(greenPixels(pdf, work.path()), 0u) << "backgrounds are printed";
    // With the body's own margin gone, the first word starts at the page's 40-point margins.
    const auto boxes = TestSupport::capture({"pdftotext", "-bbox", pdf.string(), "-"}).out;
    const auto word = boxes.find(">Plain<");
    ASSERT_NE(word, std::string::npos) << boxes;
    // Searching backwards from ">Plain<" finds the opening of that word's own tag, which holds its
    // coordinates. The cut ends just before the ">".
    const auto line = boxes.substr(boxes.rfind("<word", word), word - boxes.rfind("<word", word));
    double left = 0, top = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "<word xMin=\"%lf\" yMin=\"%lf\"", &left, &top), 2) << line;
    // A browser's default body margin of 8 pixels is 6 points and would put the word near 46,
    // outside the tolerance. The top has a wider range because font and line height also affect
    // it.
    EXPECT_NEAR(left, 40, 1.5);
    EXPECT_GE(top, 39);
    EXPECT_LT(top, 60);
}

TEST_F(WebRenderer, FailuresSayWhatWentWrong) {
    const TemporaryFolder other;
    const fs::path inOther = other.write("page.html", "<p>elsewhere</p>");
    ASSERT_EQ(::mkfifo((folder / "pipe.html").c_str(), 0600), 0);
    // Three pages that can't be opened: one that is missing, one that exists outside the readable
    // folder, and a pipe, which must be refused without waiting for a writer.
    for (const fs::path& page : {folder / "missing.html", inOther, folder / "pipe.html"})
        EXPECT_EQ(bakeSentence([&] {
                      KilnhouseCore::WebRenderer::pdf(page, folder.path(), work / "out.pdf", context.job);
                  }),
                  "The page couldn't be opened.")
            << page;
    // These bytes are UTF-8 continuation bytes with no leading byte, so the text isn't valid
    // UTF-8. The length is passed explicitly.
    folder.write("binary.html", std::string("\x81\x8d\x8f", 3));
    EXPECT_EQ(
        bakeSentence([&] { DocumentConverter::webPDF(folder / "binary.html", "html", work / "b.pdf", context); }),
        "binary.html isn't readable text.");
    const fs::path page = folder.write("fine.html", "<p>fine</p>");
    EXPECT_EQ(bakeSentence([&] {
                  // The output folder doesn't exist and isn't created on demand, so the page is
                  // fine but saving fails.
                  KilnhouseCore::WebRenderer::pdf(page, folder.path(), work / "missing" / "out.pdf",
                                                  context.job);
              }),
              "The PDF couldn't be saved.");
}

TEST_F(WebRenderer, HelperEndingsBecomeSentences) {
    struct Case {
        const char* script;
        const char* expected;
    };
    // Exit codes 3, 4 and 5 have their own sentences; code 2 and death by a signal count as a
    // failed layout. Exit 0 alone isn't success: the output, the helper's third argument, must
    // exist and not be empty. The shell's printf turns "%%" into a single "%".
    const Case cases[] = {
        {"exit 3", "The page couldn't be opened."},
        {"exit 4", "The page couldn't be laid out."},
        {"exit 5", "The PDF couldn't be saved."},
        {"exit 2", "The page couldn't be laid out."},
        {"exit 0", "The PDF couldn't be saved."},
        {": > \"$3\"; exit 0", "The PDF couldn't be saved."},
        {"kill -SEGV $$", "The page couldn't be laid out."},
        {"printf '%%PDF-1.4' > \"$3\"; exit 0", "(no error)"},
    };
    for (const auto& c : cases) {
        useStub(std::string("#!/bin/sh\n") + c.script + "\n");
        const fs::path out = work / "stub.pdf";
        // Removing the output keeps a file left by one case from deciding the next, such as the
        // empty one before the signal case.
        fs::remove(out);
        EXPECT_EQ(bakeSentence([&] {
                      // p.html is never created. The last case succeeds all the same, so a missing
                      // page is reported from the helper's exit code, not from a check before it
                      // starts.
                      KilnhouseCore::WebRenderer::pdf(folder / "p.html", folder.path(), out, context.job);
                  }),
                  c.expected)
            << c.script;
    }
}

TEST_F(WebRenderer, AHelperThatNeverFinishesTimesOut) {
    // With exec the shell becomes the sleep, so there is a single process to stop.
    useStub("#!/bin/sh\nexec sleep 60\n");
    // The limit is in seconds. The 5-second bound below leaves room for a slow machine and is
    // still far short of the 60-second sleep.
    KilnhouseCore::WebRenderer::testing::setTimeLimit(0.3);
    const auto started = Clock::now();
    EXPECT_EQ(bakeSentence([&] {
                  KilnhouseCore::WebRenderer::pdf(folder / "p.html", folder.path(), work / "o.pdf",
                                                  context.job);
              }),
              "The page took too long to lay out.");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST_F(WebRenderer, CancelStopsTheHelperAndWhatItStarted) {
    // The script starts a child in the background, writes the child's pid next to itself and
    // waits. Stopping only the script would leave the sleep running.
    useStub("#!/bin/sh\nsleep 60 &\necho $! > \"$0.child\"\nwait\n");
    // pdf blocks until the helper ends, so it runs on another thread while this one cancels. The
    // future from std::async waits in its destructor, so an early return from a failed ASSERT
    // still can't outrun the locals the lambda refers to.
    auto render = std::async(std::launch::async, [&] {
        return bakeSentence([&] {
            KilnhouseCore::WebRenderer::pdf(folder / "p.html", folder.path(), work / "o.pdf", context.job);
        });
    });
    const fs::path written = stubs / "calyxa-webpdf.child";
    // Cancelling before the pid is written could stop the script before it has a child, and the
    // last check would have nothing to look for.
    ASSERT_TRUE(waitUntil([&] { return !TestSupport::readFile(written).empty(); }, std::chrono::seconds(10)));
    const auto cancelled = Clock::now();
    context.job->cancel();
    // Waiting with a bound first turns a stuck cancel into a failure; get() alone would block.
    ASSERT_EQ(render.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(render.get(), "Cancelled. No files were saved.");
    EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(2));
    const pid_t child = std::stoi(TestSupport::readFile(written));
    // The child is not a direct child of the test, so its end can only be seen in the process
    // list, and that may take a moment.
    EXPECT_TRUE(waitUntil([&] { return !isRunning(child); }, std::chrono::seconds(5)));
}

// The real helper in the middle of a long page: the wait ends at once and Chromium's processes go too.
TEST_F(WebRenderer, CancelStopsTheEngineMidPage) {
    std::string page = "<html><body>";
    // The 100,000 paragraphs keep the engine busy long enough for the cancel to arrive during the
    // layout.
    for (int i = 0; i < 100000; ++i)
        page += "<p>Paragraph " + std::to_string(i) + " of a page that takes long to lay out</p>";
    const fs::path html = folder.write("long.html", page + "</body></html>");
    auto render = std::async(std::launch::async, [&] {
        return bakeSentence(
            [&] { KilnhouseCore::WebRenderer::pdf(html, folder.path(), work / "o.pdf", context.job); });
    });
    // Cancelled once the engine has started its own processes.
    pid_t helper = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The helper is recognised by the page's path in its command line, and its pid is kept
            // for the group check below. A second pass looks for children because a child may be
            // listed before its parent.
            for (const auto& process : processes())
                if (process.commandLine.find(html.string()) != std::string::npos)
                    helper = process.pid;
            for (const auto& process : processes())
                if (helper != 0 && process.parent == helper)
                    return true;
            return false;
        },
        std::chrono::seconds(30)));
    const auto cancelled = Clock::now();
    context.job->cancel();
    ASSERT_EQ(render.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(render.get(), "Cancelled. No files were saved.");
    EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(2));
    EXPECT_TRUE(waitUntil(
        [&] {
            // The helper's pid is also its process group, so this covers descendants whose own
            // parent has already gone. Zombies don't count as running.
            for (const auto& process : processes())
                if (process.group == helper && process.state != 'Z')
                    return false;
            return true;
        },
        std::chrono::seconds(5)));
    // A cancelled render must not leave a partial PDF behind.
    EXPECT_FALSE(fs::exists(work / "o.pdf"));
}

} // namespace WebRendererTestsFile
