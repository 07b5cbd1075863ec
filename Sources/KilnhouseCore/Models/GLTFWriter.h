#pragma once

#include <filesystem>
#include <string>

#include "KilnhouseCore/Models/ModelAsset.h"

// Binary glTF 2.0 (GLB): indexed triangle geometry with normals (each distinct vertex of a mesh once,
// vertices no triangle uses left out), one node per mesh with its transform, and a base-colour material
// per submesh that has one.
namespace KilnhouseCore::GLTFWriter {

void write(const ModelAsset& asset, const std::filesystem::path& path);

// The file's bytes; `name` is the output's name for the size sentence.
std::string encode(const ModelAsset& asset, const std::string& name);

} // namespace KilnhouseCore::GLTFWriter
