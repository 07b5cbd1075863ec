#pragma once

#include <optional>
#include <string_view>

#include "KilnhouseCore/Models/ModelAsset.h"

// The mesh stream calyxa-meshimport writes, read back bounds-checked.
namespace KilnhouseCore::MeshStream {

// None for a stream that is short, malformed, or past the vertex and index limits.
std::optional<ModelAsset> read(std::string_view bytes);

} // namespace KilnhouseCore::MeshStream
