#pragma once

#include <filesystem>
#include <optional>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

// Substitute files that the converters read better than the source itself: a diagram's SVG drawing, a
// VRML or X3D scene's OBJ model and the first face of a Mac font suitcase. A substitute is named by the
// source's stem, so planned names made from the stem stay the same.
namespace KilnhouseCore::StandIn {

// Makes the substitute of the source in the work folder and returns its inspected record; none when
// the source needs no substitute. A diagram asked for as SVG is written straight to `output` (or to the
// work folder without one) and gives none as well. Rendering, reading and writing failures throw.
std::optional<SourceInfo> source(const SourceInfo& source, const ConversionContext& context,
                                 const std::optional<std::filesystem::path>& output);

// A diagram's drawing as a new SVG file in the temporary folder, readable by its owner alone; none
// when the source is no diagram or can't be drawn or written. The caller removes the file.
std::optional<std::filesystem::path> diagramSVG(const SourceInfo& source);

} // namespace KilnhouseCore::StandIn
