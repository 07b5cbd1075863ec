/*
 * Builds the FFmpeg arguments that express each output format and the quality setting. The
 * functions only assemble strings and share no state; the caller runs the command. Quality q is
 * mapped separately for each codec, to a bit rate, a quantizer or a codec's own scale. Video
 * arguments begin with a common part for streams, scaling and pixel format, followed by the codec
 * options, and encoder names that Linux lacks are swapped by appendEncoder on the way in.
 */
#include "KilnhouseCore/Media/MediaPresets.h"

#include <algorithm>
#include <cstdio>

#include "KilnhouseCore/Media/FFmpegRunner.h"
#include "KilnhouseCore/Media/MediaEncoders.h"

namespace KilnhouseCore::MediaConverter {
namespace {

using MediaEncoders::appendEncoder;

// Every computation on q runs in double precision in the written order, so 1.9999999999999996
// truncates to 1 exactly as the presets' tables expect.
std::string rate(int lo, int hi, double q) {
    // Maps q from 0.1 to 1 linearly onto lo to hi and drops the fraction. With 96 to 320 and q =
    // 0.5, 0.4 × 224 / 0.9 is 99.6, so the result is "195k".
    return std::to_string(lo + static_cast<int>((q - 0.1) * (hi - lo) / 0.9)) + "k";
}

} // namespace

// A format without a case here yields an empty list.
std::vector<std::string> audioArguments(OutputFormat format, double q) {
    std::vector<std::string> arguments;
    switch (format) {
    case OutputFormat::mp3: {
        // LAME's scale runs backwards, 0 being best and 9 smallest. q = 0.75 gives 2.5, cut to 2;
        // the clamp holds q below 0.1 at 9.
        const int v = std::clamp(static_cast<int>((1 - q) * 9 / 0.9), 0, 9);
        appendArguments(arguments, {"-c:a", "libmp3lame", "-q:a", std::to_string(v), "-id3v2_version", "3"});
        break;
    }
    case OutputFormat::m4a:
        appendEncoder(arguments, "-c:a", "aac_at");
        // The container is named outright, so it doesn't depend on how FFmpeg reads the output's
        // extension.
        appendArguments(arguments, {"-b:a", rate(96, 320, q), "-f", "ipod"});
        break;
    case OutputFormat::wav:
        appendArguments(arguments, {"-c:a", "pcm_s16le", "-f", "wav"});
        break;
    case OutputFormat::aiff:
        // AIFF stores samples big-endian, unlike WAV.
        appendArguments(arguments, {"-c:a", "pcm_s16be", "-f", "aiff"});
        break;
    case OutputFormat::flac:
        // FLAC is lossless, so q plays no part; the level trades encoding time for size.
        appendArguments(arguments, {"-c:a", "flac", "-compression_level", "8"});
        break;
    case OutputFormat::alac:
        appendArguments(arguments, {"-c:a", "alac", "-f", "ipod"});
        break;
    case OutputFormat::ogg: {
        char text[32];
        // Vorbis takes fractional quality where higher is better: q = 0.75 becomes "7.5".
        std::snprintf(text, sizeof text, "%.1f", q * 10);
        appendArguments(arguments, {"-c:a", "libvorbis", "-q:a", text});
        break;
    }
    case OutputFormat::opus:
        appendArguments(arguments, {"-c:a", "libopus", "-b:a", rate(48, 256, q), "-f", "opus"});
        arguments.insert(arguments.end(), stereoAtMost.begin(), stereoAtMost.end());
        break;
    case OutputFormat::aac:
        appendEncoder(arguments, "-c:a", "aac_at");
        // ADTS gives the AAC frames their own headers, so the file needs no MP4 container.
        appendArguments(arguments, {"-b:a", rate(96, 320, q), "-f", "adts"});
        break;
    case OutputFormat::wma:
        appendArguments(arguments, {"-c:a", "wmav2", "-b:a", rate(96, 256, q), "-f", "asf"});
        arguments.insert(arguments.end(), stereoAtMost.begin(), stereoAtMost.end());
        break;
    default:
        break;
    }
    return arguments;
}

// Limits the longer side and never enlarges to reach the limit, since each bound is a min with the
// source's own side. With `even` unset, `least` is ignored.
std::string scaleFilter(std::optional<std::int64_t> maxPixelSize, bool even, std::int64_t least) {
    if (!even) {
        if (!maxPixelSize)
            return "scale=iw:ih";
        const std::string n = std::to_string(*maxPixelSize);
        // "-1" lets FFmpeg derive the other side: 1920×1080 limited to 640 becomes 640×360. The
        // inner quotes keep the commas from ending the filter.
        return "scale='if(gte(iw,ih),min(" + n + ",iw),-1)':'if(gte(iw,ih),-1,min(" + n + ",ih))'";
    }
    // Both sides are rounded down to even here: "-2" rounds only the side it computes, so a bound
    // or a source side that is odd would reach the encoder as it is.
    const auto side = [&](const std::string& size) {
        // A side of 1081 becomes 1080. With a least of 16, a side of 9 becomes 8 and is then
        // raised to 16, so very thin pictures may change shape.
        return "max(" + std::to_string(least) + ",trunc((" + size + ")/2)*2)";
    };
    if (!maxPixelSize)
        return "scale='" + side("iw") + "':'" + side("ih") + "'";
    const std::string n = std::to_string(*maxPixelSize);
    // 1920×1080 limited to 500 gives 500 wide and 281.25 high, rounded down to 280.
    return "scale='" + side("if(gte(iw,ih),min(" + n + ",iw),min(" + n + ",ih)*iw/ih)") + "':'" +
           side("if(gte(iw,ih),min(" + n + ",iw)*ih/iw,min(" + n + ",ih))") + "'";
}

std::string animationTiming(const SourceInfo& source) {
    // Animation delays are whole hundredths of a second. At a steady 100 frames a second every
    // frame keeps its delay, the last one included, which a filter chain would otherwise drop.
    return source.family == FileFamily::animation ? "fps=100," : "";
}

std::string jpegScale(double q) {
    // In FFmpeg's JPEG scale lower is better: q = 1 gives 2, and q = 0.5 gives 14.5, cut to 14.
    return std::to_string(std::clamp(static_cast<int>((1 - q) * 25 + 2), 2, 31));
}

std::vector<std::string> videoArguments(OutputFormat format, const SourceInfo& source,
                                        const BakeOptions& options) {
    const double q = options.jpegQuality;
    // x265 takes no picture smaller than 16 pixels a side.
    const std::int64_t least = format == OutputFormat::hevc ? 16 : 2;
    // Takes the first video stream and every audio stream; the "?" keeps a source without sound
    // from failing.
    std::vector<std::string> arguments = {
        "-map",          "0:v:0",
        "-map",          "0:a?",
        "-sn",           "-dn",
        "-map_metadata", "0",
        "-vf",           animationTiming(source) + scaleFilter(options.maxPixelSize, true, least),
        "-pix_fmt",      "yuv420p"};
    const std::int64_t w = source.pixelWidth;
    const std::int64_t h = source.pixelHeight;
    // Without a limit the width is the target, not the longer side.
    const std::int64_t target = options.maxPixelSize ? std::min(std::max(w, h), *options.maxPixelSize)
                                                     : std::max<std::int64_t>(w, 640);
    std::int64_t s = std::min(w, h);
    std::int64_t d = std::max(w, h);
    // d is a divisor below and can be 0 only when s is 0 too. With both sides unknown and no
    // limit, the estimate assumes 16:9 at 640×360.
    if (s == 0) {
        s = 9;
        if (d == 0)
            d = 16;
    }
    // An unknown rate of 0 counts as 24.
    const double f = source.frameRate > 60 ? 60 : source.frameRate > 24 ? source.frameRate : 24;
    // Scaled height × width × frames a second × 0.07 bits per pixel at q = 0.9, in proportion to
    // q. 1920×1080 at 30 frames a second and q = 0.9 comes to about 4.35 million bits a second.
    const double bits = static_cast<double>(s) * static_cast<double>(target) / static_cast<double>(d) *
                        static_cast<double>(target) * f * 0.07 * q / 0.9;
    // Clamping before the cast also keeps the value within the integer's range.
    const std::int64_t b = static_cast<std::int64_t>(std::clamp(bits, 300000.0, 80000000.0));
    const std::string audioRate = q >= 0.7 ? "192k" : "128k";

    // Shared by the four H.264 containers, which differ only in the muxer options added after it.
    const auto h264 = [&] {
        appendEncoder(arguments, "-c:v", "h264_videotoolbox");
        appendArguments(arguments, {"-b:v", std::to_string(b), "-tag:v", "avc1"});
        appendEncoder(arguments, "-c:a", "aac_at");
        appendArguments(arguments, {"-b:a", audioRate});
    };
    switch (format) {
    case OutputFormat::mp4:
    case OutputFormat::mov:
        h264();
        // Moves the index to the front of the file, so playback can start before the whole file
        // has arrived.
        appendArguments(arguments, {"-movflags", "+faststart"});
        break;
    case OutputFormat::m4v:
        h264();
        appendArguments(arguments, {"-movflags", "+faststart", "-f", "ipod"});
        break;
    case OutputFormat::mkv:
        h264();
        break;
    case OutputFormat::hevc:
        appendEncoder(arguments, "-c:v", "hevc_videotoolbox");
        // HEVC gets 60% of the H.264 rate, multiplied first so the integer division loses less
        // than one bit. The 300,000 floor thus becomes 180,000. Apple's players expect the "hvc1"
        // tag.
        appendArguments(arguments, {"-b:v", std::to_string(b * 6 / 10), "-tag:v", "hvc1"});
        appendEncoder(arguments, "-c:a", "aac_at");
        appendArguments(arguments, {"-b:a", audioRate, "-movflags", "+faststart"});
        break;
    case OutputFormat::webm:
        // A bit rate of 0 puts VP9 in constant-quality mode, so the computed rate isn't used.
        // Lower is better: q = 0.9 gives 27.5, cut to 27.
        appendArguments(arguments,
               {"-c:v", "libvpx-vp9", "-b:v", "0", "-crf", std::to_string(static_cast<int>(50 - 25 * q)),
                "-row-mt", "1", "-deadline", "good", "-cpu-used", "4", "-c:a", "libopus", "-b:a", "128k"});
        arguments.insert(arguments.end(), stereoAtMost.begin(), stereoAtMost.end());
        break;
    case OutputFormat::avi:
        // Steered by quantizer too, where lower is better: q = 0.5 gives 7.
        appendArguments(arguments, {"-c:v", "mpeg4", "-q:v", std::to_string(static_cast<int>((1 - q) * 10 + 2)),
                           "-tag:v", "XVID", "-c:a", "libmp3lame", "-q:a", "4"});
        break;
    case OutputFormat::prores:
        // ProRes has no 4:2:0 form, so the common pixel format goes. Option and value are separate
        // entries and must go together, or the one left behind would garble the command line.
        std::erase_if(arguments,
                      [](const std::string& entry) { return entry == "-pix_fmt" || entry == "yuv420p"; });
        appendEncoder(arguments, "-c:v", "prores_videotoolbox");
        appendArguments(arguments, {"-profile:v", "standard", "-c:a", "pcm_s16le"});
        break;
    default:
        break;
    }
    return arguments;
}

} // namespace KilnhouseCore::MediaConverter
