// Any bytes read as a .gltf or .glb model are refused with a sentence or give meshes whose corners all
// exist and whose positions are finite; whatever is read writes as GLB.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/GLTFReader.h"
#include "KilnhouseCore/Models/GLTFWriter.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto asset = GLTFReader::read({reinterpret_cast<const char*>(data), size}, "fuzz.glb", {});
        for (const auto& mesh : asset.meshes) {
            for (const auto& p : mesh.positions)
                if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                    std::abort();
            for (const auto& submesh : mesh.submeshes)
                for (auto index : submesh.indices)
                    if (index >= mesh.positions.size())
                        std::abort();
        }
        (void)GLTFWriter::encode(asset, "out.glb");
    } catch (const BakeError&) {
    }
    return 0;
}
