#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Platform/Bitmap.h"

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

// One frame or page (0-based index) of the source as a bitmap whose longer side is at most
// maxPixelSize and at most maxSide. A contributed reader that decodes it gets a job sharing the
// batch's cancellation when one is given.
Platform::Bitmap decode(const SourceInfo& source, std::optional<std::int64_t> maxPixelSize, std::int64_t index,
                        const std::shared_ptr<BakeJob>& batch = nullptr);

// Writes the bitmap in an image output format to the target, which must not exist yet.
void encode(const Platform::Bitmap& image, OutputFormat format, const std::filesystem::path& target,
            const ConversionContext& context);

// The bitmap scaled so that its longer side is `longest`; sides rounded half away from zero, at least 1.
Platform::Bitmap scaled(const Platform::Bitmap& image, std::int64_t longest);

// The bitmap over opaque white, without alpha.
Platform::Bitmap flatten(const Platform::Bitmap& image);

// The type identifiers convert can write.
const std::unordered_set<std::string>& writableTypeIdentifiers();

} // namespace KilnhouseCore::ImageConverter
