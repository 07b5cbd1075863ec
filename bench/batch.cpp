// A batch copying 2,000 small files as `original` and publishing them beside the originals,
// timed against `cp` of the same files in the same run.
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
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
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

    auto start = std::chrono::steady_clock::now();
    auto job = std::make_shared<BakeJob>();
    const BakeResult result = BakeEngine::process(files, BakeOptions{}, exports, job);
    const double processed = seconds(std::chrono::steady_clock::now() - start);
    const auto published = ExportPublisher::publish(result, files);
    fs::remove_all(result.directory);
    const double calyxa = seconds(std::chrono::steady_clock::now() - start);

    // cp gets the same work: every file copied once under a new name beside the others.
    const fs::path list = top / "list.txt";
    {
        std::ofstream out(list);
        for (const auto& file : files)
            out << file.string() << '\n';
    }
    const std::string command = "xargs -a '" + list.string() + "' cp -t '" + copies.string() + "'";
    start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double cp = seconds(std::chrono::steady_clock::now() - start);

    std::printf("batch of %d small files as original, published beside them (%zu saved)\n", count,
                published.size());
    std::printf("  calyxa process+publish: %.3f s (batch %.3f s, publish and clean-up %.3f s)\n", calyxa, processed,
                calyxa - processed);
    if (status == 0)
        std::printf("  cp:                     %.3f s\n  ratio calyxa/cp:        %.2f\n", cp, calyxa / cp);
    fs::remove_all(top);
    return 0;
}
