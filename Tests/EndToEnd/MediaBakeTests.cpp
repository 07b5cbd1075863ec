/*
 * Converts sound, video, a picture and a PDF through the bake program and checks the results by
 * codec name or by words in a JSON report. Each conversion prints the saved path on its first
 * line, which the tests read and hand to ffprobe or open as text. Inputs are copied or generated
 * into a temporary folder first, so the installed files stay untouched. Tests are skipped, or
 * single cases passed over, when the programs or packaged files aren't there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"
#include "BuildPaths.h"

namespace MediaBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

// A sound shipped by Debian's freedesktop sound theme (Ogg Vorbis).
const fs::path shippedSound = "/usr/share/sounds/freedesktop/stereo/bell.oga";

class MediaBake : public BakeTestSupport::BakeTest {
  protected:
    void SetUp() override {
        if (!TestSupport::hasProgram("ffmpeg") || !TestSupport::hasProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        if (!fs::exists(shippedSound))
            GTEST_SKIP() << "sound-theme-freedesktop is not installed";
    }
    // Asks for the first stream of one kind, so "a" becomes a:0 for audio and "v" becomes v:0 for
    // video. The options strip the output down to the bare name. The file: prefix keeps a name
    // with a colon from being read as a protocol.
    std::string codec(const std::string& file, const std::string& stream) {
        std::string value = TestSupport::capture({"ffprobe", "-v", "error", "-select_streams", stream + ":0",
                                                  "-show_entries", "stream=codec_name", "-of",
                                                  "default=noprint_wrappers=1:nokey=1", "file:" + file})
                                .out;
        // Removes the line break so the name can be compared exactly. No matching stream leaves an
        // empty string, which fails the comparison.
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }
};

TEST_F(MediaBake, ShippedSoundBecomesOtherAudioAndAReport) {
    const fs::path sound = folder / "in" / "bell.oga";
    fs::create_directories(sound.parent_path());
    fs::copy_file(shippedSound, sound);
    // The format is what the program is asked for, the codec what ffprobe must find; they differ
    // for m4a, a container that holds AAC here.
    const struct {
        const char* format;
        const char* codec;
    } cases[] = {{"mp3", "mp3"}, {"flac", "flac"}, {"m4a", "aac"}};
    for (const auto& c : cases) {
        const Outcome convert = run({"convert", "--format", c.format, sound.string()});
        ASSERT_EQ(convert.status, 0) << c.format << ": " << convert.err;
        std::istringstream saved(convert.out);
        std::string path;
        ASSERT_TRUE(std::getline(saved, path)) << c.format;
        EXPECT_EQ(codec(path, "a"), c.codec) << path;
    }
    // The report describes the source and not a converted copy, so it must name Vorbis, the codec
    // of the shipped sound.
    const Outcome report = run({"convert", "--format", "metadata", sound.string()});
    ASSERT_EQ(report.status, 0) << report.err;
    std::istringstream saved(report.out);
    std::string path;
    ASSERT_TRUE(std::getline(saved, path));
    const std::string json = TestSupport::readFile(path);
    EXPECT_NE(json.find("\"codec_name\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"vorbis\""), std::string::npos) << json;
}

TEST_F(MediaBake, GeneratedClipBecomesVideoAnimationAndStill) {
    const fs::path clip = folder / "in" / "clip.mp4";
    fs::create_directories(clip.parent_path());
    // Four tenths of a second at 10 frames a second make 4 frames, enough for a moving picture and
    // quick to encode. The clip carries sound as well, which the wav case needs.
    ASSERT_TRUE(TestSupport::makeWithFFmpeg(
        clip, {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=0.4", "-f", "lavfi", "-i",
               "sine=duration=0.4", "-c:v", "libx264", "-c:a", "aac", "-shortest"}));
    // mkv is expected to hold H.264, the codec of the clip itself. ffprobe calls a JPEG picture
    // mjpeg.
    const struct {
        const char* format;
        const char* codec;
    } cases[] = {{"webm", "vp9"}, {"mkv", "h264"}, {"gif", "gif"}, {"jpeg", "mjpeg"}, {"wav", "pcm_s16le"}};
    for (const auto& c : cases) {
        const Outcome convert = run({"convert", "--format", c.format, clip.string()});
        ASSERT_EQ(convert.status, 0) << c.format << ": " << convert.err;
        std::istringstream saved(convert.out);
        std::string path;
        ASSERT_TRUE(std::getline(saved, path)) << c.format;
        // The wav output is the one case without a picture, so its audio stream is checked; the
        // others are judged by their video stream.
        EXPECT_EQ(codec(path, c.codec == std::string("pcm_s16le") ? "a" : "v"), c.codec) << path;
    }
}

} // namespace

namespace {

// Reports on a picture and a PDF that Debian packages ship.
TEST(MetadataBake, ShippedPictureAndPDF) {
    // Each needle is a piece of JSON found in a report on that kind of file: a type name for the
    // picture, a version field for the PDF.
    const struct {
        fs::path file;
        const char* needle;
    } cases[] = {
        {"/usr/share/pixmaps/debian-logo.png", "\"public.png\""},
        {"/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf", "\"pdfVersion\""},
    };
    TestSupport::TemporaryFolder folder;
    // This test has no fixture, so it points the program's data folder into the temporary one
    // itself, before the first run.
    TestSupport::ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    for (const auto& c : cases) {
        if (!fs::exists(c.file))
            continue; // the package isn't installed here
        const fs::path copy = folder / "in" / c.file.filename();
        fs::create_directories(copy.parent_path());
        fs::copy_file(c.file, copy, fs::copy_options::overwrite_existing);
        const Outcome report =
            TestSupport::capture({BuildPaths::bake, "convert", "--format", "metadata", copy.string()});
        ASSERT_EQ(report.status, 0) << c.file << ": " << report.err;
        std::istringstream saved(report.out);
        std::string path;
        ASSERT_TRUE(std::getline(saved, path));
        const std::string json = TestSupport::readFile(path);
        EXPECT_NE(json.find(c.needle), std::string::npos) << json;
    }
}

} // namespace

} // namespace MediaBakeTestsFile
