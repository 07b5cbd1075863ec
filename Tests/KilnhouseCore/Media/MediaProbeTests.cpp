/*
 * Checks MediaProbe from four sides: the sentence made from a failed run, the record read from
 * ffprobe's JSON, the commands a probe runs, and real files made by FFmpeg. The report tests hand
 * text straight to probeFromReport. The run tests put FakeProbeTool in place of ffprobe, set its
 * answers first, then call probe, and some read back the log of arguments. Whole records are
 * compared through expectProbe against an Expected, where an absent value stands for a report that
 * must give no record.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BuildPaths.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Media/MediaProbe.h"
#include "TestSupport.h"

namespace MediaProbeTestsFile {

using namespace KilnhouseCore;
using Probe = MediaProbe::Probe;
namespace fs = std::filesystem;

namespace {

// Probe's fields with every default spelled out, so cases can name only what they expect.
struct Expected {
    // In seconds; 0 also stands for a duration that is absent or unreadable.
    double duration = 0;
    bool hasAudio = false;
    bool hasVideo = false;
    // The size after rotation, so a 1920 by 1080 picture turned by a quarter is expected as 1080
    // by 1920. A value of 0 means the report gave no usable integer.
    std::int64_t width = 0;
    std::int64_t height = 0;
    double frameRate = 0;
    // Empty when no video stream counts or when the one that counts names no codec. A cover
    // picture's codec doesn't appear here.
    std::optional<std::string> videoCodec = std::nullopt;
    // Comes from the first audio stream, so it stays empty when that stream has no codec name,
    // even if a later one has.
    std::optional<std::string> audioCodec = std::nullopt;
    bool hasSubtitles = false;
};

// Having no record on both sides counts as a match and ends the check. The fatal assertion leaves
// this helper alone, not the test that called it, and keeps the lines below from dereferencing an
// empty optional. The record's demuxer isn't compared here, so tests that care about it check it
// themselves.
void expectProbe(const std::optional<Probe>& actual, const std::optional<Expected>& expected) {
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!expected)
        return;
    // Durations are read from decimal text or divided out of a packet count, so a small tolerance
    // is used rather than exact equality.
    EXPECT_NEAR(actual->duration, expected->duration, 1e-6);
    EXPECT_EQ(actual->hasAudio, expected->hasAudio);
    EXPECT_EQ(actual->hasVideo, expected->hasVideo);
    EXPECT_EQ(actual->width, expected->width);
    EXPECT_EQ(actual->height, expected->height);
    EXPECT_NEAR(actual->frameRate, expected->frameRate, 1e-3);
    EXPECT_EQ(actual->videoCodec, expected->videoCodec);
    EXPECT_EQ(actual->audioCodec, expected->audioCodec);
    EXPECT_EQ(actual->hasSubtitles, expected->hasSubtitles);
}

// A report with one video stream carrying the given extra fields, with a duration.
std::string videoReport(const std::string& fields) {
    // The extra fields go last in the stream object, so one that repeats width or height follows
    // the first value. The comma comes with the fields, because a trailing one would make the JSON
    // invalid. The duration keeps the record from being refused, as a silent video without one
    // would be.
    return R"({"format": {"duration": "10.0"}, "streams": [{"codec_type": "video", "codec_name": "h264",
               "width": 1920, "height": 1080)" +
           (fields.empty() ? "" : ", " + fields) + "}]}";
}

struct ReportCase {
    const char* name;
    std::string report;
    // Empty when the report must give no record at all, which differs from Expected{}, a record
    // with its defaults.
    std::optional<Expected> expected;
};

// The trace puts the case's name into failure messages. A fatal failure inside expectProbe returns
// to this loop, so the later cases still run.
void runReportCases(const std::vector<ReportCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectProbe(MediaProbe::probeFromReport(c.report), c.expected);
    }
}

} // namespace

// Feeds failure() the error text of a failed run and checks the whole sentence. Known causes are
// found even within a bracketed component line, as in the aac case; bracketed lines without one
// and blank lines fall back to the sentence about the helper stopping. Remaining text gives the
// general sentence about reading or writing, whatever its length or characters.
TEST(MediaProbeFailure, Sentence) {
    const std::string fallback = "Couldn't convert clip.mov. The media helper stopped unexpectedly.";
    const std::string eAcute = "\xC3\xA9";
    const std::string eCombining = "e\xCC\x81"; // e and a combining acute: one character
    std::string accents;
    std::string combined;
    // Gives 200 characters of two bytes and 200 of three, 1000 bytes for 400 visible characters,
    // so the accented case is long by either measure.
    for (int i = 0; i < 200; ++i) {
        accents += eAcute;
        combined += eCombining;
    }
    struct Case {
        const char* name;
        std::string errors;
        std::string sentence;
    };
    const Case cases[] = {
        {"empty", "", fallback},
        {"only component chatter", "[mov,mp4 @ 0x1] stream 0\n[in#0 @ 0x2] skipped\n", fallback},
        {"only blank lines", "\n  \t \n\n", fallback},
        // FFmpeg's own words never reach the user: each becomes a sentence of ours.
        {"damaged input",
         "[mov,mp4 @ 0x1] moov atom not found\nclip.mov: Invalid data found when processing input\n[x] "
         "done\n",
         "Couldn't convert clip.mov. It is damaged or isn't a media file that can be decoded."},
        {"bracketed decoding error", "first\n[aac @ 0x3] Error while decoding stream\n",
         "Couldn't convert clip.mov. It is damaged or isn't a media file that can be decoded."},
        {"no decoder", "Decoder (codec none) not found for input stream #0:0\n",
         "Couldn't convert clip.mov. Its sound or picture is in a form that can't be decoded."},
        {"a reader that opens other files", "[hls @ 0x4] Format not on whitelist 'aac,ac3'\n",
         "Couldn't convert clip.mov. It refers to other files, which Calyxa doesn't open."},
        {"encoder refuses the picture",
         "[libx264 @ 0x5] width not divisible by 2 (31x17)\nError initializing output stream 0:0 -- Error "
         "while opening encoder for output stream #0:0\n",
         "Couldn't convert clip.mov. The output format can't take its sound or picture as they are."},
        {"disk full", "av_interleaved_write_frame(): No space left on device\n",
         "Couldn't convert clip.mov. The disk is full."},
        {"too short to draw", "[Parsed_showwavespic_1 @ 0x6] Too few samples\n",
         "Couldn't convert clip.mov. It is too short to draw."},
        {"any other line", "\t  Invalid argument \t",
         "Couldn't convert clip.mov. The media helper couldn't read or write it."},
        {"a carriage return", "frame=1\r\n",
         "Couldn't convert clip.mov. The media helper couldn't read or write it."},
        {"a long line", std::string(300, 'x'),
         "Couldn't convert clip.mov. The media helper couldn't read or write it."},
        {"accented text", accents + combined,
         "Couldn't convert clip.mov. The media helper couldn't read or write it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessRunner::RunResult result;
        // The status is the same for all cases, so the differences between the sentences come from
        // the error text alone.
        result.status = 1;
        result.errors = c.errors;
        const BakeError error = MediaProbe::failure(result, "clip.mov");
        // The kind is media even for a full disk: the causes differ in their sentence, not in
        // their kind.
        EXPECT_EQ(error.kind(), BakeError::Kind::media);
        EXPECT_EQ(error.errorDescription(), c.sentence);
    }
}

// Covers how one record is drawn from several streams. A video stream marked attached_pic is
// passed over, so the mp3 with a 600 by 600 cover has no video, and the 1280 by 720 stream wins
// over the png before it and the vp9 after it. The first audio stream decides even without a codec
// name: the aac of the second isn't borrowed. A stream without codec_type counts for nothing.
TEST(MediaProbeReport, Streams) {
    // A wrong shape inside the report gives an empty stream list, while a top level that isn't an
    // object gives no record. One stray 7 empties the list, so the aac stream before it is lost
    // too. Sizes given as text or with a fraction become 0 without discarding their stream.
    runReportCases({
        {"cover picture only",
         R"({"format": {"duration": "180.5"}, "streams": [
               {"codec_type": "audio", "codec_name": "mp3"},
               {"codec_type": "video", "codec_name": "mjpeg", "width": 600, "height": 600,
                "avg_frame_rate": "0/0", "disposition": {"attached_pic": 1}}]})",
         Expected{.duration = 180.5, .hasAudio = true, .audioCodec = "mp3"}},
        {"cover picture first, then the real video",
         R"({"format": {"duration": "10"}, "streams": [
               {"codec_type": "video", "codec_name": "png", "width": 600, "height": 600,
                "disposition": {"attached_pic": 1}},
               {"codec_type": "video", "codec_name": "h264", "width": 1280, "height": 720,
                "avg_frame_rate": "25/1", "disposition": {"attached_pic": 0}},
               {"codec_type": "video", "codec_name": "vp9", "width": 640, "height": 480}]})",
         Expected{.duration = 10,
                  .hasVideo = true,
                  .width = 1280,
                  .height = 720,
                  .frameRate = 25,
                  .videoCodec = "h264"}},
        {"first audio stream decides, subtitles noticed",
         R"({"format": {"duration": "3"}, "streams": [
               {"codec_type": "subtitle", "codec_name": "mov_text"},
               {"codec_type": "audio"},
               {"codec_type": "audio", "codec_name": "aac"},
               {"codec_name": "opus"},
               {"codec_type": "data", "codec_name": "bin_data"}]})",
         Expected{.duration = 3, .hasAudio = true, .hasSubtitles = true}},
        {"empty streams", R"({"format": {"duration": "5"}, "streams": []})", Expected{.duration = 5}},
        {"streams not a list", R"({"format": {"duration": "5"}, "streams": {"codec_type": "audio"}})",
         Expected{.duration = 5}},
        {"a list holding a non-object counts as empty",
         R"({"format": {"duration": "5"}, "streams": [{"codec_type": "audio", "codec_name": "aac"}, 7]})",
         Expected{.duration = 5}},
        {"empty object", "{}", Expected{}},
        {"top level not an object", "[]", std::nullopt},
        {"not JSON", "Invalid data found when processing input", std::nullopt},
        {"nothing", "", std::nullopt},
        {"sizes that aren't integers",
         R"({"format": {"duration": "1"}, "streams": [
               {"codec_type": "video", "codec_name": "h264", "width": "1920", "height": 1080.5}]})",
         Expected{.duration = 1, .hasVideo = true, .videoCodec = "h264"}},
    });
}

// A usable rate is text that splits on slashes into two numbers with a positive divisor. Empty
// pieces are dropped, so "/50//2/" leaves 50 and 2 and gives 25, while "24/1/1" has three pieces
// and gives 0. An unusable rate doesn't cost the record, which is still expected.
TEST(MediaProbeReport, FrameRate) {
    struct Case {
        std::string field;
        double rate;
    };
    const Case cases[] = {
        {R"("avg_frame_rate": "30000/1001")", 30000.0 / 1001.0},
        {R"("avg_frame_rate": "25/1")", 25},
        {R"("avg_frame_rate": "0/0")", 0},
        {R"("avg_frame_rate": "25")", 0},
        {R"("avg_frame_rate": "abc/1")", 0},
        {R"("avg_frame_rate": "/50//2/")", 25},
        {R"("avg_frame_rate": "24/1/1")", 0},
        {R"("avg_frame_rate": "24/-1")", 0},
        {R"("avg_frame_rate": 25)", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // The last case passes no field at all, which leaves avg_frame_rate out of the report.
        const auto probe = MediaProbe::probeFromReport(videoReport(c.field));
        ASSERT_TRUE(probe);
        // Tight enough to tell 30000/1001, about 29.97003, from a rounded 29.97.
        EXPECT_NEAR(probe->frameRate, c.rate, 1e-9);
    }
}

// Width and height trade places when the rotation is an odd number of quarter turns in either
// direction: -450 is a full turn and another -90, so 1920 by 1080 becomes 1080 by 1920, while 180
// leaves it alone. A list holding something other than an object is ignored whole, so the -90
// before the stray text has no effect. Side data that isn't a list is ignored as well.
TEST(MediaProbeReport, Rotation) {
    struct Case {
        std::string sideData;
        std::int64_t width;
        std::int64_t height;
    };
    const Case cases[] = {
        {R"([{"side_data_type": "Display Matrix", "rotation": -90}])", 1080, 1920},
        {R"([{"rotation": 270}])", 1080, 1920},
        {R"([{"rotation": 90}])", 1080, 1920},
        {R"([{"rotation": 180}])", 1920, 1080},
        {R"([{"rotation": -450}])", 1080, 1920},
        {R"([{"rotation": 0}])", 1920, 1080},
        // The first integer rotation counts; text and other entries are passed over.
        {R"([{"side_data_type": "CPB"}, {"rotation": "90"}, {"rotation": 180}, {"rotation": 90}])", 1920,
         1080},
        {R"([{"rotation": -90}, "Display Matrix"])", 1920, 1080},
        {R"({"rotation": -90})", 1920, 1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sideData);
        const auto probe = MediaProbe::probeFromReport(videoReport(R"("side_data_list": )" + c.sideData));
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->width, c.width);
        EXPECT_EQ(probe->height, c.height);
    }
}

// The duration has to be text that reads as a number from its first character to its last: "1e2"
// gives 100, but " 12" and "12.5s" give 0, and so does the bare number 12.5. What a missing
// duration means depends on the streams: with sound the record stays, at 0, while a silent video
// gives none.
TEST(MediaProbeReport, Duration) {
    const std::string audio = R"([{"codec_type": "audio", "codec_name": "aac"}])";
    const std::string video = R"([{"codec_type": "video", "codec_name": "h264"}])";
    const std::string both = R"([{"codec_type": "video"}, {"codec_type": "audio"}])";
    const struct {
        std::string format;
        std::string streams;
        std::optional<double> duration; // none: no record
    } cases[] = {
        {R"({"duration": "12.5"})", audio, 12.5},
        {R"({"duration": "N/A"})", audio, 0},
        {R"({"duration": 12.5})", audio, 0},
        {R"({"duration": "12.5s"})", audio, 0},
        {R"({"duration": " 12"})", audio, 0},
        {R"({"duration": "1e2"})", audio, 100},
        {R"("not an object")", audio, 0},
        // Audio alone needs no duration; a video without one and without sound is unusable.
        {"{}", audio, 0},
        {R"({"format_name": "mov,mp4,m4a,3gp,3g2,mj2"})", video, std::nullopt},
        {R"({"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "duration": "N/A"})", video, std::nullopt},
        {R"({"format_name": "mov,mp4,m4a,3gp,3g2,mj2"})", both, 0},
        {R"({"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "duration": "4"})", video, 4},
    };
    for (const auto& c : cases) {
        // The same format text appears with different streams, so the trace needs both.
        SCOPED_TRACE(c.format + " " + c.streams);
        const auto probe =
            MediaProbe::probeFromReport(R"({"format": )" + c.format + R"(, "streams": )" + c.streams + "}");
        // Stops the test unless both sides agree on whether there is a record, so c.duration holds
        // a value when it is dereferenced below.
        ASSERT_EQ(probe.has_value(), c.duration.has_value());
        if (probe) {
            EXPECT_DOUBLE_EQ(probe->duration, *c.duration);
        }
    }
}

// The reader is kept for opening the file again; readers that open other files make no record.
TEST(MediaProbeReport, ReaderKeptAndListsRefused) {
    // The record keeps the first name of the comma-separated format_name, so a list starting
    // "mov,mp4" becomes mov. A name has to match as a whole: mov2 is refused although it begins
    // with mov. A report without format_name is still usable and has no reader to keep.
    const struct {
        const char* format;
        std::optional<std::string> demuxer;
        bool usable;
    } cases[] = {
        {R"({"format_name": "mov,mp4,m4a,3gp,3g2,mj2"})", "mov", true},
        {R"({"format_name": "matroska,webm"})", "matroska", true},
        {R"({"format_name": "wav"})", "wav", true},
        {"{}", std::nullopt, true},
        {R"({"format_name": "hls"})", std::nullopt, false},
        {R"({"format_name": "concat"})", std::nullopt, false},
        {R"({"format_name": "dash"})", std::nullopt, false},
        {R"({"format_name": "image2"})", std::nullopt, false},
        {R"({"format_name": "mov2"})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // A lone audio stream needs no duration, so a refusal here comes from the format name.
        const auto probe = MediaProbe::probeFromReport(R"({"format": )" + std::string(c.format) +
                                                       R"(, "streams": [{"codec_type": "audio"}]})");
        ASSERT_EQ(probe.has_value(), c.usable);
        if (probe) {
            EXPECT_EQ(probe->demuxer, c.demuxer);
        }
    }
}

// ffprobe's whole report of a Matroska file with video, sound and subtitles (FFmpeg 5.1, with tags
// and dispositions), and the same report broken.
TEST(MediaProbeReport, WholeReports) {
    const std::string report =
        TestSupport::readFile(fs::path(BuildPaths::fixtures) / "media" / "ffprobe-matroska.json");
    std::string badTitle = report;
    // Swaps the six characters of the quoted title for six that include the byte FF, which can't
    // occur in UTF-8; the JSON around it is untouched. If the fixture lost this title, find would
    // give npos and replace would throw.
    badTitle.replace(badTitle.find("\"Clip\""), 6, "\"Cl\xFFp\"");
    runReportCases({
        {"ffprobe's report", report,
         Expected{.duration = 2.023,
                  .hasAudio = true,
                  .hasVideo = true,
                  .width = 64,
                  .height = 48,
                  .frameRate = 25,
                  .videoCodec = "mpeg4",
                  .audioCodec = "aac",
                  .hasSubtitles = true}},
        {"N/A and missing fields",
         R"({"streams": [
               {"codec_name": "h264", "codec_type": "video", "width": "N/A", "avg_frame_rate": "0/0",
                "disposition": {"default": 1}, "tags": {"DURATION": "N/A"}},
               {"codec_type": "audio", "sample_rate": "N/A", "tags": {}}],
             "format": {"format_name": "matroska,webm", "duration": "N/A", "size": "N/A"}})",
         Expected{.hasAudio = true, .hasVideo = true, .videoCodec = "h264"}},
        {"escaped texts",
         R"({"streams": [{"codec_type": "vid\u0065o", "codec_name": "h\u0032\u0036\u0034", "width": 2,
                          "height": 2}], "format": {"duration": "1.5"}})",
         Expected{.duration = 1.5, .hasVideo = true, .width = 2, .height = 2, .videoCodec = "h264"}},
        {"cut short", report.substr(0, report.size() / 2), std::nullopt},
        {"a tag that isn't UTF-8", badTitle, std::nullopt},
        {"text after the report", report + "\nError", std::nullopt},
    });
    // expectProbe doesn't compare the demuxer, so the reader kept from the real report is checked
    // apart.
    EXPECT_EQ(MediaProbe::probeFromReport(report)->demuxer, "matroska");
}

// Sizes are JSON integers within 64 bits; of a repeated key the last counts.
TEST(MediaProbeReport, Integers) {
    // The largest signed 64-bit value is kept, and one more becomes 0 rather than wrapping round
    // or being clamped. A number written with a fraction or an exponent isn't an integer here even
    // when its value is whole, so 640.0 and 1e3 give 0.
    const struct {
        std::string width;
        std::int64_t expected;
    } cases[] = {
        {"640", 640},
        {"-0", 0},
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", 0},
        {"-9223372036854775809", 0},
        {"18446744073709551616", 0},
        {"1e3", 0},
        {"640.0", 0},
        {"null", 0},
        {"true", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // The report already holds "width": 1920; this one follows it.
        const auto probe = MediaProbe::probeFromReport(videoReport(R"("width": )" + c.width));
        ASSERT_TRUE(probe);
        // The second width replaces the first even when it is unusable: null gives 0, not the
        // earlier 1920. The height isn't repeated and stays 1080.
        EXPECT_EQ(probe->width, c.expected);
        EXPECT_EQ(probe->height, 1080);
    }
}

// A stand-in ffprobe that logs its arguments and answers from files the test writes.
class FakeProbeTool {
  public:
    // Installs the script as ffprobe in a temporary folder and points KILNHOUSE_HELPERS there, so
    // that probe runs it in place of an installed one. Both answers start as an empty object with
    // exit status 0; a test replaces those it cares about before it probes.
    FakeProbeTool() {
        const fs::path dir = folder_.path();
        // printf repeats its format, so the log gets one line per argument and then the closing
        // --. The argument -count_packets selects the count answer; other runs get the report
        // answer. The JSON is printed before the exit, so a run with a non-zero status still
        // delivers its text.
        std::string script = R"script(#!/bin/sh
dir='FOLDER'
printf '%s\n' "$@" -- >> "$dir/log"
case " $* " in *' -count_packets '*) answer=count ;; *) answer=report ;; esac
cat "$dir/$answer.json"
exit "$(cat "$dir/$answer.status")"
)script";
        // The placeholder is six characters long. It stands between single quotes in the script,
        // which keep a space in the path from splitting it.
        script.replace(script.find("FOLDER"), 6, dir.string());
        folder_.addProgram("ffprobe", script);
        helpers_.set(dir.string());
        answer("report", "{}");
        answer("count", "{}");
    }

    // The run is "report" or "count", the names the script looks up. A later call replaces the
    // earlier answer, which is how tests override the constructor's defaults. The status is
    // written as decimal text because the script passes the file's content to exit.
    void answer(const std::string& run, const std::string& json, int status = 0) {
        folder_.write(run + ".json", json);
        folder_.write(run + ".status", std::to_string(status));
    }

    // Each run's arguments, one per line, ended by "--".
    std::string log() const { return TestSupport::readFile(folder_ / "log"); }
    const fs::path& folder() const { return folder_.path(); }

  private:
    // Members are destroyed in reverse order, so the variable is let go before the folder it
    // names.
    TestSupport::TemporaryFolder folder_;
    TestSupport::ScopedVariable helpers_{"KILNHOUSE_HELPERS"};
};

// A Flash report with neither a duration nor a usable average rate, so both have to come from the
// second run.
const std::string flashReport = R"({"format": {"format_name": "swf"}, "streams": [
    {"codec_type": "video", "codec_name": "flv1", "width": 320, "height": 240, "avg_frame_rate": "0/0"}]})";

// The duration is the packet count divided by the rate: 300 packets at 25 a second give 12
// seconds. The expected frame rate comes from the second run too, as the first one says 0/0.
TEST(MediaProbeRun, FlashDurationFromPacketCount) {
    FakeProbeTool tool;
    tool.answer("report", flashReport);
    tool.answer("count",
                R"({"programs": [], "streams": [{"r_frame_rate": "25/1", "nb_read_packets": "300"}]})");
    const fs::path file = tool.folder() / "-movie:1.swf";
    expectProbe(MediaProbe::probe(file), Expected{.duration = 12,
                                                  .hasVideo = true,
                                                  .width = 320,
                                                  .height = 240,
                                                  .frameRate = 25,
                                                  .videoCodec = "flv1"});
    const std::string input = "file:" + file.string();
    // Both runs must carry the same limits right before the input: the readers listed by
    // mediaDemuxers and the file protocol alone.
    const std::string fence =
        "-format_whitelist\n" + MediaProbe::mediaDemuxers() + "\n-protocol_whitelist\nfile\n";
    // Compares the log as a whole, so an extra run, a changed order or a missing option fails the
    // test. The report run comes first, and the count run looks at the first video stream alone.
    EXPECT_EQ(tool.log(), "-v\nerror\n-print_format\njson\n-show_format\n-show_streams\n" + fence + input +
                              "\n--\n"
                              "-v\nerror\n-count_packets\n-select_streams\nv:0\n-show_entries\n"
                              "stream=nb_read_packets,r_frame_rate\n-of\njson\n" +
                              fence + input + "\n--\n");
}

// Without a duration from the second run, a silent Flash video gives no record. A well-formed
// answer is discarded when its run exits with 1, the packet count has to be text, and a rate of
// 0/1 is refused because the count can't be divided by it.
TEST(MediaProbeRun, UnusablePacketCounts) {
    struct Case {
        const char* name;
        std::string count;
        int status;
    };
    const Case cases[] = {
        {"count run fails", R"({"streams": [{"r_frame_rate": "25/1", "nb_read_packets": "300"}]})", 1},
        {"no streams", R"({"streams": []})", 0},
        {"no packet count", R"({"streams": [{"r_frame_rate": "25/1"}]})", 0},
        {"packet count not text", R"({"streams": [{"r_frame_rate": "25/1", "nb_read_packets": 300}]})", 0},
        {"zero rate", R"({"streams": [{"r_frame_rate": "0/1", "nb_read_packets": "300"}]})", 0},
        {"not JSON", "300 packets", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProbeTool tool;
        tool.answer("report", flashReport);
        tool.answer("count", c.count, c.status);
        EXPECT_FALSE(MediaProbe::probe(tool.folder() / "movie.swf"));
    }
}

// The first run settles the matter for these reports. An exit status of 1 outweighs valid JSON,
// and a mov without a duration isn't followed by a second run.
TEST(MediaProbeRun, ReportRunDecides) {
    struct Case {
        const char* name;
        std::string report;
        int status;
        bool record;
        int runs;
    };
    const Case cases[] = {
        {"good report", R"({"format": {"duration": "2"}, "streams": []})", 0, true, 1},
        {"non-zero exit", R"({"format": {"duration": "2"}, "streams": []})", 1, false, 1},
        {"not JSON", "moov atom not found", 0, false, 1},
        // Only Flash gets the packet count.
        {"video without duration", R"({"format": {"format_name": "mov,mp4,m4a,3gp,3g2,mj2"},
                                       "streams": [{"codec_type": "video"}]})",
         0, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tool for each case brings a new folder and so a new log. The script appends to its
        // log, so with a shared tool the runs would add up across cases.
        FakeProbeTool tool;
        tool.answer("report", c.report, c.status);
        EXPECT_EQ(MediaProbe::probe(tool.folder() / "movie.mp4").has_value(), c.record);
        const std::string log = tool.log();
        std::size_t runs = 0;
        // Each run closes its log entry with a line of --, so counting those lines counts runs.
        // The search resumes three characters later, past the dashes and the line feed.
        for (std::size_t at = log.find("--\n"); at != std::string::npos; at = log.find("--\n", at + 3))
            ++runs;
        EXPECT_EQ(runs, static_cast<std::size_t>(c.runs));
    }
}

TEST(MediaProbeRun, MissingTool) {
    const TestSupport::BareMachine machine;
    FakeProbeTool tool;
    fs::remove(tool.folder() / "ffprobe");
    EXPECT_FALSE(MediaProbe::probe(tool.folder() / "movie.mp4"));
}

// Probes real files with the installed FFmpeg programs. GoogleTest builds a new fixture for each
// test, so the files of one aren't seen by the other.
class MediaProbeRealFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, which lets make dereference
        // ffmpeg() without checking it.
        if (!ProcessRunner::ffmpeg() || !ProcessRunner::ffprobe())
            GTEST_SKIP() << "FFmpeg isn't installed";
    }

    // Makes a small file with the FFmpeg the lookup found.
    fs::path make(const std::string& name, const std::vector<std::string>& arguments) const {
        // A fatal assertion needs a function that returns void, so a failed conversion is recorded
        // and the path is returned anyway.
        const fs::path file = folder_ / name;
        EXPECT_TRUE(TestSupport::makeWithFFmpeg(file, arguments, ProcessRunner::ffmpeg()->string())) << name;
        return file;
    }

    TestSupport::TemporaryFolder folder_;
};

TEST_F(MediaProbeRealFiles, GeneratedMedia) {
    // FFmpeg applies an option to the file named after it. Alone, -t 2 limits the output; with the
    // tone appended it lands on the tone's input, so the picture has no end of its own and
    // -shortest stops the file when the sound does.
    const std::vector<std::string> picture{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t", "2"};
    const std::vector<std::string> tone{"-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
    // The first list is taken by value and the second appended to that copy, so picture and tone
    // serve several cases unchanged.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        fs::path file;
        Expected expected;
    };
    // The files are made while this array is filled, before the first probe. The cover case
    // attaches a single png frame to the sound and expects no video, as the report tests do for a
    // stream marked attached_pic.
    const Case cases[] = {
        {"video only, awkward name", make("-clip: 1.mp4", with(picture, {"-c:v", "mpeg4"})),
         Expected{.duration = 2,
                  .hasVideo = true,
                  .width = 64,
                  .height = 48,
                  .frameRate = 25,
                  .videoCodec = "mpeg4"}},
        {"video and sound",
         make("both.mkv", with(with(picture, tone), {"-c:v", "mpeg4", "-c:a", "aac", "-shortest"})),
         Expected{.duration = 2,
                  .hasAudio = true,
                  .hasVideo = true,
                  .width = 64,
                  .height = 48,
                  .frameRate = 25,
                  .videoCodec = "mpeg4",
                  .audioCodec = "aac"}},
        {"mp3", make("tone.mp3", with(tone, {"-c:a", "libmp3lame"})),
         Expected{.duration = 2, .hasAudio = true, .audioCodec = "mp3"}},
        {"mp3 with a cover picture",
         make("cover.mp3", with(tone, {"-f", "lavfi", "-i", "color=red:size=32x32:duration=1", "-map", "0",
                                       "-map", "1", "-frames:v", "1", "-c:a", "libmp3lame", "-c:v", "png",
                                       "-disposition:v", "attached_pic"})),
         Expected{.duration = 2, .hasAudio = true, .audioCodec = "mp3"}},
        // Flash reports no duration: the packet count supplies it.
        {"flash", make("movie.swf", with(picture, {"-c:v", "flv"})),
         Expected{.duration = 2,
                  .hasVideo = true,
                  .width = 64,
                  .height = 48,
                  .frameRate = 25,
                  .videoCodec = "flv1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto probe = MediaProbe::probe(c.file);
        ASSERT_TRUE(probe);
        // Encoders pad audio to whole frames.
        EXPECT_NEAR(probe->duration, c.expected.duration, 0.1);
        // Once the duration is known to be within a tenth of a second, the measured value replaces
        // the expected one, because expectProbe allows a millionth and would reject the padding.
        auto expected = c.expected;
        expected.duration = probe->duration;
        expectProbe(probe, expected);
    }
}

// The content decides, not the name: plain text called .mp4 gives no record. The second path is
// never created, and probe answers it the same way instead of throwing.
TEST_F(MediaProbeRealFiles, UnreadableFiles) {
    const fs::path text = folder_.path() / "notes.mp4";
    TestSupport::writeFile(text, "not a movie at all\n");
    EXPECT_FALSE(MediaProbe::probe(text));
    EXPECT_FALSE(MediaProbe::probe(folder_.path() / "missing.mp4"));
}

} // namespace MediaProbeTestsFile
