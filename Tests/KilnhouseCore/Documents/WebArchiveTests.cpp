/*
 * Builds web archives with Python, unpacks them and converts them, checking both the files written
 * and the text or pictures that reach the output. Unpacking writes the page and its kept resources
 * under numbered names and rewrites the page's references to match; the converter then reads that
 * copy. The fixture keeps archives and results in one folder and scratch files in another, so a
 * file in the wrong place shows up. It turns the web renderer off before each test, and one test
 * lifts this to convert with the browser engine. Damaged archives must end in one fixed sentence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/WebArchive.h"
#include "KilnhouseCore/Documents/WebRenderer.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Platform/AttributedText.h"
#include "TestSupport.h"
#include "BuildPaths.h"

namespace WebArchiveTestsFile {

using namespace KilnhouseCore;
using TestSupport::ScopedVariable;
using TestSupport::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

// Writes a web archive with the platform's property-list module. The description is Python: a dict of
// "main" and "subs" (url, mime, data; data "@png" is a 40 x 30 PNG) and "form" ("binary" or "xml").
constexpr const char* archiveMaker = R"(
import io, plistlib, sys
from PIL import Image
spec = eval(sys.argv[2])
def data(value, encoding):
    if value == '@png':
        out = io.BytesIO(); Image.new('RGB', (40, 30), (200, 40, 40)).save(out, 'PNG'); return out.getvalue()
    return value.encode(encoding or 'utf-8')
def resource(r):
    d = {'WebResourceURL': r['url'], 'WebResourceMIMEType': r['mime'],
         'WebResourceData': data(r['data'], r.get('encoding'))}
    if r.get('encoding'): d['WebResourceTextEncodingName'] = r['encoding']
    return d
root = {'WebMainResource': resource(spec['main']), 'WebSubresources': [resource(s) for s in spec.get('subs', [])]}
form = plistlib.FMT_XML if spec.get('form') == 'xml' else plistlib.FMT_BINARY
open(sys.argv[1], 'wb').write(plistlib.dumps(root, fmt=form))
)";

// The description is handed over as one argument, which the script evaluates as Python. An
// existing file is overwritten, so loops can use one name again. A failed run is recorded but
// doesn't stop the test, and the path is returned either way.
fs::path makeArchive(const fs::path& file, const std::string& spec) {
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(TestSupport::run({"/usr/bin/python3", "-c", archiveMaker, file.string(), spec})) << spec;
    return file;
}

// A page with a heading, a picture and a style sheet, each named the way saved pages name them.
std::string samplePage(const std::string& form = "binary") {
    return "{'form': '" + form + "', 'main': {'url': 'https://example.org/site/index.html', 'mime': 'text/html', "
           "'encoding': 'UTF-8', 'data': '<html><head><link rel=stylesheet href=\"style.css\"></head><body>"
           "<h1>Archived heading</h1><p>caf\\u00e9</p><img src=\"https://example.org/site/pic.png\"></body></html>'},"
           " 'subs': [{'url': 'https://example.org/site/pic.png', 'mime': 'image/png', 'data': '@png'},"
           " {'url': 'https://example.org/site/style.css', 'mime': 'text/css',"
           " 'data': 'h1::before { content: \"Styled \" }'},"
           " {'url': 'https://example.org/site/app.js', 'mime': 'application/javascript', 'data': 'alert(1)'}]}";
}

// Lists the pictures in a PDF by width and height. A multiset keeps repeats, so a picture drawn in
// twice would be noticed.
std::multiset<std::pair<int, int>> pictureSizes(const fs::path& pdf) {
    const auto listing = TestSupport::capture({"pdfimages", "-list", pdf.string()});
    std::multiset<std::pair<int, int>> sizes;
    std::istringstream lines(listing.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int page = 0, number = 0, width = 0, height = 0;
        std::string type;
        // The two heading lines of the listing don't start with numbers and so fall out here. The
        // type check drops rows such as soft masks, which would count a picture with transparency
        // twice.
        if (fields >> page >> number >> type >> width >> height && type == "image")
            sizes.insert({width, height});
    }
    return sizes;
}

// The names in the folder, each marked unless it is a plain regular file.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    // The order of a directory listing isn't defined, so a caller that expects several names has
    // to sort them. The link test is needed as well, because the check for a regular file follows
    // links to their target.
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string() +
                        (entry.is_regular_file() && !entry.is_symlink() ? "" : " (not a file)"));
    return names;
}

// Gives each test fresh folders, a new job and the renderer switched off, so the plain text system
// does the conversion unless a test says otherwise.
class WebArchive : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { Platform::ensureGuiApplication(); }
    void SetUp() override {
        context.job = std::make_shared<BakeJob>();
        context.work = work.path();
        webRenderer.set("off");
    }

    // Converts and returns the sentence of the error, or "(no error)" when none is thrown, so
    // success and failure are compared in the same way.
    std::string convert(const fs::path& archive, const fs::path& output, OutputFormat format) {
        SourceInfo source(archive);
        source.family = FileFamily::document;
        return TestSupport::sentenceOf<BakeError>(
            [&] { DocumentConverter::convert(source, output, format, context); });
    }

    // Archives and finished output live here, apart from the scratch folder below. The tests list
    // both to show that unpacking writes into its own folder alone.
    TemporaryFolder folder;
    TemporaryFolder work;
    ConversionContext context;
    ScopedVariable helpers{"KILNHOUSE_HELPERS"};
    ScopedVariable webRenderer{"KILNHOUSE_WEB_RENDERER"};
};

} // namespace

TEST_F(WebArchive, UnpacksPageAndKeptResourcesUnderOurNames) {
    // The same page is stored in both forms of property list, and the results must not differ.
    for (const std::string form : {"binary", "xml"}) {
        SCOPED_TRACE(form);
        const auto archive = makeArchive(folder / form / "page.webarchive", samplePage(form));
        const fs::path into = work / ("unpacked-" + form);
        // The full name is needed: inside these tests the bare WebArchive means the fixture class.
        const auto unpacked = KilnhouseCore::WebArchive::unpack(archive, into);
        EXPECT_EQ(unpacked.page, into / "index.html");
        EXPECT_NE(unpacked.html.find("<h1>Archived heading</h1><p>caf\xC3\xA9</p>"), std::string::npos);
        // The numbers follow the order of the resources in the archive: the picture comes first
        // and gets 1, the style sheet second and gets 2. The endings fit their media types.
        EXPECT_NE(unpacked.html.find("href=\"resource-2.css\""), std::string::npos) << unpacked.html;
        EXPECT_NE(unpacked.html.find("src=\"resource-1.png\""), std::string::npos) << unpacked.html;
        auto names = entries(into);
        std::sort(names.begin(), names.end());
        // The script's absence is checked by this full list: it was third in the archive, and no
        // file is written for it.
        EXPECT_EQ(names, (std::vector<std::string>{"index.html", "resource-1.png", "resource-2.css"}));
        // A PNG file starts with a byte that isn't a letter, followed by "PNG", hence the offset
        // of 1.
        EXPECT_EQ(TestSupport::readFile(into / "resource-1.png").substr(1, 3), "PNG");
    }
}

TEST_F(WebArchive, ReferencesAreRewrittenInTheirUsualSpellings) {
    // The page is at /site/page.html, so "img/p.png?v=1&w=2" and "/site/img/p.png?v=1&w=2" both
    // resolve to the stored address, and "&amp;" counts as "&". The query belongs to the address:
    // without it, "img/p.png" is something else and stays as written, as does the same path on
    // another host.
    const struct {
        std::string reference, expected;
    } cases[] = {
        {"https://example.org/site/img/p.png?v=1&amp;w=2", "resource-1.png"},
        {"img/p.png?v=1&w=2", "resource-1.png"},
        {"/site/img/p.png?v=1&w=2", "resource-1.png"},
        {"https://other.example/site/img/p.png?v=1&w=2", "https://other.example/site/img/p.png?v=1&w=2"},
        {"img/p.png", "img/p.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        // The reference is placed twice, in a style attribute's url() and in an image's src,
        // because the two are found in different surroundings and both must be rewritten.
        const auto archive = makeArchive(
            folder / "r.webarchive",
            "{'main': {'url': 'https://example.org/site/page.html', 'mime': 'text/html', 'data': "
            "'<p style=\"background: url(" + c.reference + ")\">x</p><img src=\"" + c.reference + "\">'},"
            " 'subs': [{'url': 'https://example.org/site/img/p.png?v=1&w=2', 'mime': 'image/png', 'data': '@png'}]}");
        const auto unpacked = KilnhouseCore::WebArchive::unpack(archive, context.scratch("r"));
        EXPECT_NE(unpacked.html.find("url(" + c.expected + ")"), std::string::npos) << unpacked.html;
        EXPECT_NE(unpacked.html.find("src=\"" + c.expected + "\""), std::string::npos) << unpacked.html;
    }
}

TEST_F(WebArchive, PageEncodingNamesAreHonoured) {
    const struct {
        std::string encoding;
    } cases[] = {{"ISO-8859-1"}, {"windows-1252"}, {"utf-8"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        const auto archive = makeArchive(folder / "e.webarchive",
                                         "{'main': {'url': 'file:///x.html', 'mime': 'text/html', 'encoding': '" +
                                             c.encoding + "', 'data': '<p>caf\\u00e9</p>'}}");
        const auto unpacked = KilnhouseCore::WebArchive::unpack(archive, context.scratch("e"));
        EXPECT_EQ(unpacked.html, "<p>caf\xC3\xA9</p>");
    }
}

// Addresses from the archive are only ever compared, never used as paths.
TEST_F(WebArchive, HostileAddressesStayInsideTheScratchFolder) {
    // The addresses climb out of their folder, start at the root or name local files, both in the
    // page and among the resources, so that a path built from any of them would lead elsewhere.
    const auto archive = makeArchive(
        folder / "site/evil.webarchive",
        "{'main': {'url': 'https://example.org/a/b/index.html', 'mime': 'text/html', 'data': "
        "'<h1>Evil</h1><img src=\"../../etc/passwd\"><img src=\"/etc/passwd\"><img src=\"file:///etc/hostname\">"
        "<img src=\"../../../../../../../etc/hostname\">'},"
        " 'subs': [{'url': '../../etc/passwd', 'mime': 'image/png', 'data': '@png'},"
        " {'url': '/etc/passwd', 'mime': 'text/css', 'data': 'p {}'},"
        " {'url': 'file:///etc/hostname', 'mime': 'image/png', 'data': '@png'},"
        " {'url': 'https://example.org/../../x', 'mime': 'font/woff', 'data': 'w'}]}");
    const fs::path into = work / "deep" / "unpacked";
    const auto unpacked = KilnhouseCore::WebArchive::unpack(archive, into);
    // Names are made of a number and an ending chosen by media type: "/etc/passwd" is stored as
    // text/css and so becomes a .css file.
    const std::regex ours("index\\.html|resource-[0-9]+\\.(png|css|woff)");
    for (const auto& name : entries(into))
        EXPECT_TRUE(std::regex_match(name, ours)) << name;
    // Looks one level up, where a single step out of the target would have landed. The one entry
    // is the target folder itself, marked as it is a directory.
    EXPECT_EQ(entries(work / "deep"), (std::vector<std::string>(1, "unpacked (not a file)")));
    EXPECT_EQ(entries(folder / "site"), (std::vector<std::string>(1, "evil.webarchive")));
    EXPECT_FALSE(fs::exists(work / "etc"));
    EXPECT_EQ(unpacked.html.find("/etc/passwd"), std::string::npos) << unpacked.html;
    // The first two references are spelled exactly like the addresses of the first two resources
    // and so get their names, in that order.
    EXPECT_NE(unpacked.html.find("<img src=\"resource-1.png\"><img src=\"resource-2.css\">"), std::string::npos)
        << unpacked.html;

    // Goes on through the converter, which loads what the page still refers to. "root:" would be
    // in the text if the system's password file had been read in.
    const auto text = DocumentConverter::read(archive, context);
    EXPECT_EQ(text.plainText().find("root:"), std::string::npos);
    EXPECT_NE(text.plainText().find("Evil"), std::string::npos);
}

TEST_F(WebArchive, DamagedArchivesEndInTheSentence) {
    // The bytes of a sound archive, of which the first half makes the truncated case.
    const auto good = TestSupport::readFile(makeArchive(folder / "good.webarchive", samplePage()));
    // A dictionary whose declared size is 2^44 members.
    std::string huge = "bplist00";
    // The length is given because the literal holds zero bytes, at the first of which a plain C
    // string would end.
    huge += std::string("\xDF\x13\x00\x00\x10\x00\x00\x00\x00\x00", 10);
    huge += '\x08';
    huge += std::string(6, '\0') + "\x01\x01" + std::string(7, '\0') + "\x01" + std::string(8, '\0') +
            std::string(7, '\0') + "\x12";
    const struct {
        std::string name, bytes;
    } cases[] = {
        {"truncated.webarchive", good.substr(0, good.size() / 2)},
        {"empty.webarchive", ""},
        {"huge.webarchive", huge},
        {"text.webarchive", "<html><body>not a list</body></html>"},
    };
    // The sentence names the file, so each case is compared with its own name and not just with
    // any error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto archive = folder.write(c.name, c.bytes);
        EXPECT_EQ(convert(archive, folder / (c.name + ".txt"), OutputFormat::txt),
                  c.name + " couldn't be read as a document.");
    }
    // These are well-formed lists with the wrong contents: an array at the top, no main resource,
    // and text where data is expected. The last has a usable page but also 200 arrays nested in
    // one another, and the whole file is refused for it.
    const struct {
        std::string name, python;
    } made[] = {
        {"array.webarchive", "plistlib.dumps([{'WebMainResource': {}}])"},
        {"nomain.webarchive", "plistlib.dumps({'WebSubresources': []})"},
        {"stringdata.webarchive",
         "plistlib.dumps({'WebMainResource': {'WebResourceData': 'text, not data', 'WebResourceURL': 'x'}})"},
        {"deep.webarchive", "plistlib.dumps({'WebMainResource': {'WebResourceData': b'<p>x</p>'}, 'x': "
                            "eval('[' * 200 + ']' * 200)}, fmt=plistlib.FMT_XML)"},
    };
    for (const auto& c : made) {
        SCOPED_TRACE(c.name);
        const auto archive = folder / c.name;
        // An assertion, since a file that was never written could end in the same sentence and let
        // the case pass for the wrong reason.
        ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                      "import plistlib, sys; open(sys.argv[1], 'wb').write(" + c.python + ")",
                                      archive.string()}));
        EXPECT_EQ(convert(archive, folder / (c.name + ".txt"), OutputFormat::txt),
                  c.name + " couldn't be read as a document.");
    }
}

TEST_F(WebArchive, ConvertsThroughTheTextSystem) {
    const auto archive = makeArchive(folder / "page.webarchive", samplePage());
    // The later checks read the output file, so the test stops here if the conversion failed.
    ASSERT_EQ(convert(archive, folder / "out.txt", OutputFormat::txt), "(no error)");
    const auto text = TestSupport::readFile(folder / "out.txt");
    EXPECT_NE(text.find("Archived heading"), std::string::npos) << text;
    EXPECT_NE(text.find("caf\xC3\xA9"), std::string::npos) << text;
    // The script's source must not turn up as text.
    EXPECT_EQ(text.find("alert"), std::string::npos) << text;

    ASSERT_EQ(convert(archive, folder / "out.html", OutputFormat::html), "(no error)");
    EXPECT_NE(TestSupport::readFile(folder / "out.html").find("Archived heading"), std::string::npos);

    // Placed after the text and HTML checks, which need no outside program, so those still run
    // where the PDF tools are missing.
    if (!TestSupport::hasProgram("pdfimages"))
        GTEST_SKIP() << "poppler-utils are missing";
    ASSERT_EQ(convert(archive, folder / "out.pdf", OutputFormat::pdf), "(no error)");
    // Exactly one picture, in the size it has in the archive: the reference was followed to the
    // unpacked file and the image wasn't scaled down.
    EXPECT_EQ(pictureSizes(folder / "out.pdf"), (std::multiset<std::pair<int, int>>{{40, 30}}));
}

TEST_F(WebArchive, RendersFromTheUnpackedCopyWithTheBrowserEngine) {
    if (!TestSupport::hasProgram("pdfimages") || !TestSupport::hasProgram("pdftotext"))
        GTEST_SKIP() << "poppler-utils are missing";
    // The helper's folder has to be known and the "off" from the setup taken back before the
    // renderer is asked whether it can run.
    helpers.set(std::string(BuildPaths::helpers));
    webRenderer.set(std::nullopt);
    if (!KilnhouseCore::WebRenderer::canRender())
        GTEST_SKIP() << "the web renderer helper isn't built";
    // A picture beside the archive that the page names: the engine may not read the archive's folder.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                  "import sys; from PIL import Image; Image.new('RGB', (17, 13)).save(sys.argv[1])",
                                  (folder / "beside.png").string()}));
    std::string spec = samplePage();
    // Replaces the 7 characters of "</body>" with the extra picture and the same tag. That picture
    // isn't in the archive, so its reference stays relative and would have to be looked up on
    // disk.
    spec.replace(spec.find("</body>"), 7, "<img src=\"beside.png\"></body>");
    const auto archive = makeArchive(folder / "page.webarchive", spec);
    ASSERT_EQ(convert(archive, folder / "out.pdf", OutputFormat::pdf), "(no error)");
    const auto text = TestSupport::capture({"pdftotext", (folder / "out.pdf").string(), "-"}).out;
    // "Styled" comes from the style sheet, so finding it in front of the heading shows that the
    // engine loaded the unpacked sheet and applied it.
    EXPECT_NE(text.find("Styled Archived heading"), std::string::npos) << text;
    const auto pictures = pictureSizes(folder / "out.pdf");
    // The two pictures differ in size, 40 x 30 and 17 x 13, which is how the listing tells them
    // apart.
    EXPECT_EQ(pictures.count({40, 30}), 1u);
    EXPECT_EQ(pictures.count({17, 13}), 0u); // the engine shows its broken-picture sign instead
}

// Quotes and parentheses without partners are looked at once each, not once per opening.
TEST_F(WebArchive, StrayQuotesAndParenthesesStayLinear) {
    // The page is written as a Python product of short strings, so the argument stays small though
    // the page has four million characters. The picture comes after the stray signs, so the scan
    // has to get through them to reach it.
    const auto archive = makeArchive(folder / "stray.webarchive",
                                     "{'main': {'url': 'https://e.org/i.html', 'mime': 'text/html', 'data': "
                                     "'(' * 3000000 + '\"' * 1000000 + '<img src=\"https://e.org/p.png\">'},"
                                     " 'subs': [{'url': 'https://e.org/p.png', 'mime': 'image/png', 'data': '@png'}]}");
    const auto unpacked = KilnhouseCore::WebArchive::unpack(archive, context.scratch("stray"));
    // The exact size shows two things at once: none of the stray characters was lost, and the
    // reference behind them was still rewritten.
    EXPECT_EQ(unpacked.html.size(), 4000000 + std::string("<img src=\"resource-1.png\">").size());
}

} // namespace WebArchiveTestsFile
