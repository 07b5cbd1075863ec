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
// written in an image format. Every failure is a BakeError::image with one sentence.
namespace KilnhouseCore::ImageConverter {

// Both limits bound the memory of one decode.
inline constexpr std::int64_t maxPixels = 100000000;
inline constexpr std::int64_t maxSide = 8192;

// Decodes the 1-based page (frame) of the source within the options' maxPixelSize and writes it in
// the format to the target, which must not exist yet. A vector picture becomes a PDF without
// being rasterised.
void convert(const SourceInfo& source, std::int64_t page, const std::filesystem::path& target,
             OutputFormat format, const ConversionContext& context);

// One frame or page (0-based index) of the source as a bitmap whose longer side is at most
// maxPixelSize and at most maxSide, upright by its recorded orientation, in sRGB with 8 bits per
// sample (16-bit grey stays 16-bit). Raster pictures are never enlarged. A contributed reader that
// decodes it gets a job sharing the batch's cancellation when one is given.
Platform::Bitmap decode(const SourceInfo& source, std::optional<std::int64_t> maxPixelSize,
                        std::int64_t index, const std::shared_ptr<BakeJob>& batch = nullptr);

// Writes the bitmap in an image output format to the target, which must not exist yet. Outputs carry
// no metadata of the source.
void encode(const Platform::Bitmap& image, OutputFormat format, const std::filesystem::path& target,
            const ConversionContext& context);

// Writes the bitmap as the image type ("public.png") with the lossy quality (0.1 to 1) to the
// target, which must not exist yet.
void write(const Platform::Bitmap& image, const std::string& type, const std::filesystem::path& target,
           double quality);

// The bitmap scaled so that its longer side is `longest`; sides rounded half away from zero, at least 1.
Platform::Bitmap scaled(const Platform::Bitmap& image, std::int64_t longest);

// The bitmap over opaque white, without alpha.
Platform::Bitmap flatten(const Platform::Bitmap& image);

// The type identifiers the path can write.
const std::unordered_set<std::string>& writableTypeIdentifiers();

// The steps below serve convert, decode and encode; they are declared here for their tests.

// A square RGBA canvas of the largest icon side up to `limit` that the picture's longer side reaches
// (the smallest side for a smaller picture), with the picture scaled to fit and centred.
Platform::Bitmap iconCanvas(const Platform::Bitmap& image, std::int64_t limit);

// The vector picture drawn so that its longer side is `longest`, enlarged too.
Platform::Bitmap rasterizeVector(const SourceInfo& source, std::int64_t longest);

// The vector picture as a one-page PDF of its nominal size in points; it stays vector.
void vectorPDF(const SourceInfo& source, const std::filesystem::path& target);

} // namespace KilnhouseCore::ImageConverter
