/*
 * Works out per-user folders from the environment on each call: a base folder comes from its XDG
 * variable or else lies under home().
 */
#include "Platform/Places.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Platform::Places {
fs::path home() {
    // An empty HOME counts as unset.
    if (const char* value = std::getenv("HOME"); value && *value)
        return value;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return fs::temp_directory_path();
}

namespace {

// An XDG variable counts only when it holds an absolute path.
fs::path xdg(const char* variable, const fs::path& fallback) {
    // The first-character test also turns away an empty value, whose first character is the
    // terminator.
    if (const char* value = std::getenv(variable); value && *value == '/')
        return value;
    return home() / fallback;
}

} // namespace

fs::path configHome() { return xdg("XDG_CONFIG_HOME", ".config"); }

fs::path dataHome() { return xdg("XDG_DATA_HOME", ".local/share"); }

fs::path exportsFolder() {
    return dataHome() / "Brindlewood" / "Calyxa" / "Exports";
}

fs::path stateFolder() { return xdg("XDG_STATE_HOME", ".local/state") / "Brindlewood" / "Calyxa"; }

} // namespace Platform::Places
