/*
 * Each test makes small sources with ffmpeg or a script, runs the bake program's convert command
 * on them, and asks ffprobe or unzip what came out. The path to inspect is read from the first
 * line the command prints, so a conversion has to finish before its output is probed. Sources lie
 * in the "in" folder of a temporary folder that also holds the data home, so tests share no files
 * through it. Missing tools or sounds skip a test instead of failing it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "MediaTestSupport.h"
#include "TestSupport.h"
#include "BuildPaths.h"

namespace CombinedMediaBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

// Slideshows, joins, subtitle muxes, the extra media outputs and MIDI files, each through the
// engine as the application drives it.
class CombinedMediaBake : public ::testing::Test {
  protected:
    // A skip here returns before the folder is made, and the test body is then not run.
    void SetUp() override {
        if (!MediaTestSupport::hasFFmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        fs::create_directories(folder / "in");
    }
    // The first saved file of a conversion.
    std::string convert(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {BuildPaths::bake, "convert"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        // A failed run is only recorded, so the caller still gets a path, empty if nothing was
        // printed, and its own checks go on.
        const Outcome outcome = TestSupport::capture(command);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        std::istringstream saved(outcome.out);
        std::string path;
        std::getline(saved, path);
        return path;
    }
    fs::path make(const std::string& name, const std::vector<std::string>& arguments) {
        const fs::path file = folder / "in" / name;
        EXPECT_TRUE(TestSupport::makeWithFFmpeg(file, arguments)) << name;
        return file;
    }
    std::string probe(const std::string& file, const std::string& stream, const std::string& entry) {
        return MediaTestSupport::ffprobe(file, stream, entry);
    }

    // Must stay above dataHome: members are built in order of declaration, and dataHome takes its
    // path from this folder.
    TestSupport::TemporaryFolder folder;
    TestSupport::ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
};

TEST_F(CombinedMediaBake, PicturesSoundsAndSubtitlesCombine) {
    std::vector<std::string> pictures = {"--format", "mp4", "--combine", "--fps", "2"};
    for (const char* colour : {"red", "green", "blue"})
        pictures.push_back(
            make(std::string(colour) + ".png",
                 {"-f", "lavfi", "-i", std::string("color=c=") + colour + ":size=320x240", "-frames:v", "1"})
                .string());
    const std::string show = convert(pictures);
    EXPECT_EQ(probe(show, "v:0", "stream=nb_read_frames"), "3");
    // Three pictures at two frames a second last 3 / 2 = 1.5 s.
    EXPECT_NEAR(std::atof(probe(show, "v:0", "format=duration").c_str()), 1.5, 0.05);

    // An MP3 of 1 s and a WAV of 0.5 s join to 1.5 s. AAC is coded in whole blocks of samples, so
    // the length is only near that.
    const fs::path a = make("a.mp3", {"-f", "lavfi", "-i", "sine=duration=1"});
    const fs::path b = make("b.wav", {"-f", "lavfi", "-i", "sine=frequency=880:duration=0.5"});
    const std::string joined = convert({"--format", "m4a", "--combine", a.string(), b.string()});
    EXPECT_NEAR(std::atof(probe(joined, "a:0", "format=duration").c_str()), 1.5, 0.08);

    const fs::path film = make(
        "film.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-c:v", "libx264"});
    const fs::path srt = folder / "in" / "film.srt";
    TestSupport::writeFile(srt, "1\n00:00:00,100 --> 00:00:00,900\nHello\n");
    // The subtitle file names no language, so the German locale is what the expected tag "ger"
    // follows from. It is set after the earlier conversions and lasts to the end of the test.
    const TestSupport::ScopedVariable all("LC_ALL", "de_DE.UTF-8");
    const std::string subtitled = convert({"--format", "mkv", "--combine", film.string(), srt.string()});
    EXPECT_EQ(probe(subtitled, "s:0", "stream=codec_name"), "subrip");
    EXPECT_EQ(probe(subtitled, "s:0", "stream_tags=language"), "ger");
}

TEST_F(CombinedMediaBake, ExtraOutputsOfOneSource) {
    const fs::path song = make("song.mp3", {"-f", "lavfi", "-i", "sine=duration=2"});
    const std::string waveform = convert({"--format", "png", song.string()});
    // ffprobe presents a still picture as a video stream, hence "v:0" for a PNG.
    EXPECT_EQ(probe(waveform, "v:0", "stream=width"), "2000");
    const std::string ringtone = convert({"--format", "m4r", song.string()});
    // The ending is checked as well as the codec, because an M4A file would also report AAC.
    EXPECT_TRUE(ringtone.ends_with(".m4r")) << ringtone;
    EXPECT_EQ(probe(ringtone, "a:0", "stream=codec_name"), "aac");
    // The song has no picture of its own, so the video stream has to be made by the conversion.
    const std::string video = convert({"--format", "mp4", song.string()});
    EXPECT_EQ(probe(video, "v:0", "stream=width"), "1280");

    const fs::path clip = make(
        "clip.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=0.5", "-c:v", "libx264"});
    const std::string zip = convert({"--format", "frames", clip.string()});
    // The listing gives one name a line in archive order, so one comparison covers count,
    // numbering and order: 10 frames a second for 0.5 s make five.
    const std::string names = TestSupport::capture({"unzip", "-Z1", zip}).out;
    EXPECT_EQ(names, "frame-00001.png\nframe-00002.png\nframe-00003.png\nframe-00004.png\nframe-00005.png\n");
    const std::string apng = convert({"--format", "apng", clip.string()});
    EXPECT_EQ(probe(apng, "v:0", "stream=codec_name"), "apng");
}

TEST_F(CombinedMediaBake, MIDIFileBecomesSound) {
    if (!TestSupport::run({"/usr/bin/python3", "-c", "import mido"}))
        GTEST_SKIP() << "python3-mido is not installed";
    if (!fs::exists("/usr/share/sounds/sf2/FluidR3_GM.sf2"))
        GTEST_SKIP() << "fluid-soundfont-gm is not installed";
    const fs::path tune = folder / "in" / "tune.mid";
    // The note lasts 480 ticks, one beat at mido's default resolution. The rest of the test needs
    // this file, so a failure ends it here.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                  "import sys\nfrom mido import MidiFile, MidiTrack, Message\n"
                                  "mid = MidiFile(type=0); t = MidiTrack(); mid.tracks.append(t)\n"
                                  "t.append(Message('note_on', note=67, velocity=100, time=0))\n"
                                  "t.append(Message('note_off', note=67, velocity=0, time=480))\n"
                                  "mid.save(sys.argv[1])",
                                  tune.string()}));
    const std::string wav = convert({"--format", "wav", tune.string()});
    // The duration below is counted in samples: 2 s at 44100 a second make 88200.
    EXPECT_EQ(probe(wav, "a:0", "stream=codec_name"), "pcm_f32le");
    // Half a second at 120 beats a minute, and 1.5 s of release.
    EXPECT_EQ(probe(wav, "a:0", "stream=duration_ts"), "88200");
    const std::string mp3 = convert({"--format", "mp3", tune.string()});
    EXPECT_EQ(probe(mp3, "a:0", "stream=codec_name"), "mp3");

    // The same song in a RIFF "RMID" wrapper is found by inspection and read from its data chunk.
    const std::string song = TestSupport::readFile(tune);
    // After the form type and the chunk name comes the chunk's length, four bytes with the lowest
    // first.
    std::string body = "RMIDdata";
    for (int shift = 0; shift < 32; shift += 8)
        body += static_cast<char>((song.size() >> shift) & 0xFF);
    // RIFF chunks fill an even number of bytes. The padding is left out of the chunk's own length
    // but counted in the outer one, which is taken from the finished body.
    body += song + (song.size() % 2 ? std::string(1, '\0') : "");
    std::string riff = "RIFF";
    for (int shift = 0; shift < 32; shift += 8)
        riff += static_cast<char>((body.size() >> shift) & 0xFF);
    const fs::path rmi = TestSupport::writeFile(folder / "in" / "wrapped.rmi", riff + body);
    EXPECT_EQ(probe(convert({"--format", "wav", rmi.string()}), "a:0", "stream=duration_ts"), "88200");
}

} // namespace

} // namespace CombinedMediaBakeTestsFile
