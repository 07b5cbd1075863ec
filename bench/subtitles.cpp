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

#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Media/SubtitleConverter.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The process's peak resident size in KiB, from /proc.
long peakKiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    long peak = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1)
            break;
    std::fclose(status);
    return peak;
}

// Runs the conversion in a child so its peak memory is its own: the child resets the peak it
// inherited first and reports its own through a pipe.
std::pair<double, long> timeCalyxa(const std::function<void()>& work) {
    int report[2];
    if (::pipe(report) != 0)
        return {-1, 0};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", clear);
            std::fclose(clear);
        }
        try {
            work();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "calyxa: %s\n", error.what());
            ::_exit(1);
        }
        const long peak = peakKiB();
        [[maybe_unused]] const auto written = ::write(report[1], &peak, sizeof peak);
        ::_exit(0);
    }
    ::close(report[1]);
    long peak = 0;
    const bool reported = ::read(report[0], &peak, sizeof peak) == static_cast<ssize_t>(sizeof peak);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {-1, 0};
    return {elapsed, peak};
}

double timePeer(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    return status == 0 ? elapsed : -1;
}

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
        std::ofstream out(srt, std::ios::binary);
        for (long i = 0; i < cues; ++i) {
            const long start = i * 2500;
            out << i + 1 << '\n' << stamp(start) << " --> " << stamp(start + 2000) << '\n';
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
        timeCalyxa([&] { SubtitleConverter::convert(SourceInfo(srt), ours, OutputFormat::vtt, context); });
    const double peer = timePeer("ffmpeg -nostdin -v error -y -i 'file:" + srt.string() +
                                 "' 'file:" + (folder / "ffmpeg.vtt").string() + "'");

    std::printf("SRT → WebVTT, %ld cues (%.1f MB in)\n", cues, static_cast<double>(inputBytes) / 1e6);
    if (calyxa.first < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB (%.1f× the input)\n", calyxa.first,
                    calyxa.second / 1024.0, calyxa.second * 1024.0 / static_cast<double>(inputBytes));
    if (peer < 0)
        std::printf("  ffmpeg: not available\n");
    else
        std::printf("  ffmpeg: %.3f s\n  ratio calyxa/ffmpeg: %.2f\n", peer,
                    calyxa.first < 0 ? 0.0 : calyxa.first / peer);

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return calyxa.first < 0 ? 1 : 0;
}
