// Any bytes read as an Excalidraw scene either are refused with a sentence or give a
// well-formed SVG whose size attributes match the drawing's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/Diagrams.h"
#include "Platform/XMLEvents.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Diagrams::Drawing drawing;
    try {
        drawing = Diagrams::excalidraw({reinterpret_cast<const char*>(data), size}, "input.excalidraw");
    } catch (const BakeError&) {
        return 0;
    }
    if (drawing.width < 1 || drawing.height < 1)
        std::abort();
    const std::string dimensions =
        "width=\"" + std::to_string(drawing.width) + "\" height=\"" + std::to_string(drawing.height) + "\"";
    if (drawing.svg.find(dimensions) == std::string::npos)
        std::abort();
    if (!Platform::XMLEvents::parse(drawing.svg, {}, drawing.svg.size()))
        std::abort();
    return 0;
}
