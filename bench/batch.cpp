// A batch copying 2,000 small files as `original` and publishing them beside the originals,
// timed against `cp` of the same files in the same run. The batch runs as the application runs it:
// the sources inspected once (when they are loaded), then processed, published and the staging
// folder removed; each phase is timed.
// Usage: calyxa-bench-batch [count]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/ExportPublisher.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

using Clock = std::chrono::steady_clock;

// Seconds since the last lap.
class Laps {
  public:
    double lap() {
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        return seconds;
    }

  private:
    Clock::time_point last_ = Clock::now();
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
    auto job = std::make_shared<BakeJob>();
    const BakeResult result = BakeEngine::process(inspected, BakeOptions{}, exports, job);
    const double processed = laps.lap();
    const auto published = ExportPublisher::publish(result, files);
    const double publication = laps.lap();
    fs::remove_all(result.directory);
    const double cleanup = laps.lap();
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

    std::printf("batch of %d small files as original, published beside them (%zu saved)\n", count,
                published.size());
    std::printf("  inspection when loaded:  %.3f s\n", inspection);
    std::printf("  calyxa convert:          %.3f s (batch %.3f s, publish %.3f s, clean-up %.3f s)\n",
                convert, processed, publication, cleanup);
    if (status == 0)
        std::printf("  cp:                      %.3f s\n  ratio convert/cp:        %.2f\n"
                    "  ratio with inspection:   %.2f\n",
                    cp, convert / cp, (inspection + convert) / cp);
    fs::remove_all(top);
    return 0;
}
