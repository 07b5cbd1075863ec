/*
 * Checks what MediaConverter makes of a clip at two levels. The argument tests feed hand-written
 * clip details to the builders and compare the ffmpeg argument lists word for word, so order and
 * spelling count. The run tests generate short clips with ffmpeg in the fixture's folder, convert
 * them with the fixture's context, and inspect the results through probes, archive listings and
 * raw bytes. In both, duration and frame rate are set by hand on SourceInfo rather than measured,
 * which lets a test claim a length the file does not have.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Media/ExtraMediaOutputs.h"
#include "KilnhouseCore/Media/MediaProbe.h"
#include "MediaTestSupport.h"
#include "TestSupport.h"

namespace ExtraMediaOutputsTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using Arguments = std::vector<std::string>;
using TestSupport::sentenceOf;

namespace {

// The shared start of the waveform, subtitle, ringtone and APNG command lines. Only the waveform
// check compares it in full; the other three skip it by its length, so an argument added here must
// be one that all four builders emit.
const Arguments leading = {"-hide_banner",
                           "-nostdin",
                           "-n",
                           "-loglevel",
                           "error",
                           "-format_whitelist",
                           MediaProbe::mediaDemuxers(),
                           "-protocol_whitelist",
                           "file",
                           "-i",
                           "file:/in/clip.mp4"};

// Nothing creates this path; the argument tests need only the name and the two numbers. A zero
// stands for an unknown duration or rate.
SourceInfo clip(double duration, double frameRate) {
    SourceInfo source("/in/clip.mp4");
    source.duration = duration;
    source.frameRate = frameRate;
    return source;
}

// Requires count to be no larger than the list, since the start iterator would otherwise pass the
// end.
Arguments after(const Arguments& all, std::size_t count) {
    return {all.begin() + static_cast<long>(count), all.end()};
}

// Looks at the first occurrence of the key only. The end test must come before found + 1 is
// formed, and a key in last place counts as absent because no value follows it.
std::string valueAfter(const Arguments& arguments, const std::string& key) {
    const auto found = std::find(arguments.begin(), arguments.end(), key);
    return found == arguments.end() || found + 1 == arguments.end() ? "(absent)" : *(found + 1);
}

// The rate drops only when duration times frame rate exceeds 3000, and then becomes 3000 divided
// by the duration. Ten minutes at 30 fps is 18000 frames, so 3000 / 600 gives 5 fps; a minute is
// 1800 frames and gets no fps filter. With no known duration there is nothing to divide by, and
// the fixed -frames:v 3000 is the only bound.
TEST(ExtraMediaArguments, FramesAreThinnedToAboutThreeThousand) {
    const struct {
        const char* name;
        double duration;
        double frameRate;
        std::optional<std::int64_t> limit;
        const char* filters; // "(absent)" for none
    } cases[] = {
        {"ten minutes at 30 fps", 600, 30, {}, "fps=5.0000"},
        {"a minute at 30 fps", 60, 30, {}, "(absent)"},
        {"unknown rate judged at 25 fps", 200, 0, {}, "fps=15.0000"},
        {"unknown duration", 0, 30, {}, "(absent)"},
        {"bounded to 800", 10, 30, 800,
         "scale='if(gte(iw,ih),min(800,iw),-1)':'if(gte(iw,ih),-1,min(800,ih))'"},
        {"thinned and bounded", 1000, 24, 320,
         "fps=3.0000,scale='if(gte(iw,ih),min(320,iw),-1)':'if(gte(iw,ih),-1,min(320,ih))'"},
    };
    for (const auto& c : cases) {
        BakeOptions options;
        options.maxPixelSize = c.limit;
        const Arguments arguments = MediaConverter::framesArguments(clip(c.duration, c.frameRate),
                                                                    "/work/Holiday 100%/x-frames", options);
        // The first 14 arguments are the same for every row, which leaves the filter and the
        // output pattern to be checked separately. Unlike the shared start above, this list has no
        // -n.
        EXPECT_EQ(Arguments(arguments.begin(), arguments.begin() + 14),
                  (Arguments{"-hide_banner", "-nostdin", "-loglevel", "error", "-format_whitelist",
                             MediaProbe::mediaDemuxers(), "-protocol_whitelist", "file", "-i",
                             "file:/in/clip.mp4", "-frames:v", "3000", "-fps_mode", "passthrough"}))
            << c.name;
        EXPECT_EQ(valueAfter(arguments, "-vf"), c.filters) << c.name;
        // The output name is a numbering pattern in which %05d becomes the frame number, so a
        // percent sign in the folder name has to be doubled to be taken literally.
        EXPECT_EQ(arguments.back(), "file:/work/Holiday 100%%/x-frames/frame-%05d.png") << c.name;
    }
}

TEST(ExtraMediaArguments, OneCommandLinePerProduct) {
    const SourceInfo source = clip(30, 25);
    // The lambda builds the expected list from a copy, leaving the shared start untouched for the
    // checks below. The percent sign in 50%.png stays single here: with -update 1 the name is one
    // file and not a numbering pattern.
    EXPECT_EQ(MediaConverter::waveformArguments(source, "/out/50%.png"), [] {
        Arguments all = leading;
        all.insert(all.end(),
                   {"-filter_complex",
                    "aformat=channel_layouts=mono,showwavespic=s=2000x500:colors=0x2C7BE5:scale=sqrt",
                    "-frames:v", "1", "-update", "1", "file:/out/50%.png"});
        return all;
    }());
    EXPECT_EQ(
        after(MediaConverter::subtitleArguments(source, "/out/a.vtt", OutputFormat::vtt), leading.size()),
        (Arguments{"-map", "0:s:0", "-f", "webvtt", "file:/out/a.vtt"}));
    EXPECT_EQ(
        after(MediaConverter::subtitleArguments(source, "/out/a.srt", OutputFormat::srt), leading.size()),
        (Arguments{"-map", "0:s:0", "-f", "srt", "file:/out/a.srt"}));
    // The fade's start and length add up to the cut: 38 + 2 = 40 seconds.
    EXPECT_EQ(after(MediaConverter::ringtoneArguments(source, "/out/a.m4r"), leading.size()),
              (Arguments{"-vn", "-t", "40", "-af", "afade=t=out:st=38:d=2", "-c:a", "aac", "-b:a", "256k",
                         "-f", "ipod", "file:/out/a.m4r"}));
    // The side is the smaller of the limit and 640: no limit gives 640, 320 stays 320, and 1000
    // comes down to 640. Spelling out the type of the first row lets the bare braces of the others
    // convert to it.
    for (const auto& [limit, side] : {std::pair<std::optional<std::int64_t>, std::string>{{}, "640"},
                                      {320, "320"},
                                      {640, "640"},
                                      {1000, "640"}}) {
        BakeOptions options;
        options.maxPixelSize = limit;
        EXPECT_EQ(after(MediaConverter::apngArguments(source, "/out/a.apng", options), leading.size()),
                  (Arguments{"-an", "-vf",
                             "fps=15,scale='if(gte(iw,ih),min(" + side + ",iw),-1)':'if(gte(iw,ih),-1,min(" +
                                 side + ",ih))'",
                             "-plays", "0", "-f", "apng", "file:/out/a.apng"}))
            << side;
    }
}

TEST(ExtraMediaArguments, SoundBecomesVideoOfItsCoverOrItsWaveform) {
    // The frame rate is zero, as for a source that is only sound; the output rates come from the
    // filters, 2 fps for a cover and 30 for a waveform.
    const SourceInfo source = clip(30, 0);
    const Arguments tail = {"-c:v", "libx264", "-preset",   "medium",     "-b:v",
                            "2M",   "-tag:v",  "avc1",      "-c:a",       "aac",
                            "-b:a", "192k",    "-movflags", "+faststart", "file:/out/a.mp4"};
    // Differs from the shared start by -progress pipe:1 and -nostats, which send machine-readable
    // progress to standard output.
    const Arguments head = {
        "-hide_banner",        "-nostdin", "-n",       "-loglevel",         "error",
        "-progress",           "pipe:1",   "-nostats", "-format_whitelist", MediaProbe::mediaDemuxers(),
        "-protocol_whitelist", "file",     "-i",       "file:/in/clip.mp4"};
    // The cover is fitted inside 1280x720 and centred on padding: a square one becomes 720x720
    // with 280 pixels on each side. The loop repeats that one picture without end, so -shortest is
    // what stops the video when the sound does.
    Arguments cover = head;
    cover.insert(cover.end(),
                 {"-filter_complex",
                  "[0:v:0]scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-"
                  "ih)/2,setsar=1,loop=-1:1,fps=2,format=yuv420p[v]",
                  "-map", "[v]", "-map", "0:a:0", "-shortest"});
    cover.insert(cover.end(), tail.begin(), tail.end());
    EXPECT_EQ(MediaConverter::audioVideoArguments(source, "/out/a.mp4", true), cover);
    // No -shortest here, because the drawn waves are made from the sound and end with it.
    Arguments waves = head;
    waves.insert(waves.end(),
                 {"-filter_complex",
                  "[0:a:0]showwaves=s=1280x720:mode=cline:colors=0x2C7BE5:rate=30,format=yuv420p[v]", "-map",
                  "[v]", "-map", "0:a:0"});
    waves.insert(waves.end(), tail.begin(), tail.end());
    EXPECT_EQ(MediaConverter::audioVideoArguments(source, "/out/a.mp4", false), waves);
}

// Real runs on clips made here.
class ExtraMediaRuns : public MediaTestSupport::MediaRuns {
  protected:
    // The duration passed in is stored as given and never compared with the file. A failed ffmpeg
    // run is reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
    SourceInfo make(const std::string& name, const Arguments& arguments, double duration,
                    double frameRate = 0) {
        const fs::path file = folder / name;
        EXPECT_TRUE(TestSupport::makeWithFFmpeg(file, arguments)) << name;
        SourceInfo source(file);
        source.duration = duration;
        source.frameRate = frameRate;
        return source;
    }
    // Mean volume in dB of a stretch of the sound.
    double meanVolume(const fs::path& file, const std::string& from, const std::string& length) {
        const std::string err =
            TestSupport::capture({"ffmpeg", "-hide_banner", "-nostdin", "-ss", from, "-t", length, "-i",
                                  "file:" + file.string(), "-af", "volumedetect", "-f", "null", "-"})
                .err;
        // The filter reports on standard error. The 13 skips the label, including its trailing
        // space, so that atof starts at the number. Real levels are not above 0 dB by any wide
        // margin, so 1000 marks a missing reading.
        const auto at = err.find("mean_volume: ");
        return at == std::string::npos ? 1000 : std::atof(err.c_str() + at + 13);
    }
};

// One second at 10 fps is 10 frames, far below 3000, so none may be dropped.
TEST_F(ExtraMediaRuns, FramesArchiveHoldsEveryFrameInOrder) {
    const SourceInfo source =
        make("clip.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-c:v", "libx264"},
             1, 10);
    const fs::path zip = folder / "clip.zip";
    MediaConverter::frames(source, zip, context);
    // The listing gives one entry name per line in archive order, so it also shows that the names
    // carry no folder prefix.
    const std::string names = TestSupport::capture({"unzip", "-Z1", zip.string()}).out;
    std::istringstream lines(names);
    std::vector<std::string> entries;
    for (std::string line; std::getline(lines, line);)
        entries.push_back(line);
    // Must stop the test on a mismatch, because front and back are undefined on an empty list.
    ASSERT_EQ(entries.size(), 10u) << names;
    EXPECT_EQ(entries.front(), "frame-00001.png");
    EXPECT_EQ(entries.back(), "frame-00010.png");
}

// The drawing needs a sample per column: short clips get fewer columns, or our sentence.
TEST_F(ExtraMediaRuns, ShortClipsWaveforms) {
    // At 8 kHz the clips hold 800, 160 and 8 samples. The second is drawn 864 columns wide, so the
    // width is not simply the file's own sample count. The third claims 0.05 seconds but holds
    // 0.001, so its stated duration cannot be relied on and the refusal has to come all the same.
    const struct {
        const char* name;
        const char* tone;
        double duration;
        const char* width; // empty: refused
    } cases[] = {
        {"a tenth of a second at 8 kHz", "sine=duration=0.1:sample_rate=8000", 0.1, "2000"},
        {"a fiftieth at 8 kHz", "sine=duration=0.02:sample_rate=8000", 0.02, "864"},
        {"longer than its samples say", "sine=duration=0.001:sample_rate=8000", 0.05, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SourceInfo clip = make("short.wav", {"-f", "lavfi", "-i", c.tone}, c.duration);
        const fs::path picture = folder / "short.png";
        // The rows share one picture name, so a picture left by an earlier row would make the
        // check for no output fail.
        fs::remove(picture);
        if (*c.width) {
            ASSERT_NO_THROW(MediaConverter::waveform(clip, picture, context));
            EXPECT_EQ(probe(picture, "v:0", "stream=width"), c.width);
        } else {
            EXPECT_EQ(sentenceOf<BakeError>([&] { MediaConverter::waveform(clip, picture, context); }),
                      "Couldn't convert short.png. It is too short to draw.");
            EXPECT_FALSE(fs::exists(picture));
        }
    }
}

TEST_F(ExtraMediaRuns, WaveformRingtoneAndAnimatedPNG) {
    // At 45 seconds the song is longer than the 40-second cut, so both the cut and the fade come
    // into play.
    const SourceInfo song =
        make("song.m4a", {"-f", "lavfi", "-i", "sine=frequency=330:duration=45", "-c:a", "aac"}, 45);
    const fs::path picture = folder / "song 100%.png";
    MediaConverter::waveform(song, picture, context);
    EXPECT_EQ(probe(picture, "v:0", "stream=width"), "2000");
    EXPECT_EQ(probe(picture, "v:0", "stream=height"), "500");

    const fs::path ringtone = folder / "song.m4r";
    MediaConverter::ringtone(song, ringtone, context);
    EXPECT_NEAR(std::atof(probe(ringtone, "a:0", "format=duration").c_str()), 40.0, 0.05);
    EXPECT_EQ(probe(ringtone, "a:0", "stream=codec_name"), "aac");
    // The fade: the last half second is far quieter than the body.
    EXPECT_LE(meanVolume(ringtone, "39.5", "0.5"), meanVolume(ringtone, "30", "0.5") - 10);

    const SourceInfo film =
        make("film.mp4",
             {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=10:duration=0.5", "-c:v", "libx264"}, 0.5, 10);
    // Bounds the longer side: 640x480 becomes 320x240. The setting stays in the context for the
    // rest of the test, so it comes after the waveform and ringtone runs.
    context.options.maxPixelSize = 320;
    const fs::path animated = folder / "film.apng";
    MediaConverter::apng(film, animated, context);
    EXPECT_EQ(probe(animated, "v:0", "stream=width"), "320");
    EXPECT_EQ(probe(animated, "v:0", "stream=height"), "240");
    // acTL: frame count, then the play count, 0 for forever.
    const std::string bytes = TestSupport::readFile(animated);
    const auto at = bytes.find("acTL");
    // Without this stop, adding 8 to npos would wrap round to a small offset and read unrelated
    // bytes.
    ASSERT_NE(at, std::string::npos);
    // Skips four bytes of chunk name and four of frame count. The expected string is built by
    // count because a literal of zero bytes would end at the first one.
    EXPECT_EQ(bytes.substr(at + 8, 4), std::string(4, '\0'));
}

TEST_F(ExtraMediaRuns, SubtitleTrackIsExtracted) {
    const fs::path srt = folder.write("in.srt", "1\n00:00:00,200 --> 00:00:00,800\nFirst line\n\n"
                                                "2\n00:00:01,000 --> 00:00:01,500\nSecond line\n\n");
    const SourceInfo film = make("film.mkv",
                                 {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2", "-i",
                                  "file:" + srt.string(), "-c:v", "libx264", "-c:s", "srt"},
                                 2, 10);
    const fs::path out = folder / "film.srt";
    MediaConverter::subtitles(film, out, OutputFormat::srt, context);
    // An independent parser reads the file back, turning 00:00:00,200 into 0.2 seconds.
    const TestSupport::Outcome read = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import sys, srt\nfor s in srt.parse(open(sys.argv[1], encoding='utf-8').read()):\n"
         "    print(s.start.total_seconds(), s.content)",
         out.string()});
    // The text is compared only where the script ran to its end, which takes a Python that has the
    // srt module.
    if (read.status == 0) {
        EXPECT_EQ(read.out, "0.2 First line\n1.0 Second line\n");
    }
    const fs::path vtt = folder / "film.vtt";
    MediaConverter::subtitles(film, vtt, OutputFormat::vtt, context);
    EXPECT_TRUE(TestSupport::readFile(vtt).starts_with("WEBVTT"));

    // This clip has no subtitle stream, so the map of 0:s:0 matches nothing. The failure must give
    // the sentence about unreadable subtitles and leave no output file.
    const SourceInfo bare =
        make("bare.mp4",
             {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=0.3", "-c:v", "libx264"}, 0.3, 10);
    EXPECT_EQ(
        sentenceOf<BakeError>(
            [&] { MediaConverter::subtitles(bare, folder / "bare.srt", OutputFormat::srt, context); }),
        "The subtitles couldn't be read. Picture-based subtitles (like DVD or Blu-ray) can't become text.");
    EXPECT_FALSE(fs::exists(folder / "bare.srt"));
}

TEST_F(ExtraMediaRuns, SoundBecomesVideoOfItsCoverOrAWaveform) {
    const SourceInfo plain = make("plain.mp3", {"-f", "lavfi", "-i", "sine=duration=1"}, 1);
    const fs::path cover = folder / "cover.png";
    ASSERT_TRUE(TestSupport::makeWithFFmpeg(
        cover, {"-f", "lavfi", "-i", "color=c=orange:size=300x300", "-frames:v", "1"}));
    // The picture is stored as an attached picture in the tag, the usual form of an MP3 cover, so
    // the file has a video stream although it is a sound.
    const SourceInfo art = make("art.mp3",
                                {"-f", "lavfi", "-i", "sine=duration=1", "-i", "file:" + cover.string(),
                                 "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "png",
                                 "-disposition:v", "attached_pic", "-id3v2_version", "3"},
                                1);
    EXPECT_TRUE(MediaProbe::probeHasCover(art.url));
    EXPECT_FALSE(MediaProbe::probeHasCover(plain.url));

    const fs::path fromCover = folder / "art.mp4";
    MediaConverter::audioVideo(art, fromCover, OutputFormat::mp4, context);
    EXPECT_EQ(probe(fromCover, "v:0", "stream=width"), "1280");
    // The rate tells which drawing was used: 2 fps belongs to the cover and 30 to the waveform.
    EXPECT_EQ(probe(fromCover, "v:0", "stream=avg_frame_rate"), "2/1");
    EXPECT_EQ(probe(fromCover, "a:0", "stream=codec_name"), "aac");
    const fs::path fromWaves = folder / "plain.mov";
    MediaConverter::audioVideo(plain, fromWaves, OutputFormat::mov, context);
    EXPECT_EQ(probe(fromWaves, "v:0", "stream=height"), "720");
    EXPECT_EQ(probe(fromWaves, "v:0", "stream=codec_name"), "h264");
    EXPECT_NEAR(std::atof(probe(fromWaves, "v:0", "format=duration").c_str()), 1.0, 0.1);

    // Without ffprobe every sound draws its waveform.
    TestSupport::BareMachine machine;
    EXPECT_FALSE(MediaProbe::probeHasCover(art.url));
    EXPECT_EQ(sentenceOf<BakeError>([&] { MediaConverter::ringtone(art, folder / "x.m4r", context); }),
              "The media helper is missing from Calyxa.");
}

} // namespace

} // namespace ExtraMediaOutputsTestsFile
