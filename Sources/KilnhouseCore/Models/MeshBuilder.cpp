/*
 * Builds normals for triangle meshes and flattens an asset's meshes into one world-space triangle
 * list. asset() wraps bare positions and indices in a mesh and hands it to addNormals(), which
 * measures faces, groups their corners by position, clusters each group by crease angle and then
 * rewrites indices to split vertices. triangles() goes the other way, applying each mesh's
 * transform and offsetting its indices. Matrices are column-major with the translation in elements
 * 12 to 14, and the helpers here share that layout.
 */
#include "KilnhouseCore/Models/MeshBuilder.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace KilnhouseCore::MeshBuilder {

namespace {

Float3 sub(const Float3& a, const Float3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Float3 cross(const Float3& a, const Float3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(const Float3& a, const Float3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Zero, NaN and infinite lengths give the zero vector instead of a division that would spread NaN.
// The squares are taken in double because a component such as 1e-25 squares to 1e-50, which a
// float would flush to zero.
Float3 unit(const Float3& v) {
    const double length = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
    if (!(length > 0) || !std::isfinite(length))
        return {0, 0, 0};
    return {float(v[0] / length), float(v[1] / length), float(v[2] / length)};
}

// Equal coordinates meet whatever the sign of a zero.
struct PositionKey {
    std::uint32_t bits[3];
    bool operator==(const PositionKey& other) const { return std::memcmp(bits, other.bits, sizeof bits) == 0; }
};
struct PositionHash {
    std::size_t operator()(const PositionKey& key) const {
        std::uint64_t h = 0x9E3779B97F4A7C15ull;
        for (std::uint32_t b : key.bits)
            h = (h ^ b) * 0x100000001B3ull;
        // Multiplication carries differences only towards the high bits, so the shift folds them
        // back into the low ones.
        return std::size_t(h ^ (h >> 29));
    }
};
PositionKey keyOf(const Float3& p) {
    PositionKey key{};
    for (int i = 0; i < 3; ++i) {
        // -0.0f and 0.0f compare equal but differ in their bits, and the key compares bits.
        const float value = p[i] == 0 ? 0.0f : p[i];
        std::memcpy(&key.bits[i], &value, 4);
    }
    return key;
}

} // namespace

Float3 transformPoint(const Matrix4& m, const Float3& p) {
    return {p[0] * m[0] + p[1] * m[4] + p[2] * m[8] + m[12], p[0] * m[1] + p[1] * m[5] + p[2] * m[9] + m[13],
            p[0] * m[2] + p[1] * m[6] + p[2] * m[10] + m[14]};
}

// The product applies b first and then a: for affine matrices, transforming by it equals
// transforming by b and then by a.
Matrix4 multiply(const Matrix4& a, const Matrix4& b) {
    Matrix4 result{};
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row) {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a[k * 4 + row] * b[column * 4 + k];
            result[column * 4 + row] = sum;
        }
    return result;
}

bool isIdentity(const Matrix4& m) { return m == identityMatrix; }

ModelAsset asset(std::vector<Float3> positions, std::vector<std::uint32_t> triangles, std::string name) {
    ModelAsset::Mesh mesh;
    mesh.name = std::move(name);
    mesh.positions = std::move(positions);
    mesh.submeshes.push_back({ModelAsset::GeometryType::triangles, std::move(triangles), std::nullopt});
    // Needs the positions and the submesh in place, and may append vertices and renumber the
    // indices just stored.
    addNormals(mesh);
    ModelAsset result;
    result.meshes.push_back(std::move(mesh));
    result.count = 1;
    return result;
}

std::pair<std::vector<Float3>, std::vector<std::uint32_t>> triangles(const ModelAsset& asset) {
    std::vector<Float3> positions;
    std::vector<std::uint32_t> indices;
    for (const auto& mesh : asset.meshes) {
        const std::uint64_t base = positions.size();
        const std::uint64_t count = mesh.positions.size();
        // Both terms are 64-bit, so the sum can't wrap before it is compared.
        if (base + count > std::numeric_limits<std::uint32_t>::max())
            return {};
        const Matrix4 m = mesh.transform.value_or(identityMatrix);
        // Skipping an identity transform leaves the coordinates bit for bit as they were.
        const bool moved = !isIdentity(m);
        for (const auto& p : mesh.positions)
            positions.push_back(moved ? transformPoint(m, p) : p);
        for (const auto& submesh : mesh.submeshes) {
            if (submesh.geometryType != ModelAsset::GeometryType::triangles)
                continue;
            const auto& source = submesh.indices;
            // Written as i + 3 <= size because size - 3 would wrap for a list shorter than three.
            // One or two leftover indices are ignored.
            for (std::size_t i = 0; i + 3 <= source.size(); i += 3) {
                // Checked against this mesh's own count before base is added; a stray index could
                // otherwise land on a vertex of a later mesh. With 8 vertices already stored,
                // index 2 becomes 10.
                if (source[i] >= count || source[i + 1] >= count || source[i + 2] >= count)
                    continue;
                for (int k = 0; k < 3; ++k)
                    indices.push_back(std::uint32_t(base + source[i + k]));
            }
        }
    }
    return {std::move(positions), std::move(indices)};
}

void addNormals(ModelAsset::Mesh& mesh) {
    const std::size_t vertexCount = mesh.positions.size();
    // Corners of every usable triangle: (submesh, index position).
    struct Corner {
        std::uint32_t submesh;
        std::uint32_t face; // into faceNormals
        std::size_t at;     // into the submesh's indices
    };
    std::vector<Corner> corners;
    std::vector<Float3> faceNormals;
    // Sized once: a mesh of millions of triangles would otherwise be copied over and over as it grows.
    std::size_t cornerCount = 0;
    // Dividing and multiplying by 3 drops an incomplete triangle: 8 indices count as 6. The total
    // is an upper bound, since triangles with indices out of range are skipped below.
    for (const auto& submesh : mesh.submeshes)
        if (submesh.geometryType == ModelAsset::GeometryType::triangles)
            cornerCount += submesh.indices.size() / 3 * 3;
    corners.reserve(cornerCount);
    faceNormals.reserve(cornerCount / 3);
    for (std::uint32_t s = 0; s < mesh.submeshes.size(); ++s) {
        const auto& submesh = mesh.submeshes[s];
        if (submesh.geometryType != ModelAsset::GeometryType::triangles)
            continue;
        const auto& idx = submesh.indices;
        for (std::size_t i = 0; i + 3 <= idx.size(); i += 3) {
            if (idx[i] >= vertexCount || idx[i + 1] >= vertexCount || idx[i + 2] >= vertexCount)
                continue;
            const Float3& a = mesh.positions[idx[i]];
            const auto face = std::uint32_t(faceNormals.size());
            // Left unnormalised on purpose of weighting: the cross product's length is twice the
            // triangle's area, so larger faces pull the average harder. Perpendicular edges of 2
            // and 3 give length 6 for an area of 3.
            faceNormals.push_back(cross(sub(mesh.positions[idx[i + 1]], a), sub(mesh.positions[idx[i + 2]], a)));
            for (int k = 0; k < 3; ++k)
                corners.push_back({s, face, i + k});
        }
    }

    // Group vertices by position, then list each group's corners together.
    std::vector<std::uint32_t> groupOf(vertexCount);
    std::unordered_map<PositionKey, std::uint32_t, PositionHash> groups;
    groups.reserve(vertexCount);
    // The map's size before insertion is the next free group number, so groups are numbered from 0
    // in order of first appearance.
    for (std::size_t v = 0; v < vertexCount; ++v)
        groupOf[v] = groups.try_emplace(keyOf(mesh.positions[v]), std::uint32_t(groups.size())).first->second;
    const std::size_t groupCount = groups.size();
    groups = {};
    // A counting sort. Counts go one slot late so that the running sum turns them into start
    // offsets: groups with 2, 0 and 3 corners give 0, 2, 2, 5, and group g occupies start[g] up to
    // start[g + 1].
    std::vector<std::size_t> start(groupCount + 1, 0);
    auto vertexOf = [&](const Corner& c) { return mesh.submeshes[c.submesh].indices[c.at]; };
    for (const auto& c : corners)
        ++start[groupOf[vertexOf(c)] + 1];
    for (std::size_t g = 0; g < groupCount; ++g)
        start[g + 1] += start[g];
    std::vector<std::uint32_t> order(corners.size());
    {
        // A moving copy of the offsets, because start must survive as the group bounds. Corners
        // keep their face order within a group, which decides who leads a cluster.
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t c = 0; c < corners.size(); ++c)
            order[fill[groupOf[vertexOf(corners[c])]]++] = std::uint32_t(c);
    }

    // Greedy clusters per position: a face joins the first cluster whose leading face lies within the
    // crease; cluster leaders are over 60 degrees apart, so there are few of them and this stays linear.
    std::vector<std::uint32_t> clusterOf(corners.size());
    std::vector<Float3> clusterSum;
    std::vector<Float3> leaders;
    for (std::size_t g = 0; g < groupCount; ++g) {
        // Cluster numbers run across all groups while leaders restarts for each, so first converts
        // between the two.
        const std::size_t first = clusterSum.size();
        leaders.clear();
        for (std::size_t k = start[g]; k < start[g + 1]; ++k) {
            const std::uint32_t c = order[k];
            const Float3& n = faceNormals[corners[c].face];
            const Float3 u = unit(n);
            std::size_t chosen = leaders.size();
            // A degenerate face has a zero direction and fits no angle test, so it joins the first
            // cluster if there is one. It adds nothing to the sum.
            for (std::size_t l = 0; l < leaders.size(); ++l)
                if (dot(leaders[l], u) >= creaseThreshold || (u == Float3{0, 0, 0})) {
                    chosen = l;
                    break;
                }
            if (chosen == leaders.size()) {
                leaders.push_back(u);
                clusterSum.push_back({0, 0, 0});
            }
            // Sums the area-weighted normal n, while the angle test above uses the unit one.
            Float3& sum = clusterSum[first + chosen];
            for (int i = 0; i < 3; ++i)
                sum[i] += n[i];
            clusterOf[c] = std::uint32_t(first + chosen);
        }
    }

    // A vertex keeps its number for the first cluster that reaches it and is copied for each other.
    constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> firstCluster(vertexCount, none);
    std::unordered_map<std::uint64_t, std::uint32_t> copies;
    mesh.normals.assign(vertexCount, Float3{0, 0, 0});
    // Decided before any vertex is appended, as the position count grows in the loop. Colours of
    // any other length are left alone.
    const bool hasColors = mesh.colors.size() == vertexCount;
    for (std::size_t c = 0; c < corners.size(); ++c) {
        std::uint32_t& index = mesh.submeshes[corners[c].submesh].indices[corners[c].at];
        // Each corner is visited once, so this is still the original vertex number, below
        // vertexCount, even after other corners were redirected to copies.
        const std::uint32_t v = index;
        const std::uint32_t cluster = clusterOf[c];
        if (firstCluster[v] == none) {
            firstCluster[v] = cluster;
            mesh.normals[v] = unit(clusterSum[cluster]);
            continue;
        }
        if (firstCluster[v] == cluster)
            continue;
        // Vertex in the high half, cluster in the low half: corners needing the same pair share
        // one copy. If vertex 5 first meets cluster 2 and then cluster 9 twice, it is copied once.
        const std::uint64_t key = (std::uint64_t(v) << 32) | cluster;
        auto [it, added] = copies.try_emplace(key, std::uint32_t(mesh.positions.size()));
        if (added) {
            mesh.positions.push_back(mesh.positions[v]);
            mesh.normals.push_back(unit(clusterSum[cluster]));
            if (hasColors)
                mesh.colors.push_back(mesh.colors[v]);
        }
        index = it->second;
    }
}

} // namespace KilnhouseCore::MeshBuilder
