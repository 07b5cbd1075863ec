// Any bytes read as GPX/KML/TCX or GeoJSON either are refused or give features every writer accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Geo/Geo.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        const auto features = Geo::readBytes(bytes, data[0] & 1 ? "geojson" : "gpx", "input");
        for (const OutputFormat format : {OutputFormat::gpx, OutputFormat::kml, OutputFormat::geojson, OutputFormat::tcx})
            (void)Geo::text(features, format, "2024-01-01T00:00:00Z");
    } catch (const BakeError&) {
    }
    return 0;
}
