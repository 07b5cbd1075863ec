// Any bytes read as a UDIF disk image give a raw image within the limit, or a sentence.
#include <cstddef>
#include <cstdint>

#include "FuzzScratch.h"
#include "KilnhouseCore/Archives/DiskImages.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = scratchFolder() / "input.dmg";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    const auto raw = scratchFolder() / "raw.iso";
    std::error_code ignored;
    std::filesystem::remove(raw, ignored);
    ConversionContext context;
    try {
        DiskImages::readUDIF(file, raw, context, 1 << 24);
    } catch (const BakeError&) {
    }
    return 0;
}
