// Any bytes read as a MIDI file (RIFF "RMID" wrappers unwrapped) are refused with a sentence or
// measured; what the synthesizer would be handed reads again and rewrites to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Media/MIDIFile.h"
#include "KilnhouseCore/Media/MIDIRenderer.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const MIDIRenderer::Plan plan = MIDIRenderer::plan(bytes, "fuzz.mid");
        if (!(plan.seconds >= 1.5) || plan.frames != static_cast<std::int64_t>(44100 * plan.seconds))
            std::abort();
    } catch (const BakeError&) {
    }
    const auto smf = MIDIFile::unwrapRMID(bytes);
    if (!smf)
        return 0;
    const auto song = MIDIFile::read(*smf);
    if (!song)
        return 0;
    const auto again = MIDIFile::read(song->playable);
    if (!again || again->playable != song->playable || again->trackSeconds.size() != 1)
        std::abort();
    // The one merged track lasts as long as the longest of the tracks that count, or longer.
    if (again->longest() + 1e-6 < song->longest())
        std::abort();
    return 0;
}
