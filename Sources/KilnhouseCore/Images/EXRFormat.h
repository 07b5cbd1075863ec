#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "Platform/Bitmap.h"

namespace KilnhouseCore::EXRFormat {

// The picture of an OpenEXR file in sRGB, 8 bits per sample; throws BakeError::image ("Could not decode
// NAME.") for data it can't take.
Platform::Bitmap read(const std::filesystem::path& path, const std::string& name);
// The same for a file already in memory.
Platform::Bitmap read(std::span<const std::uint8_t> bytes, const std::string& name);

// Writes the bitmap as a half-float RGBA OpenEXR file in linear light; the target must not exist yet.
void write(const Platform::Bitmap& image, const std::filesystem::path& target);

} // namespace KilnhouseCore::EXRFormat
