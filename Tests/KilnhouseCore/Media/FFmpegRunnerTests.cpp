/*
 * Checks the path from a conversion request to a finished FFmpeg run: the command line that is
 * built, the reading of progress lines, and what a run leaves behind when it succeeds, fails or is
 * cancelled. Functions without side effects are tested from tables. Runs that must fail use shell
 * scripts in a temporary helpers folder, while the FFmpegRuns fixture drives an installed FFmpeg
 * on sources generated by lavfi and skips when there is none. Failures are compared as the
 * sentence of the thrown BakeError. Where progress values are checked, the job is started with its
 * unit count before the run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "JobTestSupport.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Media/FFmpegRunner.h"
#include "KilnhouseCore/Media/MediaConverter.h"
#include "KilnhouseCore/Media/MediaProbe.h"
#include "KilnhouseCore/Media/WebPEncoder.h"
#include "ProcessTestSupport.h"
#include "TestSupport.h"

namespace FFmpegRunnerTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using Arguments = std::vector<std::string>;
using TestSupport::sentenceOf;

namespace {

// The names of this process's children that still exist, reaped or not.
std::vector<std::string> childProcesses() {
    // Matches on the parent's process ID, so grandchildren are not listed.
    std::vector<std::string> names;
    for (const auto& process : TestSupport::processes())
        if (process.parent == ::getpid())
            names.push_back(process.name);
    return names;
}

// Every expected command line below begins with these. -n makes FFmpeg refuse an output that
// already exists, -nostdin keeps it from reading the terminal, and -progress pipe:1 sends
// key=value lines to standard output, in the form progressFraction parses.
const Arguments leading = {"-hide_banner", "-nostdin",  "-n",     "-loglevel",
                           "error",        "-progress", "pipe:1", "-nostats"};

Arguments joined(std::initializer_list<Arguments> parts) {
    Arguments all;
    for (const Arguments& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(FFmpegRunner, CommandLines) {
    // Taken from the code under test, so the table doesn't break when the list of demuxers
    // changes; what is checked is where the list goes.
    const std::string media = MediaProbe::mediaDemuxers();
    const struct {
        const char* name;
        Arguments input;
        Arguments arguments;
        Arguments expected;
    } cases[] = {
        {"one input",
         {"-i", "file:/a/clip.mov"},
         {"-c:a", "flac"},
         joined({leading,
                 {"-format_whitelist", media, "-protocol_whitelist", "file", "-i", "file:/a/clip.mov", "-c:a",
                  "flac", "-threads", "0", "file:/out/x.flac"}})},
        {"two inputs, two fences",
         {"-i", "file:/a/1.mov", "-i", "file:/a/2.srt"},
         {},
         joined({leading,
                 {"-format_whitelist", media, "-protocol_whitelist", "file", "-i", "file:/a/1.mov",
                  "-format_whitelist", media, "-protocol_whitelist", "file", "-i", "file:/a/2.srt",
                  "-threads", "0", "file:/out/x.flac"}})},
        {"a seek stays in front of its fence",
         {"-ss", "5.000", "-i", "file:/a/clip.mov"},
         {},
         joined({leading,
                 {"-ss", "5.000", "-format_whitelist", media, "-protocol_whitelist", "file", "-i",
                  "file:/a/clip.mov", "-threads", "0", "file:/out/x.flac"}})},
        {"the reader inspection found, and our own list's readers only for it",
         {"-f", "mov", "-i", "file:/a/clip.mov", "-f", "concat", "-format_whitelist", "concat,png_pipe", "-i",
          "file:/w/list"},
         {},
         joined(
             {leading,
              {"-f", "mov", "-format_whitelist", media, "-protocol_whitelist", "file", "-i",
               "file:/a/clip.mov", "-f", "concat", "-format_whitelist", "concat,png_pipe",
               "-protocol_whitelist", "file", "-i", "file:/w/list", "-threads", "0", "file:/out/x.flac"}})},
    };
    // FFmpeg applies input options to the next -i alone, so both whitelists are repeated for each
    // input. They go directly before -i, behind the options the caller gave. An input that brings
    // its own -format_whitelist keeps it and gains just the protocol one. The output path arrives
    // bare and leaves with a file: prefix, after -threads 0.
    for (const auto& c : cases)
        EXPECT_EQ(MediaConverter::ffmpegCommandLine(c.input, c.arguments, "/out/x.flac"), c.expected)
            << c.name;
}

// The time is in microseconds and the duration in seconds, so 5000000 of 10 gives 0.5. Results are
// held between 0 and 1: -23000 gives 0, and 99 seconds of 10 give 1. Text that isn't wholly a
// number, a duration of zero or less and other keys give no value, which keeps an unusable line
// distinct from a real 0.
TEST(FFmpegRunner, ProgressFractions) {
    const struct {
        const char* line;
        double duration;
        std::optional<double> expected;
    } cases[] = {
        {"out_time_us=5000000", 10, 0.5},          {"out_time_us=N/A", 10, std::nullopt},
        {"out_time_us=", 10, std::nullopt},        {"out_time_us=12x", 10, std::nullopt},
        {"out_time_us=5000000", 0, std::nullopt},  {"out_time_us=5000000", -1, std::nullopt},
        {"out_time_us=-23000", 10, 0.0},           {"out_time_us=99000000", 10, 1.0},
        {"out_time_ms=5000000", 10, std::nullopt}, {"progress=continue", 10, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MediaConverter::progressFraction(c.line, c.duration), c.expected)
            << c.line << " " << c.duration;
}

// With four units, start and two completed units report 0, 0.25 and 0.5. Half of the third unit
// adds 0.125, making 0.625; the negative time falls back to the unit's start at 0.5; N/A reports
// nothing; and 20 seconds of 10 stop at the unit's end, 0.75.
TEST(FFmpegRunner, ProgressMovesThroughTheCurrentUnit) {
    JobTestSupport::Progress progress;
    const auto job = progress.job();
    job->start(4);
    job->completeUnit();
    job->completeUnit();
    const auto handler = MediaConverter::progressHandler(10, job);
    for (const char* line :
         {"out_time_us=5000000", "out_time_us=-5", "out_time_us=N/A", "out_time_us=20000000"})
        handler(line);
    const std::vector<double> expected = {0, 0.25, 0.5, 0.625, 0.5, 0.75};
    EXPECT_EQ(progress.values, expected);
}

// Stub programs stand in for FFmpeg: each gets the output path as its last argument.
struct Stubs {
    TestSupport::TemporaryFolder helpers;
    TestSupport::TemporaryFolder out;
    TestSupport::ScopedVariable variable{"KILNHOUSE_HELPERS"};
    // The variable and the system folders both lead to the temporary folder, so that a lookup
    // finds the test's own script, or nothing, rather than an installed FFmpeg.
    Stubs() {
        variable.set(helpers.path().string());
        ProcessRunner::testing::setSystemFolders({helpers.path()});
    }
    // The folder list outlives this object, so it is cleared for later tests. A destructor's body
    // runs before the members are destroyed, so the list stops naming the helpers folder before
    // that folder goes.
    ~Stubs() { ProcessRunner::testing::setSystemFolders({}); }
    fs::path ffmpeg(std::string_view script) { return helpers.addProgram("ffmpeg", script); }
};

// The last argument is "file:" and the output path.
constexpr std::string_view lastArgument = "for a; do last=$a; done; out=${last#file:}\n";

// An exit status of 0 is not enough: the output must exist and hold at least a byte. In the last
// case the error line sits between two lines of component chatter, and the sentence has to come
// from it rather than from the last line printed.
TEST(FFmpegRunner, FailedRunsGiveTheSentenceAndLeaveNothing) {
    const struct {
        const char* name;
        std::string body;
        const char* sentence;
    } cases[] = {
        {"exit 0 without a file", "exit 0\n",
         "Couldn't convert out.mp3. The media helper stopped unexpectedly."},
        {"a zero-byte file", ": > \"$out\"\nexit 0\n",
         "Couldn't convert out.mp3. The media helper stopped unexpectedly."},
        {"exit 1 after chatter and an error line",
         "echo data > \"$out\"\necho '[x] component chatter' >&2\necho 'Error opening output: No space left' "
         ">&2\n"
         "echo '[y] more chatter' >&2\nexit 1\n",
         "Couldn't convert out.mp3. The disk is full."},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so an output left by one can't affect the next.
        Stubs stubs;
        const fs::path ffmpeg = stubs.ffmpeg("#!/bin/sh\n" + std::string(lastArgument) + c.body);
        ConversionContext context;
        context.job = std::make_shared<BakeJob>();
        const fs::path output = stubs.out / "out.mp3";
        EXPECT_EQ(
            sentenceOf<BakeError>([&] { MediaConverter::runFFmpeg(ffmpeg, {}, {}, output, 1, context); }),
            c.sentence)
            << c.name;
        // The second and third scripts do create the output, so this shows that a failed run
        // removes it.
        EXPECT_FALSE(fs::exists(output)) << c.name;
    }
}

TEST(FFmpegRunner, MissingHelperSentences) {
    Stubs stubs; // an empty helpers folder and no system folders
    ConversionContext context;
    context.job = std::make_shared<BakeJob>();
    context.work = stubs.out.path();
    // The clip is never written: the absent helper has to be noticed before the source's contents
    // matter.
    SourceInfo source(stubs.out / "clip.mp4");
    EXPECT_EQ(sentenceOf<BakeError>([&] {
                  MediaConverter::convert(source, stubs.out / "clip.mp3", OutputFormat::mp3, context);
              }),
              "The media helper is missing from Calyxa.");
    EXPECT_EQ(sentenceOf<BakeError>(
                  [&] { MediaConverter::encodeWebP(stubs.out / "a.png", stubs.out / "a.webp", context); }),
              "WebP needs the media helper, which is missing.");
}

// The context has no job and no work folder, and nothing exists at /nowhere, so the recorded
// problem has to be thrown, word for word, before any of them is needed.
TEST(FFmpegRunner, SourceProblemComesFirst) {
    ConversionContext context;
    SourceInfo source("/nowhere/clip.mp4");
    source.problem = "clip.mp4 has no audio or video.";
    EXPECT_EQ(sentenceOf<BakeError>(
                  [&] { MediaConverter::convert(source, "/nowhere/x.mp3", OutputFormat::mp3, context); }),
              "clip.mp4 has no audio or video.");
}

// Quality from 0 to 1 becomes a whole percentage, rounded and not cut off: 0.855 gives 86, where
// truncation would give 85.
TEST(FFmpegRunner, StillWebPRoundsQuality) {
    const struct {
        double q;
        const char* expected;
    } cases[] = {{0.855, "86"}, {0.555, "56"}, {1, "100"}, {0.1, "10"}};
    for (const auto& c : cases) {
        const Arguments arguments = MediaConverter::stillWebPArguments(c.q);
        const auto found = std::find(arguments.begin(), arguments.end(), "-quality");
        ASSERT_NE(found, arguments.end());
        EXPECT_EQ(*(found + 1), c.expected) << c.q;
    }
}

// Real FFmpeg runs on generated sources.
class FFmpegRuns : public ::testing::Test {
  protected:
    // Skipping here keeps the test bodies from running, so they can dereference the optional path
    // without checking it. The job is left for each test to set.
    void SetUp() override {
        ffmpeg = ProcessRunner::tool("ffmpeg");
        if (!ffmpeg || !TestSupport::hasProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        context.work = folder.path();
    }
    TestSupport::TemporaryFolder folder;
    std::optional<fs::path> ffmpeg;
    JobTestSupport::Progress progress;
    ConversionContext context;
};

TEST_F(FFmpegRuns, ProgressNeverGoesBackAndReachesOne) {
    context.job = progress.job();
    context.job->start(1);
    const fs::path output = folder / "tone.wav";
    // The input brings its own whitelist because the generated source is read by lavfi; a
    // whitelist already given is kept.
    MediaConverter::runFFmpeg(
        *ffmpeg, {"-f", "lavfi", "-format_whitelist", "lavfi", "-i", "sine=frequency=440:duration=0.5"},
        {"-c:a", "pcm_s16le"}, output, 0.5, context);
    ASSERT_GT(fs::file_size(output), 0u);
    // The recorded values are read under the lock that Progress provides for them.
    std::lock_guard guard(progress.lock);
    ASSERT_FALSE(progress.values.empty());
    EXPECT_TRUE(std::is_sorted(progress.values.begin(), progress.values.end()));
    // The job has one unit, so a full unit is the whole job and the last report must be exactly 1.
    EXPECT_EQ(progress.values.back(), 1.0);
}

// The counterpart of the failed runs above: cleaning up after a failure must not delete a file
// that was there before. The sentence is compared by its beginning, since rfind from position 0
// returns 0 just for a prefix.
TEST_F(FFmpegRuns, ExistingOutputIsRefusedAndKept) {
    context.job = std::make_shared<BakeJob>();
    const fs::path output = folder.write("kept.wav", "mine");
    EXPECT_EQ(sentenceOf<BakeError>([&] {
                  MediaConverter::runFFmpeg(
                      *ffmpeg, {"-f", "lavfi", "-format_whitelist", "lavfi", "-i", "sine=duration=0.1"}, {},
                      output, 0.1, context);
              }).rfind("Couldn't convert kept.wav. ", 0),
              0u);
    EXPECT_EQ(TestSupport::readFile(output), "mine");
}

TEST_F(FFmpegRuns, CancelStopsAtOnce) {
    // Cancels from another thread as soon as the first progress record shows the encode under way.
    std::atomic<bool> cancelled = false;
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller;
    // The 0 reported by start is passed over by value > 0. The exchange lets a single report start
    // the thread: assigning to a std::thread that is still joinable would end the program.
    context.job = std::make_shared<BakeJob>([&](double value) {
        if (value > 0 && !cancelled.exchange(true))
            canceller = std::thread([&] {
                cancelledAt = std::chrono::steady_clock::now();
                context.job->cancel();
            });
    });
    context.job->start(1);
    const std::string sentence = sentenceOf<BakeError>([&] {
        // Ten minutes of 720p video keep the encoder busy long enough for the cancel to land
        // mid-run.
        MediaConverter::runFFmpeg(*ffmpeg,
                                  {"-f", "lavfi", "-format_whitelist", "lavfi", "-i",
                                   "testsrc2=size=1280x720:rate=30:duration=600"},
                                  {"-c:v", "libx264", "-preset", "medium"}, folder / "long.mp4", 600,
                                  context);
    });
    // Taken before the join, so waiting for the canceller isn't counted.
    const auto returnedAt = std::chrono::steady_clock::now();
    // The join also makes cancelledAt readable here without a race. No thread exists if no
    // progress was reported, and joining then would throw.
    if (canceller.joinable())
        canceller.join();
    EXPECT_EQ(sentence, "Cancelled. No files were saved.");
    // Without a cancel, cancelledAt was never set and the comparison below would mean nothing.
    ASSERT_TRUE(cancelled);
    EXPECT_LT(returnedAt - cancelledAt, std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(folder / "long.mp4"));
    // A child that was killed but not waited for would still be listed, so an empty list requires
    // both.
    EXPECT_EQ(childProcesses(), std::vector<std::string>{});
}

} // namespace

} // namespace FFmpegRunnerTestsFile
