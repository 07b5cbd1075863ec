#pragma once

// Standard MIDI Files played offline through a General MIDI software synthesizer into a WAV file;
// every other audio format is encoded from that WAV.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace KilnhouseCore::MIDIRenderer {

inline constexpr int sampleRate = 44100;
inline constexpr int channels = 2;
inline constexpr int blockFrames = 4096;
// Longer pieces are refused; exactly an hour is played.
inline constexpr double maxSeconds = 3600;
// Rendering fills this share of the output's progress unit.
inline constexpr double renderShare = 0.6;

// The system's General MIDI bank: Debian's default-GM.sf2 link when it leads somewhere, else the
// FluidR3 bank it usually names.
std::filesystem::path soundBank();

// What a file asks to be rendered.
struct Plan {
    double seconds = 0;      // the longest track plus 1.5 s of release
    std::int64_t frames = 0; // Int(44100 × seconds)
    std::vector<std::uint8_t> playable;
};

// Reads and measures the file's bytes (a RIFF "RMID" file is unwrapped) without playing them;
// `name` is the file's name for the sentences " isn't a readable MIDI file.", " has no notes." and
// " is longer than an hour." (BakeError::media).
Plan plan(std::span<const std::uint8_t> bytes, std::string_view name);

// Renders the MIDI file into a new 32-bit float WAV file (44.1 kHz stereo) of exactly plan().frames
// frames and returns its seconds. Polls the job's cancel flag once per block of at most 4096
// frames and reports progress up to 0.6 of the current unit. A failed or cancelled render leaves
// no file behind.
double render(const std::filesystem::path& path, const std::filesystem::path& output, BakeJob* job);

// A WAV target is rendered directly; other audio formats are encoded from a rendered WAV in the
// work folder.
void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
             const ConversionContext& context);

namespace testing {
// Another bank in place of the system's; none restores it.
void setSoundBank(std::optional<std::filesystem::path> bank);
} // namespace testing

} // namespace KilnhouseCore::MIDIRenderer
