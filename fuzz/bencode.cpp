// Any bytes read as a torrent file give a data value that JSON can carry, or the torrent sentence.
#include <cstddef>
#include <cstdint>

#include "FuzzScratch.h"
#include "KilnhouseCore/Archives/Torrent.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = scratchFolder() / "input.torrent";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    try {
        (void)Torrent::read(file);
    } catch (const BakeError&) {
    }
    return 0;
}
