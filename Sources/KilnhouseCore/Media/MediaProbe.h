#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"

namespace KilnhouseCore::MediaProbe {

// The user's sentence for a failed FFmpeg run on the file named `what`.
BakeError failure(const ProcessRunner::RunResult& result, std::string_view what);

// What ffprobe says about a media file.
struct Probe {
    double duration = 0;
    bool hasAudio = false;
    bool hasVideo = false; // cover pictures don't count
    std::int64_t width = 0;
    std::int64_t height = 0;
    double frameRate = 0;
    std::optional<std::string> videoCodec;
    std::optional<std::string> audioCodec;
    bool hasSubtitles = false;
    std::optional<std::string> demuxer; // FFmpeg's reader for the file, for "-f"
};

// FFmpeg's readers a chosen media file may be opened with, as "-format_whitelist" takes them.
// Playlists, concat lists, manifests, image sequences and devices are left out: they open other
// files or reach outside the file.
const std::string& mediaDemuxers();
// Whether `name` (one reader, or ffprobe's comma-separated format name) is among them.
bool isMediaDemuxer(std::string_view name);

// None when ffprobe is missing or can't read the file. Never throws.
std::optional<Probe> probe(const std::filesystem::path& url);
// The report reading on its own, from ffprobe's JSON; exposed for tests.
std::optional<Probe> probeFromReport(std::string_view json);

} // namespace KilnhouseCore::MediaProbe
