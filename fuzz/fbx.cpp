// Any bytes read as FBX (binary by its magic, ASCII otherwise) either are refused or give triangles
// whose corners all name a vertex.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/FBX.h"
#include "Platform/UTF8.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto nodes = bytes.starts_with(std::string_view("Kaydara FBX Binary  ", 20))
                               ? FBX::binary(bytes, "f.fbx")
                               : FBX::ascii(Platform::lossyUTF8(bytes), "f.fbx");
        std::vector<Float3> positions;
        std::vector<std::uint32_t> triangles;
        FBX::geometry(nodes, positions, triangles, "f.fbx");
        for (const std::uint32_t index : triangles)
            if (index >= positions.size())
                std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
