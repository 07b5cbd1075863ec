#pragma once

// Audio, video and animation sources to other media, one FFmpeg run per output (two when the
// stream copy into MKV fails and the source is re-encoded).
#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace KilnhouseCore::MediaConverter {

// One FFmpeg run as the converter plans it, before the runner completes the command line.
struct MediaRun {
    std::vector<std::string> input;
    std::vector<std::string> arguments;
    std::filesystem::path output;
    double duration = 0; // 0: no progress
    bool remux = false;  // the MKV stream copy into a scratch file
};

MediaRun conversionRun(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
                       const ConversionContext& context);

// On return the target exists and isn't empty. Throws BakeError, or file-system errors of the MKV move.
void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
             const ConversionContext& context);

} // namespace KilnhouseCore::MediaConverter
