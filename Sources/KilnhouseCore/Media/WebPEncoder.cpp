/*
 * Turns one PNG into a still WebP by building an FFmpeg argument list and running the helper with
 * it; a missing helper is reported before any run starts.
 */
#include "KilnhouseCore/Media/WebPEncoder.h"

#include <cmath>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Media/FFmpegRunner.h"

namespace KilnhouseCore::MediaConverter {

// Quality is a fraction scaled to libwebp's 0 to 100, so 0.85 becomes "85".
std::vector<std::string> stillWebPArguments(double quality) {
    // "-f" "webp": the image encoder's target need not end in .webp.
    return {"-c:v",      "libwebp", "-quality", std::to_string(std::lround(quality * 100)),
            "-frames:v", "1",       "-f",       "webp"};
}

// The input is forced to PNG, and "file:" keeps a colon in the path from being taken for a
// protocol.
void encodeWebP(const std::filesystem::path& input, const std::filesystem::path& output,
                const ConversionContext& context) {
    const auto ffmpeg = ProcessRunner::tool("ffmpeg");
    if (!ffmpeg)
        throw BakeError::image("WebP needs the media helper, which is missing.");
    // A still picture reports no progress.
    runFFmpeg(*ffmpeg, {"-f", "png_pipe", "-format_whitelist", "png_pipe", "-i", "file:" + input.string()},
              stillWebPArguments(context.options.jpegQuality), output, 0, context);
}

} // namespace KilnhouseCore::MediaConverter
