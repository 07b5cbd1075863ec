#pragma once

#include <filesystem>
#include <string_view>

#include "KilnhouseCore/Models/ModelAsset.h"

// glTF 2.0 models (.gltf with its buffers, .glb): triangle geometry, normals, node transforms baked
// into the vertices, and one base colour per material.
namespace KilnhouseCore::GLTFReader {

ModelAsset read(const std::filesystem::path& path);

// The same from bytes already read; `folder` is where sibling buffer files are looked up (empty: none
// may be named). For tests and fuzzing.
ModelAsset read(std::string_view bytes, std::string_view name, const std::filesystem::path& folder);

} // namespace KilnhouseCore::GLTFReader
