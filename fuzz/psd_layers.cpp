// Any bytes as a layered PSD: every layer handed over has the size its record gives, or the file is
// refused with a sentence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/PSDLayers.h"
#include "Platform/Vips.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::ensureVips();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        PSDLayers::read(
            {data, size}, "fuzz.psd", {}, [](const std::string& stem, const Platform::Bitmap& image) {
                if (stem.size() < 3 || image.width() < 1 || image.height() < 1 || image.bands() != 4)
                    std::abort();
            });
    } catch (const BakeError&) {
    }
    return 0;
}
