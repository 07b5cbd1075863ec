#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "Platform/Bitmap.h"

// The layers of an 8-bit RGB or grayscale Photoshop document, each as its own picture.
namespace KilnhouseCore::PSDLayers {

// Receives one decoded layer: its file stem ("03 Sky-Clouds (hidden)") and its straight-alpha RGBA.
using Take = std::function<void(const std::string& stem, const Platform::Bitmap& image)>;

// Parses the document's bytes and hands over every layer that can be drawn, in record order; `before`
// runs before each layer (for cancelling). Throws BakeError::image with the refusals; `name` is the
// file's name for them.
void read(std::span<const std::uint8_t> bytes, const std::string& name, const std::function<void()>& before,
          const Take& take);

// A layer file's stem: the 1-based number as "%02d ", the name with "/" and control bytes made "-" (a NUL
// would cut the file name short), then " (hidden)" for a hidden layer. OpenRaster layers use it too.
std::string layerStem(std::size_t number, std::string_view name, bool hidden);

// Every layer of the file as a numbered PNG, zipped to the output.
void extract(const std::filesystem::path& path, const std::filesystem::path& output,
             const ConversionContext& context);

} // namespace KilnhouseCore::PSDLayers
