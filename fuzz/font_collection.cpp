// Any bytes read as a font collection either are refused or give faces that each rebuild into a
// standalone font summing to the OpenType magic number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Contributed/ContributedFontReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/FontConverter.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<ContributedFontReader::Face> faces;
    try {
        faces = ContributedFontReader::collection({data, size}, nullptr);
    } catch (const BakeError&) {
        return 0;
    }
    for (const auto& face : faces)
        if (FontConverter::checksum(FontFaces::rebuild(face, {data, size}, nullptr)) != 0xB1B0AFBA)
            std::abort();
    return 0;
}
