#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ZipTestSupport.h"
#include "BuildPaths.h"

namespace ScreenplayBakeTestsFile {

// Screenplays, note exports and XPS pages in, through the calyxa-bake harness.
namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

class ScreenplayBake : public ::testing::Test {
  protected:
    Outcome convert(const fs::path& input, const std::string& format) {
        return TestSupport::capture({BuildPaths::bake, "convert", "--format", format, input.string()});
    }
    // The converted file's text; "" after a failure reported in the test.
    std::string converted(const fs::path& input, const std::string& format) {
        const Outcome outcome = convert(input, format);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        if (outcome.status != 0)
            return "";
        return TestSupport::readFile(outcome.out.substr(0, outcome.out.find('\n')));
    }
    std::string outputPath(const fs::path& input, const std::string& format) {
        const Outcome outcome = convert(input, format);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return outcome.out.substr(0, outcome.out.find('\n'));
    }

    TestSupport::TemporaryFolder folder;
    TestSupport::ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    TestSupport::ScopedVariable locale{"LC_ALL", "en_GB.UTF-8"};
};

const char* script = "Title: Big Fish\nAuthor: John August\n\n"
                     "INT. KITCHEN - NIGHT\n\n"
                     "Edward pours a glass of milk.\n\n"
                     "EDWARD\n(quietly)\nThe river was full of fish.\n\n"
                     "CUT TO:\n";

TEST_F(ScreenplayBake, FountainInBothLineEndingsAndFinalDraft) {
    std::string crlf;
    for (const char c : std::string(script)) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    const std::string lf = converted(folder.write("lf/fish.fountain", script), "txt");
    EXPECT_NE(lf.find("The river was full of fish."), std::string::npos) << lf;
    EXPECT_NE(lf.find("INT. KITCHEN - NIGHT"), std::string::npos) << lf;
    EXPECT_EQ(converted(folder.write("crlf/fish.fountain", crlf), "txt"), lf);

    const std::string fdx = converted(folder.write("in/fish.fdx",
                                                   "<?xml version=\"1.0\"?>\n<FinalDraft><Content>\n"
                                                   "  <Paragraph Type=\"Character\">\n    <Text>edward</Text>\n"
                                                   "  </Paragraph>\n  <Paragraph Type=\"Dialogue\">\n"
                                                   "    <Text>Full of </Text>\n    <Text Style=\"Bold\">fish</Text>\n"
                                                   "  </Paragraph>\n</Content></FinalDraft>\n"),
                                      "txt");
    EXPECT_NE(fdx.find("EDWARD"), std::string::npos) << fdx;
    EXPECT_NE(fdx.find("Full of fish"), std::string::npos) << fdx;

    const Outcome empty = convert(folder.write("in/empty.fdx", "<FinalDraft><Content/></FinalDraft>"), "txt");
    EXPECT_NE(empty.status, 0);
    EXPECT_NE(empty.err.find("This Final Draft file has no script text."), std::string::npos) << empty.err;
}

TEST_F(ScreenplayBake, PDFIsLaidOutAsAScript) {
    if (!TestSupport::hasProgram("pdftotext") || !TestSupport::hasProgram("pdffonts"))
        GTEST_SKIP() << "poppler-utils are missing";
    const std::string pdf = outputPath(folder.write("in/fish.fountain", script), "pdf");
    ASSERT_FALSE(pdf.empty());
    const std::string fonts = TestSupport::capture({"pdffonts", pdf}).out;
    EXPECT_TRUE(fonts.find("Mono") != std::string::npos || fonts.find("Courier") != std::string::npos ||
                fonts.find("Nimbus") != std::string::npos)
        << fonts;
    // Words with their left edges, in points.
    const std::string layout = TestSupport::capture({"pdftotext", "-bbox", pdf, "-"}).out;
    const auto left = [&](const std::string& word) {
        const std::size_t at = layout.find(">" + word + "</word>");
        if (at == std::string::npos)
            return -1.0;
        const std::size_t x = layout.rfind("xMin=\"", at);
        return std::atof(layout.c_str() + x + 6);
    };
    const double action = left("Edward");
    const double cue = left("EDWARD");
    const double dialogue = left("river");
    const double transition = left("CUT");
    ASSERT_GT(action, 0) << layout;
    EXPECT_NEAR(cue - action, 2.2 * 72, 12) << layout;
    EXPECT_GT(dialogue, action + 60) << layout;
    EXPECT_GT(transition, cue + 150) << layout;
}

TEST_F(ScreenplayBake, NotesAndPagesToText) {
    const std::string notes = converted(
        folder.write("in/notes.enex",
                     "<?xml version=\"1.0\"?>\n<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export3.dtd\">\n"
                     "<en-export><note><title>Shopping</title><created>20240131T093000Z</created>"
                     "<content><![CDATA[<en-note><div><en-todo checked=\"true\"/>milk</div><en-media hash=\"a\"/></en-note>]]>"
                     "</content></note></en-export>\n"),
        "txt");
    EXPECT_NE(notes.find("Shopping"), std::string::npos) << notes;
    EXPECT_NE(notes.find("\u2611 milk"), std::string::npos) << notes;
    EXPECT_NE(notes.find("[attachment]"), std::string::npos) << notes;

    const fs::path xps = TestSupport::writeZip(
        folder / "in/pages.oxps",
        {{"Documents/1/Pages/1.fpage",
          "<FixedPage><Glyphs OriginX=\"10\" OriginY=\"20\" UnicodeString=\"First page\"/></FixedPage>"},
         {"Documents/1/Pages/2.fpage",
          "<FixedPage><Glyphs OriginX=\"10\" OriginY=\"20\" UnicodeString=\"Second page\"/></FixedPage>"}});
    const std::string text = converted(xps, "txt");
    EXPECT_LT(text.find("First page"), text.find("Second page")) << text;

    const Outcome none = convert(folder.write("in/none.enex", "<en-export/>"), "txt");
    EXPECT_NE(none.err.find("none.enex has no notes."), std::string::npos) << none.err;
    const Outcome blank = convert(TestSupport::writeZip(folder / "in/blank.xps", {{"1.fpage", "<FixedPage/>"}}), "txt");
    EXPECT_NE(blank.err.find("blank.xps has no text to convert. Its pages may be scanned images."), std::string::npos)
        << blank.err;
}

} // namespace

} // namespace ScreenplayBakeTestsFile
