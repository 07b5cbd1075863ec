// Any bytes unwrapped as EOT either are refused or give a font that validates again as one face.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Contributed/ContributedFontReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/FontConverter.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ContributedFontReader::Bytes font;
    try {
        font = ContributedFontReader::eot({data, size}, nullptr);
    } catch (const BakeError&) {
        return 0;
    }
    if (FontConverter::checksum(font) != 0xB1B0AFBA)
        std::abort();
    (void)FontFaces::face(font, 0);
    return 0;
}
