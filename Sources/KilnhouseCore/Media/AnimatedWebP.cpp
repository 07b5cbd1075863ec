/*
 * Turns an animated WebP into numbered PNG frames plus a concat list that gives FFmpeg each
 * frame's duration. The detection call reads only the file's header features; unpacking opens a
 * decoder over the whole file, checks canvas size and frame count, then saves and lists one
 * composed canvas at a time. What comes back is a set of FFmpeg input options pointing at the
 * list, so the scratch folder must stay until FFmpeg has read it.
 */
#include "KilnhouseCore/Media/AnimatedWebP.h"

#include <vips/vips.h>
#include <webp/demux.h>

#include <memory>
#include <optional>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/CodecLimits.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"
#include "Platform/Vips.h"

namespace KilnhouseCore::AnimatedWebP {
namespace fs = std::filesystem;
namespace {

// A WebP file is one RIFF chunk, whose 32-bit size field bounds the whole file.
constexpr std::size_t maxWebPBytes = 8 + 0xFFFFFFFFull;

BakeError undecodable(const fs::path& path) {
    return BakeError::media("Couldn't read the animation in " + path.filename().string() + ".");
}

// A path inside a concat list: single quotes, with a quote written as '\''.
std::string quoted(const std::string& path) {
    // A path such as it's.png becomes 'it'\''s.png': the quote closes, an escaped quote follows,
    // and a new quote opens.
    std::string out = "'";
    for (char c : path)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

bool isAnimated(const fs::path& path) {
    const std::optional<std::string> bytes = Platform::regularFileBytes(path, maxWebPBytes);
    WebPBitstreamFeatures features;
    // The order of the tests matters: features is filled in only once the bytes exist and parsing
    // succeeded. An unreadable file counts as not animated.
    return bytes &&
           WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size(), &features) ==
               VP8_STATUS_OK &&
           features.has_animation;
}

std::vector<std::string> unpack(const fs::path& path, const ConversionContext& context) {
    const std::optional<std::string> bytes = Platform::regularFileBytes(path, maxWebPBytes);
    if (!bytes)
        throw undecodable(path);
    // This only points into bytes, and the decoder keeps using it, so bytes must outlive the
    // decoder; being declared earlier, it is destroyed later.
    WebPData data{reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        throw undecodable(path);
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                         WebPAnimDecoderDelete);
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info))
        throw undecodable(path);
    // Limits first, before any frame is decoded.
    if (!CodecLimits::withinPixelLimit(info.canvas_width, info.canvas_height) || info.frame_count < 1 ||
        info.frame_count > static_cast<std::uint32_t>(maxFrames))
        throw BakeError::media(path.filename().string() + " has too many or too large frames.");
    Platform::ensureVips();
    const fs::path folder = context.scratch("frames");
    fs::create_directories(folder);
    std::string list = "ffconcat version 1.0\n";
    int previous = 0;
    fs::path last;
    for (int index = 0; WebPAnimDecoderHasMoreFrames(decoder.get()); ++index) {
        if (context.job && context.job->isCancelled())
            throw BakeError::cancelled();
        std::uint8_t* pixels = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder.get(), &pixels, &timestamp))
            throw undecodable(path);
        char name[32];
        std::snprintf(name, sizeof name, "%05d.png", index);
        last = folder / name;
        // The image wraps the decoder's own canvas buffer without copying it. The next decoding
        // step overwrites that buffer, so the frame has to be saved and the image released within
        // this pass.
        VipsImage* image =
            vips_image_new_from_memory(pixels, std::size_t(info.canvas_width) * info.canvas_height * 4,
                                       int(info.canvas_width), int(info.canvas_height), 4, VIPS_FORMAT_UCHAR);
        const bool saved = image && vips_pngsave(image, last.c_str(), "compression", 1, nullptr) == 0;
        if (image)
            g_object_unref(image);
        if (!saved) {
            vips_error_clear();
            throw undecodable(path);
        }
        // The timestamp is when this frame ends, in milliseconds.
        char duration[32];
        // Ends at 100 and 250 ms give 0.100 and 0.150 seconds. A frame that ends no later than the
        // one before still gets 1 ms, so no duration is zero or negative.
        std::snprintf(duration, sizeof duration, "%.3f", std::max(timestamp - previous, 1) / 1000.0);
        previous = timestamp;
        list += "file " + quoted(last.string()) + "\nduration " + duration + "\n";
    }
    // The concat reader drops the last duration unless the last file is named once more.
    list += "file " + quoted(last.string()) + "\n";
    const fs::path listFile = folder / "frames.ffconcat";
    Platform::writeNewFile(listFile, list);
    // The list names our own PNG frames, so their reader is the only one it may open.
    return {"-f",
            "concat",
            "-safe",
            "0",
            "-format_whitelist",
            "concat,png_pipe",
            "-i",
            "file:" + listFile.string()};
}

} // namespace KilnhouseCore::AnimatedWebP
