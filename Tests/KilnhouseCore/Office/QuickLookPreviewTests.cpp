/*
 * Checks three steps towards a preview of an app's own document: recognising the app from
 * extension and first bytes, reading the picture stored in a Blender file, and running a desktop
 * thumbnailer. The Blender test builds its files byte by byte with blend, le32 and twoRows, so
 * that each limit of the reader is crossed separately. The thumbnailer test points the XDG data
 * folders at entries and scripts of its own, and the order in which it adds them matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Office/QuickLookPreview.h"
#include "TestSupport.h"

namespace QuickLookPreviewTestsFile {

using namespace KilnhouseCore;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Copies by length and doesn't stop at a zero, so heads with zero bytes inside arrive whole.
std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

} // namespace

TEST(QuickLookPreview, AppsAreLowerCaseKeys) {
    EXPECT_EQ(QuickLookPreview::apps().size(), 12u);
    for (const auto& [ext, name] : QuickLookPreview::apps()) {
        // The keys have to be lower case because app doesn't fold the extension: "BLEND" finds
        // nothing in the checks below.
        for (char c : ext)
            EXPECT_FALSE(c >= 'A' && c <= 'Z') << ext;
        EXPECT_FALSE(name.empty()) << ext;
    }
}

TEST(QuickLookPreview, ContentChecks) {
    // The s suffix keeps the zero bytes, where a plain literal would end at the first. With a zero
    // after each letter the name takes 16 bytes.
    const std::string sketchUp = "\xFF\xFE\xFF\x0E"s + "S\0k\0e\0t\0c\0h\0U\0p\0"s;
    struct Case {
        std::string ext;
        std::string head;
        bool isDirectory;
        std::optional<std::string> app;
    };
    // A folder can match by extension with an empty head, but the right head doesn't help afphoto
    // or blend when they are folders. A file needs its head at full length: BLENDE is one letter
    // short. For skp, 30 zero bytes put the name at bytes 33 to 48 and it isn't found; 20 put it
    // at 23 to 38 and it is.
    const Case cases[] = {
        {"graffle", "", true, "OmniGraffle"},
        {"pxd", "", true, "Pixelmator Pro"},
        {"afphoto", "\x00\xFF\x4B\x41"s, true, std::nullopt},
        {"blend", "BLENDER-v300", true, std::nullopt},
        {"blend", "BLENDER_v279", false, "Blender"},
        {"blend", "BLENDE", false, std::nullopt},
        {"afdesign", "\x00\xFF\x4B\x41\x10"s, false, "Affinity Designer"},
        {"af", "\x00\xFF\x4B\x41"s, false, "Affinity"},
        {"afpub", "\x00\xFF\x4B"s, false, std::nullopt},
        {"skp", sketchUp, false, "SketchUp"},
        // The name must start within the first 40 bytes.
        {"skp", "\xFF\xFE\xFF"s + std::string(30, '\0') + "S\0k\0e\0t\0c\0h\0U\0p\0"s, false, std::nullopt},
        {"skp", "\xFF\xFE\xFF"s + std::string(20, '\0') + "S\0k\0e\0t\0c\0h\0U\0p\0"s, false, "SketchUp"},
        {"skp", "\xFF\xFE\x00"s + "S\0k\0e\0t\0c\0h\0U\0p\0"s, false, std::nullopt},
        {"indd", "\x06\x06\xED\xF5\xD8\x1D\x46\xE5\x01"s, false, "InDesign"},
        {"indd", "\x06\x06\xED\xF5\xD8\x1D\x46"s, false, std::nullopt},
        {"pxd", "plain text", false, std::nullopt},
        {"c4d", "plain text", false, std::nullopt},
        {"c4d", "QC4DC4D6\0\x01"s, false, "Cinema 4D"},
        {"xd", "PK\x03\x04\0\x01"s, false, "Adobe XD"},
        {"pxm", "", false, std::nullopt}, // an empty file is text
        {"psd", "8BPS\0\x01"s, false, std::nullopt},
        {"BLEND", "BLENDER_v279", false, std::nullopt}, // callers lower-case first
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuickLookPreview::app(c.ext, bytes(c.head), c.isDirectory), c.app)
            << c.ext << (c.isDirectory ? " folder" : " file");
}

namespace {

// A Blender file: header, then blocks of (code, data).
std::string blend(char pointer, char order, const std::vector<std::pair<std::string, std::string>>& blocks) {
    std::string file = "BLENDER"s + pointer + order + "300";
    // After the 4-byte code and the 4-byte size, a block header has 16 more bytes with 64-bit
    // pointers ('-') and 12 with 32-bit ones. A wrong length would put the blocks that follow out
    // of step.
    const std::size_t rest = pointer == '-' ? 16 : 12;
    for (const auto& [code, data] : blocks) {
        // The code is appended as it stands, so it must be 4 characters. The size is written
        // lowest byte first whatever order says, so a 'V' file differs only in its header.
        const auto size = static_cast<std::uint32_t>(data.size());
        file += code;
        for (int i = 0; i < 4; ++i)
            file += static_cast<char>((size >> (8 * i)) & 0xFF);
        file += std::string(rest, '\0');
        file += data;
    }
    return file;
}

// Lowest byte first: 2049, or 0x801, becomes 01 08 00 00.
std::string le32(std::uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A 1 × 2 thumbnail: the stored bottom row red, the top row blue.
std::string twoRows() {
    // Width and height, then red, green, blue and alpha for each pixel: 8 + 2 × 4 = 16 bytes.
    return le32(1) + le32(2) + "\xFF\x00\x00\xFF"s + "\x00\x00\xFF\xFF"s;
}

} // namespace

TEST(QuickLookPreview, BlenderThumbnailsAreReadWithinTheLimits) {
    const TestSupport::TemporaryFolder folder;
    const auto sentence = [&](const std::string& bytes) {
        const fs::path file = folder.write("t.blend", bytes);
        return TestSupport::sentenceOf<BakeError>([&] { QuickLookPreview::blenderThumbnail(file); });
    };
    // The REND block in front has to be stepped over by its size, for both header lengths.
    for (const char pointer : {'_', '-'}) {
        const fs::path file = folder.write("ok.blend", blend(pointer, 'v', {{"REND", "xxxx"}, {"TEST", twoRows()}}));
        const Platform::Bitmap picture = QuickLookPreview::blenderThumbnail(file);
        ASSERT_EQ(picture.width(), 1);
        ASSERT_EQ(picture.height(), 2);
        // A row is 4 bytes here, so index 2 is the top pixel's blue and index 4 the lower pixel's
        // red. Rows left in their stored order would give 0 at both.
        const std::vector<std::uint8_t> rgba = picture.rgba();
        EXPECT_EQ(rgba[2], 0xFF); // blue on top: the last stored row
        EXPECT_EQ(rgba[4], 0xFF); // red below
    }
    // With 64 blocks in front, the thumbnail is the 65th, where the search has already given up.
    std::vector<std::pair<std::string, std::string>> many(64, {"DATA", "x"});
    many.emplace_back("TEST", twoRows());
    const std::string none = "t.blend has no saved preview.";
    EXPECT_EQ(sentence(blend('_', 'V', {{"TEST", twoRows()}})), none); // big-endian
    EXPECT_EQ(sentence(blend('_', 'v', {{"ENDB", ""}, {"TEST", twoRows()}})), none);
    EXPECT_EQ(sentence(blend('_', 'v', many)), none);
    EXPECT_EQ(sentence(blend('_', 'v', {{"TEST", le32(0) + le32(2)}})), none);
    // The pixels are complete at 2049 × 4 bytes, so only the width is refused. The 2 × 2 picture
    // after it needs 16 bytes and has 5.
    EXPECT_EQ(sentence(blend('_', 'v', {{"TEST", le32(2049) + le32(1) + std::string(2049 * 4, 'x')}})), none);
    EXPECT_EQ(sentence(blend('_', 'v', {{"TEST", le32(2) + le32(2) + "short"}})), none);
    EXPECT_EQ(sentence("BLENDER"), none);
    // A named pipe with no writer would block a read for good.
    ASSERT_EQ(::mkfifo((folder / "pipe.blend").c_str(), 0600), 0);
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { QuickLookPreview::blenderThumbnail(folder / "pipe.blend"); }),
              "pipe.blend has no saved preview.");
}

TEST(QuickLookPreview, DesktopThumbnailersDrawOtherPreviews) {
    const TestSupport::TemporaryFolder folder;
    const TestSupport::ScopedVariable dirs("XDG_DATA_DIRS", (folder / "share").string());
    const TestSupport::ScopedVariable home("XDG_DATA_HOME", (folder / "home").string());
    // $1 is the output and $2 the size, matching "%o" %s in the entry, so a picture 64 wide shows
    // that both were filled in.
    const fs::path script = folder.addProgram("draw", "#!/bin/sh\nexec /usr/bin/convert -size \"$2\"x\"$2\" xc:green \"$1\"\n");
    folder.write("share/thumbnailers/fake.thumbnailer",
                 "[Thumbnailer Entry]\nTryExec=" + script.string() + "\nExec=" + script.string() +
                     " \"%o\" %s\nMimeType=application/x-affinity-photo;\n");
    const fs::path source = folder.write("art work.afphoto", "\x00\xFF\x4B\x41 not really"s);
    const fs::path output = folder / "preview.png";
    QuickLookPreview::render(source, output, 64, nullptr);
    const Platform::Bitmap picture =
        ImageConverter::decode(SourceInspector::inspect(output), std::nullopt, 0);
    EXPECT_EQ(picture.width(), 64);

    // This has to run before the hang entry is written, since that one claims the type used for
    // this document and render would then have a thumbnailer to start.
    const fs::path other = folder.write("plan.graffle", "\x01\x02 binary"s);
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { QuickLookPreview::render(other, folder / "o.png", 64, nullptr); }),
              "Linux has no preview of plan.graffle. Install or update OmniGraffle on this computer, then try again.");

    // A thumbnailer that never ends stops with the job.
    const fs::path hang = folder.addProgram("hang", "#!/bin/sh\nexec sleep 30\n");
    folder.write("home/thumbnailers/hang.thumbnailer",
                 "[Thumbnailer Entry]\nExec=" + hang.string() + " %i %o\nMimeType=application/x-omnigraffle;\n");
    const auto job = std::make_shared<BakeJob>();
    job->cancel();
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { QuickLookPreview::render(other, folder / "h.png", 64, job.get()); }),
              "Cancelled. No files were saved.");
}

TEST(QuickLookPreview, ExecLinesSplitByDesktopQuoting) {
    // Quotes group words and vanish, \" inside them becomes a plain quote, and codes such as %s
    // stay as they are. An unclosed quote gives no list at all.
    EXPECT_EQ(*QuickLookPreview::splitExec(R"(prog -s %s "a b" "say \"hi\"" %u)"),
              (std::vector<std::string>{"prog", "-s", "%s", "a b", "say \"hi\"", "%u"}));
    EXPECT_FALSE(QuickLookPreview::splitExec(R"(prog "open)"));
}

} // namespace QuickLookPreviewTestsFile
