/*
 * Turns a photo and a rotated PDF page into one searchable PDF and inspects the result with
 * separate command line tools. The first test draws known words with ImageMagick, wraps and turns
 * one picture with img2pdf and qpdf, then checks page sizes, words, font and picture encoding
 * after the conversion. The second covers two refusals: no sources, and a cancelled job. Both get
 * their job and work folder from contextIn.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Office/SearchablePDF.h"
#include "TestSupport.h"

namespace SearchablePDFTestsFile {

using namespace KilnhouseCore;
using namespace TestSupport;

namespace {

ConversionContext contextIn(const TemporaryFolder& folder) {
    ConversionContext context;
    context.job = std::make_shared<BakeJob>();
    context.work = folder / "Work";
    fs::create_directories(context.work);
    return context;
}

std::size_t countOf(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

} // namespace

TEST(SearchablePDF, PicturesAndTurnedPagesBecomeSearchablePages) {
    const TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // A 1500 × 2000 photo with words on it, and a Letter page turned by 90 degrees made from a scan.
    const fs::path photo = folder / "photo.png";
    // At 150 pixels an inch, 1500 × 2000 pixels make 720 × 960 points, the size expected of page
    // 1.
    ASSERT_TRUE(run({"/usr/bin/convert", "-size", "1500x2000", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "90",
                     "-fill", "black", "-annotate", "+100+400", "Searchable harbour", photo.string()}));
    const fs::path scan = folder / "scan.png";
    // Drawn on its side, so that the page's turn shows it upright.
    ASSERT_TRUE(run({"/usr/bin/convert", "-size", "2200x1700", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "80",
                     "-fill", "black", "-annotate", "+150+300", "Lighthouse keeper", "-rotate", "-90", scan.string()}));
    const fs::path upright = folder / "upright.pdf";
    ASSERT_TRUE(run({"/usr/bin/img2pdf", "--pagesize", "Letter", "--output", upright.string(), scan.string()}));
    const fs::path turned = folder / "turned.pdf";
    // This sets the page's rotation and leaves its content alone. The 612 × 792 page must come out
    // as 792 × 612, which shows that the conversion applied the turn.
    ASSERT_TRUE(run({"/usr/bin/qpdf", "--rotate=+90", "--", upright.string(), turned.string()}));

    const std::vector<SourceInfo> sources = {SourceInspector::inspect(photo), SourceInspector::inspect(turned)};
    const fs::path output = folder / "searchable.pdf";
    SearchablePDF::convert(sources, output, context);

    // qpdf ends with 0 only if it finds neither errors nor warnings.
    EXPECT_EQ(capture({"/usr/bin/qpdf", "--check", output.string()}).status, 0);
    const std::string info = capture({"/usr/bin/pdfinfo", "-f", "1", "-l", "2", output.string()}).out;
    EXPECT_NE(info.find("Page    1 size:  720 x 960 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Page    2 size:  792 x 612 pts"), std::string::npos) << info;
    const std::string text = capture({"/usr/bin/pdftotext", output.string(), "-"}).out;
    EXPECT_NE(text.find("Searchable"), std::string::npos) << text;
    EXPECT_NE(text.find("Lighthouse"), std::string::npos) << text;
    // GlyphLessFont is the font Tesseract uses for its invisible text layer.
    EXPECT_NE(capture({"/usr/bin/pdffonts", output.string()}).out.find("GlyphLessFont"), std::string::npos);
    // The blanks round the word make it match a whole column entry. One JPEG for each page makes
    // 2.
    const std::string images = capture({"/usr/bin/pdfimages", "-list", output.string()}).out;
    EXPECT_EQ(countOf(images, " jpeg "), 2u) << images;
}

TEST(SearchablePDF, NoPagesAndCancellationSayWhy) {
    const TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const std::vector<SourceInfo> none;
    EXPECT_EQ(sentenceOf<BakeError>([&] { SearchablePDF::convert(none, folder / "a.pdf", context); }),
              "There were no pages to read.");
    ASSERT_TRUE(run({"/usr/bin/convert", "-size", "20x20", "xc:white", (folder / "w.png").string()}));
    const std::vector<SourceInfo> one = {SourceInspector::inspect(folder / "w.png")};
    // The context is const, but it only points to the job, so the job can still be cancelled. The
    // picture was inspected before this, so convert itself has to notice.
    context.job->cancel();
    EXPECT_EQ(sentenceOf<BakeError>([&] { SearchablePDF::convert(one, folder / "b.pdf", context); }),
              "Cancelled. No files were saved.");
}

} // namespace SearchablePDFTestsFile
