#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// Reading model files and their sibling files without ever blocking: only regular files are read.
namespace KilnhouseCore::ModelFiles {

// The whole regular file; none when it is bigger than `limit` bytes. Reading errors and files of
// other kinds (folders, named pipes, devices) throw std::filesystem::filesystem_error.
std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit,
                                bool followLinks = true);

} // namespace KilnhouseCore::ModelFiles
