#pragma once

#include <filesystem>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Platform/Bitmap.h"

// Outputs made out of one picture or package: icon sets, favicon packs, SVG wrapping, code pictures,
// OpenRaster layers and the previews inside ZIP-based design packages. Failures are BakeError::image.
namespace KilnhouseCore::CreativeConverters {

// "AppIcon.appiconset/" with eleven PNG icons and "Contents.json", zipped to the output.
void appIconSet(const SourceInfo& source, const std::filesystem::path& output,
                const ConversionContext& context);

// "favicon/" with favicon.ico, five PNG icons, the web app manifest and the HTML snippet, zipped.
void faviconPack(const SourceInfo& source, const std::filesystem::path& output,
                 const ConversionContext& context);

// An SVG file holding the decoded picture as a PNG data URI.
void svgWrapping(const SourceInfo& source, const std::filesystem::path& output,
                 const ConversionContext& context);

// A syntax-coloured PNG of a source-code or text file, drawn like a window at twice the point size.
void codePicture(const SourceInfo& source, const std::filesystem::path& output,
                 const ConversionContext& context);

// The layer PNG files of an OpenRaster package, numbered in stack order and zipped.
void openRasterLayers(const std::filesystem::path& path, const std::filesystem::path& output,
                      const ConversionContext& context);

// The preview picture of a ZIP-based design package (Krita, OpenRaster ...), written into the folder
// as the package's base stem with ".png"; returns that file.
std::filesystem::path embeddedPicture(const std::filesystem::path& path, const std::filesystem::path& folder);

// The picture fitted into a transparent RGBA square of `side` pixels, centred; smaller pictures are
// enlarged. Declared for its tests.
Platform::Bitmap square(const Platform::Bitmap& image, int side);

} // namespace KilnhouseCore::CreativeConverters
