/*
 * Finds outside programs by building an ordered list of candidate paths and returning the first
 * absolute one that is an executable regular file. The override list of system folders is the one
 * piece of shared state, and a mutex guards it.
 */
#include "KilnhouseCore/MediaTools.h"

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;

namespace KilnhouseCore::MediaTools {
namespace {

#ifndef CALYXA_HELPERS_DIR
#define CALYXA_HELPERS_DIR "/usr/local/libexec/calyxa"
#endif

std::mutex foldersLock;
std::vector<fs::path> systemFolderOverride;

// Returns a copy, so the caller walks it without holding the lock.
std::vector<fs::path> systemFolders() {
    std::lock_guard guard(foldersLock);
    if (!systemFolderOverride.empty())
        return systemFolderOverride;
    return {"/usr/local/bin", "/usr/bin", "/bin"};
}

bool isExecutableFile(const fs::path& path) {
    // The error code makes a missing path plain false instead of an exception; directories can
    // pass X_OK too, hence the file test.
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> environmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return fs::path(value);
}

} // namespace

std::optional<fs::path> tool(std::string_view name) {
    std::vector<fs::path> candidates;
    if (auto helpers = environmentPath("KILNHOUSE_HELPERS"))
        candidates.push_back(*helpers / name);
    candidates.push_back(fs::path(CALYXA_HELPERS_DIR) / name);
    for (const auto& folder : systemFolders())
        candidates.push_back(folder / name);
    // A relative folder from the environment is skipped, so the result doesn't depend on the
    // working directory.
    for (const auto& candidate : candidates)
        if (candidate.is_absolute() && isExecutableFile(candidate))
            return candidate;
    return std::nullopt;
}

std::optional<fs::path> ffmpeg() { return tool("ffmpeg"); }
std::optional<fs::path> ffprobe() { return tool("ffprobe"); }

std::optional<fs::path> soffice() {
    if (auto named = environmentPath("KILNHOUSE_LIBREOFFICE")) {
        // For /opt/office the tries are /opt/office, /opt/office/program/soffice and
        // /opt/office/soffice; if none fits, the ordinary lookup follows.
        for (const fs::path& candidate : {*named, *named / "program" / "soffice", *named / "soffice"})
            if (candidate.is_absolute() && isExecutableFile(candidate))
                return candidate;
    }
    return tool("soffice");
}

namespace testing {
void setSystemFolders(std::vector<fs::path> folders) {
    std::lock_guard guard(foldersLock);
    systemFolderOverride = std::move(folders);
}
} // namespace testing

} // namespace KilnhouseCore::MediaTools
