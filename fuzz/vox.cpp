// Any file read as MagicaVoxel is refused or gives a coloured mesh that passes the export's checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "FuzzScratch.h"
#include "KilnhouseCore/Contributed/VoxelStudio.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = scratchFolder() / "input.vox";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        const ContributedMesh mesh = VoxelStudio::voxel(file, nullptr);
        mesh.validate();
    } catch (const BakeError& error) {
        if (error.errorDescription() == "This model has invalid coordinates, faces or too much geometry.")
            std::abort();
    }
    return 0;
}
