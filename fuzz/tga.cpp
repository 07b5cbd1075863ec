// The TGA reader on any bytes: a picture or its one sentence, never a crash, a hang or a huge allocation.
#include <cstddef>
#include <cstdint>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/TGAFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const Platform::Bitmap image = KilnhouseCore::TGAFormat::read({data, size}, "fuzz.tga");
        (void)KilnhouseCore::TGAFormat::read(KilnhouseCore::TGAFormat::write(image), "again.tga");
    } catch (const KilnhouseCore::BakeError&) {
    }
    return 0;
}
