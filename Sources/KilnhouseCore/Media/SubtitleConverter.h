#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

// Subtitles from one source into SRT, WebVTT or plain text, through one list of cues.
namespace KilnhouseCore::SubtitleConverter {

struct Cue {
    double start = 0; // seconds
    double end = 0;   // seconds; may lie before the start
    std::string text; // lines joined by line feeds, inline markup as the source had it

    bool operator==(const Cue&) const = default;
};

// The subtitle formats kept as text.
const std::unordered_set<std::string>& textExtensions();

// The cues of an SRT or WebVTT text in file order; blocks it can't read are skipped.
std::vector<Cue> parse(std::string_view text);

// Whether a cue's times can be written: finite, not negative and within what a millisecond count
// holds. Cues that fail are left out of every output.
bool isWritable(const Cue& cue);

// The output file's bytes (srt, vtt or txt). Throws BakeError::document for no writable cue (naming
// `name`) and for any other format.
std::string serialized(std::span<const Cue> cues, std::string_view name, OutputFormat format);

// serialized() written as a new file; an existing file at the destination is never replaced.
void write(std::span<const Cue> cues, std::string_view name, OutputFormat format,
           const std::filesystem::path& destination);

// Reads the source by its extension, puts the cues in time order and writes them.
void convert(const SourceInfo& source, const std::filesystem::path& destination, OutputFormat format,
             const ConversionContext& context);

} // namespace KilnhouseCore::SubtitleConverter
