#pragma once

// Shared by the diagram fuzz targets: a drawing is refused with a sentence, or it is a well-formed SVG
// whose size attributes match the drawing's.
#include <cstdlib>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/Diagrams.h"
#include "Platform/XMLEvents.h"

template <typename Draw> int checkDrawing(Draw draw) {
    KilnhouseCore::Diagrams::Drawing drawing;
    try {
        drawing = draw();
    } catch (const KilnhouseCore::BakeError&) {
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
