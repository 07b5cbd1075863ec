/*
 * Builds small books and saved web pages, converts them with the bake program, and looks for known
 * words, pictures or refusal sentences in what comes out. Sources are written below the test's
 * folder by hand-made builders or by outside tools, then go through the convert helper or a direct
 * run of the command line. Text is compared as UTF-8 bytes, so each sample carries a non-ASCII
 * letter or Cyrillic word where encoding matters. Outside programs such as pdfimages and mobitool
 * add checks when installed, while without pandoc its test is skipped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "DocumentTestSupport.h"
#include "MOBITestSupport.h"
#include "TestSupport.h"

namespace EbookBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

// Kindle books, EPUB, FictionBook and saved web pages through the engine, made by real producers
// where Debian has one (pandoc, iconv, python3's email package) and checked by independent readers.
class EbookBake : public BakeTestSupport::BakeTest {
  protected:
    // The dash sends the text to standard output. Status and error output are dropped, so a failed
    // run shows up as text without the expected words.
    std::string pdfText(const fs::path& pdf) { return TestSupport::capture({"pdftotext", pdf.string(), "-"}).out; }

    // As a fixture member it is built afresh for each test, before the test body runs, and
    // destroyed after it.
    TestSupport::ScopedVariable locale{"LC_ALL", "en_GB.UTF-8"};
};

// Compares bytes, so an accented letter must have the same UTF-8 form on both sides. An empty word
// is found in any text.
bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

TEST_F(EbookBake, KindleBookToTextPDFAndEPUB) {
    const TestSupport::MOBIBook book{
        .text = "<html><body><h1>Opening</h1><p>Kindle caf\xC3\xA9 words</p><p><img recindex=\"00001\"></p>"
                "<mbp:pagebreak/><p>Second page</p></body></html>",
        .fullName = "The Book",
        .images = {TestSupport::tinyPNG()},
        .extraFlags = 0x2,
        .trailer = "\x81"};
    const fs::path input = folder.write("in/book.mobi", TestSupport::mobiFile(book));
    // Lets an independent reader unpack the handmade book first. If that fails, the sample is at
    // fault and not the engine, so the assertion stops the test before any conversion.
    if (fs::exists("/usr/bin/mobitool")) {
        const Outcome dump = TestSupport::capture({"/usr/bin/mobitool", "-d", "-o", (folder / "in").string(), input.string()});
        ASSERT_EQ(dump.status, 0) << dump.err;
        EXPECT_TRUE(contains(TestSupport::readFile(folder / "in" / "book.rawml"), "Kindle caf\xC3\xA9 words"));
    }

    const std::string text = TestSupport::readFile(convert(input, "txt"));
    EXPECT_TRUE(contains(text, "Kindle caf\xC3\xA9 words")) << text;
    EXPECT_TRUE(contains(text, "Second page")) << text;

    if (TestSupport::hasProgram("pdfimages")) {
        const fs::path pdf = convert(input, "pdf");
        EXPECT_TRUE(contains(pdfText(pdf), "Second page"));
        const std::string images = TestSupport::capture({"pdfimages", "-list", pdf.string()}).out;
        EXPECT_TRUE(contains(images, "   4     3 ")) << images; // the 4 x 3 picture
        // The page break must give more than one page. The newline after the 1 keeps a count such
        // as 12 from matching.
        EXPECT_EQ(TestSupport::capture({"pdfinfo", pdf.string()}).out.find("Pages:          1\n"), std::string::npos);
    }

    const fs::path epub = convert(input, "epub");
    // An EPUB has to start with an uncompressed entry called mimetype. A zip local header takes 30
    // bytes, then come the 8 letters of the name and the 20 of the content, 28 in all; an extra
    // field, compression or another first entry would break the match.
    EXPECT_EQ(TestSupport::readFile(epub).substr(30, 28), "mimetypeapplication/epub+zip");
    const Outcome back = run({"convert", "--format", "txt", epub.string()});
    ASSERT_EQ(back.status, 0) << back.err;
    // The first line of standard output is the path of the converted file, so it is cut at the
    // newline before reading.
    EXPECT_TRUE(contains(TestSupport::readFile(back.out.substr(0, back.out.find('\n'))), "Kindle caf\xC3\xA9 words"));
}

TEST_F(EbookBake, PandocBooksAndFictionBook) {
    if (!fs::exists("/usr/bin/pandoc"))
        GTEST_SKIP() << "pandoc is missing";
    const fs::path markdown = folder.write("src/book.md", "---\ntitle: Pandoc Book\n---\n\n# First\n\nAlpha words here.\n\n"
                                                          "# Second\n\nBeta words, caf\xC3\xA9.\n");
    // The pandoc writer name also serves as the file name: epub3 gives in/epub3.epub and fb2 gives
    // in/fb2.fb2. The EPUB conversion after the loop reads that last file again, so renaming or
    // dropping fb2 here breaks it.
    for (const std::string to : {"epub3", "epub2", "fb2"}) {
        SCOPED_TRACE(to);
        const fs::path book = folder / "in" / (to + (to == "fb2" ? ".fb2" : ".epub"));
        // pandoc writes the book itself and doesn't make missing directories.
        fs::create_directories(book.parent_path());
        ASSERT_TRUE(TestSupport::run({"/usr/bin/pandoc", "-s", "-f", "markdown", "-t", to, "-o", book.string(), markdown.string()}));
        const std::string text = TestSupport::readFile(convert(book, "txt"));
        EXPECT_TRUE(contains(text, "Alpha words here.")) << text;
        EXPECT_TRUE(contains(text, "Beta words, caf\xC3\xA9.")) << text;
        // Chapters stay in reading order.
        EXPECT_LT(text.find("Alpha"), text.find("Beta"));
    }
    // FictionBook to an EPUB that our own reader and epubcheck take.
    const fs::path epub = convert(folder / "in" / "fb2.fb2", "epub");
    if (fs::exists("/usr/share/java/epubcheck.jar")) {
        const Outcome check = TestSupport::capture({"/usr/bin/java", "-jar", "/usr/share/java/epubcheck.jar", epub.string()});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }

    // Real FictionBook files declare windows-1251 often.
    const fs::path russian = folder.write("src/ru.fb2", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                        "<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\">"
                                                        "<body><p>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
                                                        "\xD0\xBC\xD0\xB8\xD1\x80</p></body></FictionBook>\n");
    const Outcome recoded = TestSupport::capture({"/usr/bin/iconv", "-f", "UTF-8", "-t", "WINDOWS-1251", russian.string()});
    ASSERT_EQ(recoded.status, 0);
    std::string bytes = recoded.out;
    // iconv changes the letters but not the declaration, which would still claim UTF-8. ASCII
    // bytes are the same in both encodings, so the name can be found and replaced after recoding.
    // The first Cyrillic letter is now the single byte CF instead of D0 9F, and the conversion has
    // to turn it back.
    bytes.replace(bytes.find("UTF-8"), 5, "windows-1251");
    const std::string text = TestSupport::readFile(convert(folder.write("in/ru.fb2", bytes), "txt"));
    EXPECT_TRUE(contains(text, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80")) << text;
}

TEST_F(EbookBake, SavedWebPagesFromPythonsEmailPackage) {
    const fs::path png = folder.write("src/dot.png", TestSupport::tinyPNG());
    const fs::path mht = folder / "in" / "page.mht";
    fs::create_directories(mht.parent_path());
    const std::string script = R"py(
import sys
from email.message import EmailMessage
from email.policy import SMTP
page = EmailMessage()
page['Subject'] = 'Saved page with a subject long enough to be folded by the policy when it is written out'
page.set_content('<html><body><h1>Saved caf\u00e9 page</h1><p>' + 'Long line of words ' * 20 +
                 '</p><img src="cid:dot@x"><img src="http://example.invalid/pics/dot.png"></body></html>',
                 subtype='html', cte='quoted-printable')
data = open(sys.argv[1], 'rb').read()
page.add_related(data, maintype='image', subtype='png', cid='<dot@x>')
page.add_related(data, maintype='image', subtype='png',
                 headers=['Content-Location: http://example.invalid/pics/dot.png'])
open(sys.argv[2], 'wb').write(page.as_bytes(policy=SMTP))
)py";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c", script, png.string(), mht.string()}));
    const std::string written = TestSupport::readFile(mht);
    ASSERT_TRUE(contains(written, "\r\n\tboundary=") || contains(written, "\r\n boundary=") || contains(written, "boundary="));
    // Makes sure the sample really uses the encoding; otherwise the conversion could pass without
    // ever undoing it.
    ASSERT_TRUE(contains(written, "quoted-printable"));

    const std::string html = TestSupport::readFile(convert(mht, "html"));
    EXPECT_TRUE(contains(html, "Saved caf\xC3\xA9 page")) << html.substr(0, 400);
    // Both references, by content id and by location, became the picture.
    std::size_t pictures = 0;
    // Searching again from one past the last match moves on to the next tag and ends at npos.
    for (std::size_t at = html.find("<img"); at != std::string::npos; at = html.find("<img", at + 1))
        ++pictures;
    EXPECT_EQ(pictures, 2u) << html;
    if (TestSupport::hasProgram("pdfimages")) {
        const fs::path pdf = convert(mht, "pdf");
        EXPECT_TRUE(contains(pdfText(pdf), "Saved caf\xC3\xA9 page"));
        const std::string images = TestSupport::capture({"pdfimages", "-list", pdf.string()}).out;
        EXPECT_TRUE(contains(images, "   4     3 ")) << images;
    }
}

TEST_F(EbookBake, RefusalsSaySo) {
    TestSupport::MOBIBook drm{.text = "x", .encryption = 2};
    TestSupport::MOBIBook huff{.text = "x", .compression = 17480};
    // Most sentences begin with the file's own name, so a case's name and sentence must change
    // together. The FictionBook pair differs in kind: broken.fb2 closes the body with a paragraph
    // still open, while bare.fb2 is well formed but has no body. The web archive holds only a
    // plain text part, and the last book has a valid wrapper around no text.
    const struct {
        std::string name, bytes, sentence;
    } cases[] = {
        {"locked.azw", TestSupport::mobiFile(drm), "locked.azw is protected with DRM, so it can't be converted."},
        {"huff.mobi", TestSupport::mobiFile(huff), "huff.mobi uses Kindle's HUFF/CDIC compression, which isn't supported yet."},
        {"broken.fb2", "<FictionBook><body><p>x</body>", "broken.fb2 isn't valid FictionBook."},
        {"bare.fb2", "<FictionBook><description/></FictionBook>", "bare.fb2 has no book text."},
        {"nopage.mht", "MIME-Version: 1.0\nContent-Type: multipart/related; boundary=q\n\n--q\nContent-Type: text/plain\n\nx\n--q--\n",
         "nopage.mht has no web page inside."},
        {"empty.mobi", TestSupport::mobiFile({.text = ""}), "empty.mobi is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run({"convert", "--format", "txt", folder.write("bad/" + c.name, c.bytes).string()});
        EXPECT_NE(outcome.status, 0);
        // Both streams are searched, so the test doesn't depend on which one carries the message.
        EXPECT_TRUE(contains(outcome.out + outcome.err, c.sentence)) << outcome.out << outcome.err;
    }
    // An EPUB whose container names no package.
    const fs::path book = folder / "bad" / "lost.epub";
    const fs::path source = folder / "lost";
    folder.write("lost/mimetype", "application/epub+zip");
    folder.write("lost/META-INF/container.xml", "<container/>");
    // Changing directory first keeps the entry names relative. The first zip call stores mimetype
    // uncompressed and without extra fields, and the second appends META-INF, so mimetype stays
    // the first entry. zip needs the bad directory to exist, which the writes in the loop above
    // have seen to.
    ASSERT_TRUE(TestSupport::run({"sh", "-c", "cd '" + source.string() + "' && /usr/bin/zip -X0q '" + book.string() +
                                                  "' mimetype && /usr/bin/zip -rXq '" + book.string() + "' META-INF"}));
    const Outcome lost = run({"convert", "--format", "txt", book.string()});
    EXPECT_NE(lost.status, 0);
    EXPECT_TRUE(contains(lost.out + lost.err, "This book's contents couldn't be found.")) << lost.out << lost.err;
}

} // namespace

} // namespace EbookBakeTestsFile
