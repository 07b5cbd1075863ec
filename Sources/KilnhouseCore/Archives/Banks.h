#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>
#include <span>
#include <string_view>

#include "KilnhouseCore/Archives/ExtractionFolder.h"

namespace KilnhouseCore::Banks {

// A RIFF file of form "sfbk".
bool isSoundFont(std::span<const std::uint8_t> head);
// A Mac font suitcase kept in a data fork: extension dfont and a resource data offset of 256.
bool isDFont(std::span<const std::uint8_t> head, std::string_view ext);

// Every usable sample of the bank as a mono 16-bit WAV file in the folder; returns how many.
std::int64_t soundFontSamples(const std::filesystem::path& path, Archives::ExtractionFolder& folder);

// The TrueType or OpenType faces of a suitcase, in order; throws BakeError::document sentences.
std::vector<std::vector<std::uint8_t>> dfontFaces(const std::filesystem::path& path);

} // namespace KilnhouseCore::Banks
