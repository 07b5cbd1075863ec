// A generated SRT file of 200,000 cues (about 10 MB) to WebVTT, Calyxa against FFmpeg in the same run.
// Prints both times, the ratio and Calyxa's peak memory.
// Usage: calyxa-bench-subtitles [cues]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchSupport.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Media/SubtitleConverter.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {


// Formats milliseconds as an SRT time: 3,725,042 gives 01:02:05,042. Minutes and seconds wrap at
// 60 but hours don't, and two digits are only a minimum: with 200,000 cues the last one starts at
// 138:53:17,500.
std::string stamp(long ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld,%03ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    const long cues = argc > 1 ? std::atol(argv[1]) : 200000;
    const fs::path folder =
        fs::temp_directory_path() / ("calyxa-bench-subtitles-" + std::to_string(::getpid()));
    fs::create_directories(folder / "Work");
    const fs::path srt = folder / "big.srt";
    {
        // The enclosing block closes the stream, so all cues are on disk before the size is read
        // and either converter opens the file.
        std::ofstream out(srt, std::ios::binary);
        for (long i = 0; i < cues; ++i) {
            // A cue starts every 2.5 s and lasts 2 s, so cues never overlap. The numbers written
            // count from 1, as is usual in SRT.
            const long start = i * 2500;
            out << i + 1 << '\n' << stamp(start) << " --> " << stamp(start + 2000) << '\n';
            // Every third cue carries italics, so markup is converted as well as plain text.
            if (i % 3 == 0)
                out << "Line " << i << " <i>said</i>\n\n";
            else
                out << "Caption " << i << "\n\n";
        }
    }
    const auto inputBytes = fs::file_size(srt);

    const fs::path ours = folder / "calyxa.vtt";
    const ConversionContext context{{}, std::make_shared<BakeJob>(), folder / "Work"};
    const auto calyxa =
        timeInChild([&] { SubtitleConverter::convert(SourceInfo(srt), ours, OutputFormat::vtt, context); });
    // The file: prefix makes FFmpeg take the path as a local file whatever characters it holds.
    // Only the time is taken here, so no memory is printed for FFmpeg.
    const double peer = timePeer("ffmpeg -nostdin -v error -y -i 'file:" + srt.string() +
                                 "' 'file:" + (folder / "ffmpeg.vtt").string() + "'");

    std::printf("SRT → WebVTT, %ld cues (%.1f MB in)\n", cues, static_cast<double>(inputBytes) / 1e6);
    // The peak is in KiB and the input in bytes, hence the factor 1024: 20,480 KiB for 10,000,000
    // bytes is 2.1× the input.
    if (calyxa.seconds < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB (%.1f× the input)\n", calyxa.seconds,
                    calyxa.peakKiB / 1024.0, calyxa.peakKiB * 1024.0 / static_cast<double>(inputBytes));
    // When FFmpeg ran but Calyxa failed, the ratio prints as 0.00, since a negative time can't be
    // compared.
    if (peer < 0)
        std::printf("  ffmpeg: not available\n");
    else
        std::printf("  ffmpeg: %.3f s\n  ratio calyxa/ffmpeg: %.2f\n", peer,
                    calyxa.seconds < 0 ? 0.0 : calyxa.seconds / peer);

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return calyxa.seconds < 0 ? 1 : 0;
}
