#pragma once

#include <filesystem>

#include "KilnhouseCore/Engine/BakeRecords.h"

namespace KilnhouseCore::MediaConverter {

// Encodes one still picture file as WebP with FFmpeg at the options' quality. The output must not
// exist yet. Throws BakeError::image when FFmpeg is missing and the media sentences when it fails.
void encodeWebP(const std::filesystem::path& input, const std::filesystem::path& output,
                const ConversionContext& context);

} // namespace KilnhouseCore::MediaConverter
