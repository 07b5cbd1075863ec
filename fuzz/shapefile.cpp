// Any bytes split into a .shp and its .dbf either are refused or give features. The first two bytes
// tell where the .dbf starts; a WGS 84 .prj is always beside them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzScratch.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Geo/ShapeGeometry.h"

using namespace KilnhouseCore;

namespace {

void put(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t split = std::min<std::size_t>(bytes.size(), data[0] | (data[1] << 8));
    const auto folder = scratchFolder();
    put(folder / "input.shp", bytes.substr(0, split));
    put(folder / "input.dbf", bytes.substr(split));
    put(folder / "input.prj", "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
                              "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]");
    try {
        const auto features = ShapeGeometry::shapefile(folder / "input.shp", nullptr);
        put(folder / "input.cpg", "UTF-8");
        std::filesystem::remove(folder / "out.geojson");
        ShapeGeometry::write(features, OutputFormat::geojson, folder / "out.geojson");
    } catch (const BakeError&) {
    }
    std::filesystem::remove(folder / "input.cpg");
    return 0;
}
