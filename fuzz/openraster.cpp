// Any bytes as an OpenRaster package: its layers come out as PNG members or the package is refused;
// the preview reader takes the same bytes.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>

#include "FuzzScratch.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/CreativeConverters.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = scratchFolder() / "input.ora";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const ConversionContext context{BakeOptions{}, std::make_shared<BakeJob>(), scratchFolder() / "work"};
    try {
        CreativeConverters::openRasterLayers(file, scratchFolder() / "layers.zip", context);
    } catch (const BakeError&) {
    }
    try {
        CreativeConverters::embeddedPicture(file, scratchFolder() / "preview");
    } catch (const BakeError&) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratchFolder() / "work", ignored);
    std::filesystem::remove_all(scratchFolder() / "preview", ignored);
    std::filesystem::remove(scratchFolder() / "layers.zip", ignored);
    return 0;
}
