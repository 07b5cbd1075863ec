/*
 * Checks how an EPUB is put together, read and written. The generated members are compared byte
 * for byte using a fixed stamp. The reading side gets unpacked books written by hand and must
 * return chapter paths in spine order or fail with one of two sentences. A finished package is
 * then judged by its first bytes and by outside readers. The chapter test keeps rewriting one book
 * folder, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/EPUB.h"
#include "KilnhouseCore/Documents/ZipPackage.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/AttributedText.h"
#include "TestSupport.h"

namespace EPUBTestsFile {

using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

// With the identifier, language and time fixed, the package document can be compared as a whole.
const EPUB::Stamp stamp{.uuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", .language = "de", .modified = "2024-05-01T12:00:00Z"};

// The list of chapters is dropped; only the error's sentence counts, or "(no error)" if the book
// is accepted.
std::string failure(const fs::path& root) {
    return TestSupport::sentenceOf<BakeError>([&] { EPUB::chapterURLs(root); });
}

// An unpacked book: the container naming `opfPath`, the package document `opf`, and chapter files.
void unpacked(const TemporaryFolder& folder, std::string_view opfPath, std::string_view opf) {
    // The attribute is in upper case with spaces around the equals sign, and the container has no
    // namespace, so each successful case also shows that loose markup is understood.
    folder.write("book/META-INF/container.xml",
                 "<container><rootfiles><rootfile FULL-PATH = \"" + std::string(opfPath) + "\"/></rootfiles></container>");
    // The path is simply appended to book/, so one starting with ../ puts the package document
    // outside the book, as one case below needs.
    folder.write("book/" + std::string(opfPath), opf);
}

} // namespace

TEST(EPUB, MembersByteForByte) {
    const auto members = EPUB::members("<p>one</p>\n<hr>\n<p>two</p>", "Tom & \"Jerry\" <'s>", stamp);
    ASSERT_EQ(members.size(), 5u);
    const std::vector<std::string> names = {"mimetype", "META-INF/container.xml", "OEBPS/content.opf",
                                            "OEBPS/nav.xhtml", "OEBPS/text.xhtml"};
    // The order matters as well as the names: the mimetype has to be the first member of the
    // package.
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(members[i].name, names[i]);
    // Exactly the type, without a newline after it.
    EXPECT_EQ(members[0].bytes, "application/epub+zip");
    EXPECT_EQ(members[1].bytes.size(), 243u);
    EXPECT_EQ(members[1].bytes,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
              "  <rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>\n"
              "</container>");
    // Ampersands, double quotes and angle brackets are escaped; the apostrophe stays as it is. The
    // same escaped title appears in the package document and in both pages.
    const std::string t = "Tom &amp; &quot;Jerry&quot; &lt;'s&gt;";
    EXPECT_EQ(members[2].bytes,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"uid\">\n"
              "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
              "    <dc:identifier id=\"uid\">urn:uuid:0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9</dc:identifier>\n"
              "    <dc:title>" + t + "</dc:title>\n"
              "    <dc:language>de</dc:language>\n"
              "    <meta property=\"dcterms:modified\">2024-05-01T12:00:00Z</meta>\n"
              "  </metadata>\n"
              "  <manifest>\n"
              "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
              "    <item id=\"text\" href=\"text.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
              "  </manifest>\n"
              "  <spine><itemref idref=\"text\"/></spine>\n"
              "</package>");
    // The navigation page and the text page share this opening, right up to the title.
    const std::string opening = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
                                "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
                                "<head><meta charset=\"utf-8\"/><title>";
    EXPECT_EQ(opening.size(), 177u);
    EXPECT_EQ(members[3].bytes, opening + t + "</title></head>\n<body>\n<nav epub:type=\"toc\"><ol><li><a href=\"text.xhtml\">" +
                                    t + "</a></li></ol></nav>\n</body>\n</html>");
    // The book's pages are XHTML, so the unclosed hr of the input has to come out as hr with a
    // slash; the rest of the body passes unchanged.
    EXPECT_EQ(members[4].bytes, opening + t + "</title></head>\n<body>\n<p>one</p>\n<hr/>\n<p>two</p>\n</body>\n</html>");

    // Characters XML forbids never reach the book: one form feed would make every reader refuse it.
    const auto fed = EPUB::members("", "Licence\f\x01 text", stamp);
    // Both control characters vanish without a replacement, and the single space left is the one
    // before "text".
    EXPECT_NE(fed[2].bytes.find("<dc:title>Licence text</dc:title>"), std::string::npos);
}

TEST(EPUB, ChapterURLs) {
    const TemporaryFolder folder;
    // The manifest mixes an escaped space, an upper-case item with its attributes in reverse order
    // that points outside the book, a percent sign that starts no valid escape, and an item
    // without an id. The spine adds an unknown reference, a repeated one and one without an idref.
    const std::string opf = R"(<package><manifest>
        <item id="c1" href="chapter%201.xhtml" media-type="application/xhtml+xml"/>
        <ITEM HREF="../../outside.xhtml" ID="out"/>
        <item id="c2" href="sub/two.xhtml"/>
        <item id="bad" href="100%.xhtml"/>
        <item href="noid.xhtml"/>
        </manifest><spine>
        <itemref idref="c1"/><itemref idref="missing"/><itemref idref="out"/><itemref idref="c2"/>
        <itemref idref="bad"/><itemref idref="c1"/><itemref/>
        </spine></package>)";
    unpacked(folder, "OPS/package.opf", opf);
    // The results are canonical paths, so the expected ones must start from the canonical folder
    // too; a temporary folder may be reached through a symbolic link.
    const fs::path base = fs::canonical(folder / "book");
    // Of the seven references, c1, c2, bad and the second c1 remain, in spine order and with the
    // repeat kept. The unknown, outside and empty ones are skipped without an error. No chapter
    // file was written, so a path is listed without its file having to exist.
    EXPECT_EQ(EPUB::chapterURLs(folder / "book"),
              (std::vector<fs::path>{base / "OPS/chapter 1.xhtml", base / "OPS/sub/two.xhtml", base / "OPS/100%.xhtml",
                                     base / "OPS/chapter 1.xhtml"}));

    // The package document exists and is well formed, but it lies in a neighbouring folder. Its
    // name begins with "book" as well, so comparing paths as plain text prefixes would wrongly
    // take it as inside.
    unpacked(folder, "../book-2/p.opf", opf);
    folder.write("book-2/p.opf", opf);
    EXPECT_EQ(failure(folder / "book"), "This book's contents couldn't be found.");
    // The only reference matches no item. A book without a single chapter fails just like one
    // whose package document can't be found.
    unpacked(folder, "p.opf", R"(<spine><itemref idref="x"/></spine>)");
    EXPECT_EQ(failure(folder / "book"), "This book's contents couldn't be found.");
    folder.write("book/META-INF/container.xml", "<container/>");
    EXPECT_EQ(failure(folder / "book"), "This book's contents couldn't be found.");

    // A spine repeating one chapter beyond the limits.
    std::string repeated = R"(<item id="c" href="c.xhtml"/>)";
    // The loop includes the limit itself, so it adds one reference more than is allowed.
    for (std::size_t i = 0; i <= EPUB::maxChapters; ++i)
        repeated += R"(<itemref idref="c"/>)";
    // Also writes the container again, which the step above left without a rootfile. Otherwise the
    // book would fail for that reason and not for its size.
    unpacked(folder, "p.opf", repeated);
    EXPECT_EQ(failure(folder / "book"), "This book is too large to convert.");
    // One file of 1 MiB referred to 600 times would mean reading 600 MiB, although the disk holds
    // it just once.
    folder.write("book/c.xhtml", std::string(1 << 20, 'x'));
    unpacked(folder, "p.opf", R"(<item id="c" href="c.xhtml"/>)" + std::string(600, ' ') + [] {
        std::string refs;
        for (int i = 0; i < 600; ++i)
            refs += R"(<itemref idref="c"/>)";
        return refs;
    }());
    EXPECT_EQ(failure(folder / "book"), "This book is too large to convert.");
}

// The written book as readers see it: the stored mimetype at byte 30, then the other members compressed.
TEST(EPUB, WrittenPackage) {
    const TemporaryFolder folder;
    Platform::AttributedText text;
    text.beginParagraph({.headingLevel = 1});
    text.appendText("Chapter");
    text.beginParagraph();
    // The form feed must be gone from the written book, where the text is expected to read "form
    // feed and".
    text.appendText("Body text with a form feed\f and caf\xC3\xA9.");
    const fs::path book = folder / "out.epub";
    EPUB::write(text, "A & B", book, nullptr);
    const std::string bytes = TestSupport::readFile(book);
    // 58 is the 30-byte header plus the 28 characters compared next. It must hold first, since
    // substr throws when its start lies past the end.
    ASSERT_GT(bytes.size(), 58u);
    EXPECT_EQ(bytes.substr(30, 28), "mimetypeapplication/epub+zip");
    EXPECT_THROW(EPUB::write(text, "x", book, nullptr), std::filesystem::filesystem_error); // never overwritten

    if (fs::exists("/usr/bin/unzip")) {
        // The verbose listing names each member's compression method; both have to occur, stored
        // for the mimetype and deflated for others.
        const auto listing = TestSupport::capture({"/usr/bin/unzip", "-Zv", book.string()}).out;
        EXPECT_NE(listing.find("none (stored)"), std::string::npos) << listing;
        EXPECT_NE(listing.find("deflated"), std::string::npos) << listing;
    }
    const fs::path jar = "/usr/share/java/epubcheck.jar";
    // unzip is optional here, but a missing epubcheck fails the test, so the book can't pass
    // without having been validated.
    if (fs::exists("/usr/bin/java") && fs::exists(jar)) {
        const auto check = TestSupport::capture({"/usr/bin/java", "-jar", jar.string(), book.string()});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(check.out.find("ERROR"), std::string::npos) << check.out;
    } else {
        ADD_FAILURE() << "epubcheck is missing (scripts/packages.txt)";
    }
    // Prints the title, then the name and content of each document, so one output serves to check
    // both the metadata and the text.
    const auto ebooklib = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import sys, ebooklib\nfrom ebooklib import epub\nb = epub.read_epub(sys.argv[1])\n"
         "print(b.get_metadata('DC', 'title')[0][0])\n"
         "for i in b.get_items_of_type(ebooklib.ITEM_DOCUMENT):\n    print(i.get_name(), i.get_content().decode())\n",
         book.string()});
    // A failing script may mean that the library is missing or that it refused the book, so its
    // error output goes into the message.
    if (ebooklib.status == 0) {
        EXPECT_NE(ebooklib.out.find("A & B\n"), std::string::npos) << ebooklib.out;
        EXPECT_NE(ebooklib.out.find("Body text with a form feed and caf\xC3\xA9."), std::string::npos) << ebooklib.out;
    } else {
        ADD_FAILURE() << "python3-ebooklib can't read the book: " << ebooklib.err;
    }
}

} // namespace EPUBTestsFile
