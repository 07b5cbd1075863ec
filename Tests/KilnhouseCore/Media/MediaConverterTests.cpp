/*
 * Checks media conversion at two levels. The MediaConverterRuns tests ask for the planned ffmpeg
 * run of an invented clip and compare its input, arguments and output as plain values. The
 * MediaConversions fixture makes small sources in a temporary folder, passes them through
 * MediaConverter::convert and reads the results back with ffprobe or webpmux. Its SetUp fills the
 * shared ConversionContext and skips the test where the tools are absent, which also covers the
 * AnimatedWebPSources tests derived from it. Several tests look at the work and output folders
 * afterwards, because a conversion must leave nothing behind there, whether it succeeds or fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Media/AnimatedWebP.h"
#include "KilnhouseCore/Media/MediaConverter.h"
#include "TestSupport.h"

namespace MediaConverterTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using Arguments = std::vector<std::string>;
using TestSupport::sentenceOf;

namespace {

// Gives a marker text instead of an iterator past the end, both when the key is missing and when
// it is the last argument, so a lost option shows up as a failed comparison and not as a crash.
std::string valueAfter(const Arguments& arguments, const std::string& key) {
    const auto found = std::find(arguments.begin(), arguments.end(), key);
    return found == arguments.end() || found + 1 == arguments.end() ? "(absent)" : *(found + 1);
}

// Sets no job, unlike the fixture's SetUp: these contexts serve to plan a run, not to carry one
// out. The work folder is compared as a path and is not created.
ConversionContext contextWith(double quality, std::optional<std::int64_t> maxPixelSize = {}) {
    ConversionContext context;
    context.options.jpegQuality = quality;
    context.options.maxPixelSize = maxPixelSize;
    context.work = "/work-folder";
    return context;
}

// The measures are stated by hand, so the path need not exist. A duration of 0 stands for an
// unknown one, as in the second still-frame case.
SourceInfo clip(double duration) {
    SourceInfo source("/clips/clip.mp4");
    source.duration = duration;
    source.pixelWidth = 1920;
    source.pixelHeight = 1080;
    source.frameRate = 30;
    return source;
}

// Whole lists are compared, so a changed order fails as well as a changed value. The "-q:a" of 1
// for quality 0.8 is a truncation: 10 * (1 - 0.8) is slightly less than 2 in doubles.
TEST(MediaConverterRuns, AudioKeepsOnlyAudioAndMetadata) {
    const auto run =
        MediaConverter::conversionRun(clip(10), "/out/clip.mp3", OutputFormat::mp3, contextWith(0.8));
    // The "file:" prefix makes ffmpeg read the rest as a file name, even where a colon in the path
    // would look like a protocol.
    EXPECT_EQ(run.input, (Arguments{"-i", "file:/clips/clip.mp4"}));
    EXPECT_EQ(run.arguments, (Arguments{"-vn", "-sn", "-dn", "-map_metadata", "0", "-c:a", "libmp3lame",
                                        "-q:a", "1", "-id3v2_version", "3"}));
    EXPECT_EQ(run.output, "/out/clip.mp3");
    EXPECT_EQ(run.duration, 10);
}

// The frame comes from half the duration: 10 s gives "-ss 5.000", and an unknown duration of 0
// gives the first frame. "-ss" stands before "-i" so that ffmpeg seeks in the input instead of
// decoding up to that point. Only the JPEG row carries a "-q:v", since PNG is lossless.
TEST(MediaConverterRuns, StillFrames) {
    const struct {
        const char* name;
        double duration;
        OutputFormat format;
        Arguments input;
        Arguments arguments;
    } cases[] = {
        {"jpeg from the middle",
         10,
         OutputFormat::jpeg,
         {"-ss", "5.000", "-i", "file:/clips/clip.mp4"},
         {"-frames:v", "1", "-vf", "scale='max(2,trunc((iw)/2)*2)':'max(2,trunc((ih)/2)*2)'", "-c:v", "mjpeg",
          "-q:v", "6", "-update", "1"}},
        {"png of unknown duration",
         0,
         OutputFormat::png,
         {"-ss", "0.000", "-i", "file:/clips/clip.mp4"},
         {"-frames:v", "1", "-vf", "scale='max(2,trunc((iw)/2)*2)':'max(2,trunc((ih)/2)*2)'", "-c:v", "png",
          "-update", "1"}},
    };
    for (const auto& c : cases) {
        const auto run =
            MediaConverter::conversionRun(clip(c.duration), "/out/x", c.format, contextWith(0.8));
        EXPECT_EQ(run.input, c.input) << c.name;
        EXPECT_EQ(run.arguments, c.arguments) << c.name;
        // A still reports no duration even when its clip lasts 10 s, in contrast to the audio and
        // animation runs.
        EXPECT_EQ(run.duration, 0) << c.name;
    }
}

// The caller's limit can lower the 640 pixel cap but not raise it: 320 gives 320, while 1000 and
// no limit both give 640.
TEST(MediaConverterRuns, AnimationSizesAndQuality) {
    const struct {
        std::optional<std::int64_t> limit;
        const char* side;
    } sizes[] = {{{}, "640"}, {320, "320"}, {1000, "640"}, {640, "640"}};
    for (const auto& size : sizes) {
        // The cap applies to the longer side, and -1 lets ffmpeg derive the other from the aspect
        // ratio: 1920x1080 under 640 becomes 640x360. The inner min keeps a smaller source from
        // being enlarged. The single quotes stop the commas from being read as separators between
        // filters.
        const std::string filter = "scale='if(gte(iw,ih),min(" + std::string(size.side) +
                                   ",iw),-1)':'if(gte(iw,ih),-1,min(" + size.side + ",ih))'";
        // A GIF palette holds at most 256 colours, so the frames are split in two: one branch
        // computes a palette from the clip, the other is drawn with it. The quality of 0.8 leaves
        // no trace in these arguments.
        const auto gif = MediaConverter::conversionRun(clip(4), "/out/a.gif", OutputFormat::gif,
                                                       contextWith(0.8, size.limit));
        EXPECT_EQ(
            gif.arguments,
            (Arguments{
                "-an", "-filter_complex",
                "[0:v]fps=12," + filter +
                    ":flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither="
                    "bayer:bayer_scale=4",
                "-loop", "0"}))
            << size.side;
        // Quality 0.855 is 85.5 on the encoder's scale, which must come out as 85. The pixel
        // format with an alpha plane keeps transparency.
        const auto webp = MediaConverter::conversionRun(clip(4), "/out/a.webp", OutputFormat::webp,
                                                        contextWith(0.855, size.limit));
        EXPECT_EQ(webp.arguments, (Arguments{"-an", "-vf", "fps=15," + filter, "-c:v", "libwebp_anim",
                                             "-loop", "0", "-quality", "85", "-pix_fmt", "yuva420p"}))
            << size.side;
        EXPECT_EQ(webp.duration, 4);
    }
    // Truncated, where the still WebP rounds.
    EXPECT_EQ(valueAfter(MediaConverter::conversionRun(clip(4), "/out/a.webp", OutputFormat::webp,
                                                       contextWith(0.555))
                             .arguments,
                         "-quality"),
              "55");
}

// The stream copy is written to the work folder and not to /out/a.mkv, so a copy that fails
// halfway does not touch the target. MKVCopiesStreamsOrReencodes shows what follows such a
// failure. Only the folder and the end of the file name are checked here.
TEST(MediaConverterRuns, MKVRemuxesIntoTheWorkFolder) {
    const auto run =
        MediaConverter::conversionRun(clip(4), "/out/a.mkv", OutputFormat::mkv, contextWith(0.8));
    EXPECT_EQ(run.arguments, (Arguments{"-map", "0", "-c", "copy"}));
    EXPECT_TRUE(run.remux);
    EXPECT_EQ(run.output.parent_path(), "/work-folder");
    EXPECT_TRUE(run.output.filename().string().ends_with("-remux.mkv"));
}

// Real conversions of sources made here, checked with ffprobe.
class MediaConversions : public ::testing::Test {
  protected:
    // Asks both ProcessRunner and TestSupport for ffmpeg, since the converter and the tests each
    // start programs of their own. GTEST_SKIP returns from SetUp at once, so the context stays
    // unfilled, and googletest then does not run the test body.
    void SetUp() override {
        if (!ProcessRunner::tool("ffmpeg") || !TestSupport::hasProgram("ffmpeg") ||
            !TestSupport::hasProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        context.job = std::make_shared<BakeJob>();
        // Kept apart from the targets, which go directly into the temporary folder, so that tests
        // can demand an empty work folder after a conversion.
        context.work = folder / "work";
        fs::create_directories(context.work);
        context.options.jpegQuality = 0.8;
    }

    // A 0.4 s 160x120 clip at 10 fps with a sine tone, or the 5.1(side) AC3 given.
    SourceInfo make(const std::string& name, const Arguments& arguments, double duration, bool video = true) {
        const fs::path path = folder / name;
        // An EXPECT, because the ASSERT macros return without a value and so do not compile in a
        // function that returns a SourceInfo. After a failure here the test goes on with a source
        // that may not exist.
        EXPECT_TRUE(TestSupport::makeWithFFmpeg(path, arguments)) << name;
        SourceInfo source(path);
        source.duration = duration;
        // These figures are recorded whatever the arguments really produced. A test that depends
        // on another recorded size must overwrite them, as the odd-size test does.
        if (video) {
            source.pixelWidth = 160;
            source.pixelHeight = 120;
            source.frameRate = 10;
        }
        return source;
    }
    // Four H.264 frames and a short AAC tone: one video and one audio stream, which is why the
    // stream counts further down are 1 for audio targets and 2 for video targets.
    SourceInfo film() {
        return make("film.mp4",
                    {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=0.4", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=0.4", "-c:v", "libx264", "-c:a", "aac", "-shortest"},
                    0.4);
    }

    // ffprobe's answer for one entry of the first stream of a kind, e.g. ("a", "codec_name").
    std::string probe(const fs::path& file, const std::string& stream, const std::string& entry) {
        // The output options strip section wrappers and key names, so ffprobe prints the bare
        // value. A file without such a stream yields an empty string, which then fails the
        // comparison.
        std::string value =
            TestSupport::capture({"ffprobe", "-v", "error", "-select_streams", stream + ":0", "-show_entries",
                                  "stream=" + entry, "-of", "default=noprint_wrappers=1:nokey=1",
                                  "file:" + file.string()})
                .out;
        // The line end has to go, or "h264\n" would not equal "h264". The test for an empty string
        // comes first because back() on one is undefined.
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.pop_back();
        return value;
    }
    int streams(const fs::path& file) {
        // Prints one line per stream, so the number of newlines is the number of streams.
        const std::string out =
            TestSupport::capture({"ffprobe", "-v", "error", "-show_entries", "stream=index", "-of", "csv=p=0",
                                  "file:" + file.string()})
                .out;
        return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
    }
    double duration(const fs::path& file) {
        const std::string out =
            TestSupport::capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                  "default=noprint_wrappers=1:nokey=1", "file:" + file.string()})
                .out;
        // atof gives 0 for text that is not a number, so a failed probe reads as a length of 0 and
        // misses the expected one.
        return std::atof(out.c_str());
    }

    TestSupport::TemporaryFolder folder;
    // googletest builds a new fixture object for each test, so a maxPixelSize set in one test does
    // not reach the next.
    ConversionContext context;
};

// The codec tells apart formats that share an extension: m4a and alac both write .m4a files, but
// hold aac and alac. The single stream shows that the picture was dropped. The tolerance of 0.1 s
// leaves room for lossy encoders, which work in whole blocks: an AAC frame of 1024 samples lasts
// about 23 ms at 44.1 kHz.
TEST_F(MediaConversions, AudioFormats) {
    const SourceInfo source = film();
    const struct {
        OutputFormat format;
        const char* name;
        const char* codec;
    } cases[] = {
        {OutputFormat::mp3, "a.mp3", "mp3"},       {OutputFormat::m4a, "a.m4a", "aac"},
        {OutputFormat::wav, "a.wav", "pcm_s16le"}, {OutputFormat::aiff, "a.aiff", "pcm_s16be"},
        {OutputFormat::flac, "a.flac", "flac"},    {OutputFormat::alac, "b.m4a", "alac"},
        {OutputFormat::ogg, "a.ogg", "vorbis"},    {OutputFormat::opus, "a.opus", "opus"},
        {OutputFormat::aac, "a.aac", "aac"},       {OutputFormat::wma, "a.wma", "wmav2"},
    };
    for (const auto& c : cases) {
        const fs::path target = folder / c.name;
        // ASSERT ends the test here, since the probes below would otherwise report a missing file
        // several times over.
        ASSERT_NO_THROW(MediaConverter::convert(source, target, c.format, context)) << c.name;
        EXPECT_EQ(probe(target, "a", "codec_name"), c.codec) << c.name;
        EXPECT_EQ(streams(target), 1) << c.name;
        EXPECT_NEAR(duration(target), 0.4, 0.1) << c.name;
    }
}

// One sine is copied to six channels to get a 5.1(side) source without a video stream, hence the
// false passed to make. A channel count of 2 shows that ffmpeg mixed the sound down; the presets
// ask for this with "aformat=channel_layouts=mono|stereo" for both formats.
TEST_F(MediaConversions, SurroundIsDownmixedForStereoOnlyEncoders) {
    const SourceInfo source = make("surround.ac3",
                                   {"-f", "lavfi", "-i", "sine=duration=0.3", "-af",
                                    "pan=5.1(side)|FL=c0|FR=c0|FC=c0|LFE=c0|SL=c0|SR=c0", "-c:a", "ac3"},
                                   0.3, false);
    for (const auto& [format, name] :
         {std::pair{OutputFormat::wma, "s.wma"}, {OutputFormat::opus, "s.opus"}}) {
        const fs::path target = folder / name;
        ASSERT_NO_THROW(MediaConverter::convert(source, target, format, context)) << name;
        EXPECT_EQ(probe(target, "a", "channels"), "2") << name;
    }
}

// Besides the codec, the tag is checked, because players use it to decide whether they can open a
// stream: HEVC in MP4 may be tagged hev1 or hvc1, and hvc1 is the one wanted. An empty tag in the
// table means that it is not compared, as for WebM.
TEST_F(MediaConversions, VideoFormats) {
    const SourceInfo source = film();
    const struct {
        OutputFormat format;
        const char* name;
        const char* codec;
        const char* tag;
    } cases[] = {
        {OutputFormat::mp4, "v.mp4", "h264", "avc1"},      {OutputFormat::mov, "v.mov", "h264", "avc1"},
        {OutputFormat::m4v, "v.m4v", "h264", "avc1"},      {OutputFormat::hevc, "h.mp4", "hevc", "hvc1"},
        {OutputFormat::webm, "v.webm", "vp9", ""},         {OutputFormat::avi, "v.avi", "mpeg4", "XVID"},
        {OutputFormat::prores, "p.mov", "prores", "apcn"},
    };
    for (const auto& c : cases) {
        const fs::path target = folder / c.name;
        ASSERT_NO_THROW(MediaConverter::convert(source, target, c.format, context)) << c.name;
        EXPECT_EQ(probe(target, "v", "codec_name"), c.codec) << c.name;
        if (*c.tag) {
            EXPECT_EQ(probe(target, "v", "codec_tag_string"), c.tag) << c.name;
        }
        EXPECT_EQ(probe(target, "v", "width"), "160") << c.name;
        EXPECT_EQ(streams(target), 2) << c.name;
        EXPECT_NEAR(duration(target), 0.4, 0.11) << c.name;
    }
    // Checked outside the loop because the table has no column for a profile. It agrees with the
    // tag apcn, which stands for ProRes 422 Standard.
    EXPECT_EQ(probe(folder / "p.mov", "v", "profile"), "Standard");
}

// Covers both ways to an MKV: the stream copy, and the encoder that takes over when the copy
// fails.
TEST_F(MediaConversions, MKVCopiesStreamsOrReencodes) {
    const SourceInfo source = film();
    const fs::path copied = folder / "copied.mkv";
    MediaConverter::convert(source, copied, OutputFormat::mkv, context);
    EXPECT_EQ(probe(copied, "v", "codec_name"), "h264");
    EXPECT_EQ(streams(copied), 2);
    // The copy was made in this folder, so an empty folder shows that it was moved out and not
    // left as a duplicate.
    EXPECT_TRUE(fs::is_empty(context.work));

    // B-frames in AVI carry no timestamps Matroska can take, so the copy fails.
    const SourceInfo avi =
        make("packed.avi",
             {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=0.4", "-c:v", "mpeg4", "-bf", "2"},
             0.4);
    const fs::path encoded = folder / "encoded.mkv";
    MediaConverter::convert(avi, encoded, OutputFormat::mkv, context);
    // The source holds mpeg4, which a copy would have kept, so h264 can come only from encoding
    // again.
    EXPECT_EQ(probe(encoded, "v", "codec_name"), "h264");
    // The failed copy must be cleared away too.
    EXPECT_TRUE(fs::is_empty(context.work));
}

// At 160 pixels the source lies below the 640 cap for animations, so the GIF keeps its width.
TEST_F(MediaConversions, AnimationsAndStills) {
    const SourceInfo source = film();
    const struct {
        OutputFormat format;
        const char* name;
        const char* codec;
        const char* width;
    } cases[] = {
        {OutputFormat::gif, "a.gif", "gif", "160"},
        {OutputFormat::jpeg, "a.jpg", "mjpeg", "160"},
        {OutputFormat::png, "a.png", "png", "160"},
    };
    for (const auto& c : cases) {
        const fs::path target = folder / c.name;
        ASSERT_NO_THROW(MediaConverter::convert(source, target, c.format, context)) << c.name;
        EXPECT_EQ(probe(target, "v", "codec_name"), c.codec) << c.name;
        EXPECT_EQ(probe(target, "v", "width"), c.width) << c.name;
    }
    // A "%" in the name is no frame-number pattern.
    const fs::path pattern = folder / "take%03d.png";
    ASSERT_NO_THROW(MediaConverter::convert(source, pattern, OutputFormat::png, context));
    EXPECT_TRUE(fs::exists(pattern));
    // This is the name ffmpeg's image writer would make of the pattern for its first frame.
    EXPECT_FALSE(fs::exists(folder / "take001.png"));
    // The same rule holds for a "%" in a folder name, tried here with the JPEG preset.
    const fs::path inFolder = folder / "q%d" / "still.jpg";
    fs::create_directories(inFolder.parent_path());
    ASSERT_NO_THROW(MediaConverter::convert(source, inFolder, OutputFormat::jpeg, context));
    EXPECT_TRUE(fs::exists(inFolder));

    const fs::path webp = folder / "a.webp";
    ASSERT_NO_THROW(MediaConverter::convert(source, webp, OutputFormat::webp, context));
    // Without webpmux the test still demands that the conversion does not throw, but leaves the
    // contents unchecked.
    if (TestSupport::hasProgram("webpmux")) {
        const std::string info = TestSupport::capture({"webpmux", "-info", webp.string()}).out;
        EXPECT_NE(info.find("animation"), std::string::npos) << info;
        EXPECT_NE(info.find("Canvas size: 160 x 120"), std::string::npos) << info;
    }
}

// The sentence must begin with the name of the target, out.mp3, and not with that of the source.
// Searching backwards from position 0 matches only at the very start, so the rest of the wording
// stays open.
TEST_F(MediaConversions, FailureNamesTheTarget) {
    SourceInfo source(folder.write("broken.mp4", "not a video"));
    source.duration = 1;
    const std::string sentence = sentenceOf<BakeError>(
        [&] { MediaConverter::convert(source, folder / "out.mp3", OutputFormat::mp3, context); });
    EXPECT_EQ(sentence.rfind("Couldn't convert out.mp3. ", 0), 0u) << sentence;
    EXPECT_FALSE(fs::exists(folder / "out.mp3"));
}

// Video with 4:2:0 colour stores one colour sample for each 2x2 block, so both sides have to be
// even. 161x91 is cut to 160x90. A limit of 101 on 160x120 gives 101 by 101 * 120 / 160 = 75.75,
// cut to 100x74. One pixel would be cut to 0, so a minimum applies: 2, or 16 for HEVC.
TEST_F(MediaConversions, OddSizesBecomeEvenForEveryVideoEncoder) {
    SourceInfo odd = make(
        "odd.mkv", {"-f", "lavfi", "-i", "testsrc2=size=161x91:rate=10:duration=0.3", "-c:v", "ffv1"}, 0.3);
    // Replaces the 160x120 that make records.
    odd.pixelWidth = 161;
    odd.pixelHeight = 91;
    const SourceInfo wide = film();
    SourceInfo dot(folder / "dot.gif");
    // ImageMagick writes two frames of 10 hundredths of a second each, so the smallest possible
    // picture is still an animation.
    ASSERT_TRUE(TestSupport::run(
        {"/usr/bin/convert", "-size", "1x1", "-delay", "10", "xc:red", "xc:blue", dot.url.string()}));
    dot.family = FileFamily::animation;
    dot.pixelWidth = 1;
    dot.pixelHeight = 1;
    const struct {
        const char* name;
        // A reference, so odd, wide and dot must outlive the table.
        const SourceInfo& source;
        std::optional<std::int64_t> limit;
        OutputFormat format;
        const char* size;
    } cases[] = {
        {"odd source to mp4", odd, {}, OutputFormat::mp4, "160x90"},
        {"odd source to mov", odd, {}, OutputFormat::mov, "160x90"},
        {"odd source to m4v", odd, {}, OutputFormat::m4v, "160x90"},
        {"odd source to hevc", odd, {}, OutputFormat::hevc, "160x90"},
        {"odd limit to mp4", wide, 101, OutputFormat::mp4, "100x74"},
        {"odd limit to hevc", wide, 101, OutputFormat::hevc, "100x74"},
        {"one pixel to mp4", dot, {}, OutputFormat::mp4, "2x2"},
        {"one pixel to hevc", dot, {}, OutputFormat::hevc, "16x16"},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Assigned for every row, also when empty, so the 101 of one row does not carry over to
        // the next.
        context.options.maxPixelSize = c.limit;
        // A separate name per row keeps the result of an earlier row from being measured in its
        // place.
        const fs::path target = folder / ("even" + std::to_string(index++) + ".mp4");
        ASSERT_NO_THROW(MediaConverter::convert(c.source, target, c.format, context)) << c.name;
        EXPECT_EQ(probe(target, "v", "width") + "x" + probe(target, "v", "height"), c.size) << c.name;
    }
}

// The delays differ within one file on purpose: a conversion that assumed a constant frame rate
// would get the total or the single delays wrong. GIF counts in hundredths of a second, so "-delay
// 10" is 100 ms, and the uneven file lasts 1.6 s in total.
TEST_F(MediaConversions, AnimationsKeepEveryFrameAndItsDelay) {
    struct Case {
        fs::path gif;
        std::vector<int> delays; // milliseconds
    };
    std::vector<Case> cases;
    const fs::path ants = "/usr/lib/libreoffice/share/tipoftheday/marchingants.gif";
    // An extra sample, used where LibreOffice has installed it.
    if (fs::exists(ants))
        cases.push_back({ants, {250, 250}});
    if (TestSupport::hasProgram("/usr/bin/convert")) {
        const fs::path uneven = folder / "uneven.gif";
        ASSERT_TRUE(
            TestSupport::run({"/usr/bin/convert", "-size", "31x17", "-delay", "10", "xc:red", "-delay", "50",
                              "xc:green", "-delay", "100", "xc:blue", "-loop", "0", uneven.string()}));
        cases.push_back({uneven, {100, 500, 1000}});
    }
    if (cases.empty())
        GTEST_SKIP() << "no animation to test with";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gif.string());
        // No duration, size or frame rate is filled in, so the timing has to come from the file
        // itself.
        SourceInfo source(c.gif);
        source.family = FileFamily::animation;
        double total = 0;
        for (int delay : c.delays)
            total += delay / 1000.0;
        const fs::path mp4 = folder / (c.gif.stem().string() + ".mp4");
        ASSERT_NO_THROW(MediaConverter::convert(source, mp4, OutputFormat::mp4, context));
        // Barely more than one hundredth of a second, the unit of GIF delays, so losing even the
        // shortest frame of 100 ms is noticed.
        EXPECT_NEAR(duration(mp4), total, 0.011);

        const fs::path webp = folder / (c.gif.stem().string() + ".webp");
        ASSERT_NO_THROW(MediaConverter::convert(source, webp, OutputFormat::webp, context));
        if (!TestSupport::hasProgram("webpmux"))
            continue;
        // Frame lines read "  1:  width height alpha x y duration ...".
        std::istringstream info(TestSupport::capture({"webpmux", "-info", webp.string()}).out);
        std::vector<int> delays;
        for (std::string line; std::getline(info, line);) {
            std::istringstream fields(line);
            std::string number, width, height, alpha, x, y;
            int delay = 0;
            // Keeps a line only if a seventh field reads as an integer and the first ends in a
            // colon. Headings drop out: "Canvas size: 31 x 17" has just five fields. The
            // extraction comes first in the condition, so number is not empty when back() is
            // called.
            if (fields >> number >> width >> height >> alpha >> x >> y >> delay && number.back() == ':')
                delays.push_back(delay);
        }
        // Compares number, order and length of the frames, so two frames merged into one would
        // fail even though the total stays the same.
        EXPECT_EQ(delays, c.delays);
    }
}

TEST_F(MediaConversions, UndecodableSoundGetsOurSentence) {
    // A WAV of 36-bit samples: a header FFmpeg reads, samples no decoder takes.
    std::string wav = "RIFF";
    // Appends the lowest byte first, as RIFF files require: le(36, 2) writes 0x24 and then 0x00.
    const auto le = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            wav += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    // The RIFF size counts what follows it: 4 bytes for "WAVE", 24 for the format chunk with its
    // header and 8 for the data header make 36, plus 75 bytes of samples.
    le(36 + 75, 4);
    wav += "WAVEfmt ";
    // The format chunk has to agree with itself. Three channels of 36 bits, each rounded up to 5
    // bytes, give 15 bytes per sample frame, and 8000 frames a second give 120000 bytes.
    le(16, 4);
    le(1, 2);
    le(3, 2);
    le(8000, 4);
    le(120000, 4);
    le(15, 2);
    le(36, 2);
    wav += "data";
    le(75, 4);
    wav += std::string(75, '\x11');
    SourceInfo source(folder.write("deep.wav", wav));
    source.family = FileFamily::audio;
    // 75 bytes of samples at 15 bytes a frame are 5 frames.
    source.duration = 5.0 / 8000;
    const std::string sentence = sentenceOf<BakeError>(
        [&] { MediaConverter::convert(source, folder / "deep.mp3", OutputFormat::mp3, context); });
    // The complete sentence is compared here: the target's name, followed by a plain reason and
    // not ffmpeg's own words.
    EXPECT_EQ(sentence,
              "Couldn't convert deep.mp3. Its sound or picture is in a form that can't be decoded.");
    EXPECT_FALSE(fs::exists(folder / "deep.mp3"));
}

// A playlist or a concat list posing as a video names files elsewhere: neither inspection nor any
// conversion may open them.
TEST_F(MediaConversions, PlaylistsAndListsReachNoOtherFile) {
    // A valid clip outside the chosen folder, with a copy beside the lists. If a list were
    // followed, there would be something to convert, so a refusal cannot be put down to a missing
    // or damaged segment.
    const fs::path secret = folder / "elsewhere" / "secret.ts";
    fs::create_directories(secret.parent_path());
    ASSERT_TRUE(TestSupport::makeWithFFmpeg(
        secret, {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
                 "sine=duration=1", "-c:v", "libx264", "-c:a", "aac", "-shortest", "-f", "mpegts"}));
    const fs::path chosen = folder / "chosen";
    fs::create_directories(chosen);
    fs::copy_file(secret, chosen / "beside.ts");
    // A complete playlist with one segment, which ffmpeg could play if it were let through. ffmpeg
    // goes by content more than by name, so the video extension does not hide it.
    const auto hls = [](const std::string& segment) {
        return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + segment +
               "\n#EXT-X-ENDLIST\n";
    };
    const auto concat = [](const std::string& file) { return "ffconcat version 1.0\nfile '" + file + "'\n"; };
    // Each kind of reference is tried: absolute path, "file:" address, relative path out of the
    // folder, and a neighbour in the same folder.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"absolute.mp4", hls(secret.string())},    {"url.mkv", hls("file:" + secret.string())},
        {"up.avi", hls("../elsewhere/secret.ts")}, {"beside.mp4", hls("beside.ts")},
        {"list.mkv", concat(secret.string())},     {"listbeside.avi", concat("beside.ts")},
    };
    const fs::path out = folder / "out";
    fs::create_directories(out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = chosen / c.name;
        TestSupport::writeFile(input, c.text);
        const SourceInfo inspected = SourceInspector::inspect(input);
        EXPECT_NE(inspected.family, FileFamily::video);
        EXPECT_NE(inspected.family, FileFamily::audio);

        // Even a file taken for a video (changed since it was inspected) is opened as media only.
        SourceInfo taken(input);
        // Filled in by hand to get past the inspection, so the refusal has to come from the
        // conversion itself.
        taken.family = FileFamily::video;
        taken.hasAudio = true;
        taken.duration = 1;
        taken.pixelWidth = 160;
        taken.pixelHeight = 120;
        // One format for each kind of run: encoding, stream copy, sound alone, still frame and
        // animation.
        for (const auto& [format, extension] : {std::pair{OutputFormat::mp4, ".mp4"},
                                                {OutputFormat::mkv, ".mkv"},
                                                {OutputFormat::mp3, ".mp3"},
                                                {OutputFormat::png, ".png"},
                                                {OutputFormat::gif, ".gif"}}) {
            const fs::path target = out / (input.stem().string() + extension);
            EXPECT_THROW(MediaConverter::convert(taken, target, format, context), BakeError) << extension;
            EXPECT_FALSE(fs::exists(target)) << extension;
        }
    }
    // Looks at the whole folder, so a partial file under another name would be noticed as well.
    EXPECT_TRUE(fs::is_empty(out));
}

} // namespace

namespace {

// Adds nothing to the fixture. It gives the WebP tests a suite name of their own and passes on
// SetUp and the helpers.
class AnimatedWebPSources : public MediaConversions {};

// make records 160x120 for this 64x48 source, so the expected 64 and 48 have to come from the
// frames in the file and not from the SourceInfo.
TEST_F(AnimatedWebPSources, BecomeVideoAndStill) {
    // Four frames of 100 ms each.
    const SourceInfo source = make("moving.webp",
                                   {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.4", "-c:v",
                                    "libwebp_anim", "-loop", "0"},
                                   0.4);
    const fs::path mp4 = folder / "moving.mp4";
    ASSERT_NO_THROW(MediaConverter::convert(source, mp4, OutputFormat::mp4, context));
    EXPECT_EQ(probe(mp4, "v", "codec_name"), "h264");
    EXPECT_EQ(probe(mp4, "v", "width"), "64");
    EXPECT_NEAR(duration(mp4), 0.4, 0.1);
    const fs::path png = folder / "moving.png";
    ASSERT_NO_THROW(MediaConverter::convert(source, png, OutputFormat::png, context));
    EXPECT_EQ(probe(png, "v", "height"), "48");
}

// Here the sentence names the source, cut.webp, and not the target as in FailureNamesTheTarget:
// the reading fails, before there is anything to encode.
TEST_F(AnimatedWebPSources, DamagedAnimationNamesTheFile) {
    const SourceInfo made = make("moving.webp",
                                 {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.3", "-c:v",
                                  "libwebp_anim", "-loop", "0"},
                                 0.3);
    std::string bytes = TestSupport::readFile(made.url);
    // Keeps the first two thirds. The header stays whole, so the file still presents itself as an
    // animation, while its end is missing.
    bytes.resize(bytes.size() * 2 / 3);
    SourceInfo source(folder.write("cut.webp", bytes));
    source.duration = 0.3;
    const std::string sentence = sentenceOf<BakeError>(
        [&] { MediaConverter::convert(source, folder / "cut.mp4", OutputFormat::mp4, context); });
    EXPECT_EQ(sentence, "Couldn't read the animation in cut.webp.");
    EXPECT_FALSE(fs::exists(folder / "cut.mp4"));
}

} // namespace

namespace {

// A named pipe with no writer would block a read for good: it is neither taken for an animation nor
// unpacked, and fails at once as a damaged animation does.
TEST(AnimatedWebP, NamedPipeIsRefused) {
    // A plain TEST without the fixture, so it also runs where ffmpeg is not installed.
    const TestSupport::TemporaryFolder folder;
    const fs::path pipe = folder / "pipe.webp";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The braces fill options, job and work in that order. The work folder is not created.
    const ConversionContext context{{}, std::make_shared<BakeJob>(), folder / "work"};
    EXPECT_FALSE(AnimatedWebP::isAnimated(pipe));
    EXPECT_EQ(sentenceOf<BakeError>([&] { AnimatedWebP::unpack(pipe, context); }),
              "Couldn't read the animation in pipe.webp.");
}

// 3.001 s at 1000 frames a second make 3001 frames, one more than allowed. The noise makes
// neighbouring frames differ, so the encoder cannot merge them and lower the count, and lossless
// coding preserves those differences. At 4x4 pixels it is the number of frames, not their size,
// that is refused.
TEST_F(AnimatedWebPSources, MoreThanThreeThousandFramesAreRefused) {
    const SourceInfo source =
        make("long.webp",
             {"-f", "lavfi", "-i", "color=size=4x4:rate=1000:duration=3.001", "-vf", "noise=alls=100:allf=t",
              "-c:v", "libwebp_anim", "-lossless", "1", "-loop", "0"},
             3.001);
    EXPECT_EQ(sentenceOf<BakeError>(
                  [&] { MediaConverter::convert(source, folder / "long.mp4", OutputFormat::mp4, context); }),
              "long.webp has too many or too large frames.");
    // A refusal must not leave unpacked frames behind.
    EXPECT_TRUE(fs::is_empty(context.work));
}

} // namespace

} // namespace MediaConverterTestsFile
