#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "KilnhouseCore/Archives/ExtractionFolder.h"

namespace KilnhouseCore::GameAndWebArchives {

// Doom-engine lump archives: extension wad and an IWAD or PWAD signature.
bool isWAD(std::span<const std::uint8_t> head, std::string_view ext);
// Web archives begin with their version line.
bool isWARC(std::span<const std::uint8_t> head);

// One file per lump, the lumps of each map in a folder named after the map.
void extractWAD(const std::filesystem::path& source, Archives::ExtractionFolder& folder);
// The bodies of the 2xx responses and resources, laid out by host and path.
void extractWARC(const std::filesystem::path& source, Archives::ExtractionFolder& folder);

// HTTP chunked transfer coding undone; the input unchanged when no chunk decodes.
std::string dechunk(std::string_view body);
// The relative output path of a capture, or empty when the address has no usable form.
std::string capturePath(std::string_view uri);

} // namespace KilnhouseCore::GameAndWebArchives
