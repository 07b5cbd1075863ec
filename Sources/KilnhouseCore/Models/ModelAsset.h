#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The in-memory scene every 3D reader fills and every 3D writer reads: plain meshes, each placed by
// its own world transform.
namespace KilnhouseCore {

using Float3 = std::array<float, 3>;
// Column-major 4x4: entries 0-3 are the first column, 12-15 the translation.
using Matrix4 = std::array<float, 16>;

constexpr Matrix4 identityMatrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct ModelAsset {
    enum class GeometryType : std::uint8_t { points, lines, triangles, triangleStrips, quads, variableTopology };

    struct Material {
        std::string name;
        // Red, green, blue and, when `hasAlpha`, alpha.
        std::array<float, 4> baseColor{1, 1, 1, 1};
        bool hasAlpha = false;
    };

    struct Submesh {
        GeometryType geometryType = GeometryType::triangles;
        std::vector<std::uint32_t> indices;
        std::optional<Material> material;
    };

    struct Mesh {
        std::string name;
        std::vector<Float3> positions;
        // Empty, or one per position.
        std::vector<Float3> normals;
        // Empty, or one RGBA per position.
        std::vector<std::array<float, 4>> colors;
        std::vector<Submesh> submeshes;
        // The mesh's placement in the scene, parents folded in; none is the identity.
        std::optional<Matrix4> transform;
    };

    std::vector<Mesh> meshes;
    // Top-level objects of the source scene (meshes, cameras, lights and empty groups alike).
    std::size_t count = 0;
};

} // namespace KilnhouseCore
