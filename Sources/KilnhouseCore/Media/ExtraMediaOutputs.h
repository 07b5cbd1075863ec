#pragma once

// Products derived from one media source, each made by one FFmpeg command line of its own: every
// frame of a video as PNGs in a ZIP, the waveform picture of a sound, a video's first text
// subtitle track, a video made from a sound, a phone ringtone and an animated PNG.
#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace KilnhouseCore::MediaProbe {

// Whether the media file carries an attached picture (a cover); false when ffprobe is missing,
// fails or takes more than 20 seconds.
bool probeHasCover(const std::filesystem::path& path);

} // namespace KilnhouseCore::MediaProbe

namespace KilnhouseCore::MediaConverter {

using Arguments = std::vector<std::string>;

// The complete FFmpeg argument vectors, exposed for their tests.
Arguments framesArguments(const SourceInfo& source, const std::filesystem::path& folder,
                          const BakeOptions& options);
Arguments waveformArguments(const SourceInfo& source, const std::filesystem::path& target);
Arguments subtitleArguments(const SourceInfo& source, const std::filesystem::path& target,
                            OutputFormat format);
Arguments audioVideoArguments(const SourceInfo& source, const std::filesystem::path& target, bool cover);
Arguments ringtoneArguments(const SourceInfo& source, const std::filesystem::path& target);
Arguments apngArguments(const SourceInfo& source, const std::filesystem::path& target,
                        const BakeOptions& options);

// Each writes the target or throws BakeError; file-system errors of the frames folder pass on.
void frames(const SourceInfo& source, const std::filesystem::path& target, const ConversionContext& context);
void waveform(const SourceInfo& source, const std::filesystem::path& target,
              const ConversionContext& context);
void subtitles(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
               const ConversionContext& context);
void audioVideo(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
                const ConversionContext& context);
void ringtone(const SourceInfo& source, const std::filesystem::path& target,
              const ConversionContext& context);
void apng(const SourceInfo& source, const std::filesystem::path& target, const ConversionContext& context);

} // namespace KilnhouseCore::MediaConverter
