// Any bytes as a Blender file: its thumbnail within the limits, or "has no saved preview.".
#include <cstddef>
#include <cstdint>

#include "FuzzScratch.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Office/QuickLookPreview.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const char* const extensions[] = {"blend"};
    const auto input = namedInput(data, size, extensions);
    try {
        const Platform::Bitmap picture = QuickLookPreview::blenderThumbnail(input);
        if (picture.width() < 1 || picture.width() > 2048 || picture.height() < 1 || picture.height() > 2048)
            std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
