#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "KilnhouseCore/SourceInfo.h"

namespace KilnhouseCore::SourceInspector {

// The first count bytes of a file (fewer when it is shorter); empty on any failure.
std::vector<std::uint8_t> header(const std::filesystem::path& url, std::size_t count);

} // namespace KilnhouseCore::SourceInspector
