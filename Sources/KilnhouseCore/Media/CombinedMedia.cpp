/*
 * Builds and runs the FFmpeg jobs that make one output from several sources. Pictures are first
 * drawn as equal-sized PNG frames in the scratch folder and then encoded; sounds and videos are
 * brought to common stream parameters in one filter graph and concatenated; subtitles are
 * rewritten as SRT and muxed beside copied streams. The functions that return a MediaRun only
 * assemble arguments, and the matching void functions check the input, prepare files and hand the
 * run to FFmpeg.
 */
#include "KilnhouseCore/Media/CombinedMedia.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>
#include <vips/vips.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Media/FFmpegRunner.h"
#include "KilnhouseCore/Media/MediaEncoders.h"
#include "KilnhouseCore/Media/MediaPresets.h"
#include "KilnhouseCore/Media/SubtitleConverter.h"
#include "Platform/Bitmap.h"
#include "Platform/Text.h"

namespace KilnhouseCore {
namespace fs = std::filesystem;

namespace ISOLanguageName {
namespace {

// The declared size has to match the number of rows. A spare slot would hold two empty views, and
// an empty code would then match it instead of falling through to "und".
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> table = {{
    {"en", "eng"}, {"zh", "chi"}, {"ja", "jpn"}, {"ko", "kor"}, {"fr", "fre"}, {"de", "ger"}, {"es", "spa"},
    {"it", "ita"}, {"pt", "por"}, {"ru", "rus"}, {"ar", "ara"}, {"nl", "dut"}, {"sv", "swe"}, {"da", "dan"},
    {"fi", "fin"}, {"nb", "nor"}, {"pl", "pol"}, {"tr", "tur"}, {"th", "tha"}, {"vi", "vie"}, {"id", "ind"},
    {"hi", "hin"}, {"he", "heb"}, {"el", "gre"}, {"cs", "cze"}, {"hu", "hun"}, {"uk", "ukr"},
}};

} // namespace

// The comparison is exact and case-sensitive, so "EN" or "eng" yields "und".
std::string alpha3(std::string_view code) {
    for (const auto& [two, three] : table)
        if (two == code)
            return std::string(three);
    return "und";
}

} // namespace ISOLanguageName

namespace MediaConverter {
namespace {

using MediaEncoders::appendEncoder;


// This choice decides more than the encoder: these formats also keep transparency in their frames
// and get the smaller size bounds.
bool isAnimated(OutputFormat format) {
    return format == OutputFormat::gif || format == OutputFormat::webp;
}

// Integer division drops the odd pixel: 7 becomes 6, and 1 would become 0 but is lifted to 2. The
// yuv420p video made here halves the colour planes in both directions, which needs even sides.
std::int64_t evenAtLeastTwo(std::int64_t side) {
    return std::max<std::int64_t>(2, side / 2 * 2);
}

// The concat filter needs matching audio parameters in each segment, so the first audio stream of
// input 3 is converted to 48 kHz stereo float and labelled [a3].
std::string audioFilter(std::size_t index) {
    const std::string i = std::to_string(index);
    return "[" + i + ":a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a" + i + "]";
}

double totalDuration(std::span<const SourceInfo> sources) {
    double sum = 0;
    for (const SourceInfo& source : sources)
        sum += source.duration;
    return sum;
}

// --- Slideshow frames ---

using VipsHandle = std::unique_ptr<VipsImage, decltype(&g_object_unref)>;

// Takes over the caller's reference without adding one.
VipsHandle handle(VipsImage* image) {
    return {image, &g_object_unref};
}

// The bitmap keeps its own reference, so an extra one is taken here for the handle to drop.
VipsHandle owned(const Platform::Bitmap& bitmap) {
    g_object_ref(bitmap.image());
    return handle(bitmap.image());
}

struct ArrayFree {
    void operator()(VipsArrayDouble* array) const { vips_area_unref(VIPS_AREA(array)); }
};

// One operation; null when the library refuses.
template <class Operation> VipsHandle step(const VipsHandle& in, Operation operation) {
    VipsImage* out = nullptr;
    // A null input passes straight through, so calls can be chained and checked once at the end. A
    // successful result keeps its own reference to what it was computed from, which lets callers
    // overwrite the input handle with it.
    if (!in || operation(in.get(), &out) != 0)
        return handle(nullptr);
    return handle(out);
}

// The picture in 8-bit sRGB: over black without alpha for video, with alpha for animations.
VipsHandle prepared(const Platform::Bitmap& picture, bool animated) {
    VipsHandle work = owned(picture);
    if (picture.bits() == 16)
        work = step(work, [](VipsImage* i, VipsImage** o) {
            return vips_colourspace(i, o, VIPS_INTERPRETATION_B_W, nullptr);
        });
    if (work && vips_image_get_format(work.get()) != VIPS_FORMAT_UCHAR)
        work = step(work, [](VipsImage* i, VipsImage** o) { return vips_cast_uchar(i, o, nullptr); });
    // One or two bands mean grey, with or without alpha. They are expanded to sRGB so that the
    // frame ends up with the three or four bands the background in drawFrame is built for.
    if (work && vips_image_get_bands(work.get()) < 3)
        work = step(work, [](VipsImage* i, VipsImage** o) {
            return vips_colourspace(i, o, VIPS_INTERPRETATION_sRGB, nullptr);
        });
    if (!work)
        return work;
    // Asked only after the conversions above, since the answer must describe the image as it is
    // now.
    const bool alpha = vips_image_hasalpha(work.get());
    if (animated && !alpha)
        return step(work, [](VipsImage* i, VipsImage** o) { return vips_addalpha(i, o, nullptr); });
    if (!animated && alpha) {
        // Transparent areas are blended onto black here, the same colour as the letterbox bars,
        // and the alpha band goes away.
        work = step(work, [](VipsImage* i, VipsImage** o) {
            std::unique_ptr<VipsArrayDouble, ArrayFree> black(vips_array_double_newv(1, 0.0));
            return vips_flatten(i, o, "background", black.get(), nullptr);
        });
        return step(work, [](VipsImage* i, VipsImage** o) { return vips_cast_uchar(i, o, nullptr); });
    }
    return work;
}

// Numbers start at 0 and are padded to five digits, matching the %05d.png pattern that
// slideshowRun gives to FFmpeg: index 7 is 00007.png.
std::string frameName(std::size_t index) {
    char name[32];
    std::snprintf(name, sizeof name, "%05zu.png", index);
    return name;
}

// The PNG bytes written as a new file; creating and finishing fail with their own sentences.
void writeFrame(const fs::path& file, const void* data, std::size_t size) {
    const std::string name = file.filename().string();
    // O_EXCL makes this fail if the name already exists, so an earlier file is never overwritten.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw BakeError::image("Could not create " + name + ".");
    const auto* at = static_cast<const char*>(data);
    bool written = true;
    // A write may take only part of the data, so the loop advances by what was accepted. An
    // interrupted call is repeated; a result of zero counts as failure, since repeating it might
    // never end.
    while (size > 0) {
        const ssize_t count = ::write(fd, at, size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            written = false;
            break;
        }
        at += count;
        size -= static_cast<std::size_t>(count);
    }
    // The close comes first in the condition so that the descriptor is released even after a
    // failed write. Closing can itself report a write error, and in either case the partial file
    // is removed.
    if (::close(fd) != 0 || !written) {
        ::unlink(file.c_str());
        throw BakeError::image("Could not finish " + name + ".");
    }
}

// The picture fitted into the canvas, centred, letterboxed in black (video) or transparency
// (animations), and written as the numbered frame.
void drawFrame(const Platform::Bitmap& picture, Canvas canvas, bool animated, const fs::path& file) {
    const double w = picture.width();
    const double h = picture.height();
    // The smaller ratio makes both sides fit. A 4000 by 3000 picture on a 1920 by 1080 canvas
    // gives min(0.48, 0.36) = 0.36, so the longest side becomes 1440 and the picture 1440 by 1080.
    // Smaller pictures are enlarged by the same rule.
    const double s = std::min(static_cast<double>(canvas.width) / w, static_cast<double>(canvas.height) / h);
    const auto longest = std::max<std::int64_t>(1, std::llround(std::max(w, h) * s));
    VipsHandle prepared8 = prepared(picture, animated);
    if (!prepared8)
        throw BakeError::media("Could not allocate a frame.");
    Platform::Bitmap fitted;
    try {
        // Resampling with premultiplied alpha, so transparent edges don't darken.
        fitted = ImageConverter::scaled(Platform::Bitmap(prepared8.release()), longest);
    } catch (const BakeError&) {
        throw BakeError::media("Could not draw a frame.");
    }
    // For that 1440-wide picture on a 1920 canvas the left offset is 240. When the spare space is
    // odd, the extra pixel falls on the right or bottom.
    const int left = static_cast<int>((canvas.width - fitted.width()) / 2);
    const int top = static_cast<int>((canvas.height - fitted.height()) / 2);
    const VipsHandle framed = step(owned(fitted), [&](VipsImage* i, VipsImage** o) {
        // The background has one value per band: four for animations, whose last zero makes the
        // border transparent, and three for video, where prepared has removed any alpha.
        std::unique_ptr<VipsArrayDouble, ArrayFree> clear(animated
                                                              ? vips_array_double_newv(4, 0.0, 0.0, 0.0, 0.0)
                                                              : vips_array_double_newv(3, 0.0, 0.0, 0.0));
        return vips_embed(i, o, left, top, static_cast<int>(canvas.width), static_cast<int>(canvas.height),
                          "extend", VIPS_EXTEND_BACKGROUND, "background", clear.get(), nullptr);
    });
    if (!framed)
        throw BakeError::media("Could not allocate a frame.");
    void* buffer = nullptr;
    std::size_t length = 0;
    // Frames only live until the encoder has read them: fast compression.
    if (vips_pngsave_buffer(framed.get(), &buffer, &length, "compression", 1, nullptr) != 0) {
        vips_error_clear();
        throw BakeError::media("Could not draw a frame.");
    }
    // The library allocated the buffer with GLib, so it must be released with g_free; the holder
    // does so even when writeFrame throws.
    const std::unique_ptr<void, decltype(&g_free)> bytes(buffer, &g_free);
    writeFrame(file, buffer, length);
}

} // namespace

// --- Slideshow ---

std::int64_t slideshowBound(const BakeOptions& options) {
    // A requested size can lower the bound or raise it up to a cap: for a GIF 3000 becomes 1280,
    // and no request means 640. Video uses 3840 and 1920 in the same way.
    if (isAnimated(options.format))
        return options.maxPixelSize ? std::min<std::int64_t>(*options.maxPixelSize, 1280) : 640;
    return options.maxPixelSize ? std::min<std::int64_t>(*options.maxPixelSize, 3840) : 1920;
}

Canvas slideshowCanvas(std::int64_t width, std::int64_t height) {
    return {evenAtLeastTwo(width), evenAtLeastTwo(height)};
}

std::int64_t slideshowFrameRate(std::int64_t frameRate) {
    // Zero and negative rates become 1, which also keeps the division in slideshowRun valid; 120
    // becomes 60.
    return frameRate < 2 ? 1 : std::min<std::int64_t>(frameRate, 60);
}

MediaRun slideshowRun(const fs::path& frames, std::int64_t count, const fs::path& target,
                      const BakeOptions& options) {
    const std::int64_t r = slideshowFrameRate(options.frameRate);
    const std::string rate = std::to_string(r);
    MediaRun run;
    run.input = {"-framerate",        rate,     "-f", "image2",
                 "-format_whitelist", "image2", "-i", "file:" + numberedPattern(frames, "%05d.png")};
    if (options.format == OutputFormat::gif) {
        // The stream is split because the palette must be computed from all the frames before any
        // frame can be mapped to it. A loop count of 0 repeats forever, here and for WebP below.
        run.arguments = {"-filter_complex", "[0:v]split[a][b];[a]palettegen[p];[b][p]paletteuse", "-loop",
                         "0"};
    } else if (options.format == OutputFormat::webp) {
        // The quality fraction is scaled to the encoder's 0 to 100 range, so 0.9 becomes 90.
        run.arguments = {"-c:v", "libwebp_anim", "-loop",
                         "0",    "-quality",     std::to_string(static_cast<int>(options.jpegQuality * 100))};
    } else {
        run.arguments = {"-vf", "format=yuv420p"};
        appendEncoder(run.arguments, "-c:v", "h264_videotoolbox");
        // With faststart the index is moved to the front of the file, so playback can begin before
        // the whole file has arrived.
        appendArguments(run.arguments, {"-b:v", "6M", "-r", rate, "-tag:v", "avc1", "-movflags", "+faststart"});
    }
    appendArguments(run.arguments, {"-frames:v", std::to_string(count)});
    run.output = target;
    // Each picture is shown for one frame period, so 10 pictures at 2 frames per second last 5
    // seconds.
    run.duration = static_cast<double>(count) / static_cast<double>(r);
    return run;
}

void slideshow(std::span<const SourceInfo> sources, const fs::path& target,
               const ConversionContext& context) {
    // Asked for first, so that a missing FFmpeg is reported before any picture is decoded or
    // drawn.
    const fs::path ffmpeg = requireFFmpeg();
    if (sources.empty())
        throw BakeError::invalid("There is nothing to convert.");
    const BakeOptions& options = context.options;
    const bool animated = isAnimated(options.format);
    Canvas canvas;
    {
        // The first picture alone sets the canvas for the whole slideshow. It is decoded here just
        // for its size and again in the loop, and the scope frees its pixels before the loop
        // starts.
        const Platform::Bitmap first =
            ImageConverter::decode(sources.front(), slideshowBound(options), 0, context.job);
        canvas = slideshowCanvas(first.width(), first.height());
    }
    const fs::path frames = context.scratch("frames");
    fs::create_directories(frames);
    const std::size_t n = sources.size();
    for (std::size_t i = 0; i < n; ++i) {
        checkCancelled(context);
        {
            // No picture is drawn larger than the canvas, so decoding to its longer side is
            // enough. Only one decoded picture is held at a time.
            const Platform::Bitmap picture =
                ImageConverter::decode(sources[i], std::max(canvas.width, canvas.height), 0, context.job);
            drawFrame(picture, canvas, animated, frames / frameName(i));
        }
        // Drawing accounts for the first half of the progress: with 4 pictures the reports are
        // 0.125, 0.25, 0.375 and 0.5.
        if (context.job)
            context.job->report(
                std::clamp(static_cast<double>(i + 1) / static_cast<double>(n) * 0.5, 0.0, 1.0));
    }
    const MediaRun run = slideshowRun(frames, static_cast<std::int64_t>(n), target, options);
    runFFmpeg(ffmpeg, run.input, run.arguments, run.output, run.duration, context);
}

// --- Joins ---

namespace {

// Builds the inputs, the filters and the label list in one pass, so position i is at once the
// FFmpeg input number and the label suffix. This relies on sourceInput adding exactly one input
// per source.
MediaRun audioJoinRun(std::span<const SourceInfo> sources, const fs::path& target,
                      const BakeOptions& options) {
    MediaRun run;
    std::string graph;
    std::string labels;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto input = sourceInput(sources[i]);
        run.input.insert(run.input.end(), input.begin(), input.end());
        graph += audioFilter(i) + ";";
        labels += "[a" + std::to_string(i) + "]";
    }
    // Two sources end in [a0][a1]concat=n=2:v=0:a=1[out], which uses no video even if a source has
    // some.
    graph += labels + "concat=n=" + std::to_string(sources.size()) + ":v=0:a=1[out]";
    run.arguments = {"-filter_complex", graph, "-map", "[out]"};
    const auto audio = audioArguments(options.format, options.jpegQuality);
    run.arguments.insert(run.arguments.end(), audio.begin(), audio.end());
    run.output = target;
    run.duration = totalDuration(sources);
    return run;
}

// The first source sets the frame size for the whole join, so the span must not be empty.
MediaRun videoJoinRun(std::span<const SourceInfo> sources, const fs::path& target,
                      const BakeOptions& options) {
    const SourceInfo& first = sources.front();
    std::int64_t w = first.pixelWidth;
    std::int64_t h = first.pixelHeight;
    const std::int64_t longer = std::max(w, h);
    // The limit only shrinks: 3840 by 2160 with a limit of 1920 has ratio 0.5 and becomes 1920 by
    // 1080, while a smaller video keeps its size.
    if (options.maxPixelSize && *options.maxPixelSize < longer) {
        const double ratio = static_cast<double>(*options.maxPixelSize) / static_cast<double>(longer);
        w = static_cast<std::int64_t>(ratio * static_cast<double>(w));
        h = static_cast<std::int64_t>(ratio * static_cast<double>(h));
    }
    const std::string W = std::to_string(evenAtLeastTwo(w));
    const std::string H = std::to_string(evenAtLeastTwo(h));
    // The concat filter wants the same streams in each segment. One source with sound is therefore
    // enough to give the output an audio track, and silent sources get generated silence below.
    const bool withAudio =
        std::any_of(sources.begin(), sources.end(), [](const SourceInfo& s) { return s.hasAudio; });

    MediaRun run;
    std::vector<std::string> filters;
    std::string labels;
    for (std::size_t index = 0; index < sources.size(); ++index) {
        const SourceInfo& source = sources[index];
        const std::string i = std::to_string(index);
        const auto input = sourceInput(source);
        run.input.insert(run.input.end(), input.begin(), input.end());
        // Brings each video to the same size, pixel shape, frame rate and pixel format, which the
        // join depends on. A 1440 by 1080 video in a 1920 by 1080 frame keeps its shape and gets
        // 240-pixel bars at both sides.
        filters.push_back("[" + i + ":v:0]scale=" + W + ":" + H +
                          ":force_original_aspect_ratio=decrease,pad=" + W + ":" + H +
                          ":(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30,format=yuv420p[v" + i + "]");
        labels += "[v" + i + "]";
        if (!withAudio)
            continue;
        if (source.hasAudio) {
            filters.push_back(audioFilter(index));
        } else {
            char silence[64];
            // anullsrc never ends by itself, so it is trimmed to the video's length; otherwise the
            // join would not get past this segment. The floor of 0.04 keeps a zero duration from
            // producing an empty trim.
            std::snprintf(silence, sizeof silence, "%.3f", std::max(source.duration, 0.04));
            filters.push_back("anullsrc=r=48000:cl=stereo,atrim=duration=" + std::string(silence) + "[a" + i +
                              "]");
        }
        labels += "[a" + i + "]";
    }
    std::string graph;
    for (const std::string& filter : filters)
        graph += filter + ";";
    // Labels must be grouped by segment, video before audio. Two sources with sound give
    // [v0][a0][v1][a1]concat=n=2:v=1:a=1[vout][aout].
    graph += labels + "concat=n=" + std::to_string(sources.size()) + ":v=1:a=" + (withAudio ? "1" : "0") +
             "[vout]" + (withAudio ? "[aout]" : "");

    const double q = options.jpegQuality;
    const double pixels = static_cast<double>(evenAtLeastTwo(w) * evenAtLeastTwo(h));
    // Allows 0.07 bits per pixel at the 30 frames per second set above, scaled so that quality 0.9
    // is the neutral point. There 1920 by 1080 gets about 4.35 million bits per second, while 320
    // by 240 would get about 161,000 and is raised to 300,000.
    const auto bitRate = std::to_string(
        static_cast<std::int64_t>(std::clamp(pixels * 30 * 0.07 * q / 0.9, 300000.0, 80000000.0)));

    run.arguments = {"-filter_complex", graph, "-map", "[vout]"};
    if (withAudio)
        appendArguments(run.arguments, {"-map", "[aout]"});
    if (options.format == OutputFormat::hevc) {
        appendEncoder(run.arguments, "-c:v", "hevc_videotoolbox");
        appendArguments(run.arguments, {"-b:v", bitRate, "-tag:v", "hvc1"});
        appendEncoder(run.arguments, "-c:a", "aac_at");
        appendArguments(run.arguments, {"-b:a", "192k", "-movflags", "+faststart"});
    } else if (options.format == OutputFormat::webm) {
        // A zero bit rate puts VP9 in constant-quality mode, steered by crf, where lower means
        // better. Quality 1 gives 25, quality 0 gives 50, and 0.9 gives 27.5, cut to 27.
        appendArguments(run.arguments,
               {"-c:v", "libvpx-vp9", "-b:v", "0", "-crf", std::to_string(static_cast<int>(50 - 25 * q)),
                "-row-mt", "1", "-deadline", "good", "-cpu-used", "4", "-c:a", "libopus", "-b:a", "128k"});
    } else {
        appendEncoder(run.arguments, "-c:v", "h264_videotoolbox");
        appendArguments(run.arguments, {"-b:v", bitRate, "-tag:v", "avc1"});
        appendEncoder(run.arguments, "-c:a", "aac_at");
        appendArguments(run.arguments, {"-b:a", "192k", "-movflags", "+faststart"});
        if (options.format == OutputFormat::m4v)
            appendArguments(run.arguments, {"-f", "ipod"});
    }
    run.output = target;
    run.duration = totalDuration(sources);
    return run;
}

} // namespace

MediaRun concatenationRun(std::span<const SourceInfo> sources, const fs::path& target,
                          const BakeOptions& options) {
    // A single source that isn't a video turns the whole join into an audio one. An empty span
    // would count as all videos and reach sources.front(), so callers must rule it out, as
    // concatenate does.
    const bool videos = std::all_of(sources.begin(), sources.end(),
                                    [](const SourceInfo& s) { return s.family == FileFamily::video; });
    return videos ? videoJoinRun(sources, target, options) : audioJoinRun(sources, target, options);
}

void concatenate(std::span<const SourceInfo> sources, const fs::path& target,
                 const ConversionContext& context) {
    const fs::path ffmpeg = requireFFmpeg();
    if (sources.empty())
        throw BakeError::invalid("There is nothing to convert.");
    // The first source with a recorded problem stops the join with its own message, before FFmpeg
    // starts.
    for (const SourceInfo& source : sources)
        if (source.problem)
            throw BakeError::media(*source.problem);
    const MediaRun run = concatenationRun(sources, target, context.options);
    runFFmpeg(ffmpeg, run.input, run.arguments, run.output, run.duration, context);
}

// --- Subtitle mux ---

MediaRun subtitleRun(const SourceInfo& video, const fs::path& subtitles, const fs::path& target,
                     std::string_view language) {
    // The container decides the subtitle codec: Matroska stores SRT text directly, while MP4-style
    // files need mov_text. The extension is lowercased first, so .MKV counts too.
    const std::string codec =
        Platform::asciiLowercased(target.extension().string()) == ".mkv" ? "srt" : "mov_text";
    MediaRun run;
    // Packets without timestamps (B-frames in AVI) can't be copied into a new container otherwise.
    run.input = {"-fflags", "+genpts"};
    // Options before an input apply to that input, so the video must directly follow the flag
    // above. It is input 0 and the subtitles are input 1, as the mappings below expect.
    const auto input = sourceInput(video);
    run.input.insert(run.input.end(), input.begin(), input.end());
    // Our own SRT of the subtitles.
    appendArguments(run.input, {"-f", "srt", "-format_whitelist", "srt", "-i", "file:" + subtitles.string()});
    // The question marks make video and audio optional, so a silent video still works, while the
    // subtitle stream is required. Picture and sound are copied without re-encoding; only the
    // subtitles are converted.
    run.arguments = {"-map",
                     "0:v?",
                     "-map",
                     "0:a?",
                     "-map",
                     "1:0",
                     "-c:v",
                     "copy",
                     "-c:a",
                     "copy",
                     "-c:s",
                     codec,
                     "-metadata:s:s:0",
                     "language=" + std::string(language),
                     "-disposition:s:0",
                     "default"};
    if (codec == "mov_text")
        appendArguments(run.arguments, {"-movflags", "+faststart"});
    run.output = target;
    run.duration = video.duration;
    return run;
}

std::string userLanguage() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // An empty variable counts as unset, and the search moves on to the next one.
        if (!value || !*value)
            continue;
        std::string code(value);
        // Cuts territory, encoding and modifier: de_DE.UTF-8 becomes de and then "ger", while
        // C.UTF-8 becomes C.
        code = code.substr(0, code.find_first_of("_.@"));
        // The first variable with a value settles the result, so LC_ALL=C gives "und" even if LANG
        // names a language.
        if (code.empty() || code == "C" || code == "POSIX")
            return "und";
        return ISOLanguageName::alpha3(code);
    }
    return "und";
}

void addSubtitles(const SourceInfo& video, const SourceInfo& subtitles, const fs::path& target,
                  const ConversionContext& context) {
    const fs::path ffmpeg = requireFFmpeg();
    // FFmpeg reads only some subtitle formats and takes every file as UTF-8, silently dropping lines
    // in any other encoding; the subtitle reader turns every format it knows into a UTF-8 SRT first.
    const fs::path srt = context.scratch("subtitles.srt");
    // The SRT must be complete before the run starts, because FFmpeg opens it as its second input.
    SubtitleConverter::convert(subtitles, srt, OutputFormat::srt, context);
    const MediaRun run = subtitleRun(video, srt, target, userLanguage());
    runFFmpeg(ffmpeg, run.input, run.arguments, run.output, run.duration, context);
}

} // namespace MediaConverter
} // namespace KilnhouseCore
