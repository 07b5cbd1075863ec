#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Models/ModelAsset.h"

// The mesh geometry of FBX files, binary (6.x and 7.x records) or ASCII: every Geometry node's
// Vertices and PolygonVertexIndex, fan-triangulated into one mesh. Transforms, materials, normals and
// the rest are read past but not used.
namespace KilnhouseCore::FBX {

// One record. Only what the geometry walk reads is kept: the numbers of Vertices nodes as reals and of
// PolygonVertexIndex nodes as integers, already reduced the way the walk takes them.
struct Node {
    std::string name;
    std::vector<double> reals;
    std::vector<std::int64_t> ints;
    std::vector<Node> children;
};

constexpr std::size_t fileLimit = std::size_t(512) << 20;
// Records and ASCII nodes nest at most this deep.
constexpr int maxDepth = 64;
// What all compressed arrays of one file may inflate to.
constexpr std::uint64_t inflateBudget = std::uint64_t(4) << 30;

ModelAsset read(const std::filesystem::path& path);

// The top-level records of a binary file; `name` is the file's name for messages.
std::vector<Node> binary(std::string_view bytes, const std::string& name);
// The top-level nodes of an ASCII file.
std::vector<Node> ascii(std::string_view text, const std::string& name);
// The positions and fan triangles of every Geometry node, in file order.
void geometry(const std::vector<Node>& nodes, std::vector<Float3>& positions,
              std::vector<std::uint32_t>& triangles, const std::string& name);

} // namespace KilnhouseCore::FBX
