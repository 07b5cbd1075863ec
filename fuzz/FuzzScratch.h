#pragma once

// The folder fuzz targets write their input into, made once per process. No outside programs are
// found from there: fuzzing is about our own parsing.
#include <filesystem>
#include <string>
#include <unistd.h>

#include "KilnhouseCore/Engine/MediaTools.h"

inline std::filesystem::path scratchFolder() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("calyxa-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        KilnhouseCore::MediaTools::testing::setSystemFolders({path / "no-programs"});
        ::unsetenv("KILNHOUSE_HELPERS");
        ::unsetenv("KILNHOUSE_LIBREOFFICE");
        return path;
    }();
    return folder;
}
