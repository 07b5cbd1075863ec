/*
 * Covers the three ways of combining media: pictures into a slideshow, clips into one file, and
 * subtitles into a film. The first half builds MediaRun values and compares the FFmpeg arguments
 * word for word, which needs neither media files nor FFmpeg. The second half makes small pictures
 * and clips, runs the converter on them and examines the results with ffprobe, decoded pixels or
 * subtitles read back. Argument order is part of what is checked, because FFmpeg applies options
 * to the input or output that follows them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Media/CombinedMedia.h"
#include "MediaTestSupport.h"
#include "Platform/Bitmap.h"
#include "TestSupport.h"

namespace CombinedMediaTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using Arguments = std::vector<std::string>;
using MediaConverter::MediaRun;
using TestSupport::ScopedVariable;
using TestSupport::sentenceOf;

namespace {

// A limit left out stays an empty optional, which the bounds tests use to reach each format's
// default size. The frame rate isn't set here, so slideshow tests assign it themselves.
BakeOptions optionsFor(OutputFormat format, double quality = 0.9, std::optional<std::int64_t> limit = {}) {
    BakeOptions options;
    options.format = format;
    options.jpegQuality = quality;
    options.maxPixelSize = limit;
    return options;
}

// Fills in by hand what inspection would find, so the run tests can use paths where no file
// exists. The demuxer is left alone and set only by the test that needs it.
SourceInfo media(const char* path, FileFamily family, std::int64_t w, std::int64_t h, double duration,
                 bool audio) {
    SourceInfo source(path);
    source.family = family;
    source.pixelWidth = w;
    source.pixelHeight = h;
    source.duration = duration;
    source.hasAudio = audio;
    return source;
}

TEST(SlideshowRuns, ThreePicturesAtOneFrameASecond) {
    BakeOptions options = optionsFor(OutputFormat::mp4);
    options.frameRate = 1;
    // The pictures are read as a numbered sequence. The frame rate stands before -i because there
    // it sets how long each picture lasts, and the one after the codec sets the output's rate.
    const MediaRun run = MediaConverter::slideshowRun("/work/x-frames", 3, "/out/show.mp4", options);
    EXPECT_EQ(run.input, (Arguments{"-framerate", "1", "-f", "image2", "-format_whitelist", "image2", "-i",
                                    "file:/work/x-frames/%05d.png"}));
    EXPECT_EQ(run.arguments,
              (Arguments{"-vf", "format=yuv420p", "-c:v", "libx264", "-preset", "medium", "-b:v", "6M", "-r",
                         "1", "-tag:v", "avc1", "-movflags", "+faststart", "-frames:v", "3"}));
    // Three pictures at one a second last 3 seconds; the two GIF pictures at four a second below
    // last 0.5.
    EXPECT_EQ(run.duration, 3);

    options.format = OutputFormat::gif;
    options.frameRate = 4;
    const MediaRun gif =
        MediaConverter::slideshowRun("/work/Holiday 100%/x-frames", 2, "/out/a.gif", options);
    // The folder's "%" would otherwise start a frame-number pattern of its own.
    EXPECT_EQ(gif.input.back(), "file:/work/Holiday 100%%/x-frames/%05d.png");
    // The stream is split because one copy is needed to work out the palette and the other to be
    // drawn with it.
    EXPECT_EQ(gif.arguments,
              (Arguments{"-filter_complex", "[0:v]split[a][b];[a]palettegen[p];[b][p]paletteuse", "-loop",
                         "0", "-frames:v", "2"}));
    EXPECT_EQ(gif.duration, 0.5);

    options.format = OutputFormat::webp;
    // 55.5 per cent must come out as 55: the quality is cut to a whole number, not rounded to 56.
    options.jpegQuality = 0.555;
    EXPECT_EQ(MediaConverter::slideshowRun("/f", 5, "/out/a.webp", options).arguments,
              (Arguments{"-c:v", "libwebp_anim", "-loop", "0", "-quality", "55", "-frames:v", "5"}));
}

TEST(SlideshowRuns, BoundsCanvasesAndFrameRates) {
    // With no limit a format uses its default, 1920 for MP4 and 640 for GIF. A given limit
    // replaces it, up to a ceiling of 3840 or 1280, so 5000 for MP4 gives 3840 while 800 for MOV
    // stays 800.
    const struct {
        OutputFormat format;
        std::optional<std::int64_t> limit;
        std::int64_t bound;
    } bounds[] = {{OutputFormat::mp4, {}, 1920},   {OutputFormat::mp4, 5000, 3840},
                  {OutputFormat::mov, 800, 800},   {OutputFormat::gif, {}, 640},
                  {OutputFormat::gif, 2000, 1280}, {OutputFormat::webp, 300, 300}};
    for (const auto& b : bounds)
        EXPECT_EQ(MediaConverter::slideshowBound(optionsFor(b.format, 0.9, b.limit)), b.bound)
            << b.format.rawValue() << " " << b.limit.value_or(0);

    // Sides are rounded down to even numbers but never below 2, because yuv420p halves the colour
    // planes in both directions. So 1001 × 601 becomes 1000 × 600, and 1 × 3 becomes 2 × 2.
    EXPECT_EQ(MediaConverter::slideshowCanvas(1920, 1440), (MediaConverter::Canvas{1920, 1440}));
    EXPECT_EQ(MediaConverter::slideshowCanvas(1001, 601), (MediaConverter::Canvas{1000, 600}));
    EXPECT_EQ(MediaConverter::slideshowCanvas(1, 3), (MediaConverter::Canvas{2, 2}));

    // Rates are held between 1 and 60, which also keeps zero and negative values out of the
    // division that gives the duration.
    for (const auto& [asked, used] : {std::pair{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {30, 30}, {60, 60}, {75, 60}})
        EXPECT_EQ(MediaConverter::slideshowFrameRate(asked), used) << asked;
}

TEST(JoinRuns, AudioIsResampledAndConcatenated) {
    SourceInfo sources[] = {media("/in/a.mp3", FileFamily::audio, 0, 0, 2.5, true),
                            media("/in/b.m4a", FileFamily::audio, 0, 0, 1.5, true)};
    // Only the second file has a reader, so only its -i is preceded by -f. The option has to stand
    // directly before the input it belongs to.
    sources[1].demuxer = "mov";
    const MediaRun run =
        MediaConverter::concatenationRun(sources, "/out/j.m4a", optionsFor(OutputFormat::m4a, 0.8));
    // Each file is opened with the reader inspection found for it.
    EXPECT_EQ(run.input, (Arguments{"-i", "file:/in/a.mp3", "-f", "mov", "-i", "file:/in/b.m4a"}));
    // The concat filter needs matching audio from each part, hence the same rate, sample format
    // and channel layout for both before they are joined.
    EXPECT_EQ(run.arguments,
              (Arguments{"-filter_complex",
                         "[0:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a0];"
                         "[1:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a1];"
                         "[a0][a1]concat=n=2:v=0:a=1[out]",
                         "-map", "[out]", "-c:a", "aac", "-b:a", "270k", "-f", "ipod"}));
    // The sum of the parts, 2.5 + 1.5.
    EXPECT_EQ(run.duration, 4);
}

TEST(JoinRuns, VideosAreFittedAndSilenceFillsClipsWithoutSound) {
    // The second clip has neither sound nor a known length, which tests the silence made for it:
    // the duration of 0 becomes 0.040 seconds instead of an empty stream.
    const SourceInfo withSilence[] = {media("/in/a.mp4", FileFamily::video, 1920, 1080, 2, true),
                                      media("/in/b.mov", FileFamily::video, 1280, 720, 0, false)};
    // The limit of 1280 scales the first clip's 1920 × 1080 to 1280 × 720, and that becomes the
    // canvas for both clips.
    const MediaRun run =
        MediaConverter::concatenationRun(withSilence, "/out/j.mp4", optionsFor(OutputFormat::mp4, 0.9, 1280));
    // Shared by both clips, since concat takes only pictures of equal size. Each is shrunk or
    // enlarged to fit, centred on the canvas with padding, and given square pixels and 30 frames a
    // second.
    const std::string fit =
        ":force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30,"
        "format=yuv420p";
    // Concat takes its inputs segment by segment, so the labels must run v0, a0, v1, a1, and a
    // clip without sound still has to supply audio. The bit rate works out at 0.07 bits per pixel
    // and frame: 1280 × 720 × 30 × 0.07 = 1,935,360.
    EXPECT_EQ(run.arguments,
              (Arguments{"-filter_complex",
                         "[0:v:0]scale=1280:720" + fit +
                             "[v0];"
                             "[0:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a0];"
                             "[1:v:0]scale=1280:720" +
                             fit +
                             "[v1];"
                             "anullsrc=r=48000:cl=stereo,atrim=duration=0.040[a1];"
                             "[v0][a0][v1][a1]concat=n=2:v=1:a=1[vout][aout]",
                         "-map",
                         "[vout]",
                         "-map",
                         "[aout]",
                         "-c:v",
                         "libx264",
                         "-preset",
                         "medium",
                         "-b:v",
                         "1935360",
                         "-tag:v",
                         "avc1",
                         "-c:a",
                         "aac",
                         "-b:a",
                         "192k",
                         "-movflags",
                         "+faststart"}));

    // Neither clip has sound, so the joined film gets no audio track. The odd size of the first
    // tests the rounding to even sides.
    const SourceInfo silent[] = {media("/in/a.mp4", FileFamily::video, 1921, 1081, 1, false),
                                 media("/in/b.mp4", FileFamily::video, 640, 480, 1, false)};
    const MediaRun quiet =
        MediaConverter::concatenationRun(silent, "/out/j.mp4", optionsFor(OutputFormat::hevc, 0.9));
    EXPECT_TRUE(quiet.arguments[1].ends_with("[v0][v1]concat=n=2:v=1:a=0[vout]")) << quiet.arguments[1];
    // 1921 × 1081 becomes 1920 × 1080, still taken from the first clip and not from the smaller
    // second one.
    EXPECT_TRUE(quiet.arguments[1].starts_with("[0:v:0]scale=1920:1080:")) << quiet.arguments[1];
    // Only the picture is mapped. A second -map would name an audio output that the filter graph
    // doesn't produce.
    EXPECT_EQ(std::count(quiet.arguments.begin(), quiet.arguments.end(), "-map"), 1);
    // HEVC takes the full rate, unlike the single-file preset.
    const Arguments tail(quiet.arguments.begin() + 4, quiet.arguments.end());
    EXPECT_EQ(tail, (Arguments{"-c:v", "libx265", "-x265-params", "log-level=error", "-b:v", "4354560",
                               "-tag:v", "hvc1", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"}));

    const MediaRun m4v =
        MediaConverter::concatenationRun(silent, "/out/j.m4v", optionsFor(OutputFormat::m4v, 0.9));
    // Looks at the last two arguments only, since M4V differs from the MP4 run in the container
    // named there.
    EXPECT_EQ(Arguments(m4v.arguments.end() - 2, m4v.arguments.end()), (Arguments{"-f", "ipod"}));
    // Begins after the same four arguments as the HEVC check. The bit rate of 0 makes libvpx-vp9
    // work by the constant quality given as -crf.
    const MediaRun webm =
        MediaConverter::concatenationRun(silent, "/out/j.webm", optionsFor(OutputFormat::webm, 0.8));
    EXPECT_EQ(Arguments(webm.arguments.begin() + 4, webm.arguments.end()),
              (Arguments{"-c:v", "libvpx-vp9", "-b:v", "0", "-crf", "30", "-row-mt", "1", "-deadline", "good",
                         "-cpu-used", "4", "-c:a", "libopus", "-b:a", "128k"}));
}

TEST(SubtitleMuxRuns, CodecLanguageAndTimestamps) {
    const SourceInfo video = media("/in/film.avi", FileFamily::video, 320, 240, 12, true);
    // The subtitle file is the second input, so it is mapped as 1:0. The question marks make the
    // film's picture and sound optional, so a film without an audio track doesn't stop the run.
    // Picture and sound are copied, and only the subtitles are encoded.
    const MediaRun mp4 = MediaConverter::subtitleRun(video, "/work/x-subtitles.srt", "/out/film.mp4", "nor");
    EXPECT_EQ(mp4.input, (Arguments{"-fflags", "+genpts", "-i", "file:/in/film.avi", "-f", "srt",
                                    "-format_whitelist", "srt", "-i", "file:/work/x-subtitles.srt"}));
    EXPECT_EQ(mp4.arguments, (Arguments{"-map", "0:v?", "-map", "0:a?", "-map", "1:0", "-c:v", "copy", "-c:a",
                                        "copy", "-c:s", "mov_text", "-metadata:s:s:0", "language=nor",
                                        "-disposition:s:0", "default", "-movflags", "+faststart"}));
    EXPECT_EQ(mp4.duration, 12);
    // The upper-case extension must be recognised as Matroska as well.
    const MediaRun mkv = MediaConverter::subtitleRun(video, "/w/s.srt", "/out/Film.MKV", "und");
    // Index 11 is the value after -c:s: three maps take places 0 to 5, the two copied codecs 6 to
    // 9, and -c:s itself 10.
    EXPECT_EQ(mkv.arguments[11], "srt");
    // Nothing follows the disposition, so the MP4-only -movflags option has been left out.
    EXPECT_EQ(mkv.arguments.back(), "default");
}

TEST(SubtitleMuxRuns, LanguageOfTheUserLocale) {
    // Bokmål is tagged with the general code for Norwegian, nor, and not with its own code nob.
    EXPECT_EQ(ISOLanguageName::alpha3("nb"), "nor");
    EXPECT_EQ(ISOLanguageName::alpha3("uk"), "ukr");
    // The lookup is by exact lower-case code. Anything it doesn't find, such as EN or eo, gives
    // und, the code for an undetermined language.
    EXPECT_EQ(ISOLanguageName::alpha3("EN"), "und");
    EXPECT_EQ(ISOLanguageName::alpha3("eo"), "und");
    // The first variable with a value decides, in the order LC_ALL, LC_MESSAGES, LANG. An empty
    // LC_ALL is passed over, so de_AT@euro gives ger, but C in LC_ALL counts as a value and gives
    // und although LC_MESSAGES names German. The country, encoding and modifier after the language
    // are ignored.
    const struct {
        std::optional<std::string> all, messages, lang;
        const char* code;
    } cases[] = {
        {{}, {}, "nb_NO.UTF-8", "nor"},   {"", "de_AT@euro", "fr_FR", "ger"}, {"C", "de_DE", {}, "und"},
        {{}, {}, "POSIX", "und"},         {{}, {}, "eo.UTF-8", "und"},        {{}, {}, {}, "und"},
        {"ja_JP.eucJP", {}, "en", "jpn"},
    };
    for (const auto& c : cases) {
        // Named objects, so they last until the end of the iteration and cover the call below. As
        // unnamed temporaries they would be gone before it.
        const ScopedVariable all("LC_ALL", c.all), messages("LC_MESSAGES", c.messages), lang("LANG", c.lang);
        EXPECT_EQ(MediaConverter::userLanguage(), c.code) << c.lang.value_or("-");
    }
}

// Real runs on pictures, clips and subtitles made here, checked with ffprobe.
class CombinedMediaRuns : public MediaTestSupport::MediaRuns {
  protected:
    // The base class goes first, and the quality is then set on the context that the tests pass to
    // the converter.
    void SetUp() override {
        MediaRuns::SetUp();
        context.options.jpegQuality = 0.8;
    }

    // A picture of one colour written by the image library, inspected as the engine would.
    SourceInfo picture(const std::string& name, int width, int height, std::uint8_t r, std::uint8_t g,
                       std::uint8_t b) {
        // The cast comes first so that the whole product is computed as size_t and not as int.
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = r;
            rgba[i + 1] = g;
            rgba[i + 2] = b;
            rgba[i + 3] = 255;
        }
        const fs::path file = folder / name;
        ImageConverter::write(Platform::Bitmap::fromRGBA(width, height, rgba), "public.png", file, 1);
        return SourceInspector::inspect(file);
    }
    // Family and duration are overwritten after inspection, so the converter works with the exact
    // values the test names and the expected totals don't depend on how an encoder padded the
    // clip.
    SourceInfo clip(const std::string& name, const Arguments& arguments, FileFamily family, double duration) {
        const fs::path file = folder / name;
        EXPECT_TRUE(TestSupport::makeWithFFmpeg(file, arguments)) << name;
        SourceInfo source = SourceInspector::inspect(file);
        source.family = family;
        source.duration = duration;
        return source;
    }
    // Reads the length of the whole file as ffprobe prints it. Text that isn't a number gives 0,
    // which then fails the comparison.
    double duration(const fs::path& file) { return std::atof(probe(file, "a:0", "format=duration").c_str()); }
    // The RGB of one pixel of the video's second frame.
    std::vector<int> pixel(const fs::path& file, int x, int y, int width) {
        // Frames are numbered from 0, so n equal to 1 picks the second. The backslash keeps FFmpeg
        // from taking the comma as the start of another filter.
        const std::string raw = TestSupport::capture({"ffmpeg", "-v", "error", "-i", "file:" + file.string(),
                                                      "-vf", "select=eq(n\\,1)", "-frames:v", "1", "-f",
                                                      "rawvideo", "-pix_fmt", "rgb24", "-"})
                                    .out;
        // Three bytes per pixel in rows of the given width, so the caller must pass the film's
        // real width or the offset lands elsewhere.
        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
        // If FFmpeg produced no frame or too short a one, the result is empty. Callers must check
        // for three values before using them.
        if (raw.size() < at + 3)
            return {};
        return {static_cast<unsigned char>(raw[at]), static_cast<unsigned char>(raw[at + 1]),
                static_cast<unsigned char>(raw[at + 2])};
    }
};

TEST_F(CombinedMediaRuns, SlideshowLetterboxesEveryPictureOnTheFirstOnesCanvas) {
    // The first picture sets the canvas at 400 × 300. The portrait fills its height and leaves
    // (400 - 150) / 2 = 125 pixels on either side, and the third has the same shape at twice the
    // size.
    const std::vector<SourceInfo> pictures = {picture("a.png", 400, 300, 200, 30, 30),
                                              picture("b.png", 150, 300, 255, 255, 255),
                                              picture("c.png", 800, 600, 30, 30, 200)};
    context.options.format = OutputFormat::mp4;
    context.options.frameRate = 1;
    const fs::path mp4 = folder / "show.mp4";
    MediaConverter::slideshow(pictures, mp4, context);
    EXPECT_EQ(probe(mp4, "v:0", "stream=nb_read_frames"), "3");
    EXPECT_NEAR(std::atof(probe(mp4, "v:0", "format=duration").c_str()), 3.0, 0.05);
    EXPECT_EQ(probe(mp4, "v:0", "stream=width"), "400");
    EXPECT_EQ(probe(mp4, "v:0", "stream=height"), "300");
    // The portrait picture sits between black bars.
    const std::vector<int> bar = pixel(mp4, 10, 150, 400);
    const std::vector<int> middle = pixel(mp4, 200, 150, 400);
    ASSERT_EQ(bar.size(), 3u);
    ASSERT_EQ(middle.size(), 3u);
    // Bounds instead of exact values, because the video codec is lossy and black and white come
    // back slightly off.
    EXPECT_LT(*std::max_element(bar.begin(), bar.end()), 24);
    EXPECT_GT(*std::min_element(middle.begin(), middle.end()), 230);

    // The same pictures and frame rate, now in a format that has transparency.
    context.options.format = OutputFormat::webp;
    const fs::path webp = folder / "show.webp";
    MediaConverter::slideshow(pictures, webp, context);
    if (TestSupport::hasProgram("webpmux")) {
        const std::string info = TestSupport::capture({"webpmux", "-info", webp.string()}).out;
        EXPECT_NE(info.find("Canvas size: 400 x 300"), std::string::npos) << info;
        EXPECT_NE(info.find("Number of frames: 3"), std::string::npos) << info;
    }
    // Composed as a player shows it: the bars beside the portrait are transparent.
    const TestSupport::Outcome alpha =
        TestSupport::capture({"/usr/bin/python3", "-c",
                              "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]); im.seek(1); "
                              "im = im.convert('RGBA')\n"
                              "print(im.getpixel((10, 150))[3], im.getpixel((200, 150))[3])",
                              webp.string()});
    // Compared only when the script ran, so a machine without PIL still gets the rest of the test.
    // The bar's alpha is 0 and the portrait's is 255.
    if (alpha.status == 0) {
        EXPECT_EQ(alpha.out, "0 255\n");
    }
    // The frames are gone with the work folder only; none of them named outside it.
    EXPECT_FALSE(fs::exists(folder / "00000.png"));
}

TEST_F(CombinedMediaRuns, SlideshowCancelsBetweenPictures) {
    const std::vector<SourceInfo> pictures = {picture("a.png", 40, 30, 1, 2, 3),
                                              picture("b.png", 40, 30, 4, 5, 6)};
    context.options.format = OutputFormat::gif;
    // Declared before it is assigned because the callback needs the pointer to the job it belongs
    // to. The lambda captures the variable by reference and runs only after the assignment, so it
    // finds the finished job.
    std::shared_ptr<BakeJob> job;
    // Cancels at the first progress report, while the slideshow is under way.
    job = std::make_shared<BakeJob>([&](double) { job->cancel(); });
    context.job = job;
    EXPECT_EQ(sentenceOf<BakeError>([&] { MediaConverter::slideshow(pictures, folder / "a.gif", context); }),
              "Cancelled. No files were saved.");
    // The message promises that nothing was saved, so the output must not exist.
    EXPECT_FALSE(fs::exists(folder / "a.gif"));
}

TEST_F(CombinedMediaRuns, JoinsLastTheSumOfTheirParts) {
    // Two codecs at two sample rates, neither of them 48000, so the joined file shows that both
    // were resampled.
    const SourceInfo mp3 =
        clip("a.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100"},
             FileFamily::audio, 1);
    const SourceInfo m4a = clip(
        "b.m4a", {"-f", "lavfi", "-i", "sine=frequency=660:duration=0.5:sample_rate=22050", "-c:a", "aac"},
        FileFamily::audio, 0.5);
    context.options.format = OutputFormat::m4a;
    const fs::path sound = folder / "joined.m4a";
    MediaConverter::concatenate(std::vector{mp3, m4a}, sound, context);
    // 1 + 0.5 seconds. The tolerance covers the padding that MP3 and AAC encoders add to fill
    // whole frames.
    EXPECT_NEAR(duration(sound), 1.5, 0.08);
    EXPECT_EQ(probe(sound, "a:0", "stream=sample_rate"), "48000");
    EXPECT_EQ(probe(sound, "a:0", "stream=channels"), "2");

    SourceInfo loud = clip("loud.mp4",
                           {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=1", "-f", "lavfi",
                            "-i", "sine=duration=1", "-c:v", "libx264", "-c:a", "aac", "-shortest"},
                           FileFamily::video, 1);
    // Half the size of the first clip and without sound, so this join needs both the fitting and
    // the silence. Not const, because its problem is filled in further down.
    SourceInfo quiet = clip(
        "quiet.mov", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=0.5", "-c:v", "libx264"},
        FileFamily::video, 0.5);
    context.options.format = OutputFormat::mp4;
    const fs::path film = folder / "joined.mp4";
    MediaConverter::concatenate(std::vector{loud, quiet}, film, context);
    EXPECT_NEAR(std::atof(probe(film, "v:0", "format=duration").c_str()), 1.5, 0.1);
    // The size comes from the first clip, and the second is enlarged to it.
    EXPECT_EQ(probe(film, "v:0", "stream=width"), "320");
    EXPECT_EQ(probe(film, "v:0", "stream=height"), "240");
    EXPECT_EQ(probe(film, "a:0", "stream=sample_rate"), "48000");
    EXPECT_EQ(probe(film, "a:0", "stream=channels"), "2");

    // A problem noted on a source must stop the join and reach the user word for word. It is set
    // before the vector is built, since the vector holds copies.
    quiet.problem = "quiet.mov has no video track.";
    EXPECT_EQ(sentenceOf<BakeError>([&] {
                  MediaConverter::concatenate(std::vector{loud, quiet}, folder / "x.mp4", context);
              }),
              "quiet.mov has no video track.");
}

TEST_F(CombinedMediaRuns, SubtitlesOfAnyFormatAndEncodingAreMuxedAndTagged) {
    // LC_ALL and LC_MESSAGES outrank LANG, so both are cleared; otherwise the machine's own
    // settings could decide the language tag.
    const ScopedVariable all("LC_ALL", std::nullopt), messages("LC_MESSAGES", std::nullopt);
    const ScopedVariable lang("LANG", "nb_NO.UTF-8");
    const SourceInfo film =
        clip("film.mp4",
             {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
              "sine=duration=2", "-c:v", "libx264", "-c:a", "aac", "-shortest"},
             FileFamily::video, 2);
    // Windows-1252: the "é" is one byte that isn't UTF-8.
    SourceInfo srt(folder.write("film.srt", "1\r\n00:00:00,500 --> 00:00:01,500\r\nCaf\xE9 au lait\r\n\r\n"));
    // The family is set by hand because this source is built from its path and not inspected.
    srt.family = FileFamily::subtitle;
    const fs::path mp4 = folder / "subtitled.mp4";
    MediaConverter::addSubtitles(film, srt, mp4, context);
    EXPECT_EQ(probe(mp4, "s:0", "stream=codec_name"), "mov_text");
    EXPECT_EQ(probe(mp4, "s:0", "stream_tags=language"), "nor");
    EXPECT_EQ(probe(mp4, "s:0", "stream_disposition=default"), "1");
    EXPECT_EQ(probe(mp4, "v:0", "stream=codec_name"), "h264");
    // Reads the track back out as SRT. The é must now be the two UTF-8 bytes C3 A9, which shows
    // that the single byte was converted and not copied or dropped.
    const std::string back = TestSupport::capture({"ffmpeg", "-v", "error", "-i", "file:" + mp4.string(),
                                                   "-map", "0:s:0", "-f", "srt", "-"})
                                 .out;
    EXPECT_NE(back.find("Caf\xC3\xA9 au lait"), std::string::npos) << back;

    // SBV, which FFmpeg can't read, into Matroska from an AVI whose B-frames carry no timestamps.
    const SourceInfo avi =
        clip("packed.avi",
             {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-c:v", "mpeg4", "-bf", "2"},
             FileFamily::video, 1);
    SourceInfo sbv(folder.write("film.sbv", "0:00:00.200,0:00:00.900\nHej!\n\n"));
    sbv.family = FileFamily::subtitle;
    // The upper-case extension has to select Matroska's subtitle codec, which ffprobe reports as
    // subrip.
    const fs::path mkv = folder / "subtitled.MKV";
    MediaConverter::addSubtitles(avi, sbv, mkv, context);
    EXPECT_EQ(probe(mkv, "s:0", "stream=codec_name"), "subrip");
    // LANG still names Norwegian here, because the scoped variables last until the test ends.
    EXPECT_EQ(probe(mkv, "s:0", "stream_tags=language"), "nor");
}

} // namespace

} // namespace CombinedMediaTestsFile
