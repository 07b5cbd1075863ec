#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"

namespace KilnhouseCore::MediaProbe {

// The user's sentence for a failed FFmpeg run on the file named `what`.
BakeError failure(const ProcessRunner::RunResult& result, std::string_view what);

using Probe = MediaDetails;

// FFmpeg's readers a chosen media file may be opened with, as "-format_whitelist" takes them.
// Playlists, concat lists, manifests, image sequences and devices are left out: they open other
// files or reach outside the file.
const std::string& mediaDemuxers();
// Whether `name` (one reader, or ffprobe's comma-separated format name) is among them.
bool isMediaDemuxer(std::string_view name);

// None when ffprobe is missing or can't read the file. Never throws.
std::optional<Probe> probe(const std::filesystem::path& path);
// The report reading on its own, from ffprobe's JSON; exposed for tests.
std::optional<Probe> probeFromReport(std::string_view json);

} // namespace KilnhouseCore::MediaProbe
