// The Aseprite decoder on any bytes: a picture or one of its sentences, never a crash or a runaway.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Contributed/LegacyRaster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto job = std::make_shared<KilnhouseCore::BakeJob>();
    try {
        const Platform::Bitmap picture = KilnhouseCore::LegacyRaster::aseprite(bytes, job);
        if (picture.width() <= 0 || picture.height() <= 0)
            std::abort();
    } catch (const KilnhouseCore::BakeError&) {
    }
    return 0;
}
