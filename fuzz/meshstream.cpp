// Any bytes read as the import helper's mesh stream are refused or give meshes whose corners exist.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Models/MeshStream.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto asset = MeshStream::read({reinterpret_cast<const char*>(data), size});
    if (!asset)
        return 0;
    for (const auto& mesh : asset->meshes)
        for (const auto& submesh : mesh.submeshes)
            for (auto index : submesh.indices)
                if (index >= mesh.positions.size())
                    std::abort();
    return 0;
}
