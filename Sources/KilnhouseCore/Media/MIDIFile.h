#pragma once

// Our own reader of Standard MIDI Files: it decides whether a file is readable, measures every
// track through the file's tempo map and rewrites the song in the one plain shape the synthesizer
// is handed, so the synthesizer never parses outside bytes itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace KilnhouseCore::MIDIFile {

using Bytes = std::span<const std::uint8_t>;

// Limits checked while reading; each bounds the memory of one song. Real pieces, even long
// orchestral ones, hold a few hundred thousand events.
inline constexpr std::size_t maxBytes = 64 * 1024 * 1024;
inline constexpr std::uint64_t maxEvents = 2'000'000;
// The synthesizer counts ticks in a signed 32-bit number.
inline constexpr std::uint64_t maxTicks = 0x7FFFFFFF;

struct Song {
    int format = 0;
    // The seconds of each track that counts (a type-1 file's first track only when it holds channel
    // events, else it is the conductor track), in file order.
    std::vector<double> trackSeconds;
    // The song as a type-0 file with one track: every channel event, system-exclusive message and
    // tempo change in time order, full status bytes, a tempo division the synthesizer understands
    // (SMPTE time becomes a fixed tempo) and one end-of-track event.
    std::vector<std::uint8_t> playable;

    // 0 when no track counts.
    double longest() const;
};

// The Standard MIDI File inside a RIFF "RMID" file (its "data" chunk), the bytes themselves when
// they aren't RIFF, none for a RIFF file without a well-formed data chunk.
std::optional<Bytes> unwrapRMID(Bytes bytes);

// None for anything malformed: a chunk running past the end, a variable-length number of more than
// four bytes, running status with no earlier status byte, an event cut short, a bad division or
// tempo, or more than the limits allow. The header's track count isn't trusted: every "MTrk" chunk
// present is read.
std::optional<Song> read(Bytes bytes);

} // namespace KilnhouseCore::MIDIFile
