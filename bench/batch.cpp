// A batch copying 2,000 small files as `original` and publishing them beside the originals,
// timed against `cp` of the same files in the same run. The batch runs as the application runs it:
// the sources inspected once (when they are loaded), then processed, published and the staging
// folder removed; each phase is timed. CPU times are printed beside the wall times, as the shared machine
// makes the wall times of file-system work noisy.
// Usage: calyxa-bench-batch [count]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <time.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/ExportPublisher.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

using Clock = std::chrono::steady_clock;

double processCPU() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds of the children waited for so far.
double childrenCPU() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Seconds since the last lap, on the wall clock and in CPU time.
class Laps {
  public:
    double lap() {
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        const double cpu = processCPU() + childrenCPU();
        cpu_ = cpu - lastCPU_;
        lastCPU_ = cpu;
        return seconds;
    }
    // The CPU seconds of the last lap, the process's and its children's.
    double cpu() const { return cpu_; }

  private:
    Clock::time_point last_ = Clock::now();
    double lastCPU_ = processCPU() + childrenCPU();
    double cpu_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const fs::path top = fs::temp_directory_path() / ("calyxa-bench-batch-" + std::to_string(::getpid()));
    const fs::path sources = top / "sources";
    const fs::path copies = top / "copies";
    const fs::path exports = top / "exports";
    fs::create_directories(sources);
    fs::create_directories(copies);
    std::vector<fs::path> files;
    const std::string body(4096, 'x');
    for (int i = 0; i < count; ++i) {
        fs::path file = sources / ("note-" + std::to_string(i) + ".txt");
        std::ofstream(file, std::ios::binary) << body << i;
        files.push_back(std::move(file));
    }

    Laps laps;
    const std::vector<SourceInfo> inspected = BakeEngine::inspect(files);
    const double inspection = laps.lap();
    const double inspectionCPU = laps.cpu();
    auto job = std::make_shared<BakeJob>();
    const BakeResult result = BakeEngine::process(inspected, BakeOptions{}, exports, job);
    const double processed = laps.lap();
    double convertCPU = laps.cpu();
    const auto published = ExportPublisher::publish(result, files);
    const double publication = laps.lap();
    convertCPU += laps.cpu();
    fs::remove_all(result.directory);
    const double cleanup = laps.lap();
    convertCPU += laps.cpu();
    // What the convert command costs: the sources were inspected when they were loaded.
    const double convert = processed + publication + cleanup;

    // cp gets the same work: every file copied once under a new name beside the others.
    const fs::path list = top / "list.txt";
    {
        std::ofstream out(list);
        for (const auto& file : files)
            out << file.string() << '\n';
    }
    const std::string command = "xargs -a '" + list.string() + "' cp -t '" + copies.string() + "'";
    laps.lap();
    const int status = std::system(command.c_str());
    const double cp = laps.lap();
    const double cpCPU = laps.cpu();

    std::printf("batch of %d small files as original, published beside them (%zu saved)\n", count,
                published.size());
    std::printf("  inspection when loaded:  %.3f s\n", inspection);
    std::printf("  calyxa convert:          %.3f s (batch %.3f s, publish %.3f s, clean-up %.3f s)\n",
                convert, processed, publication, cleanup);
    if (status == 0)
        std::printf("  cp:                      %.3f s\n  ratio convert/cp:        %.2f\n"
                    "  ratio with inspection:   %.2f\n",
                    cp, convert / cp, (inspection + convert) / cp);
    std::printf("  CPU: inspection %.3f s, convert %.3f s, cp (with xargs) %.3f s, ratio with inspection %.2f\n",
                inspectionCPU, convertCPU, cpCPU, (inspectionCPU + convertCPU) / cpCPU);
    fs::remove_all(top);
    return 0;
}
