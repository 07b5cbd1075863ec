// A 60-second 1080p30 clip to MP4 and a 10-minute stereo tone to MP3: Calyxa's converter against the
// identical FFmpeg argument vector run directly, in one run. Prints both times, the ratio and
// Calyxa's peak memory; the goal is an overhead under 5%.
// Usage: calyxa-bench-media [clip seconds] [tone seconds]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Media/FFmpegRunner.h"
#include "KilnhouseCore/Media/MediaConverter.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

// Runs a program with an argument vector, no shell; the seconds it took, or -1 when it failed.
double timeProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The child's stdio copies would otherwise print what is still buffered here a second time.
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The progress records go where the runner would read them; here nobody does.
        if (std::FILE* null = std::freopen("/dev/null", "w", stdout); !null)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

void compare(const char* title, const fs::path& ffmpeg, const SourceInfo& source, OutputFormat format,
             const fs::path& folder) {
    const fs::path ours = folder / ("calyxa." + std::string(format.fileExtension()));
    const fs::path theirs = folder / ("ffmpeg." + std::string(format.fileExtension()));
    const ConversionContext context{{}, std::make_shared<BakeJob>(), folder / "Work"};
    const auto calyxa = timeInChild([&] { MediaConverter::convert(source, ours, format, context); });
    const MediaConverter::MediaRun run = MediaConverter::conversionRun(source, theirs, format, context);
    std::vector<std::string> direct = {ffmpeg.string()};
    const auto line = MediaConverter::ffmpegCommandLine(run.input, run.arguments, run.output);
    direct.insert(direct.end(), line.begin(), line.end());
    const double peer = timeProgram(direct);
    std::printf("%s\n", title);
    if (calyxa.seconds < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB\n", calyxa.seconds, calyxa.peakKiB / 1024.0);
    if (peer < 0)
        std::printf("  ffmpeg: failed\n");
    else
        std::printf("  ffmpeg: %.3f s\n  ratio calyxa/ffmpeg: %.3f\n", peer,
                    calyxa.seconds < 0 ? 0.0 : calyxa.seconds / peer);
}

} // namespace

int main(int argc, char** argv) {
    const int clipSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int toneSeconds = argc > 2 ? std::atoi(argv[2]) : 600;
    const auto ffmpeg = ProcessRunner::tool("ffmpeg");
    if (!ffmpeg) {
        std::printf("ffmpeg is not installed\n");
        return 1;
    }
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-media-" + std::to_string(::getpid()));
    fs::create_directories(folder / "Work");
    const fs::path clip = folder / "clip.mkv";
    const fs::path tone = folder / "tone.wav";
    const std::string seconds = std::to_string(clipSeconds);
    // The clip is stored losslessly-fast so decoding it costs little next to the encode measured.
    const bool made = timeProgram({ffmpeg->string(), "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=1920x1080:rate=30:duration=" + seconds, "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=" + seconds, "-c:v", "libx264", "-preset",
                                   "ultrafast", "-c:a", "pcm_s16le", "file:" + clip.string()}) >= 0 &&
                      timeProgram({ffmpeg->string(), "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=" + std::to_string(toneSeconds), "-ac", "2",
                                   "file:" + tone.string()}) >= 0;
    if (!made) {
        std::printf("couldn't make the inputs\n");
        return 1;
    }
    SourceInfo video(clip);
    video.duration = clipSeconds;
    video.pixelWidth = 1920;
    video.pixelHeight = 1080;
    video.frameRate = 30;
    SourceInfo audio(tone);
    audio.duration = toneSeconds;
    compare(("1080p30 clip of " + seconds + " s → MP4").c_str(), *ffmpeg, video, OutputFormat::mp4, folder);
    compare(("stereo tone of " + std::to_string(toneSeconds) + " s → MP3").c_str(), *ffmpeg, audio,
            OutputFormat::mp3, folder);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
