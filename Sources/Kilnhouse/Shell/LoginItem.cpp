/*
 * Switches start at login on and off through a desktop entry in the XDG autostart folders. The
 * user's own file decides when it exists; otherwise a system-wide one of the same name does.
 * enable writes the user file, and disable either removes it or, when a system entry exists,
 * writes one that hides it. Nothing is cached: isEnabled reads the files on each call. Failures
 * come back as a sentence, success as nullopt.
 */
#include "Kilnhouse/Shell/LoginItem.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "Platform/Places.h"

namespace fs = std::filesystem;

namespace Kilnhouse {
namespace {

std::vector<fs::path> configFolders() {
    std::string list = "/etc/xdg";
    // An empty variable counts as unset and keeps the default folder.
    if (const char* value = std::getenv("XDG_CONFIG_DIRS"); value && *value)
        list = value;
    std::vector<fs::path> folders;
    std::size_t start = 0;
    // Splits at the colons and keeps the order. "/a::/b" gives "/a" and "/b": the empty piece has
    // end equal to start, and relative pieces are dropped. The last piece ends at size(), which
    // pushes start past it and stops the loop.
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start && list[start] == '/')
            folders.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

// True when the file is an entry the session would start.
bool startsAtLogin(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        return false;
    bool inEntry = false;
    bool sawEntry = false;
    bool on = true;
    std::string line;
    while (std::getline(in, line)) {
        // Lets files with Windows line endings match the exact comparisons below.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with('[')) {
            // Another group header turns this off again, so a "Hidden=true" further down in a
            // different group doesn't count.
            inEntry = line == "[Desktop Entry]";
            sawEntry = sawEntry || inEntry;
            continue;
        }
        if (inEntry && (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false"))
            on = false;
    }
    return sawEntry && on;
}

std::string reason(const std::string& what, const fs::path& path, const std::error_code& error) {
    return what + " " + path.string() + ": " + error.message();
}

// Replaces the file in one step, so the session never reads half an entry.
std::optional<std::string> writeEntry(const fs::path& file, const std::string& contents) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error)
        return reason("Couldn't create the folder", file.parent_path(), error);
    // The temporary file sits in the same folder, since rename can't cross file systems. mkstemp
    // replaces the X's in this buffer with the real name and creates the file readable by its
    // owner alone, hence the fchmod later.
    std::string pattern = file.string() + ".XXXXXX";
    const int descriptor = ::mkstemp(pattern.data());
    if (descriptor < 0)
        return reason("Couldn't write", file, {errno, std::generic_category()});
    std::size_t written = 0;
    // write may take just part of the data or be interrupted by a signal, so the loop continues
    // from what was written.
    while (written < contents.size()) {
        const ssize_t count = ::write(descriptor, contents.data() + written, contents.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // Saved before close and unlink, which can overwrite errno.
            const std::error_code writeError(errno, std::generic_category());
            ::close(descriptor);
            ::unlink(pattern.c_str());
            return reason("Couldn't write", file, writeError);
        }
        written += static_cast<std::size_t>(count);
    }
    ::fchmod(descriptor, 0644);
    ::close(descriptor);
    // If this fails, the earlier entry is still in place and the temporary file is removed.
    fs::rename(pattern, file, error);
    if (!error)
        return std::nullopt;
    ::unlink(pattern.c_str());
    return reason("Couldn't write", file, error);
}

fs::path runningProgram() {
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    // The fallback is a bare name, which the session looks up in PATH.
    return error ? fs::path("calyxa") : program;
}

} // namespace

// Quotes the path so that spaces stay inside one argument: "/opt/50% off/app" becomes "/opt/50%%
// off/app" within the quotes.
std::string desktopExecArgument(const fs::path& program) {
    std::string quoted = "\"";
    for (char c : program.string()) {
        if (c == '"' || c == '`' || c == '$')
            quoted += '\\';
        // With the character itself appended below, one backslash becomes four.
        if (c == '\\')
            quoted += "\\\\\\"; // escaped for the command line, then again for the string value
        // A single percent sign would begin a field code in an Exec line.
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

AutostartEntry::AutostartEntry(std::string identifier, std::optional<fs::path> program)
    : identifier_(std::move(identifier)), program_(program ? *program : runningProgram()) {}

fs::path AutostartEntry::file() const { return Platform::Places::configHome() / "autostart" / (identifier_ + ".desktop"); }

// The first folder that has the entry wins, following the order of configFolders.
std::optional<fs::path> AutostartEntry::systemFile() const {
    for (const fs::path& folder : configFolders()) {
        const fs::path candidate = folder / "autostart" / (identifier_ + ".desktop");
        std::error_code error;
        if (fs::exists(candidate, error))
            return candidate;
    }
    return std::nullopt;
}

// An existing user file settles the answer even when it says no, so a hiding entry overrides the
// system one.
bool AutostartEntry::isEnabled() const {
    std::error_code error;
    if (fs::exists(file(), error))
        return startsAtLogin(file());
    const auto system = systemFile();
    return system && startsAtLogin(*system);
}

// Also overwrites a hiding entry left by disable.
std::optional<std::string> AutostartEntry::enable() {
    return writeEntry(file(), "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Calyxa\n"
                              "Exec=" + desktopExecArgument(program_) + " --launched-at-login\n"
                              "X-GNOME-Autostart-enabled=true\n");
}

std::optional<std::string> AutostartEntry::disable() {
    // A system-wide entry of the same name can only be switched off by a user entry that hides it.
    if (systemFile())
        return writeEntry(file(), "[Desktop Entry]\nType=Application\nName=Calyxa\nHidden=true\n");
    // Removing a file that isn't there is no error, so disabling twice succeeds.
    std::error_code error;
    fs::remove(file(), error);
    if (error)
        return reason("Couldn't remove", file(), error);
    return std::nullopt;
}

} // namespace Kilnhouse
