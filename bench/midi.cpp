// A 10-minute MIDI piece (made by python3-mido: piano, strings, bass and drums playing throughout)
// rendered to WAV: Calyxa's renderer against "fluidsynth -ni -F out.wav -r 44100 -O float -T wav"
// with the same bank, in one run. Prints both times, the ratio and both peaks; the goals are a time
// within 1.2× of fluidsynth and a peak within the bank's size plus 64 MB.
// Usage: calyxa-bench-midi [minutes]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "KilnhouseCore/Media/MIDIRenderer.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

// Has a small Python script compose a piece, renders it once with the library in a child process
// and once with fluidsynth, and reports both. The sound bank is looked up first, since both
// renderers need it, and without it the program stops before creating anything. The script takes
// the output path and the length in minutes as its arguments. A failed renderer is only reported;
// the exit status is 1 just for a missing bank or a piece that couldn't be made.
const char* const piece = R"(import sys
from mido import MidiFile, MidiTrack, Message, MetaMessage
minutes = float(sys.argv[2])
mid = MidiFile(type=1, ticks_per_beat=480)
conductor = MidiTrack(); mid.tracks.append(conductor)
conductor.append(MetaMessage('set_tempo', tempo=500000, time=0))
beats = int(minutes * 60 * 2)
def part(channel, program, notes, length, velocity):
    track = MidiTrack(); mid.tracks.append(track)
    if channel != 9:
        track.append(Message('program_change', channel=channel, program=program, time=0))
    steps = beats * 480 // length
    for i in range(steps):
        chord = notes[i % len(notes)]
        for j, n in enumerate(chord):
            track.append(Message('note_on', channel=channel, note=n, velocity=velocity, time=0))
        for j, n in enumerate(chord):
            track.append(Message('note_off', channel=channel, note=n, velocity=0, time=length if j == 0 else 0))
part(0, 0, [(60, 64, 67), (62, 65, 69), (64, 67, 71), (65, 69, 72)], 240, 90)
part(1, 48, [(48, 55), (50, 57), (52, 59), (53, 60)], 960, 70)
part(2, 33, [(36,), (38,), (40,), (41,)], 480, 100)
part(9, 0, [(36, 42), (42,), (38, 42), (42,)], 240, 100)
mid.save(sys.argv[1])
)";

void report(const char* who, const Measure& measure) {
    if (measure.seconds < 0)
        std::printf("  %s: failed\n", who);
    else
        std::printf("  %s: %.3f s, peak %.1f MB\n", who, measure.seconds, measure.peakKiB / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    // The length stays text because it goes to the script, which parses it as a float, so "0.5"
    // works too. At 500,000 µs per beat 10 minutes make 1200 beats, and a part with steps of 240
    // ticks gets 1200 * 480 / 240 = 2400 chords.
    const std::string minutes = argc > 1 ? argv[1] : "10";
    const fs::path bank = MIDIRenderer::soundBank();
    if (!fs::exists(bank)) {
        std::printf("fluid-soundfont-gm is not installed\n");
        return 1;
    }
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-midi-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path song = folder / "piece.mid";
    // The script travels in an environment variable: the shell expands it inside double quotes to
    // a single argument and doesn't interpret the quotes and newlines in its text.
    if (setenv("BENCH_PIECE", piece, 1) != 0 ||
        std::system(("/usr/bin/python3 -c \"$BENCH_PIECE\" '" + song.string() + "' " + minutes).c_str()) !=
            0) {
        std::printf("couldn't make the MIDI file (python3-mido)\n");
        return 1;
    }
    const fs::path ours = folder / "calyxa.wav";
    const fs::path theirs = folder / "fluidsynth.wav";
    const Measure calyxa = timeInChild([&] { MIDIRenderer::render(song, ours, nullptr); });
    // Writing to a file with -F frees fluidsynth from the pace of an audio device, so it renders
    // as fast as it can and the times compare.
    const Measure peer =
        measurePeer("fluidsynth -q -ni -F '" + theirs.string() + "' -r 44100 -O float -T wav '" +
                    bank.string() + "' '" + song.string() + "' > /dev/null");
    // Divided by 1024 twice to match the peaks, which are KiB over 1024; the memory goal below
    // adds 64 in the same unit.
    const double bankMB = static_cast<double>(fs::file_size(fs::canonical(bank))) / (1024.0 * 1024.0);
    std::printf("%s minutes of MIDI → 44.1 kHz float WAV, bank %s (%.1f MB)\n", minutes.c_str(),
                fs::canonical(bank).c_str(), bankMB);
    report("calyxa", calyxa);
    report("fluidsynth", peer);
    // A ratio needs both runs to have succeeded. The goals are printed for the reader and don't
    // affect the exit status.
    if (calyxa.seconds > 0 && peer.seconds > 0)
        std::printf("  ratio calyxa/fluidsynth: %.3f (goal ≤ 1.2)\n  memory goal: ≤ %.1f MB\n",
                    calyxa.seconds / peer.seconds, bankMB + 64);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
