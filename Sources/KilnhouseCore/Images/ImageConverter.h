#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

// The shared raster path: one page or frame of an image source, decoded within the pixel limits and
// written in an image format.
namespace KilnhouseCore::ImageConverter {

// Both limits bound the memory of one decode.
inline constexpr std::int64_t maxPixels = 100000000;
inline constexpr std::int64_t maxSide = 8192;

// Decodes the 1-based page (frame) of the source, fitted within the options' maxPixelSize and never
// enlarged, turned upright by its recorded orientation and stripped of metadata, and writes it to
// the target, which must not exist yet. Writes jpeg and png; throws BakeError::image otherwise.
void convert(const SourceInfo& source, std::int64_t page, const std::filesystem::path& target,
             OutputFormat format, const ConversionContext& context);

// The type identifiers convert can write.
const std::unordered_set<std::string>& writableTypeIdentifiers();

} // namespace KilnhouseCore::ImageConverter
