#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"

namespace KilnhouseCore::ProcessRunner {

// Outside programs are looked up afresh on every call, in this order: the folder named by
// KILNHOUSE_HELPERS, the installed helpers folder, then the standard system folders.
std::optional<std::filesystem::path> tool(std::string_view name);

std::optional<std::filesystem::path> ffmpeg();
std::optional<std::filesystem::path> ffprobe();
// The office suite's program: KILNHOUSE_LIBREOFFICE (the program, or the suite's folder) first.
std::optional<std::filesystem::path> soffice();

struct RunResult {
    std::int32_t status = 0;          // exit status, or 128 + signal for a child ended by a signal
    std::vector<std::uint8_t> output; // empty when a line callback was given
    std::string errors;               // the last 16384 bytes of standard error, as UTF-8
};

struct RunOptions {
    std::shared_ptr<BakeJob> job;
    std::optional<double> timeout; // seconds
    std::size_t outputLimit = 536870912;
    std::optional<std::filesystem::path> directory; // none: a fresh empty folder, removed afterwards
    std::optional<std::vector<std::uint8_t>> stdinData;
    std::map<std::string, std::string> environment; // added to the parent's environment
    std::function<void(const std::string&)> onLine;  // called on a reader thread
    // The run is a step of unknown length: the job says so while the child runs.
    bool indeterminate = false;
    // Instead of lines: the raw bytes of standard output as they arrive, on a reader thread.
    std::function<void(std::span<const std::uint8_t>)> onOutput;
    // A child still running this long after SIGTERM (cancel or time-out) gets SIGKILL.
    std::chrono::milliseconds terminateGrace{3000};
};

// Runs a program from its absolute path with an argument vector (never a shell) and waits for it. The
// child is in a process group of its own and dies with the thread that started it.
// Throws std::system_error when it can't start, BakeError::cancelled when the job was cancelled and
// BakeError::invalid when standard output passes the cap. A non-zero exit is the caller's to judge.
RunResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
              const RunOptions& options = {});

namespace testing {
// Replaces the standard system folders of the lookup; an empty list restores them.
void setSystemFolders(std::vector<std::filesystem::path> folders);
} // namespace testing

} // namespace KilnhouseCore::ProcessRunner
