// Any bytes read as LAS are refused or give a mesh that passes the
// export's own checks and prints as PLY.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Contributed/PointModelReader.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const ContributedMesh mesh = PointModelReader::las(bytes, nullptr);
        (void)mesh.plyText(nullptr);
    } catch (const BakeError& error) {
        if (error.errorDescription() == "This model has invalid coordinates, faces or too much geometry.")
            std::abort();
    }
    return 0;
}
