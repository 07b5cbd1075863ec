#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Models/ModelAsset.h"

// The polygon geometry of VRML 97 and X3D scenes (classic and XML encodings) as OBJ text: indexed
// face and triangle sets with their Transforms applied. Primitives, extrusions, grids, texts, lines
// and points are not converted.
namespace KilnhouseCore::VRMLModels {

struct Mesh {
    std::vector<Float3> positions;
    std::vector<std::uint32_t> triangles;
};

constexpr std::size_t fileLimit = std::size_t(256) << 20;
constexpr std::size_t tokenLimit = 50'000'000;
// DEF/USE can repeat geometry without end; one file builds at most this much.
constexpr std::size_t vertexBudget = 20'000'000;
constexpr std::size_t indexBudget = 60'000'000;
// Nodes visited and indices scanned, so that doubled empty groups or reused face sets end as well.
constexpr std::size_t workBudget = 200'000'000;

struct Budget {
    std::size_t vertices = vertexBudget;
    std::size_t indices = indexBudget;
    std::size_t work = workBudget;
};

// Whether the head (its first 256 bytes are examined) and lower-cased extension make a VRML or X3D file.
bool isVRML(std::span<const std::uint8_t> head, std::string_view ext);

// The file's geometry as OBJ text; throws BakeError for files without faces.
std::string obj(const std::filesystem::path& path);

// Beyond the budget, name + " is too large to read.".
Mesh vrml(std::string_view text, const std::string& name, const Budget& budget = {});
Mesh x3d(std::string_view bytes, const std::string& name, const Budget& budget = {});

// translation × rotation (axis, angle in radians) × scale; short lists leave their part out.
Matrix4 transform(std::span<const float> translation, std::span<const float> rotation,
                  std::span<const float> scale);

// The OBJ text of a mesh, headed by the source's name.
std::string objText(const Mesh& mesh, const std::string& name);

} // namespace KilnhouseCore::VRMLModels
