// Any bytes read as a GeoPackage geometry blob either are refused or give a feature whose positions
// are within WGS 84 (sqlite3 itself is never run here).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Geo/ShapeGeometry.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        std::uint64_t total = 0;
        const auto feature = ShapeGeometry::geometryBlob({reinterpret_cast<const char*>(data), size}, total);
        if (!feature)
            return 0;
        for (const auto& path : feature->paths)
            for (const auto& p : path)
                if (!(std::fabs(p[0]) <= 180) || !(std::fabs(p[1]) <= 90))
                    std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
