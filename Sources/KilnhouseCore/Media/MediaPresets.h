#pragma once

// How each audio and video output format is encoded: pure functions of the format, the source and
// the batch options, returning the FFmpeg arguments that stand between the inputs and the output.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace KilnhouseCore::MediaConverter {

// Encoder arguments for an audio format; empty for any other format.
std::vector<std::string> audioArguments(OutputFormat format, double quality);
// Mapping, scaling and encoder arguments for a video format; the base list alone for any other.
std::vector<std::string> videoArguments(OutputFormat format, const SourceInfo& source,
                                        const BakeOptions& options);
// A scale filter bounding the longest side; never enlarges, except that `even` makes both sides
// even and at least `least` pixels, as the 4:2:0 video encoders need.
std::string scaleFilter(std::optional<std::int64_t> maxPixelSize, bool even, std::int64_t least = 2);
// The frame-rate filter, with its comma, that keeps every frame of an animation and its delay;
// empty for other sources.
std::string animationTiming(const SourceInfo& source);
// The "-q:v" value of the JPEG encoder, 2 (best) to 31.
std::string jpegScale(double quality);

// Surround sound downmixed for encoders that take at most two channels; mono stays mono.
inline const std::vector<std::string> stereoAtMost = {"-af", "aformat=channel_layouts=mono|stereo"};

} // namespace KilnhouseCore::MediaConverter
