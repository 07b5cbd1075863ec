// Any bytes read as a draw.io diagram either are refused with a sentence or give a
// well-formed SVG whose size attributes match the drawing's.
#include <cstddef>
#include <cstdint>

#include "DiagramCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return checkDrawing([&] {
        return KilnhouseCore::Diagrams::drawio({reinterpret_cast<const char*>(data), size}, "input.drawio");
    });
}
