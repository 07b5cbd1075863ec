// Any bytes read as a font suitcase give at most 1,024 faces that lie inside the file, or a sentence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzScratch.h"
#include "KilnhouseCore/Archives/Banks.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = scratchFolder() / "input.dfont";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    try {
        const auto faces = Banks::dfontFaces(file);
        if (faces.empty() || faces.size() > 1024)
            std::abort();
        for (const auto& face : faces)
            if (face.size() > size)
                std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
