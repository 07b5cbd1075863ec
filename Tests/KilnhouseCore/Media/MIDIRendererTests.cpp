/*
 * Checks the rendering of MIDI files to sound with the installed sound bank, and their encoding to
 * other formats by way of a rendered WAV. The MIDIRendering fixture writes one short melody,
 * skipping when mido or the bank is absent, and the tests render it and examine the samples, the
 * progress reports and the files left behind. Expected lengths include 1.5 seconds after the last
 * event. The sound bank is a setting shared by the whole process, so a test that replaces it
 * relies on TearDown to put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "JobTestSupport.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Media/MIDIFile.h"
#include "KilnhouseCore/Media/MIDIRenderer.h"
#include "MIDITestSupport.h"
#include "TestSupport.h"

namespace MIDIRendererTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using TestSupport::sentenceOf;

namespace {

// Two tracks: a conductor that slows down after one second, and a melody that plays across it.
const char* const melody = "mid = MidiFile(type=1, ticks_per_beat=480)\n"
                           "c = MidiTrack(); mid.tracks.append(c)\n"
                           "c.append(MetaMessage('set_tempo', tempo=500000, time=0))\n"
                           "c.append(MetaMessage('set_tempo', tempo=750000, time=960))\n"
                           "m = MidiTrack(); mid.tracks.append(m)\n"
                           "m.append(Message('program_change', program=0, time=0))\n"
                           "for n in (60, 64, 67):\n"
                           "    m.append(Message('note_on', note=n, velocity=100, time=0))\n"
                           "    m.append(Message('note_on', note=n, velocity=0, time=480))";
// 960 ticks at 120 bpm, then 480 at 80 bpm: 1.75 s, so 3.25 s are rendered.
constexpr std::int64_t melodyFrames = 143325;

// The loudest sample of a float WAV (58-byte header) between two times in seconds.
float peak(const std::string& wav, double from, double to) {
    // Times are turned into whole frames first and then doubled, because left and right samples
    // alternate; this makes the range start on a left sample. The end is held to the samples
    // present, and an empty range gives 0. The text must hold at least the 58-byte header, since
    // the subtraction is unsigned.
    float most = 0;
    const auto first = static_cast<std::size_t>(from * 44100) * 2;
    const auto last = std::min(static_cast<std::size_t>(to * 44100) * 2, (wav.size() - 58) / 4);
    for (std::size_t i = first; i < last; ++i) {
        float sample;
        // Samples start at byte 58, which isn't a multiple of 4, so they are copied out instead of
        // read through a float pointer.
        std::memcpy(&sample, wav.data() + 58 + i * 4, 4);
        most = std::max(most, std::fabs(sample));
    }
    return most;
}

class MIDIRendering : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!MIDITestSupport::hasMido())
            GTEST_SKIP() << "python3-mido is not installed";
        if (!fs::exists(MIDIRenderer::soundBank()))
            GTEST_SKIP() << "fluid-soundfont-gm is not installed";
        song = folder / "melody.mid";
        ASSERT_TRUE(MIDITestSupport::mido(song, melody));
    }
    // Runs after a failed test as well, so the bank set by one test can't reach the next.
    void TearDown() override { MIDIRenderer::testing::setSoundBank(std::nullopt); }

    // Asks ffprobe for the bare value of one field of the first audio stream; the trailing line
    // breaks are removed so the result can be compared directly.
    std::string probe(const fs::path& file, const std::string& entry) {
        std::string value =
            TestSupport::capture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                  "stream=" + entry, "-of", "default=noprint_wrappers=1:nokey=1",
                                  "file:" + file.string()})
                .out;
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }

    TestSupport::TemporaryFolder folder;
    fs::path song;
};

TEST_F(MIDIRendering, WritesExactlyTheFramesAsFloatWAV) {
    const fs::path wav = folder / "melody.wav";
    EXPECT_DOUBLE_EQ(MIDIRenderer::render(song, wav, nullptr), 3.25);
    const std::string bytes = TestSupport::readFile(wav);
    // Stops the test here if the file is too short, since the checks below index into the header.
    ASSERT_GT(bytes.size(), 58u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes[20], 3); // IEEE float
    // RIFF, its size and WAVE take 12 bytes and the format chunk 8 + 18, which puts this chunk at
    // 38. Its own 12 bytes and the 8-byte data header end at 58, where the samples begin.
    EXPECT_EQ(bytes.substr(38, 4), "fact");
    // A frame is two 4-byte floats, so 143325 frames take 1146600 bytes.
    EXPECT_EQ(bytes.size(), 58u + melodyFrames * 8);
    if (TestSupport::hasProgram("ffprobe")) {
        EXPECT_EQ(probe(wav, "codec_name"), "pcm_f32le");
        EXPECT_EQ(probe(wav, "sample_rate"), "44100");
        EXPECT_EQ(probe(wav, "channels"), "2");
        EXPECT_EQ(probe(wav, "duration_ts"), std::to_string(melodyFrames));
    }
    // Something was played in the first second, and the release has died away at the end.
    EXPECT_GT(peak(bytes, 0, 1), 0.01f);
    EXPECT_LT(peak(bytes, 3.15, 3.25), peak(bytes, 0, 1) / 10);
    // Never over an existing file.
    EXPECT_THROW(MIDIRenderer::render(song, wav, nullptr), fs::filesystem_error);
}

TEST_F(MIDIRendering, TimeCodeFilesPlayAtTheirFrameRate) {
    // 25 frames of 40 ticks a second: the note sounds from 2.5 s to 3 s whatever the tempo says.
    const fs::path file = folder / "timecode.mid";
    ASSERT_TRUE(MIDITestSupport::mido(file, "mid = MidiFile(type=0, ticks_per_beat=480); t = MidiTrack()\n"
                                            "mid.tracks.append(t)\n"
                                            "t.append(MetaMessage('set_tempo', tempo=100000, time=0))\n"
                                            "t.append(Message('note_on', note=72, velocity=110, time=2500))\n"
                                            "t.append(Message('note_off', note=72, velocity=0, time=500))"));
    std::string bytes = TestSupport::readFile(file);
    // Makes the division -25 frames a second with 40 ticks each, in place of the 480 ticks a beat
    // that mido wrote.
    bytes[12] = static_cast<char>(0xE7);
    bytes[13] = 40;
    TestSupport::writeFile(file, bytes);
    const fs::path wav = folder / "timecode.wav";
    // The last event is at tick 3000, or 3 seconds, and 1.5 seconds follow it.
    EXPECT_DOUBLE_EQ(MIDIRenderer::render(file, wav, nullptr), 4.5);
    const std::string samples = TestSupport::readFile(wav);
    // If the tempo were obeyed, the note would start after 2500 / 480 × 0.1 = 0.52 seconds and
    // break this silence. Stopping at 2.4 leaves a margin before the note at 2.5.
    EXPECT_LT(peak(samples, 0, 2.4), 1e-4f);
    EXPECT_GT(peak(samples, 2.5, 3.0), 0.01f);
}

TEST_F(MIDIRendering, CancelStopsWithinOneBlockAndLeavesNoFile) {
    int reports = 0;
    // Declared before it is assigned because the callback has to cancel the very job that holds
    // it. Capturing by reference also keeps the job from owning itself.
    std::shared_ptr<BakeJob> job;
    // Each report follows one rendered block; the first one cancels.
    job = std::make_shared<BakeJob>([&](double) {
        ++reports;
        job->cancel();
    });
    const fs::path wav = folder / "cancelled.wav";
    EXPECT_EQ(sentenceOf<BakeError>([&] { MIDIRenderer::render(song, wav, job.get()); }),
              "Cancelled. No files were saved.");
    // The job was never started, so no opening 0 is counted: the one report is that of the first
    // block, and the cancel is seen before a second is reported.
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(fs::exists(wav));
}

TEST_F(MIDIRendering, ProgressFillsSixTenthsOfTheUnit) {
    JobTestSupport::Progress progress;
    const auto job = progress.job();
    // start accounts for the first recorded value. The 143325 frames then fill 34 blocks of 4096
    // and one of 4061, so 36 values are expected in all.
    job->start(1);
    MIDIRenderer::render(song, folder / "a.wav", job.get());
    ASSERT_FALSE(progress.values.empty());
    EXPECT_DOUBLE_EQ(progress.values.back(), 0.6);
    // One report per block of 4096 frames, the last one shorter.
    EXPECT_EQ(progress.values.size(), 1u + (melodyFrames + 4095) / 4096);
    EXPECT_TRUE(std::is_sorted(progress.values.begin(), progress.values.end()));
}

TEST_F(MIDIRendering, BankSentences) {
    const fs::path notABank = folder.write("bank.sf2", "RIFF....sfbk but not really");
    // An absent bank and one that can't be parsed give the same sentence. The song itself is good,
    // so the failure can come from nothing else.
    for (const fs::path& bank : {folder / "missing.sf2", notABank}) {
        MIDIRenderer::testing::setSoundBank(bank);
        EXPECT_EQ(sentenceOf<BakeError>([&] { MIDIRenderer::render(song, folder / "x.wav", nullptr); }),
                  "The built-in instrument sounds couldn't be loaded.")
            << bank;
        EXPECT_FALSE(fs::exists(folder / "x.wav"));
    }
}

// A named pipe with no writer would block a read for good; a file past the limit is refused by its
// size, never read (it holds the melody, padded with a hole).
TEST_F(MIDIRendering, UnreadableFileNamesItself) {
    const fs::path pipe = folder / "pipe.mid";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path big = folder.write("big.mid", TestSupport::readFile(song));
    // One byte over the limit, so the boundary itself is tested; growing the file this way takes
    // up little disk space.
    fs::resize_file(big, MIDIFile::maxBytes + 1);
    for (const fs::path& file : {folder.write("letter.mid", "Dear friend,\n"), pipe, big}) {
        EXPECT_EQ(sentenceOf<BakeError>([&] { MIDIRenderer::render(file, folder / "x.wav", nullptr); }),
                  file.filename().string() + " isn't a readable MIDI file.");
        EXPECT_FALSE(fs::exists(folder / "x.wav"));
    }
}

TEST_F(MIDIRendering, OtherFormatsAreEncodedFromARenderedWAV) {
    if (!TestSupport::hasProgram("ffmpeg") || !TestSupport::hasProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    ConversionContext context;
    JobTestSupport::Progress progress;
    context.job = progress.job();
    context.work = folder / "work";
    fs::create_directories(context.work);
    SourceInfo source(song);
    // Set by hand, because the source is built here without being inspected.
    source.family = FileFamily::midi;

    const fs::path mp3 = folder / "melody.mp3";
    MIDIRenderer::convert(source, mp3, OutputFormat::mp3, context);
    EXPECT_EQ(probe(mp3, "codec_name"), "mp3");
    // MP3 works in whole blocks with padding, so the length is compared with a tolerance.
    EXPECT_NEAR(std::stod(TestSupport::capture({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                                "-of", "csv=p=0", "file:" + mp3.string()})
                              .out),
                3.25, 0.1);
    std::vector<fs::path> scratch;
    for (const auto& entry : fs::directory_iterator(context.work))
        scratch.push_back(entry.path());
    // The intermediate WAV stays in the work folder after the conversion, so it can be examined
    // here.
    ASSERT_EQ(scratch.size(), 1u);
    EXPECT_TRUE(scratch[0].filename().string().ends_with("-midi.wav")) << scratch[0];
    EXPECT_EQ(probe(scratch[0], "codec_name"), "pcm_f32le");

    const fs::path wav = folder / "direct.wav";
    MIDIRenderer::convert(source, wav, OutputFormat::wav, context);
    EXPECT_EQ(probe(wav, "codec_name"), "pcm_f32le");
    // The count is unchanged: a WAV is rendered straight to its destination, with no second
    // intermediate file.
    EXPECT_EQ(std::distance(fs::directory_iterator(context.work), fs::directory_iterator()), 1);
}

TEST_F(MIDIRendering, EncodingProgressStartsTheUnitAgain) {
    // A stand-in FFmpeg that reports a tenth of the sound done, then writes its output.
    TestSupport::BareMachine machine;
    TestSupport::TemporaryFolder helpers;
    // The loop leaves the last argument in last, and the file: prefix is stripped to get the path.
    // The script writes one byte because an empty output counts as a failed run.
    const fs::path ffmpeg = helpers.write("ffmpeg", "#!/bin/sh\nfor last; do :; done\n"
                                                    "echo out_time_us=325000\necho progress=end\n"
                                                    "printf x > \"${last#file:}\"\n");
    // The script needs the execute permission to be started as a program.
    fs::permissions(ffmpeg, fs::perms::owner_all);
    TestSupport::ScopedVariable variable("KILNHOUSE_HELPERS", helpers.path().string());
    ConversionContext context;
    JobTestSupport::Progress progress;
    context.job = progress.job();
    context.job->start(1);
    context.work = folder / "work";
    fs::create_directories(context.work);
    SourceInfo source(song);
    source.family = FileFamily::midi;
    MIDIRenderer::convert(source, folder / "melody.mp3", OutputFormat::mp3, context);
    ASSERT_GE(progress.values.size(), 2u);
    // The value before the last is the end of rendering. The encoder's report then takes the unit
    // back to 0.325 / 3.25 = 0.1, measured against the full rendered length. The progress=end line
    // adds no value, so 0.1 is also the final one.
    EXPECT_DOUBLE_EQ(progress.values[progress.values.size() - 2], 0.6);
    EXPECT_NEAR(progress.values.back(), 0.1, 1e-9);
}

} // namespace

} // namespace MIDIRendererTestsFile
