#pragma once

// Timing and peak memory shared by the benchmarks.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Base64.h"

namespace BenchSupport {

struct Measure {
    double seconds = -1; // negative when the work failed
    long peakKiB = 0;
    double cpuSeconds = 0; // user and system time of the work and everything it ran
};

// User and system seconds of all children waited for so far.
inline double childrenCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto time = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return time(usage.ru_utime) + time(usage.ru_stime);
}

// Bytes that don't compress, the same for the same seed.
inline std::string noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Base64 in 76-character lines, as mail programs and note exporters write it.
inline std::string wrappedBase64(const std::string& bytes, std::string_view lineEnd) {
    const std::string encoded = Platform::base64(bytes);
    std::string out;
    out.reserve(encoded.size() + (encoded.size() / 76 + 1) * lineEnd.size());
    for (std::size_t at = 0; at < encoded.size(); at += 76)
        out.append(encoded, at, 76).append(lineEnd);
    return out;
}

inline double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The process's peak resident size in KiB, from /proc.
inline long peakKiB() {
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

// Runs the work in a child so its peak memory is its own: the child starts with the parent's pages
// counted, so it resets its peak first and reports it through a pipe.
inline Measure timeInChild(const std::function<void()>& work) {
    int report[2];
    if (::pipe(report) != 0)
        return {};
    const double cpuBefore = childrenCPUSeconds();
    std::fflush(nullptr);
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
        } catch (const KilnhouseCore::BakeError& error) {
            std::fprintf(stderr, "calyxa: %s\n", error.errorDescription().c_str());
            ::_exit(1);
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
        return {};
    return {elapsed, peak, childrenCPUSeconds() - cpuBefore};
}

// A peer's command line through the shell, in a child of its own so that the largest process it ran
// is its peak: the seconds it took (negative when it failed) and that peak.
inline Measure measurePeer(const std::string& command) {
    int report[2];
    if (::pipe(report) != 0)
        return {};
    const double cpuBefore = childrenCPUSeconds();
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        const int status = std::system(command.c_str());
        rusage usage{};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        const long peak = usage.ru_maxrss;
        [[maybe_unused]] const auto written = ::write(report[1], &peak, sizeof peak);
        ::_exit(status == 0 ? 0 : 1);
    }
    ::close(report[1]);
    long peak = 0;
    const bool reported = ::read(report[0], &peak, sizeof peak) == static_cast<ssize_t>(sizeof peak);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return {elapsed, peak, childrenCPUSeconds() - cpuBefore};
}

// A peer's command line through the shell; the seconds it took, or -1 when it failed.
inline double timePeer(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double elapsed = seconds(std::chrono::steady_clock::now() - start);
    return status == 0 ? elapsed : -1;
}

// Prints one case against its peer: the input's size, Calyxa's time and peak memory (also against the
// input), the peer's, and the ratio of the two times.
inline void report(const char* what, const char* peerName, const Measure& calyxa, const Measure& peer,
                   std::uintmax_t inputBytes) {
    std::printf("%s (%.1f MB in)\n", what, static_cast<double>(inputBytes) / 1e6);
    if (calyxa.seconds < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB (%.2f× the input)\n", calyxa.seconds,
                    calyxa.peakKiB / 1024.0, calyxa.peakKiB * 1024.0 / static_cast<double>(inputBytes));
    if (peer.seconds < 0)
        std::printf("  %s: not available\n", peerName);
    else
        std::printf("  %s: %.3f s, peak %.1f MB\n  ratio calyxa/%s: %.2f\n", peerName, peer.seconds,
                    peer.peakKiB / 1024.0, peerName,
                    calyxa.seconds < 0 ? 0.0 : calyxa.seconds / peer.seconds);
}

} // namespace BenchSupport
