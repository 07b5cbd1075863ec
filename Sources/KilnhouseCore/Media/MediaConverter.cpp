/*
 * Turns a source and an output format into an FFmpeg command and runs it. conversionRun only
 * plans: it picks input options, arguments, output path and progress length. convert then adjusts
 * the plan for animated WebP sources, passes it to runFFmpeg and deals with MKV, where a stream
 * copy is tried in a scratch file first and moved to the target on success. Codec settings and
 * filter strings come from the preset functions.
 */
#include "KilnhouseCore/Media/MediaConverter.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Media/AnimatedWebP.h"
#include "KilnhouseCore/Media/FFmpegRunner.h"
#include "KilnhouseCore/Media/MediaPresets.h"

namespace KilnhouseCore::MediaConverter {
namespace fs = std::filesystem;
namespace {

// Animations are at most this wide or tall unless the batch asks for less.
std::int64_t animationSide(const BakeOptions& options) {
    // No limit or a limit of 800 gives 640; a limit of 320 gives 320.
    return !options.maxPixelSize || *options.maxPixelSize >= 640 ? 640 : *options.maxPixelSize;
}

// Renames when it can; the work folder may sit on another file system than the target.
void move(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec)
        return;
    // Only a move between file systems is worth a copy; any other rename failure is reported.
    if (ec != std::errc::cross_device_link)
        throw fs::filesystem_error("move", from, to, ec);
    // Copying comes before removing, so a failed copy throws with the source still in place. A
    // failed removal is ignored because the target is complete by then.
    fs::copy_file(from, to, fs::copy_options::none);
    fs::remove(from, ec);
}

bool isWebP(const fs::path& path) {
    std::string extension = path.extension().string();
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // non-ASCII bytes can be where char is signed.
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".webp";
}

} // namespace

// Starts from the plain input, the target and the source's duration, then lets each category
// adjust them: a still picture gains a seek and loses its progress, and MKV is redirected to a
// scratch file.
MediaRun conversionRun(const SourceInfo& source, const fs::path& target, OutputFormat format,
                       const ConversionContext& context) {
    const BakeOptions& options = context.options;
    const double q = options.jpegQuality;
    MediaRun run;
    run.input = sourceInput(source);
    run.output = target;
    run.duration = source.duration;
    switch (format.category()) {
    case OutputFormat::Category::audio: {
        run.arguments = {"-vn", "-sn", "-dn", "-map_metadata", "0"};
        const auto audio = audioArguments(format, q);
        run.arguments.insert(run.arguments.end(), audio.begin(), audio.end());
        break;
    }
    case OutputFormat::Category::image:
        if (format == OutputFormat::gif) {
            // Scaling comes before the split, so the palette is built from the very colours that
            // are drawn. One copy of the frames yields the palette, the other is mapped onto it,
            // all in a single run.
            run.arguments = {
                "-an", "-filter_complex",
                "[0:v]fps=12," + scaleFilter(animationSide(options), false) +
                    ":flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse="
                    "dither=bayer:bayer_scale=4",
                "-loop", "0"};
        } else if (format == OutputFormat::webp) {
            // An animation keeps every frame; a video is thinned to 15 a second.
            const std::string rate =
                source.family == FileFamily::animation ? animationTiming(source) : std::string("fps=15,");
            // Both rate strings end in a comma, so the scale filter can follow directly. yuva420p
            // keeps transparency, and "-loop 0" repeats without end.
            run.arguments = {"-an",      "-vf",          rate + scaleFilter(animationSide(options), false),
                             "-c:v",     "libwebp_anim", "-loop",
                             "0",        "-quality",     std::to_string(static_cast<int>(q * 100)),
                             "-pix_fmt", "yuva420p"};
        } else {
            char time[64];
            // The still comes from the middle: a 12.5 s video gives "6.250". A duration of 0 gives
            // "0.000", the first frame.
            std::snprintf(time, sizeof time, "%.3f", std::max(source.duration * 0.5, 0.0));
            // The seek goes before the input so that FFmpeg jumps there instead of decoding
            // everything up to that point.
            run.input.insert(run.input.begin(), {"-ss", time});
            run.arguments = {"-frames:v", "1", "-vf", scaleFilter(options.maxPixelSize, true)};
            if (format == OutputFormat::jpeg)
                run.arguments.insert(run.arguments.end(), {"-c:v", "mjpeg", "-q:v", jpegScale(q)});
            else
                run.arguments.insert(run.arguments.end(), {"-c:v", "png"});
            // The image muxer would read a "%" in the name as a frame-number pattern.
            run.arguments.insert(run.arguments.end(), {"-update", "1"});
            run.duration = 0;
        }
        break;
    default:
        if (format == OutputFormat::mkv) {
            // "-map 0" takes every stream; without it FFmpeg picks just one of each kind.
            run.arguments = {"-map", "0", "-c", "copy"};
            run.output = context.scratch("remux.mkv");
            run.remux = true;
        } else {
            run.arguments = videoArguments(format, source, options);
        }
        break;
    }
    return run;
}

void convert(const SourceInfo& source, const fs::path& target, OutputFormat format,
             const ConversionContext& context) {
    if (source.problem)
        throw BakeError::media(*source.problem);
    const auto ffmpeg = ProcessRunner::tool("ffmpeg");
    if (!ffmpeg)
        throw BakeError::media("The media helper is missing from Calyxa.");
    MediaRun run = conversionRun(source, target, format, context);
    // Kept without any seek, both to find the input within run.input and to serve the re-encode
    // below.
    std::vector<std::string> plainInput = sourceInput(source);
    if (isWebP(source.url) && AnimatedWebP::isAnimated(source.url)) {
        // The frames replace the file itself; options before it (a seek) stay.
        const auto at = std::search(run.input.begin(), run.input.end(), plainInput.begin(), plainInput.end());
        // Replaced only after the search has used the old value. From here on the re-encode reads
        // the unpacked frames as well.
        plainInput = AnimatedWebP::unpack(source.url, context);
        run.input.erase(at, run.input.end());
        run.input.insert(run.input.end(), plainInput.begin(), plainInput.end());
    }
    try {
        runFFmpeg(*ffmpeg, run.input, run.arguments, run.output, run.duration, context);
    } catch (const BakeError& error) {
        // Only a media error from the stream copy leads to the second attempt. Cancellation, other
        // kinds of error and failures of ordinary runs pass through unchanged.
        if (!run.remux || error.kind() != BakeError::Kind::media)
            throw;
        // Some streams can't be copied into Matroska; encode them instead.
        std::error_code ignored;
        fs::remove(run.output, ignored);
        // Encodes straight to the target, so the return below skips the move: the scratch file is
        // gone.
        runFFmpeg(*ffmpeg, plainInput, videoArguments(OutputFormat::mkv, source, context.options), target,
                  source.duration, context);
        return;
    }
    if (run.remux)
        move(run.output, target);
}

} // namespace KilnhouseCore::MediaConverter
