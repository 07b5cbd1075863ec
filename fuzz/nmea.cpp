// Any text read as an NMEA log either is refused or gives one feature of finite coordinates.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Geo/NMEAReader.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto features = NMEAReader::readText({reinterpret_cast<const char*>(data), size}, "input.nmea", nullptr);
        for (const auto& point : features.front().points)
            if (!std::isfinite(point.latitude) || std::fabs(point.latitude) > 90)
                std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
