// Any text read as OpenStreetMap XML either is refused or gives features.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Geo/OSMXMLReader.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)OSMXMLReader::readText({reinterpret_cast<const char*>(data), size}, "input.osm", nullptr);
    } catch (const BakeError&) {
    }
    return 0;
}
