/*
 * Appends time-stamped event lines to a log that several processes may share, and builds a support
 * report from its tail. A record call finishes its line first, then takes the in-process mutex and
 * after it the file lock, moves an oversized log aside and writes through the descriptor it holds.
 * Failures become one sentence for a replaceable sink or syslog and don't reach the caller. The
 * report reads the log without taking either lock.
 */
#include "Kilnhouse/Shell/KilnDiagnostics.h"

#include <cerrno>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <system_error>
#include <unistd.h>

#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "Platform/CivilDates.h"
#include "Platform/Places.h"

namespace fs = std::filesystem;

namespace Kilnhouse::KilnDiagnostics {
namespace {

constexpr std::size_t reportedEvents = 60;

// A function-local static is built on first use, so a failure reported while other globals are
// still being initialised finds a working mutex.
std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(const std::string&)>& failureSink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

// The sink runs with sinkMutex held, and with logMutex too when record's file work failed. A sink
// must therefore not call record or setFailureSink.
void reportFailure(const std::string& reason) {
    const std::string message = "Calyxa diagnostics: " + reason;
    {
        const std::lock_guard lock(sinkMutex());
        if (failureSink()) {
            failureSink()(message);
            return;
        }
    }
    ::syslog(LOG_WARNING, "%s", message.c_str());
}

std::string describe(const std::string& what, const fs::path& path, int error) {
    return what + " " + path.string() + ": " + std::generic_category().message(error);
}

std::string timestamp() {
    return Platform::isoUTCText(std::time(nullptr));
}

// Writes all of the line in one call where the kernel allows; O_APPEND keeps each call whole.
bool writeAll(int descriptor, std::string_view bytes) {
    // A short write leaves the rest for the next round: of 80 bytes with 50 written, 30 remain. A
    // count of zero is treated as failure, so the loop can't spin without progress.
    while (!bytes.empty()) {
        const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// Rotation here replaces the log file while other threads or processes may hold it open.
std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

// Opens the current log locked against other processes. Returns -1 after reporting a failure.
int openLocked(const fs::path& log) {
    for (;;) {
        // O_CLOEXEC keeps the descriptor out of started programs. An inherited copy would hold the
        // flock after this process has closed its own.
        const int descriptor = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (descriptor < 0) {
            reportFailure(describe("Couldn't open", log, errno));
            return -1;
        }
        int result = 0;
        while ((result = ::flock(descriptor, LOCK_EX)) < 0 && errno == EINTR) {
        }
        // Without the lock (a file system that refuses it) each append is still whole.
        if (result < 0)
            return descriptor;
        // Another process may have moved the file aside while this one waited for the lock.
        struct stat opened {};
        struct stat current {};
        // The lock belongs to the opened file, not to its path. If the path now leads to another
        // inode, or to nothing, the line would land in the moved log, so the file is closed and
        // opened afresh.
        if (::fstat(descriptor, &opened) == 0 && ::stat(log.c_str(), &current) == 0 &&
            opened.st_dev == current.st_dev && opened.st_ino == current.st_ino)
            return descriptor;
        ::close(descriptor);
    }
}

std::string readOsRelease() {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("PRETTY_NAME="))
                continue;
            // The key with its equals sign is 12 characters long.
            std::string value = line.substr(12);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            std::string unescaped;
            for (std::size_t i = 0; i < value.size(); ++i) {
                // A backslash is dropped and the character after it kept, so a\"b becomes a"b. A
                // lone backslash at the end stays.
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                unescaped += value[i];
            }
            return unescaped;
        }
    }
    return {};
}

std::string systemLine() {
    std::string line = "Linux";
    if (const std::string name = readOsRelease(); !name.empty())
        line += " " + name;
    if (utsname system{}; ::uname(&system) == 0)
        line += std::string(" (kernel ") + system.release + ")";
    return line;
}

// Asks the kernel for the running program's path, so the answer doesn't depend on how the program
// was called.
std::string location() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    return error ? "?" : program.parent_path().string();
}

// The last non-empty lines of the log, or nothing when it can't be read.
std::deque<std::string> lastEvents(const fs::path& log) {
    std::deque<std::string> events;
    std::ifstream in(log, std::ios::binary);
    if (!in)
        return events;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        // Keeps a sliding window, so memory stays bounded for any log length: of 75 non-empty
        // lines the first 15 are dropped.
        events.push_back(std::move(line));
        if (events.size() > reportedEvents)
            events.pop_front();
    }
    return events;
}

} // namespace

void record(std::string_view text) {
    const fs::path folder = Platform::Places::stateFolder();
    const fs::path log = folder / "events.log";
    const fs::path previous = folder / "events.previous.log";
    std::string line = timestamp() + " pid=" + std::to_string(::getpid()) + " ";
    line.append(text);
    line += '\n';

    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        reportFailure("Couldn't create the folder " + folder.string() + ": " + error.message());
        return;
    }

    // Keeps the size test, rename and reopening together among threads even where the file system
    // refuses the file lock.
    const std::lock_guard lock(logMutex());
    int descriptor = openLocked(log);
    if (descriptor < 0)
        return;
    struct stat status {};
    // The size is tested before the append: at exactly 512000 bytes the line still joins this log,
    // and one byte more rotates it. If fstat fails, the line is appended without rotation.
    if (::fstat(descriptor, &status) == 0 && static_cast<std::uintmax_t>(status.st_size) > rotationLimit) {
        // rename replaces an older previous log in the same step.
        if (::rename(log.c_str(), previous.c_str()) < 0) {
            reportFailure(describe("Couldn't move aside", log, errno));
            ::close(descriptor);
            return;
        }
        ::close(descriptor);
        // The old descriptor still led to the moved file. Opening again creates the new log and
        // locks it before the pending line is written.
        descriptor = openLocked(log);
        if (descriptor < 0)
            return;
    }
    if (!writeAll(descriptor, line))
        reportFailure(describe("Couldn't write to", log, errno));
    ::close(descriptor);
}

std::string report() {
    std::string text = std::string("Calyxa ") + CALYXA_VERSION + " (" + CALYXA_BUILD_NUMBER + ")\n";
    text += systemLine() + "\n";
    text += std::string("Media engine: ") + (KilnhouseCore::ProcessRunner::ffmpeg() ? "yes" : "no") +
            " · Office engine: " + (KilnhouseCore::ProcessRunner::soffice() ? "yes" : "no") + "\n";
    text += "Location: " + location() + "\n";
    text += "\nRecent events:\n";
    // Reads the current log and not the previous one, so the list is short just after a rotation.
    const std::deque<std::string> events = lastEvents(Platform::Places::stateFolder() / "events.log");
    if (events.empty())
        text += "(none)\n";
    for (const std::string& event : events)
        text += event + "\n";
    return text;
}

namespace testing {
void setFailureSink(std::function<void(const std::string&)> sink) {
    // Waits for a sink call in progress, so the former sink is no longer running once this
    // returns.
    const std::lock_guard lock(sinkMutex());
    failureSink() = std::move(sink);
}
} // namespace testing

} // namespace Kilnhouse::KilnDiagnostics
