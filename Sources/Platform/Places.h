#pragma once

#include <filesystem>

// Where Calyxa keeps its files, following the XDG base directories.
namespace Platform::Places {

// The user's home folder: $HOME, else the password database, else the temporary folder.
std::filesystem::path home();
// $XDG_CONFIG_HOME (~/.config by default).
std::filesystem::path configHome();
// $XDG_DATA_HOME (~/.local/share by default).
std::filesystem::path dataHome();
// $XDG_DATA_HOME/Brindlewood/Calyxa/Exports (~/.local/share/… by default).
std::filesystem::path exportsFolder();
// $XDG_STATE_HOME/Brindlewood/Calyxa (~/.local/state/… by default).
std::filesystem::path stateFolder();

} // namespace Platform::Places
