#include "KilnhouseCore/Media/WebPEncoder.h"

#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/MediaTools.h"

namespace KilnhouseCore::MediaConverter {
namespace {

// One still picture encodes in well under a second; the limit only stops a helper that hangs.
constexpr double timeLimit = 120;
// FFmpeg writes the file itself; what it prints is only chatter.
constexpr std::size_t outputCap = 1 << 20;

} // namespace

void encodeWebP(const std::filesystem::path& input, const std::filesystem::path& output,
                const ConversionContext& context) {
    const auto ffmpeg = MediaTools::ffmpeg();
    if (!ffmpeg)
        throw BakeError::image("WebP needs the media helper, which is missing.");
    const long quality = std::lround(context.options.jpegQuality * 100);
    // "-n" keeps FFmpeg from replacing a file that is already there.
    const std::vector<std::string> arguments = {"-nostdin",
                                                "-hide_banner",
                                                "-loglevel",
                                                "error",
                                                "-n",
                                                "-protocol_whitelist",
                                                "file",
                                                "-i",
                                                "file:" + input.string(),
                                                "-c:v",
                                                "libwebp",
                                                "-quality",
                                                std::to_string(quality),
                                                "-frames:v",
                                                "1",
                                                "-f",
                                                "webp",
                                                "file:" + output.string()};
    MediaTools::RunOptions options;
    options.job = context.job;
    options.timeout = timeLimit;
    options.outputLimit = outputCap;
    const MediaTools::RunResult result = MediaTools::run(*ffmpeg, arguments, options);
    std::error_code ec;
    if (result.status != 0 || !std::filesystem::exists(output, ec))
        throw MediaTools::failure(result, output.filename().string());
}

} // namespace KilnhouseCore::MediaConverter
