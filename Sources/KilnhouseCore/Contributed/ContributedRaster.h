#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "Platform/Bitmap.h"

// What the contributed raster readers share: reading a file under a byte limit, making a bitmap of
// their decoded pixels, and writing it as the batch's output. The limits here are every such reader's.
namespace KilnhouseCore::ContributedRaster {

// Integer bounds, so that a hostile header can never make a size overflow.
inline constexpr std::int64_t maxPixels = 16000000;
inline constexpr std::int64_t maxSide = 8192;
inline constexpr const char* megapixelSentence =
    "This image exceeds the contributed reader's 16 megapixel limit.";

// The byte limits the readers pass to load.
inline constexpr std::int64_t rasterByteLimit = 67108864;
inline constexpr std::int64_t scientificByteLimit = 134217728;

// The whole file when it has at most `limit` bytes (limit below the largest int64). Throws
// std::filesystem::filesystem_error when it can't be opened or read, BakeError::image when it is longer.
std::vector<std::uint8_t> load(const std::filesystem::path& path, std::int64_t limit);

// A bitmap holding a copy of decoded 8-bit RGBA rows: straight alpha, rows from the top, no padding.
Platform::Bitmap rgba(std::int64_t width, std::int64_t height, std::span<const std::uint8_t> bytes);

// Writes the image as the batch's format at `path`, which must not exist yet, within the batch's
// resize limit. Image formats are encoded directly; any other format is made by a nested batch from a
// decoded PNG in the work folder, which shares the batch's job.
void exportImage(const Platform::Bitmap& image, const std::filesystem::path& path,
                 const ConversionContext& context);

namespace testing {
using Encoder = std::function<void(const Platform::Bitmap& image, OutputFormat format,
                                   const std::filesystem::path& path, const ConversionContext& context)>;
// Replaces the direct writer; an empty function puts the image path's encoder back. Set before any
// batch runs.
void setEncoder(Encoder encoder);
} // namespace testing

} // namespace KilnhouseCore::ContributedRaster
