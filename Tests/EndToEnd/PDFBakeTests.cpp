/*
 * Takes a PDF through the harness to pictures, SVG, single pages, comics and text, and takes
 * comics and pictures back the other way. SetUp draws one picture with words on it and builds a
 * four-page PDF from it, so any text found later must have been recognised from pixels. convert
 * passes the options on and returns the reported paths; the tests count these and inspect some
 * with outside tools.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "BuildPaths.h"

namespace PDFBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

// Every PDF route through the harness, on a PDF of four pages with text and a drawing on each.
class PDFBake : public ::testing::Test {
  protected:
    // The order matters: the picture becomes the one-page scan, and qpdf then repeats that scan
    // four times. img2pdf only wraps the picture, so neither PDF has a text layer.
    void SetUp() override {
        const fs::path page = folder / "page.png";
        ASSERT_TRUE(TestSupport::run({"/usr/bin/convert", "-size", "1000x400", "xc:white", "-font", "DejaVu-Sans",
                                      "-pointsize", "60", "-fill", "black", "-annotate", "+40+200", "Harbour notes",
                                      page.string()}));
        ASSERT_TRUE(TestSupport::run({"/usr/bin/img2pdf", "--output", scan.string(), page.string()}));
        ASSERT_TRUE(TestSupport::run({"/usr/bin/qpdf", "--empty", "--pages", scan.string(), scan.string(),
                                      scan.string(), scan.string(), "--", pdf.string()}));
    }

    // The options go between the command and the source, so each test can choose its format, pages
    // and resolution.
    std::vector<fs::path> convert(const std::vector<std::string>& options, const fs::path& source) {
        std::vector<std::string> command = {BuildPaths::bake, "convert"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(source.string());
        const Outcome outcome = TestSupport::capture(command);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        std::vector<fs::path> files;
        std::size_t start = 0;
        // Each non-empty line that ends in a newline becomes a path; blank lines are passed over.
        for (std::size_t end; (end = outcome.out.find('\n', start)) != std::string::npos; start = end + 1)
            if (end > start)
                files.emplace_back(outcome.out.substr(start, end - start));
        return files;
    }

    // Declared first because the variables and paths below are made from it.
    TestSupport::TemporaryFolder folder;
    TestSupport::ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    TestSupport::ScopedVariable home{"HOME", (folder / "home").string()};
    const fs::path scan = folder / "scan.pdf";
    const fs::path pdf = folder / "four.pdf";
};

} // namespace

TEST_F(PDFBake, PagesBecomePicturesSVGAndPDFs) {
    // The range 2-3 includes both ends, so it gives two pictures.
    EXPECT_EQ(convert({"--format", "png", "--dpi", "72", "--pages", "2-3"}, pdf).size(), 2u);
    EXPECT_EQ(convert({"--format", "jpeg", "--dpi", "72", "--pages", "1"}, pdf).size(), 1u);
    // A comma lists single pages and may be followed by a space: pages 2 and 4 give two files, not
    // the three of a range.
    const auto svg = convert({"--format", "svg", "--pages", "2, 4"}, pdf);
    ASSERT_EQ(svg.size(), 2u);
    // With --noout, xmllint only parses, and its status is 0 when the SVG is well-formed XML.
    EXPECT_EQ(TestSupport::capture({"/usr/bin/xmllint", "--noout", svg[0].string()}).status, 0);
    const auto split = convert({"--format", "splitPDF", "--pages", "1-2"}, pdf);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(TestSupport::capture({"/usr/bin/qpdf", "--check", split[1].string()}).status, 0);
    const auto comic = convert({"--format", "cbz", "--dpi", "36"}, pdf);
    ASSERT_EQ(comic.size(), 1u);
    // Finding 004.jpg shows that the fourth page made it into the archive and that names are
    // padded to three digits, which keeps them in page order when sorted as text.
    EXPECT_NE(TestSupport::capture({"/usr/bin/unzip", "-l", comic[0].string()}).out.find("004.jpg"), std::string::npos);
}

TEST_F(PDFBake, ScansBecomeTextAndSearchablePDFs) {
    const auto text = convert({"--format", "txt", "--pages", "1"}, pdf);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_NE(TestSupport::readFile(text[0]).find("Harbour notes"), std::string::npos);
    const auto searchable = convert({"--format", "searchablePDF", "--pages", "1"}, pdf);
    ASSERT_EQ(searchable.size(), 1u);
    // pdftotext reads the text layer and not the picture, so a hit proves that the conversion
    // added one.
    EXPECT_NE(TestSupport::capture({"/usr/bin/pdftotext", searchable[0].string(), "-"}).out.find("Harbour"),
              std::string::npos);
    // A picture can be the source as well, with no PDF in between. The comparison is exact, so no
    // page heading or extra blank line may appear.
    const auto picture = convert({"--format", "txt"}, folder / "page.png");
    ASSERT_EQ(picture.size(), 1u);
    EXPECT_EQ(TestSupport::readFile(picture[0]), "Harbour notes\n");
}

TEST_F(PDFBake, PDFsCombineAndComicsBecomePDFs) {
    const auto combined = convert({"--format", "pdf", "--combine"}, pdf);
    ASSERT_EQ(combined.size(), 1u);
    EXPECT_EQ(TestSupport::capture({"/usr/bin/qpdf", "--check", combined[0].string()}).status, 0);
    const fs::path pages = folder / "pages";
    fs::create_directories(pages);
    ASSERT_TRUE(TestSupport::run({"/usr/bin/convert", "-size", "40x60", "xc:blue", (pages / "2.jpg").string()}));
    ASSERT_TRUE(TestSupport::run({"/usr/bin/convert", "-size", "30x30", "xc:red", (pages / "10.png").string()}));
    const fs::path book = folder / "book.cbz";
    // 10.png is stored first and would also sort first as text, as 1 comes before 2. Only numeric
    // order makes 2.jpg the first page.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                  "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
                                  "[z.write(p, p.split('/')[-1]) for p in sys.argv[2:]]",
                                  book.string(), (pages / "10.png").string(), (pages / "2.jpg").string()}));
    const auto fromComic = convert({"--format", "pdf"}, book);
    ASSERT_EQ(fromComic.size(), 1u);
    const std::string info = TestSupport::capture({"/usr/bin/pdfinfo", "-f", "1", "-l", "2", fromComic[0].string()}).out;
    // The 40 x 60 picture is 2.jpg, so it must open the book, with one pixel becoming one point.
    // The other picture would show as 30 x 30.
    EXPECT_NE(info.find("Page    1 size:  40 x 60 pts"), std::string::npos) << info;
}

} // namespace PDFBakeTestsFile
