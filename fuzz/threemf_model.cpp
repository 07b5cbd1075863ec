// Any bytes read as a 3MF model part are refused with the sentence or give a mesh whose corners exist.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/ThreeMF.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto asset = ThreeMF::readModel({reinterpret_cast<const char*>(data), size}, "fuzz.3mf", "fuzz");
        const auto& mesh = asset.meshes.at(0);
        for (auto index : mesh.submeshes.at(0).indices)
            if (index >= mesh.positions.size())
                std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
