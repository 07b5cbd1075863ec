// The BMP reader on any bytes: a picture or "Could not decode NAME.", never a crash or a runaway.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/BMPFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const Platform::Bitmap picture = KilnhouseCore::BMPFormat::read({data, size}, "fuzz.bmp");
        if (picture.width() <= 0 || picture.height() <= 0)
            std::abort();
    } catch (const KilnhouseCore::BakeError&) {
    }
    return 0;
}
