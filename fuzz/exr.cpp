// The OpenEXR reader on any bytes, from memory: a picture or its one sentence, never a crash, a hang or
// an allocation sized by a header the file can't back.
#include <cstddef>
#include <cstdint>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/EXRFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)KilnhouseCore::EXRFormat::read(std::span<const std::uint8_t>(data, size), "fuzz.exr");
    } catch (const KilnhouseCore::BakeError&) {
    }
    return 0;
}
