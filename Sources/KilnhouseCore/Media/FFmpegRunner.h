#pragma once

// The single place where an FFmpeg command line is completed, run, watched and checked.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace KilnhouseCore::MediaConverter {

// What an FFmpeg child may write to a pipe; the cap stops a runaway child.
inline constexpr std::size_t ffmpegOutputCap = 536870912;

// FFmpeg's path; the media sentence for a missing helper when it isn't there.
std::filesystem::path requireFFmpeg();

void appendArguments(std::vector<std::string>& to, std::initializer_list<std::string> entries);

// The input options that open a chosen file: the reader inspection found it with, and its path.
std::vector<std::string> sourceInput(const SourceInfo& source);

// The inputs with every "-i" fenced: plain files only, and the media readers unless the input's
// own options name the readers it may use (our own frame lists and sequences).
std::vector<std::string> fencedInputs(const std::vector<std::string>& input);

// The full argument vector: fixed leading arguments, the fenced inputs, the arguments,
// "-threads" "0" and the output as a "file:" path.
std::vector<std::string> ffmpegCommandLine(const std::vector<std::string>& input,
                                           const std::vector<std::string>& arguments,
                                           const std::filesystem::path& output);

// The fraction of the output one "-progress" record says is done; none for any other line, an
// unknown duration or a value that isn't a number.
std::optional<double> progressFraction(std::string_view line, double duration);

// The standard-output line handler that moves the job's progress through the current unit.
std::function<void(const std::string&)> progressHandler(double duration, std::shared_ptr<BakeJob> job);

// A numbered-file pattern ("%05d.png") inside the folder. FFmpeg reads every "%" of the whole path
// as part of the pattern, so the folder's own are doubled.
std::string numberedPattern(const std::filesystem::path& folder, std::string_view pattern);

// Runs FFmpeg and returns only when it exited with 0 and wrote a non-empty output. A failed output
// is deleted and the media sentence naming it thrown; errors of the run itself pass unchanged.
void runFFmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& input,
               const std::vector<std::string>& arguments, const std::filesystem::path& output,
               double duration, const ConversionContext& context);

} // namespace KilnhouseCore::MediaConverter
