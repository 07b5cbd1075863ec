/*
 * Compares the ffmpeg arguments chosen for each format, quality and size limit with written-out
 * lists, without converting anything. Small helpers build a source and its options, and the tables
 * pass them through the argument, scale and quality functions of MediaConverter. Tests of a whole
 * list also fail when the order changes; tests of a single number pick it out with valueAfter. The
 * last test alone starts ffmpeg, to see that the encoders and muxers named in the presets are
 * there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "KilnhouseCore/Media/MediaEncoders.h"
#include "KilnhouseCore/Media/MediaPresets.h"
#include "TestSupport.h"

namespace MediaPresetsTestsFile {

using namespace KilnhouseCore;
using Arguments = std::vector<std::string>;

namespace {

// The value that follows the first occurrence of `key`, or "(absent)".
std::string valueAfter(const Arguments& arguments, const std::string& key) {
    // A key in last place has no value and counts as absent too. For a repeated key such as "-map"
    // the first value wins.
    const auto found = std::find(arguments.begin(), arguments.end(), key);
    return found == arguments.end() || found + 1 == arguments.end() ? "(absent)" : *(found + 1);
}

// Sets just the size and frame rate, which the bit rate depends on. Zeros stand for unknown
// values.
SourceInfo video(std::int64_t width, std::int64_t height, double frameRate) {
    SourceInfo source("/clips/clip.mov");
    source.pixelWidth = width;
    source.pixelHeight = height;
    source.frameRate = frameRate;
    return source;
}

BakeOptions options(double quality, std::optional<std::int64_t> maxPixelSize = {}) {
    BakeOptions result;
    result.jpegQuality = quality;
    result.maxPixelSize = maxPixelSize;
    return result;
}

// Lossless formats ignore the quality, and formats without an audio preset, such as MP4 and PNG
// here, give an empty list. An explicit "-f" settles the container whatever the target is called.
TEST(MediaPresets, AudioArgumentsInOrder) {
    const struct {
        OutputFormat format;
        double q;
        Arguments expected;
    } cases[] = {
        {OutputFormat::mp3, 0.5, {"-c:a", "libmp3lame", "-q:a", "5", "-id3v2_version", "3"}},
        {OutputFormat::m4a, 1, {"-c:a", "aac", "-b:a", "320k", "-f", "ipod"}},
        {OutputFormat::wav, 0.5, {"-c:a", "pcm_s16le", "-f", "wav"}},
        {OutputFormat::aiff, 0.5, {"-c:a", "pcm_s16be", "-f", "aiff"}},
        {OutputFormat::flac, 0.5, {"-c:a", "flac", "-compression_level", "8"}},
        {OutputFormat::alac, 0.5, {"-c:a", "alac", "-f", "ipod"}},
        {OutputFormat::ogg, 0.55, {"-c:a", "libvorbis", "-q:a", "5.5"}},
        {OutputFormat::opus,
         1,
         {"-c:a", "libopus", "-b:a", "256k", "-f", "opus", "-af", "aformat=channel_layouts=mono|stereo"}},
        {OutputFormat::aac, 0.1, {"-c:a", "aac", "-b:a", "96k", "-f", "adts"}},
        {OutputFormat::wma,
         0.1,
         {"-c:a", "wmav2", "-b:a", "96k", "-f", "asf", "-af", "aformat=channel_layouts=mono|stereo"}},
        {OutputFormat::mp4, 0.5, {}},
        {OutputFormat::png, 0.5, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MediaConverter::audioArguments(c.format, c.q), c.expected)
            << c.format.rawValue() << " " << c.q;
}

TEST(MediaPresets, QualityLandsOnEachEncodersScale) {
    // The scales run in different directions: for MP3 0 is best, for Vorbis 10. The MP3 rows pin
    // down the arithmetic: 10 * (1 - 0.8) is just under 2 and is cut to 1, whereas 10 - 10 * 0.8
    // would give 2. The 145k for 0.3 lies on the line from 96k at 0.1 to 320k at 1: 96 + 224 * 0.2
    // / 0.9 = 145.8, cut to 145.
    const struct {
        OutputFormat format;
        double q;
        const char* key;
        const char* expected;
    } cases[] = {
        // The double products fall a hair below 2 and 1.
        {OutputFormat::mp3, 0.8, "-q:a", "1"},    {OutputFormat::mp3, 0.9, "-q:a", "0"},
        {OutputFormat::mp3, 0.1, "-q:a", "9"},    {OutputFormat::mp3, 1, "-q:a", "0"},
        {OutputFormat::m4a, 0.3, "-b:a", "145k"}, {OutputFormat::opus, 0.1, "-b:a", "48k"},
        {OutputFormat::wma, 1, "-b:a", "256k"},   {OutputFormat::ogg, 1, "-q:a", "10.0"},
        {OutputFormat::ogg, 0.1, "-q:a", "1.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valueAfter(MediaConverter::audioArguments(c.format, c.q), c.key), c.expected)
            << c.format.rawValue() << " " << c.q;
}

// The flag asks for even sides, and the third argument raises their minimum from 2 to 16. With a
// limit of 1280, 1920x1080 becomes 1280x720 and 1080x1920 becomes 720x1280. The even form computes
// both sides itself, because a -1 could come out odd.
TEST(MediaPresets, ScaleFilters) {
    EXPECT_EQ(MediaConverter::scaleFilter({}, true),
              "scale='max(2,trunc((iw)/2)*2)':'max(2,trunc((ih)/2)*2)'");
    EXPECT_EQ(MediaConverter::scaleFilter({}, true, 16),
              "scale='max(16,trunc((iw)/2)*2)':'max(16,trunc((ih)/2)*2)'");
    // With nothing to change the filter is still a valid one that keeps the size, so callers can
    // put it in a chain without a special case.
    EXPECT_EQ(MediaConverter::scaleFilter({}, false), "scale=iw:ih");
    EXPECT_EQ(MediaConverter::scaleFilter(1280, true),
              "scale='max(2,trunc((if(gte(iw,ih),min(1280,iw),min(1280,ih)*iw/ih))/2)*2)':"
              "'max(2,trunc((if(gte(iw,ih),min(1280,iw)*ih/iw,min(1280,ih)))/2)*2)'");
    EXPECT_EQ(MediaConverter::scaleFilter(640, false),
              "scale='if(gte(iw,ih),min(640,iw),-1)':'if(gte(iw,ih),-1,min(640,ih))'");
}

// A lower number is better here. The rows fit 2 + 25 * (1 - q), cut to a whole number and held
// between 2 and 31: 0.1 gives 24.5 and so 24, while -1 would give 52 and stops at 31.
TEST(MediaPresets, JPEGScale) {
    const struct {
        double q;
        const char* expected;
    } cases[] = {{1, "2"}, {0.8, "6"}, {0.1, "24"}, {0, "27"}, {-1, "31"}, {2, "2"}};
    for (const auto& c : cases)
        EXPECT_EQ(MediaConverter::jpegScale(c.q), c.expected) << c.q;
}

// The rate grows with the square of one side, not with width times height: 1080 instead of 1920
// gives (1080 / 1920)² of 3870720, which is 1224720. 4K at 60 fps and full quality is ten times
// the first row: 4 for the area, 2 for the frames, 1.25 for the quality. Unknown values get what a
// side of 640 at 24 fps would. Results stay between 300000 and 80000000, and HEVC gets 0.6 of the
// H.264 rate.
TEST(MediaPresets, VideoBitRates) {
    const struct {
        const char* name;
        SourceInfo source;
        BakeOptions options;
        OutputFormat format;
        const char* expected;
    } cases[] = {
        {"1080p30", video(1920, 1080, 30), options(0.8), OutputFormat::mp4, "3870720"},
        {"portrait without a limit uses the width", video(1080, 1920, 30), options(0.8), OutputFormat::mp4,
         "1224720"},
        {"portrait within a limit uses the longer side", video(1080, 1920, 30), options(0.8, 4000),
         OutputFormat::mp4, "3870720"},
        {"unknown size and rate", video(0, 0, 0), options(0.8), OutputFormat::mp4, "344064"},
        {"tiny and low quality is lifted", video(64, 48, 10), options(0.1), OutputFormat::mkv, "300000"},
        {"4K at 60 fps", video(3840, 2160, 60), options(1), OutputFormat::mov, "38707200"},
        {"8K at 120 fps stays at the ceiling", video(7680, 4320, 120), options(1), OutputFormat::m4v,
         "80000000"},
        {"hevc gets six tenths", video(1920, 1080, 30), options(0.8), OutputFormat::hevc, "2322432"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valueAfter(MediaConverter::videoArguments(c.format, c.source, c.options), "-b:v"),
                  c.expected)
            << c.name;
}

TEST(MediaPresets, VideoArgumentsInOrder) {
    // The question mark in "0:a?" makes the sound optional, so a silent clip does not fail.
    const Arguments base = {"-map",          "0:v:0",
                            "-map",          "0:a?",
                            "-sn",           "-dn",
                            "-map_metadata", "0",
                            "-vf",           "scale='max(2,trunc((iw)/2)*2)':'max(2,trunc((ih)/2)*2)'",
                            "-pix_fmt",      "yuv420p"};
    const auto with = [&](Arguments tail, const char* scale = nullptr) {
        Arguments all = base;
        // Index 9 is the value after "-vf". It has to move along when an argument is added to base
        // before it.
        if (scale)
            all[9] = scale;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // The bit rate belongs to 1920x1080 at 30 fps and quality 0.8, so rows built on this list must
    // use that quality.
    const Arguments h264 = {"-c:v",   "libx264", "-preset", "medium", "-b:v", "3870720",
                            "-tag:v", "avc1",    "-c:a",    "aac",    "-b:a", "192k"};
    const auto h264With = [&](Arguments tail) {
        Arguments all = h264;
        all.insert(all.end(), tail.begin(), tail.end());
        return with(all);
    };
    // MKV gets no "-movflags", which belong to the MP4 family. For VP9 a bit rate of 0 leaves the
    // quality to "-crf". ProRes is written out in full because it does not take the yuv420p of
    // base: it stores 4:2:2 colour. GIF has no video preset here, so just the shared part remains.
    const struct {
        OutputFormat format;
        double q;
        Arguments expected;
    } cases[] = {
        {OutputFormat::mp4, 0.8, h264With({"-movflags", "+faststart"})},
        {OutputFormat::mov, 0.8, h264With({"-movflags", "+faststart"})},
        {OutputFormat::m4v, 0.8, h264With({"-movflags", "+faststart", "-f", "ipod"})},
        {OutputFormat::mkv, 0.8, h264With({})},
        {OutputFormat::hevc, 0.8,
         with({"-c:v", "libx265", "-x265-params", "log-level=error", "-b:v", "2322432", "-tag:v", "hvc1",
               "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"},
              "scale='max(16,trunc((iw)/2)*2)':'max(16,trunc((ih)/2)*2)'")},
        {OutputFormat::webm, 0.7,
         with({"-c:v", "libvpx-vp9", "-b:v", "0", "-crf", "32", "-row-mt", "1", "-deadline", "good",
               "-cpu-used", "4", "-c:a", "libopus", "-b:a", "128k", "-af",
               "aformat=channel_layouts=mono|stereo"})},
        {OutputFormat::avi, 1,
         with({"-c:v", "mpeg4", "-q:v", "2", "-tag:v", "XVID", "-c:a", "libmp3lame", "-q:a", "4"})},
        {OutputFormat::prores,
         0.8,
         {"-map", "0:v:0", "-map", "0:a?", "-sn", "-dn", "-map_metadata", "0", "-vf",
          "scale='max(2,trunc((iw)/2)*2)':'max(2,trunc((ih)/2)*2)'", "-c:v", "prores_ks", "-profile:v",
          "standard", "-c:a", "pcm_s16le"}},
        {OutputFormat::gif, 0.8, base},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MediaConverter::videoArguments(c.format, video(1920, 1080, 30), options(c.q)), c.expected)
            << c.format.rawValue();
}

// The step lies at 0.7 and includes it: 0.7 gets 192k, 0.69 gets 128k.
TEST(MediaPresets, AudioRateFollowsQuality) {
    EXPECT_EQ(valueAfter(MediaConverter::videoArguments(OutputFormat::mp4, video(640, 480, 25), options(0.7)),
                         "-b:a"),
              "192k");
    EXPECT_EQ(
        valueAfter(MediaConverter::videoArguments(OutputFormat::mp4, video(640, 480, 25), options(0.69)),
                   "-b:a"),
        "128k");
}

// The two replaced names are encoders from Apple's system frameworks; ffmpeg's own aac and
// prores_ks stand in for them. Another name comes back unchanged.
TEST(MediaEncoders, SubstitutesAndOthersPassThrough) {
    EXPECT_EQ(MediaEncoders::encoder("aac_at"), Arguments{"aac"});
    EXPECT_EQ(MediaEncoders::encoder("prores_videotoolbox"), Arguments{"prores_ks"});
    EXPECT_EQ(MediaEncoders::encoder("libopus"), Arguments{"libopus"});
}

// Every encoder and muxer the presets use is in the installed FFmpeg; the message names any missing.
TEST(MediaEncoders, InstalledFFmpegHasEveryEncoderAndMuxer) {
    if (!TestSupport::hasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string encoders = TestSupport::capture({"ffmpeg", "-hide_banner", "-encoders"}).out;
    const std::string muxers = TestSupport::capture({"ffmpeg", "-hide_banner", "-muxers"}).out;
    // The spaces on both sides match whole names, so "opus" is not found inside "libopus".
    const auto listed = [](const std::string& list, const std::string& name) {
        return list.find(" " + name + " ") != std::string::npos;
    };
    // Gathers every missing name before the one comparison at the end, so a single run shows them
    // together.
    std::string missing;
    for (const char* name : {"aac", "libx264", "libx265", "prores_ks", "libmp3lame", "pcm_s16le", "pcm_s16be",
                             "flac", "alac", "libvorbis", "libopus", "wmav2", "libvpx-vp9", "mpeg4",
                             "libwebp", "libwebp_anim", "gif", "mjpeg", "png"})
        if (!listed(encoders, name))
            missing += std::string(" encoder ") + name;
    // Muxer names are not always extensions: ipod writes M4A and M4V, adts raw AAC, asf WMA,
    // matroska MKV, and image2 single pictures.
    for (const char* name : {"ipod", "wav", "aiff", "opus", "adts", "asf", "mp4", "mov", "matroska", "webm",
                             "avi", "gif", "webp", "image2", "mp3", "flac", "ogg"})
        if (!listed(muxers, name))
            missing += std::string(" muxer ") + name;
    EXPECT_EQ(missing, "");
}

} // namespace

} // namespace MediaPresetsTestsFile
