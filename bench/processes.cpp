// Times starting helper programs through the process runner against posix_spawn, from a parent that
// holds a working set the size of a decoded photo batch: what a fork would have to copy the page
// tables of.
// Usage: calyxa-bench-processes [runs] [resident megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

#include "KilnhouseCore/Engine/ProcessRunner.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

template <typename Run> double millisecondsEach(int runs, Run run) {
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i)
        run();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 1024;
    std::vector<char> resident(megabytes << 20);
    std::memset(resident.data(), 1, resident.size());

    const double ours = millisecondsEach(runs, [] { KilnhouseCore::ProcessRunner::run("/bin/true", {}); });
    const double peer = millisecondsEach(runs, [] {
        char program[] = "/bin/true";
        char* const arguments[] = {program, nullptr};
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, arguments, environ) == 0)
            ::waitpid(pid, nullptr, 0);
    });
    std::printf("/bin/true from a %zu MB parent, %d runs: process runner %.2f ms each, posix_spawn %.2f ms each, "
                "ratio %.2f\n",
                megabytes, runs, ours, peer, ours / peer);
    return resident[resident.size() / 2] == 1 ? 0 : 1;
}
