/*
 * Checks how a source is swapped for a simpler file before conversion: a drawing becomes an SVG, a
 * font suitcase becomes its first face, and a plain text file gets nothing. The result lands under
 * the context's work folder, at a target the caller names or, for decoding, in the temporary
 * folder. The fixture points TMPDIR at a folder of its own, so leftover files can be counted
 * without seeing those of other programs. Failures matter as much as successes here, because a
 * throw must leave neither folder with a stray file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "../Archives/SuitcaseFixture.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Engine/StandIn.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "TestSupport.h"

namespace StandInTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;

namespace {

const std::string sceneText =
    R"({"type":"excalidraw","elements":[{"type":"rectangle","x":0,"y":0,"width":100,"height":50}]})";

class StandInTest : public ::testing::Test {
  protected:
    ConversionContext context(OutputFormat format) {
        ConversionContext c;
        c.options.format = format;
        c.job = std::make_shared<BakeJob>();
        c.work = work;
        return c;
    }
    // Each comparison gives true or false and is added as 1 or 0. The scan isn't recursive, so
    // only entries directly inside the folder count.
    std::size_t temporaryDiagrams() {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(temporary.path()))
            count += entry.path().filename().string().starts_with("calyxa-diagram-");
        return count;
    }
    // Member order matters: tmpdir and work are initialised from folders declared above them.
    // Destruction runs in reverse, so tmpdir goes before the folder it names.
    TemporaryFolder folder;
    TemporaryFolder temporary;
    TestSupport::ScopedVariable tmpdir{"TMPDIR", temporary.path().string()};
    fs::path work = folder / "Work";
    void SetUp() override { fs::create_directories(work); }
};

TEST_F(StandInTest, DiagramBecomesAnSVGNamedByItsStem) {
    const SourceInfo source = SourceInspector::inspect(folder.write("Board.excalidraw", sceneText));
    // The reported size is 40 larger than the rectangle each way: 100 + 40 = 140 and 50 + 40 = 90.
    EXPECT_EQ(source.detail, "Excalidraw drawing · 140 × 90");
    const auto standIn = StandIn::source(source, context(OutputFormat::png), std::nullopt);
    ASSERT_TRUE(standIn);
    EXPECT_EQ(standIn->url.filename(), "Board.svg");
    EXPECT_TRUE(standIn->url.parent_path().filename().string().ends_with("-diagram"));
    EXPECT_EQ(standIn->url.parent_path().parent_path(), work);
    EXPECT_EQ(standIn->family, FileFamily::image);
    EXPECT_TRUE(standIn->isVector);

    const fs::path target = folder / "Files" / "Board.svg";
    // With a target, the SVG is written there directly and nothing is returned, unlike the call
    // above, which hands back a source under the work folder.
    EXPECT_FALSE(StandIn::source(source, context(OutputFormat::svg), target));
    EXPECT_TRUE(
        TestSupport::readFile(target).starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"140\""));
}

TEST_F(StandInTest, SuitcaseBecomesItsFirstFace) {
    const std::string openType = "OTTO" + std::string(20, 'b');
    // The explicit length 4 keeps the NUL bytes; without it the string would end at the first one
    // and be empty.
    const std::string trueType = std::string("\0\1\0\0", 4) + std::string(20, 'a');
    // In the first round the two faces differ, so the .otf name and the OTTO bytes prove that the
    // first resource was taken, not the second.
    for (const auto& [first, ext] : {std::pair{openType, ".otf"}, std::pair{trueType, ".ttf"}}) {
        SourceInfo source(
            folder.write("Pair.dfont", SuitcaseFixture::suitcase({{"sfnt", first}, {"sfnt", trueType}})));
        source.family = FileFamily::font;
        const auto standIn = StandIn::source(source, context(OutputFormat::woff2), std::nullopt);
        ASSERT_TRUE(standIn);
        EXPECT_EQ(standIn->url.filename(), std::string("Pair") + ext);
        EXPECT_TRUE(standIn->url.parent_path().filename().string().ends_with("-font"));
        EXPECT_EQ(TestSupport::readFile(standIn->url), first);
        // The bytes on disk are unchanged, so the family alone decides that no face is pulled out.
        source.family = FileFamily::archive;
        EXPECT_FALSE(StandIn::source(source, context(OutputFormat::woff2), std::nullopt));
    }
}

TEST_F(StandInTest, OtherSourcesHaveNone) {
    const SourceInfo text = SourceInspector::inspect(folder.write("notes.txt", "hello"));
    EXPECT_FALSE(StandIn::source(text, context(OutputFormat::png), std::nullopt));
    EXPECT_FALSE(StandIn::diagramSVG(text));
    EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(StandInTest, BrokenDiagramFailsItsSourceButNotTheDecoder) {
    const SourceInfo source(folder.write("broken.drawio", "<mxfile><diagram>"));
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>(
                  [&] { StandIn::source(source, context(OutputFormat::png), std::nullopt); }),
              "broken.drawio isn't a readable draw.io diagram.");
    EXPECT_TRUE(fs::is_empty(work));
    // The same broken file that throws above gives an empty result here; an exception would fail
    // the test.
    EXPECT_FALSE(StandIn::diagramSVG(source));
    EXPECT_EQ(temporaryDiagrams(), 0u);
}

TEST_F(StandInTest, TemporarySVGIsPrivateAndRemovedAfterDecoding) {
    const SourceInfo source = SourceInspector::inspect(folder.write("Board.excalidraw", sceneText));
    const auto file = StandIn::diagramSVG(source);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->parent_path(), temporary.path());
    EXPECT_TRUE(file->filename().string().starts_with("calyxa-diagram-"));
    struct stat status {};
    ASSERT_EQ(::stat(file->c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The caller owns the returned file. Removing it here lets the counts below show only what
    // decode leaves behind.
    fs::remove(*file);

    // 280 is twice the drawing's own width of 140, so the limit scales a drawing up as well as
    // down to the asked size.
    const Platform::Bitmap image = ImageConverter::decode(source, 280, 0);
    EXPECT_EQ(image.width(), 280);
    EXPECT_EQ(temporaryDiagrams(), 0u);
    // A decode that fails removes its stand-in too: this drawing is too large without a resize limit.
    const SourceInfo wide(
        folder.write("Wide.excalidraw",
                     R"({"type":"excalidraw","elements":[{"type":"rectangle","width":10000,"height":5}]})"));
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { ImageConverter::decode(wide, std::nullopt, 0); }),
              "Choose a resize limit to convert images larger than 8192 pixels on a side.");
    EXPECT_EQ(temporaryDiagrams(), 0u);
}

} // namespace

} // namespace StandInTestsFile
