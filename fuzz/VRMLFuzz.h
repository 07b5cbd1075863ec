#pragma once

// Any text read as a VRML or X3D scene gives triangles whose corners all name a finite vertex, or
// fails with the reader's own sentence.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/VRMLModels.h"

using VRMLRead = KilnhouseCore::VRMLModels::Mesh (*)(std::string_view, const std::string&,
                                                     const KilnhouseCore::VRMLModels::Budget&);

inline int fuzzVRMLScene(VRMLRead read, const std::string& name, const std::uint8_t* data, std::size_t size) {
    // Small budgets keep DEF/USE doubling from spending the run's time on one input.
    const KilnhouseCore::VRMLModels::Budget budget{100'000, 300'000, 1'000'000};
    try {
        const auto mesh = read({reinterpret_cast<const char*>(data), size}, name, budget);
        for (const std::uint32_t index : mesh.triangles)
            if (index >= mesh.positions.size())
                std::abort();
        for (const KilnhouseCore::Float3& p : mesh.positions)
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                std::abort();
    } catch (const KilnhouseCore::BakeError&) {
    }
    return 0;
}
