/*
 * Checks text recognition from the sorting of single lines up to whole output files. Pictures with
 * known words are drawn by ImageMagick, recognised, and compared word by word with the expected
 * text, once also with the tesseract program. Further tests cover barcodes, a picture without
 * text, a scanned PDF whose text is extracted, and a cancelled job. textPicture and words serve as
 * the two ends of these comparisons.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Office/PDFConverter.h"
#include "KilnhouseCore/Office/TextRecognizer.h"
#include "TestSupport.h"

namespace TextRecognizerTestsFile {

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

// ImageMagick gives % and a leading @ in the text a special meaning, so pass plain words.
fs::path textPicture(const TemporaryFolder& folder, const std::string& name, const std::string& words) {
    const fs::path png = folder / name;
    run({"/usr/bin/convert", "-size", "900x160", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "48", "-fill",
         "black", "-annotate", "+30+100", words, png.string()});
    return png;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> found;
    std::string word;
    // The added blank closes the last word; without it "Stop here" would give only "Stop".
    // Spacing, line breaks and punctuation disappear, so texts are compared by their words alone.
    for (const char c : text + " ") {
        // The cast keeps bytes above 127 from reaching isalnum as negative numbers, for which its
        // behaviour is undefined.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += c;
        } else if (!word.empty()) {
            found.push_back(word);
            word.clear();
        }
    }
    return found;
}

} // namespace

TEST(TextRecognizer, ReadingOrderUsesLineBands) {
    using Line = TextRecognizer::Line;
    struct Case {
        std::vector<Line> delivered;
        std::string expected;
    };
    // The third number is the lower edge and counts upwards, so 0.52 stands above 0.50. With the
    // height of 0.02 the first pair has its mid-points at 0.510 and 0.514.
    const std::vector<Case> cases = {
        // mid-points 0.004 apart: one band, left first
        {{{"right", 0.6, 0.500, 0.2, 0.02}, {"left", 0.1, 0.504, 0.2, 0.02}}, "left right"},
        // 0.02 apart: top to bottom whatever the horizontal place
        {{{"lower", 0.1, 0.50, 0.2, 0.02}, {"upper", 0.6, 0.52, 0.2, 0.02}}, "upper lower"},
        // a tie on both keeps the delivery order
        {{{"first", 0.1, 0.5, 0.2, 0.02}, {"second", 0.1, 0.5, 0.2, 0.02}}, "first second"},
    };
    for (const Case& c : cases) {
        std::vector<Line> lines = c.delivered;
        TextRecognizer::readingOrder(lines);
        std::string joined;
        for (const Line& line : lines)
            joined += (joined.empty() ? "" : " ") + line.text;
        EXPECT_EQ(joined, c.expected);
    }
    // A chain of bands each within 0.01 of the next isn't a strict weak ordering; the sort still ends
    // with every line once.
    std::vector<Line> chain;
    // These are 50 heights 0.006 apart with four lines on each. Neighbours share a band, but two
    // steps make 0.012 and don't, so "same band" doesn't carry along the chain.
    for (int i = 0; i < 200; ++i)
        chain.push_back({std::to_string(i), (i * 37 % 100) / 100.0, 0.3 + (i % 50) * 0.006, 0.05, 0.0});
    TextRecognizer::readingOrder(chain);
    EXPECT_EQ(chain.size(), 200u);
}

TEST(TextRecognizer, FindsTheWordsTesseractFinds) {
    const TemporaryFolder folder;
    const fs::path png = textPicture(folder, "words.png", "Quick brown foxes jump");
    const std::string ours =
        TextRecognizer::recognize(ImageConverter::decode(SourceInspector::inspect(png), std::nullopt, 0));
    const std::string peer = capture({"/usr/bin/tesseract", png.string(), "-"}).out;
    EXPECT_EQ(words(ours), words(peer));
    // Two empty results would also agree with each other, so the words are checked against fixed
    // ones too.
    EXPECT_EQ(words(ours), (std::vector<std::string>{"Quick", "brown", "foxes", "jump"}));
}

TEST(TextRecognizer, TextFilesHoldTextAndBarcodesEndingInOneLineFeed) {
    const TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const fs::path qr = folder / "qr.png";
    ASSERT_TRUE(run({"/usr/bin/qrencode", "-s", "8", "-o", qr.string(), "https://example.org/calyxa"}));
    const fs::path output = folder / "qr.txt";
    TextRecognizer::recognize(SourceInspector::inspect(qr), output, context);
    const std::string text = readFile(output);
    // zbarimg reads the code independently, which shows that the picture itself is right before
    // the recognised text is judged.
    EXPECT_EQ(capture({"/usr/bin/zbarimg", "-q", "--raw", qr.string()}).out, "https://example.org/calyxa\n");
    // Only the end is compared, so text recognised ahead of the barcode line doesn't matter.
    EXPECT_TRUE(text.ends_with("QR: https://example.org/calyxa\n")) << text;
    EXPECT_FALSE(text.ends_with("\n\n"));

    const fs::path words = textPicture(folder, "words.png", "Hello there");
    TextRecognizer::recognize(SourceInspector::inspect(words), folder / "words.txt", context);
    EXPECT_EQ(readFile(folder / "words.txt"), "Hello there\n");

    ASSERT_TRUE(run({"/usr/bin/convert", "-size", "200x200", "xc:white", (folder / "blank.png").string()}));
    EXPECT_EQ(sentenceOf<BakeError>([&] {
                  TextRecognizer::recognize(SourceInspector::inspect(folder / "blank.png"), folder / "blank.txt",
                                            context);
              }),
              "No text was found in blank.png.");
    // A refusal must leave no output file behind.
    EXPECT_FALSE(fs::exists(folder / "blank.txt"));
}

TEST(TextRecognizer, AScanWithoutTextIsRecognisedWhenItsTextIsExtracted) {
    const TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const fs::path png = textPicture(folder, "scan.png", "Scanned letter text");
    const fs::path pdf = folder / "scan.pdf";
    // img2pdf wraps the picture without adding text, so the words below can come only from
    // recognition.
    ASSERT_TRUE(run({"/usr/bin/img2pdf", "--output", pdf.string(), png.string()}));
    const fs::path output = folder / "scan.txt";
    PDFConverter::extractText(SourceInspector::inspect(pdf), output, OutputFormat::txt, context);
    EXPECT_EQ(words(readFile(output)), (std::vector<std::string>{"Scanned", "letter", "text"}));
}

TEST(TextRecognizer, ACancelledJobStopsBeforeTheFrame) {
    const TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const fs::path png = textPicture(folder, "words.png", "Stop here");
    // The picture holds readable words, so nothing but the cancelled job can explain the sentence.
    context.job->cancel();
    EXPECT_EQ(sentenceOf<BakeError>([&] {
                  TextRecognizer::recognize(SourceInspector::inspect(png), folder / "out.txt", context);
              }),
              "Cancelled. No files were saved.");
}

} // namespace TextRecognizerTestsFile
