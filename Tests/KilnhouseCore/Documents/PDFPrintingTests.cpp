/*
 * Prints text to PDF with DocumentConverter::printPDF and judges each file from outside, by what
 * poppler's pdftotext, pdfinfo and pdffonts say about it. The fixture gives a test its own folder
 * and a US locale, so Letter paper, 612 x 792 points, is the expected size wherever a test sets no
 * other locale. The choice of paper by locale is checked separately, with no PDF involved. The
 * last test takes a print made alone as the reference for four made at the same time.
 */
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/AttributedText.h"
#include "Platform/Regex.h"
#include "TestSupport.h"

namespace PDFPrintingTestsFile {

using namespace KilnhouseCore;
using Platform::AttributedText;
using TestSupport::ScopedVariable;
using TestSupport::TemporaryFolder;

namespace {

// Coordinates are PDF points measured from the top left corner of the page, so yMin grows from
// line to line.
struct Word {
    double xMin, yMin, xMax, yMax;
    // Stays as pdftotext escaped it: entities are not decoded.
    std::string text;
};

// The words of the PDF with their boxes, page by page, from `pdftotext -bbox`.
std::vector<std::vector<Word>> wordsOf(const std::filesystem::path& pdf) {
    const auto html = TestSupport::capture({"pdftotext", "-bbox", pdf.string(), "-"}).out;
    std::vector<std::vector<Word>> pages;
    // One pattern matches both page starts and words, so a single pass in document order keeps
    // words with their page. The page alternative fills no groups, so `number` may only be called
    // for a word.
    static const Platform::Regex item(
        R"re(<page |<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    for (const auto& match : item.allMatches(html)) {
        const auto number = [&](std::size_t group) { return std::stod(std::string(match.group(html, group))); };
        // A page without words still adds an empty entry, which keeps pages.size() equal to the
        // number of page tags.
        if (match.group(html, 0) == "<page ")
            pages.emplace_back();
        else if (!pages.empty())
            pages.back().push_back({number(1), number(2), number(3), number(4), std::string(match.group(html, 5))});
    }
    return pages;
}

// Gives the bare size, such as "612 x 792". If pdfinfo prints no size, as for a file that was not
// made, the result is empty and the comparison in the test fails.
std::string pageSize(const std::filesystem::path& pdf) {
    const auto info = TestSupport::capture({"pdfinfo", pdf.string()}).out;
    const auto match = Platform::Regex(R"(Page size:\s+([\d.]+ x [\d.]+) pts)").firstMatch(info);
    return match ? std::string(match->group(info, 1)) : "";
}

AttributedText textOf(std::string_view body, Platform::TextStyle style = {}) {
    AttributedText text;
    text.append(body, style);
    return text;
}

class PDFPrinting : public testing::Test {
  protected:
    static void SetUpTestSuite() { Platform::ensureGuiApplication(); }
    void SetUp() override {
        if (!TestSupport::hasProgram("pdfinfo") || !TestSupport::hasProgram("pdftotext"))
            GTEST_SKIP() << "poppler-utils are missing";
    }
    TemporaryFolder folder;
    // Built before SetUp and the test body, so the Letter sizes and the 612 and 792 limits below
    // hold whatever locale the machine has.
    ScopedVariable all{"LC_ALL", "en_US.UTF-8"};
};

} // namespace

TEST(PaperByLocale, LetterOnlyForTheUSMeasurementSystem) {
    struct Case {
        std::optional<std::string> all, measurement, lang;
        bool letter;
    };
    // The rows pin the order LC_ALL, LC_MEASUREMENT, LANG: "C" wins over a German LANG and gives
    // Letter, a French LC_MEASUREMENT wins over a US LANG and does not. An empty LC_ALL counts as
    // unset, so "de_DE" decides. With no locale at all the answer is Letter, with an unknown one
    // it is not.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, true},
        {"C", std::nullopt, "de_DE.UTF-8", true},
        {"POSIX", std::nullopt, std::nullopt, true},
        {"en_US.UTF-8", std::nullopt, std::nullopt, true},
        {"en_GB.UTF-8", std::nullopt, std::nullopt, false},
        {"de_DE.UTF-8@euro", std::nullopt, std::nullopt, false},
        {std::nullopt, "fr_FR.UTF-8", "en_US.UTF-8", false},
        {std::nullopt, std::nullopt, "es_US.UTF-8", true},
        {"", std::nullopt, "de_DE", false},
        {std::nullopt, std::nullopt, "nonsense_XX", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.all.value_or("-") + " " + c.measurement.value_or("-") + " " + c.lang.value_or("-"));
        // All three are set in each round, so the environment of the test run cannot decide a
        // case.
        ScopedVariable all("LC_ALL", c.all), measurement("LC_MEASUREMENT", c.measurement), lang("LANG", c.lang);
        EXPECT_EQ(Platform::usesLetterPaper(), c.letter);
    }
}

TEST_F(PDFPrinting, OneLineIsOnePageAtTheLocalesPaperWithinMargins) {
    struct Case {
        const char* locale;
        std::string size;
        double width, height;
    };
    for (const Case& c : {Case{"en_US.UTF-8", "612 x 792", 612, 792}, Case{"de_DE.UTF-8", "595 x 842", 595, 842}}) {
        SCOPED_TRACE(c.locale);
        ScopedVariable all("LC_ALL", c.locale);
        const auto pdf = folder.path() / "one.pdf";
        DocumentConverter::printPDF(textOf("Hello there"), pdf);
        EXPECT_EQ(pageSize(pdf), c.size);
        const auto pages = wordsOf(pdf);
        ASSERT_EQ(pages.size(), 1u);
        ASSERT_EQ(pages[0].size(), 2u);
        EXPECT_EQ(pages[0][0].text, "Hello");
        // The margin is 54 points, three quarters of an inch. On Letter the last word must
        // therefore end left of 612 - 54 = 558 and above 792 - 54 = 738.
        EXPECT_NEAR(pages[0][0].xMin, 54, 1.5);
        EXPECT_NEAR(pages[0][0].yMin, 54, 4);
        EXPECT_LT(pages[0][1].xMax, c.width - 54);
        EXPECT_LT(pages[0][1].yMax, c.height - 54);
    }
}

TEST_F(PDFPrinting, LongTextBreaksIntoPagesWithEveryLineOnceAndInsideTheMargins) {
    std::string body;
    for (int line = 1; line <= 300; ++line)
        body += "line" + std::to_string(line) + (line == 150 ? " " + std::string(400, 'w') + " tail" : "") + "\n";
    body += "0123456789abcdefghijklmnopqrstuvwxyz 0123456789abcdefghijklmnopqrstuvwxyz "
            "0123456789abcdefghijklmnopqrstuvwxyz 0123456789abcdefghijklmnopqrstuvwxyz end";
    const auto pdf = folder.path() / "long.pdf";
    DocumentConverter::printPDF(textOf(body), pdf);
    const auto pages = wordsOf(pdf);
    EXPECT_GT(pages.size(), 5u);
    std::map<std::string, int> seen;
    for (const auto& page : pages)
        for (const auto& word : page) {
            // Counting shows both kinds of error: a line lost at a page break stays at 0, one
            // printed on both pages reaches 2.
            ++seen[word.text];
            EXPECT_GE(word.xMin, 53) << word.text;
            EXPECT_LE(word.xMax, 612 - 53) << word.text;
            EXPECT_GE(word.yMin, 53) << word.text;
            EXPECT_LE(word.yMax, 792 - 50) << word.text;
        }
    for (int line = 1; line <= 300; ++line)
        EXPECT_EQ(seen["line" + std::to_string(line)], 1) << line;
    EXPECT_EQ(seen["tail"], 1);
    EXPECT_EQ(seen["end"], 1);
}

TEST_F(PDFPrinting, CodeIsMonospacedAndEmptyTextStillMakesAPage) {
    if (!TestSupport::hasProgram("pdffonts"))
        GTEST_SKIP() << "pdffonts is missing";
    const auto code = folder.path() / "code.pdf";
    DocumentConverter::printPDF(textOf("int main() {}", {.monospace = true, .pointSize = 11}), code);
    // The monospaced style is recognised by the name of the font in the PDF, which must contain
    // "Mono".
    EXPECT_NE(TestSupport::capture({"pdffonts", code.string()}).out.find("Mono"), std::string::npos);
    const auto empty = folder.path() / "empty.pdf";
    DocumentConverter::printPDF(AttributedText(), empty);
    EXPECT_EQ(pageSize(empty), "612 x 792");
}

TEST_F(PDFPrinting, AMissingFolderFailsWithTheFileName) {
    try {
        DocumentConverter::printPDF(textOf("x"), folder.path() / "absent" / "out.pdf");
        // Reached only if printPDF returns normally; without it a silent failure would pass.
        FAIL() << "no error";
    } catch (const BakeError& error) {
        EXPECT_EQ(error.errorDescription(), "Could not save out.pdf.");
    }
}

TEST_F(PDFPrinting, FourWorkersAtOncePrintTheSameText) {
    std::string body;
    for (int line = 0; line < 400; ++line)
        body += "worker text " + std::to_string(line) + "\n";
    // The page contents; the head holds the creation time.
    const auto layoutOf = [](const std::filesystem::path& pdf) {
        const auto html = TestSupport::capture({"pdftotext", "-bbox", pdf.string(), "-"}).out;
        // find gives npos when there is no <doc>, and substr would throw on that; the clamp to
        // size() gives an empty string instead.
        return html.substr(std::min(html.find("<doc>"), html.size()));
    };
    DocumentConverter::printPDF(textOf(body), folder.path() / "alone.pdf");
    const auto expected = layoutOf(folder.path() / "alone.pdf");
    // Makes sure the reference reaches the last line, 399, so that two empty layouts cannot count
    // as equal.
    ASSERT_NE(expected.find(">399<"), std::string::npos);
    std::vector<std::thread> workers;
    // The worker number is captured by value because the loop changes it; body and folder are
    // shared by reference and outlive the threads, which are joined below before the files are
    // read.
    for (int worker = 0; worker < 4; ++worker)
        workers.emplace_back([&, worker] {
            DocumentConverter::printPDF(textOf(body), folder.path() / ("w" + std::to_string(worker) + ".pdf"));
        });
    for (auto& worker : workers)
        worker.join();
    for (int worker = 0; worker < 4; ++worker)
        EXPECT_EQ(layoutOf(folder.path() / ("w" + std::to_string(worker) + ".pdf")), expected) << worker;
}

} // namespace PDFPrintingTestsFile
