// The PSD and PSB composite reader on any bytes: a picture or its one sentence, never a crash, a hang
// or a huge allocation; what it reads, the writer writes and the reader takes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/PSDFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Platform::Bitmap image;
    try {
        image = KilnhouseCore::PSDFormat::read({data, size}, "fuzz.psd");
    } catch (const KilnhouseCore::BakeError&) {
        return 0;
    }
    try {
        (void)KilnhouseCore::PSDFormat::read(KilnhouseCore::PSDFormat::write(image), "again.psd");
    } catch (const KilnhouseCore::BakeError&) {
        std::abort();
    }
    return 0;
}
