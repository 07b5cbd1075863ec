#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Platform/Bitmap.h"

namespace poppler {
class page;
}

// The system's own PDF work: merging PDFs and pictures, rendering pages, page text and SVG pages.
namespace KilnhouseCore::PDFConverter {

using Path = std::filesystem::path;

// Limits of one rendered page: they bound the memory of the bitmap before it is allocated.
inline constexpr std::int64_t maxRenderEdge = 8192;
inline constexpr double maxRenderPixels = 100000000;

// The upright size of a page in points and its rendered size in pixels at the scale, within the limits.
struct RenderSize {
    double width = 0;
    double height = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    double scale = 0; // pixels per point after the limits
};
// Throws BakeError::image "A page has no visible area." for a size below 1 point either way.
RenderSize renderSize(double width, double height, double scale, std::optional<std::int64_t> maxEdge);

// One page, upright, on opaque white, as an 8-bit RGB bitmap.
Platform::Bitmap render(const poppler::page& page, double scale, std::optional<std::int64_t> maxEdge);

// Merges the chosen pages of PDFs and the frames of pictures, in order, into one PDF.
void combine(std::span<const SourceInfo> sources, const Path& output, const ConversionContext& context);

// The pages as image files, one per output, paired in order until either list runs out.
void renderPages(const SourceInfo& source, std::span<const std::int64_t> pages, std::span<const Path> outputs,
                 OutputFormat format, const ConversionContext& context);

// The text of the chosen pages as a document; pages without text are recognised from their picture.
void extractText(const SourceInfo& source, const Path& output, OutputFormat format,
                 const ConversionContext& context);

// The pages as SVG files, one per output, paired in order; pages the document lacks are skipped.
void svgPages(const SourceInfo& source, std::span<const std::int64_t> pages, std::span<const Path> outputs,
              const ConversionContext& context);

// Reports partial progress of the current unit.
void reportProgress(const ConversionContext& context, double fraction);

} // namespace KilnhouseCore::PDFConverter
