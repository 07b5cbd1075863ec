/*
 * Turns a media source into secondary outputs, building an FFmpeg argument vector in one function
 * and running it in another. Single-file products go through runOwn, which attaches the job,
 * judges success by exit status and file size, and removes a failed target that wasn't there
 * before. The frame export instead fills a scratch folder and archives it after a clean exit. The
 * sound-to-video path first asks ffprobe about a cover, since the answer decides which filter
 * graph is built.
 */
#include "KilnhouseCore/Media/ExtraMediaOutputs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <system_error>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Media/FFmpegRunner.h"
#include "KilnhouseCore/Media/MediaEncoders.h"
#include "KilnhouseCore/Media/MediaPresets.h"
#include "KilnhouseCore/Media/MediaProbe.h"

namespace KilnhouseCore {
namespace fs = std::filesystem;

namespace MediaProbe {

bool probeHasCover(const fs::path& path) {
    const auto ffprobe = ProcessRunner::tool("ffprobe");
    if (!ffprobe)
        return false;
    ProcessRunner::RunOptions options;
    options.timeout = 20;
    try {
        // Only plain files: a crafted playlist must not reach other protocols or the network.
        const ProcessRunner::RunResult result =
            ProcessRunner::run(*ffprobe,
                               {"-v", "error", "-select_streams", "v", "-show_entries",
                                "stream_disposition=attached_pic", "-of", "csv=p=0", "-format_whitelist",
                                mediaDemuxers(), "-protocol_whitelist", "file", "file:" + path.string()},
                               options);
        // ffprobe prints one disposition flag per video stream, so "0" followed by "1" means the
        // second video stream is a cover, and the search finds its '1'.
        return std::find(result.output.begin(), result.output.end(), '1') != result.output.end();
    } catch (...) {
        return false;
    }
}

} // namespace MediaProbe

namespace MediaConverter {
namespace {

using MediaEncoders::appendEncoder;

constexpr int maxFrames = 3000;
constexpr std::int64_t waveformColumns = 2000;
const std::string unreadableSubtitles =
    "The subtitles couldn't be read. Picture-based subtitles (like DVD or Blu-ray) can't become text.";

// The leading arguments, the input fenced to the chosen file.
Arguments leading(const SourceInfo& source) {
    Arguments arguments = {"-hide_banner", "-nostdin", "-n", "-loglevel", "error"};
    const Arguments input = fencedInputs(sourceInput(source));
    arguments.insert(arguments.end(), input.begin(), input.end());
    return arguments;
}

// "file:" keeps a ":" in the output's name from choosing a protocol.
std::string output(const fs::path& target) {
    return "file:" + target.string();
}

// Keeps the exit status apart from whether a file appeared, because waveform treats a clean exit
// without a picture differently from a failing one.
struct Outcome {
    ProcessRunner::RunResult result;
    bool wrote = false; // exit status 0 and a non-empty target
};

// One run with the job attached; a partial target this run made is removed unless it succeeded.
Outcome runOwn(const fs::path& ffmpeg, const Arguments& arguments, const fs::path& target,
               const ConversionContext& context, std::function<void(const std::string&)> onLine = {}) {
    std::error_code ec;
    // Taken before the run, since afterwards a file FFmpeg made can't be told from an older one.
    // symlink_status doesn't follow links, so a dangling link also counts as existing.
    const bool existed = fs::exists(fs::symlink_status(target, ec));
    ProcessRunner::RunOptions options;
    options.job = context.job;
    options.outputLimit = ffmpegOutputCap;
    options.onLine = std::move(onLine);
    options.terminateGrace = std::chrono::milliseconds(500);
    Outcome outcome;
    try {
        outcome.result = ProcessRunner::run(ffmpeg, arguments, options);
    } catch (...) {
        // The error_code overload keeps a failed cleanup from throwing, so the run's own exception
        // is the one that reaches the caller.
        if (!existed)
            fs::remove_all(target, ec);
        throw;
    }
    if (outcome.result.status == 0) {
        const auto size = fs::file_size(target, ec);
        outcome.wrote = !ec && size > 0;
    }
    if (!outcome.wrote && !existed)
        fs::remove(target, ec);
    return outcome;
}

// Turns a nonzero exit and an empty result alike into the MediaProbe failure, built from the run's
// result and the target's file name without its folder.
void runChecked(const fs::path& ffmpeg, const Arguments& arguments, const fs::path& target,
                const ConversionContext& context, std::function<void(const std::string&)> onLine = {}) {
    const Outcome outcome = runOwn(ffmpeg, arguments, target, context, std::move(onLine));
    if (outcome.result.status != 0 || !outcome.wrote)
        throw MediaProbe::failure(outcome.result, target.filename().string());
}

} // namespace

// Limits a long clip twice: an fps filter spreads the allowed frames over the whole duration, and
// "-frames:v" stops at the same number even when the duration is unknown.
Arguments framesArguments(const SourceInfo& source, const fs::path& folder, const BakeOptions& options) {
    std::vector<std::string> filters;
    const double rate = source.frameRate > 0 ? source.frameRate : 25;
    // At 30 frames a second, 200 seconds would give 6000 frames, so the filter becomes
    // fps=15.0000; 60 seconds give 1800 and need no filter. An unknown rate is estimated as 25.
    if (rate * source.duration > maxFrames && source.duration > 0) {
        char fps[64];
        std::snprintf(fps, sizeof fps, "fps=%.4f", maxFrames / source.duration);
        filters.emplace_back(fps);
    }
    if (options.maxPixelSize)
        filters.push_back(scaleFilter(options.maxPixelSize, false));
    // Writing into a fresh folder, so no "-n".
    Arguments arguments = {"-hide_banner", "-nostdin", "-loglevel", "error"};
    const Arguments input = fencedInputs(sourceInput(source));
    arguments.insert(arguments.end(), input.begin(), input.end());
    appendArguments(arguments, {"-frames:v", std::to_string(maxFrames), "-fps_mode", "passthrough"});
    if (!filters.empty()) {
        std::string joined;
        // fps comes ahead of the scale filter, so frames about to be dropped aren't scaled first.
        for (const std::string& filter : filters)
            joined += (joined.empty() ? "" : ",") + filter;
        appendArguments(arguments, {"-vf", joined});
    }
    // Five zero-padded digits cover the 3000-frame limit and make the names sort in frame order.
    arguments.push_back("file:" + numberedPattern(folder, "frame-%05d.png"));
    return arguments;
}

Arguments waveformArguments(const SourceInfo& source, const fs::path& target) {
    Arguments arguments = leading(source);
    // The drawing needs a sample per column. A clip too short for that at its own rate is brought
    // to 48 kHz and, shorter still, drawn with fewer columns (a tenth spare for the resampler).
    std::string filter = "aformat=channel_layouts=mono,";
    std::int64_t columns = waveformColumns;
    // A duration of zero also gets the resampling but keeps the full 2000 columns, as there is no
    // length to work from.
    if (source.duration < 1) {
        filter += "aresample=48000,";
        // At 0.01 seconds, 480 samples less a tenth give 432 columns; 0.5 seconds would give
        // 21600, clamped to 2000. The lower bound of 1 keeps the picture size valid when the
        // product truncates to zero.
        if (source.duration > 0)
            columns = std::clamp<std::int64_t>(static_cast<std::int64_t>(source.duration * 48000 * 0.9), 1,
                                               waveformColumns);
    }
    filter += "showwavespic=s=" + std::to_string(columns) + "x500:colors=0x2C7BE5:scale=sqrt";
    // "-update" keeps a "%" in the picture's name from reading as a frame-number pattern.
    appendArguments(arguments, {"-filter_complex", filter, "-frames:v", "1", "-update", "1", output(target)});
    return arguments;
}

// Names the muxer outright, so the target's extension doesn't decide the format. A format other
// than vtt is written as SubRip.
Arguments subtitleArguments(const SourceInfo& source, const fs::path& target, OutputFormat format) {
    Arguments arguments = leading(source);
    appendArguments(arguments,
           {"-map", "0:s:0", "-f", format == OutputFormat::vtt ? "webvtt" : "srt", output(target)});
    return arguments;
}

// Differs from leading() by adding "-progress pipe:1", whose lines on standard output feed the
// handler that audioVideo passes in.
Arguments audioVideoArguments(const SourceInfo& source, const fs::path& target, bool cover) {
    Arguments arguments = {"-hide_banner", "-nostdin",  "-n",     "-loglevel",
                           "error",        "-progress", "pipe:1", "-nostats"};
    const Arguments input = fencedInputs(sourceInput(source));
    arguments.insert(arguments.end(), input.begin(), input.end());
    // A cover is one still, fitted inside 1280x720, centered on padding and looped without end, so
    // "-shortest" is needed to stop the video with the sound. A 1000x1000 cover becomes 720x720
    // with 280 pixels on either side.
    if (cover)
        appendArguments(arguments,
               {"-filter_complex",
                "[0:v:0]scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/"
                "2,setsar=1,loop=-1:1,fps=2,format=yuv420p[v]",
                "-map", "[v]", "-map", "0:a:0", "-shortest"});
    else
        appendArguments(arguments, {"-filter_complex",
                           "[0:a:0]showwaves=s=1280x720:mode=cline:colors=0x2C7BE5:rate=30,format=yuv420p[v]",
                           "-map", "[v]", "-map", "0:a:0"});
    appendEncoder(arguments, "-c:v", "h264_videotoolbox");
    appendArguments(arguments, {"-b:v", "2M", "-tag:v", "avc1"});
    appendEncoder(arguments, "-c:a", "aac_at");
    appendArguments(arguments, {"-b:a", "192k", "-movflags", "+faststart", output(target)});
    return arguments;
}

// Cuts the sound at 40 seconds and fades it from 38 to 40, so the fade's numbers must follow the
// cut if it changes. A sound shorter than 38 seconds ends before the fade begins.
Arguments ringtoneArguments(const SourceInfo& source, const fs::path& target) {
    Arguments arguments = leading(source);
    appendArguments(arguments, {"-vn", "-t", "40", "-af", "afade=t=out:st=38:d=2"});
    appendEncoder(arguments, "-c:a", "aac_at");
    appendArguments(arguments, {"-b:a", "256k", "-f", "ipod", output(target)});
    return arguments;
}

Arguments apngArguments(const SourceInfo& source, const fs::path& target, const BakeOptions& options) {
    // The side is 640 at most: no limit or a limit of 1000 gives 640, while a limit of 320 is used
    // as it is.
    const std::int64_t side =
        !options.maxPixelSize || *options.maxPixelSize >= 640 ? 640 : *options.maxPixelSize;
    Arguments arguments = leading(source);
    appendArguments(arguments,
           {"-an", "-vf", "fps=15," + scaleFilter(side, false), "-plays", "0", "-f", "apng", output(target)});
    return arguments;
}

// Bypasses runOwn because the output is a folder of pictures, not one file whose size could be
// checked. FFmpeg isn't given the target at all; makeArchive receives it after a zero exit.
void frames(const SourceInfo& source, const fs::path& target, const ConversionContext& context) {
    const fs::path ffmpeg = requireFFmpeg();
    const fs::path folder = context.scratch("frames");
    // FFmpeg doesn't create a missing folder for its pictures, so this has to come before the run.
    fs::create_directories(folder);
    ProcessRunner::RunOptions options;
    options.job = context.job;
    options.outputLimit = ffmpegOutputCap;
    options.terminateGrace = std::chrono::milliseconds(500);
    const ProcessRunner::RunResult result =
        ProcessRunner::run(ffmpeg, framesArguments(source, folder, context.options), options);
    if (result.status != 0)
        throw MediaProbe::failure(result, target.filename().string());
    BakeEngine::makeArchive(folder, target, context.job.get());
}

void waveform(const SourceInfo& source, const fs::path& target, const ConversionContext& context) {
    const Outcome outcome = runOwn(requireFFmpeg(), waveformArguments(source, target), target, context);
    if (outcome.wrote)
        return;
    // A clean exit without a picture: the filter had too few samples to draw even one column each.
    if (outcome.result.status == 0)
        throw BakeError::media("Couldn't convert " + target.filename().string() +
                               ". It is too short to draw.");
    throw MediaProbe::failure(outcome.result, target.filename().string());
}

// A nonzero exit or an empty file ends in the same fixed sentence, whatever FFmpeg reported;
// exceptions from the run itself pass through runOwn unchanged.
void subtitles(const SourceInfo& source, const fs::path& target, OutputFormat format,
               const ConversionContext& context) {
    const Outcome outcome =
        runOwn(requireFFmpeg(), subtitleArguments(source, target, format), target, context);
    if (outcome.result.status != 0 || !outcome.wrote)
        throw BakeError::media(unreadableSubtitles);
}

void audioVideo(const SourceInfo& source, const fs::path& target, OutputFormat,
                const ConversionContext& context) {
    // Looked up first, so a missing FFmpeg is reported before time is spent on the probe.
    const fs::path ffmpeg = requireFFmpeg();
    const bool cover = MediaProbe::probeHasCover(source.url);
    runChecked(ffmpeg, audioVideoArguments(source, target, cover), target, context,
               progressHandler(source.duration, context.job));
}

void ringtone(const SourceInfo& source, const fs::path& target, const ConversionContext& context) {
    runChecked(requireFFmpeg(), ringtoneArguments(source, target), target, context);
}

void apng(const SourceInfo& source, const fs::path& target, const ConversionContext& context) {
    runChecked(requireFFmpeg(), apngArguments(source, target, context.options), target, context);
}

} // namespace MediaConverter
} // namespace KilnhouseCore
