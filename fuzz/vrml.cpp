// Any text read as classic VRML gives triangles whose corners all name a finite vertex.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/VRMLModels.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Small budgets keep DEF/USE doubling from spending the run's time on one input.
    const VRMLModels::Budget budget{100'000, 300'000, 1'000'000};
    try {
        const auto mesh = VRMLModels::vrml({reinterpret_cast<const char*>(data), size}, "f.wrl", budget);
        for (const std::uint32_t index : mesh.triangles)
            if (index >= mesh.positions.size())
                std::abort();
        for (const Float3& p : mesh.positions)
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
