// The cursor decoders on any bytes, as a cursor and as an animated cursor: a picture or one of their
// sentences, never a crash or a runaway.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Contributed/LegacyRaster.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const Platform::Bitmap picture = LegacyRaster::cursor(bytes);
        if (picture.width() <= 0 || picture.height() <= 0)
            std::abort();
    } catch (const BakeError&) {
    }
    try {
        const Platform::Bitmap picture =
            LegacyRaster::cursor(LegacyRaster::ani(bytes, std::make_shared<BakeJob>()));
        if (picture.width() <= 0 || picture.height() <= 0)
            std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
