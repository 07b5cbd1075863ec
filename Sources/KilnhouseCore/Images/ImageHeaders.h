#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "KilnhouseCore/Engine/ConverterServices.h"

// Small header readers for the raster formats the image library doesn't open here. They read only
// the header fields they need, never pixels, and give none for anything truncated or implausible.
namespace KilnhouseCore::ImageHeaders {

// What inspection shows of such a picture.
using Header = PictureHeader;

// BMP, ICO, ICNS, PSD, OpenEXR and JPEG 2000 by signature; TGA, which has none, only when the
// lower-case extension is "tga".
std::optional<Header> read(const std::filesystem::path& path, std::string_view ext);
// False when the file's leading bytes (all of them for a short file) carry none of those signatures and
// the extension isn't "tga", so that `read` would give none without the file being opened again.
bool maySign(std::span<const std::uint8_t> head, std::string_view ext);

// The frame count an animated PNG declares (its acTL chunk, which must precede the image data);
// none for a still PNG or anything else.
std::optional<std::int64_t> pngAnimationFrames(const std::filesystem::path& path);

} // namespace KilnhouseCore::ImageHeaders
