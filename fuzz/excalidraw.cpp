// Any bytes read as an Excalidraw scene either are refused with a sentence or give a
// well-formed SVG whose size attributes match the drawing's.
#include <cstddef>
#include <cstdint>

#include "DiagramCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return checkDrawing([&] {
        return KilnhouseCore::Diagrams::excalidraw({reinterpret_cast<const char*>(data), size},
                                                   "input.excalidraw");
    });
}
