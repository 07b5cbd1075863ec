#pragma once

#include <filesystem>
#include <string>

#include "KilnhouseCore/Models/ModelAsset.h"

// The plain mesh outputs written from an asset's triangle submeshes, every mesh placed by its
// transform: OBJ (one object per mesh, with normals), binary STL and binary PLY (with normals and,
// where the meshes carry them, vertex colours).
namespace KilnhouseCore::MeshFiles {

std::string obj(const ModelAsset& asset);
std::string stl(const ModelAsset& asset);
std::string ply(const ModelAsset& asset);

// USD text: one Mesh prim per mesh under a default prim, and USDZ: that layer alone in a stored ZIP
// whose member data starts on 64-byte boundaries. `stem` names the layer inside the package.
std::string usda(const ModelAsset& asset);
std::string usdz(const ModelAsset& asset, const std::string& stem);

} // namespace KilnhouseCore::MeshFiles
