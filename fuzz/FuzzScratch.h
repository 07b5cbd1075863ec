#pragma once

// The folder fuzz targets write their input into, made once per process. No outside programs are
// found from there: fuzzing is about our own parsing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <unistd.h>

#include "KilnhouseCore/Engine/ProcessRunner.h"

inline std::filesystem::path scratchFolder() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("calyxa-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        KilnhouseCore::ProcessRunner::testing::setSystemFolders({path / "no-programs"});
        ::unsetenv("KILNHOUSE_HELPERS");
        ::unsetenv("KILNHOUSE_LIBREOFFICE");
        return path;
    }();
    return folder;
}

// Writes the input after its first byte into the scratch folder under a name whose extension the first
// byte picks (an empty one means no extension), so readers guarded by names are reached too. The input
// must not be empty.
inline std::filesystem::path namedInput(const std::uint8_t* data, std::size_t size,
                                        std::span<const char* const> extensions) {
    const std::string ext = extensions[data[0] % extensions.size()];
    const auto file = scratchFolder() / (ext.empty() ? std::string("input") : "input." + ext);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    return file;
}
