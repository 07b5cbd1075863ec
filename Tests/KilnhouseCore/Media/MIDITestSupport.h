#pragma once

// MIDI files made on the spot with python3-mido.
#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace MIDITestSupport {

inline bool hasMido() {
    return TestSupport::run({"/usr/bin/python3", "-c", "import mido"});
}

// Runs the program, which builds a MidiFile named `mid`, and saves it to the file.
inline bool mido(const std::filesystem::path& file, const std::string& program) {
    const std::string script = "import sys\n"
                               "from mido import MidiFile, MidiTrack, Message, MetaMessage\n" +
                               program + "\nmid.save(sys.argv[1])\n";
    return TestSupport::run({"/usr/bin/python3", "-c", script, file.string()}) &&
           std::filesystem::exists(file);
}

} // namespace MIDITestSupport
