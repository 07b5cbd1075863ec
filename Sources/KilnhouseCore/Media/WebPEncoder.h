#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"

namespace KilnhouseCore::MediaConverter {

// Encodes one still picture file as WebP with FFmpeg at the options' quality. The output must not
// exist yet. Throws BakeError::image when FFmpeg is missing and the media sentences when it fails.
void encodeWebP(const std::filesystem::path& input, const std::filesystem::path& output,
                const ConversionContext& context);

// The encoder arguments of a still WebP; the quality is rounded, halves away from zero.
std::vector<std::string> stillWebPArguments(double quality);

} // namespace KilnhouseCore::MediaConverter
