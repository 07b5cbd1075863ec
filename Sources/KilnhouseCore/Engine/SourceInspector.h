#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "KilnhouseCore/Engine/SourceInfo.h"

namespace KilnhouseCore::SourceInspector {

// What the file is: family, detail, counts and sizes, or the sentence that says why it can't be
// converted. Decided from the extension and the first 1024 bytes by one ordered cascade of tests,
// content tests before the extension tests they protect. Never throws.
SourceInfo inspect(const std::filesystem::path& path);

// The first count bytes of a file (fewer when it is shorter); empty on any failure.
std::vector<std::uint8_t> header(const std::filesystem::path& path, std::size_t count);

} // namespace KilnhouseCore::SourceInspector
