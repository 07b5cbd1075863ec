#pragma once

#include <string>
#include <utility>
#include <vector>

#include "KilnhouseCore/Models/ModelAsset.h"

// Plain triangle lists to assets and back.
namespace KilnhouseCore::MeshBuilder {

// Faces whose normals differ by more than this (as a cosine) don't share a vertex normal.
constexpr float creaseThreshold = 0.5f;

// One mesh of these positions and one triangle submesh over `triangles` (unchecked: callers check
// them or build them in range), named `name`, with generated normals.
ModelAsset asset(std::vector<Float3> positions, std::vector<std::uint32_t> triangles, std::string name);

// Every triangle submesh of the asset as one list of positions (each mesh's transform applied) and one
// list of vertex numbers. A mesh's indices at or beyond its own vertex count are dropped with their
// triangle. An asset past 32-bit vertex numbers yields two empty lists.
std::pair<std::vector<Float3>, std::vector<std::uint32_t>> triangles(const ModelAsset& asset);

// Gives the mesh one normal per vertex: the face normals meeting at a position are averaged, and
// vertices are split where faces differ by more than the crease threshold. Faces are the triangle
// submeshes' (indices out of range ignored); other submeshes keep their indices on the split vertices'
// originals.
void addNormals(ModelAsset::Mesh& mesh);

// The point transformed by the matrix (no division by w).
Float3 transformPoint(const Matrix4& m, const Float3& p);
Matrix4 multiply(const Matrix4& a, const Matrix4& b);
bool isIdentity(const Matrix4& m);

} // namespace KilnhouseCore::MeshBuilder
