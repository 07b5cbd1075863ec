#pragma once

// Debian's FFmpeg can't decode animated WebP, so such sources are unpacked here into PNG frames in
// the work folder and handed to FFmpeg as a concat list of our own files with each frame's duration.
#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"

namespace KilnhouseCore::AnimatedWebP {

inline constexpr int maxFrames = 3000;

// Whether the file is a WebP holding an animation.
bool isAnimated(const std::filesystem::path& path);

// Writes the frames and the list into a fresh folder under the work folder and returns the FFmpeg
// input options that read them. Throws a media sentence naming the file when it can't be decoded or
// passes the limits.
std::vector<std::string> unpack(const std::filesystem::path& path, const ConversionContext& context);

} // namespace KilnhouseCore::AnimatedWebP
