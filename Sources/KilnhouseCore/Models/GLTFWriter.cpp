#include "KilnhouseCore/Models/GLTFWriter.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/MeshBuilder.h"
#include "KilnhouseCore/Models/ModelText.h"
#include "Platform/NewFile.h"
#include "Platform/Text.h"

namespace KilnhouseCore::GLTFWriter {

namespace {

constexpr int targetVertices = 34962;
constexpr int targetIndices = 34963;

void putLE32(std::string& out, std::uint32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    out.append(bytes, 4);
}

std::string number(float value) {
    std::string text = ModelText::floatText(value);
    // JSON has no ".0"-less exponent issue, but a trailing ".0" after an exponent never occurs here.
    return text;
}

// JSON objects are written with their keys already in sorted order.
struct Collector {
    std::string bin;
    std::vector<std::string> views, accessors, meshes, nodes, materials;

    std::size_t append(const void* data, std::size_t length, int target) {
        while (bin.size() % 4)
            bin += '\0';
        views.push_back("{\"buffer\":0,\"byteLength\":" + std::to_string(length) +
                        ",\"byteOffset\":" + std::to_string(bin.size()) + ",\"target\":" + std::to_string(target) + "}");
        bin.append(static_cast<const char*>(data), length);
        return views.size() - 1;
    }
};

std::string floatList(const float* values, std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            out += ',';
        out += number(values[i]);
    }
    return out + "]";
}

// A JSON array of the items' texts.
std::string jsonArray(const std::vector<std::string>& items) {
    return "[" + Platform::joined(items, ",") + "]";
}

void addMesh(Collector& c, const ModelAsset::Mesh& source) {
    const ModelAsset::Mesh* mesh = &source;
    ModelAsset::Mesh withNormals;
    if (source.normals.size() != source.positions.size()) {
        withNormals = source;
        withNormals.normals.clear();
        MeshBuilder::addNormals(withNormals);
        mesh = &withNormals;
    }
    const std::size_t count = mesh->positions.size();
    if (count == 0)
        return;

    float low[3], high[3];
    bool seen[3] = {false, false, false};
    for (const auto& p : mesh->positions)
        for (int k = 0; k < 3; ++k) {
            if (std::isnan(p[k]))
                continue;
            if (!seen[k] || p[k] < low[k])
                low[k] = p[k];
            if (!seen[k] || p[k] > high[k])
                high[k] = p[k];
            seen[k] = true;
        }
    for (int k = 0; k < 3; ++k)
        if (!seen[k])
            low[k] = high[k] = 0;

    const std::size_t positionView = c.append(mesh->positions.data(), count * 12, targetVertices);
    const std::size_t positionAccessor = c.accessors.size();
    c.accessors.push_back("{\"bufferView\":" + std::to_string(positionView) + ",\"componentType\":5126,\"count\":" +
                          std::to_string(count) + ",\"max\":" + floatList(high, 3) + ",\"min\":" + floatList(low, 3) +
                          ",\"type\":\"VEC3\"}");
    std::string attributes = "{";
    if (mesh->normals.size() == count) {
        std::vector<Float3> normals(mesh->normals);
        for (auto& n : normals) {
            const double length = std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
            if (length > 0 && std::isfinite(length))
                n = {float(n[0] / length), float(n[1] / length), float(n[2] / length)};
            else
                n = {0, 0, 1};
        }
        const std::size_t normalView = c.append(normals.data(), count * 12, targetVertices);
        attributes += "\"NORMAL\":" + std::to_string(c.accessors.size()) + ",";
        c.accessors.push_back("{\"bufferView\":" + std::to_string(normalView) +
                              ",\"componentType\":5126,\"count\":" + std::to_string(count) + ",\"type\":\"VEC3\"}");
    }
    attributes += "\"POSITION\":" + std::to_string(positionAccessor) + "}";

    std::vector<std::string> primitives;
    std::vector<std::uint32_t> kept;
    for (const auto& submesh : mesh->submeshes) {
        if (submesh.geometryType != ModelAsset::GeometryType::triangles)
            continue;
        // Only whole triangles whose corners exist: a stray index would make the file invalid.
        kept.clear();
        const auto& idx = submesh.indices;
        for (std::size_t i = 0; i + 3 <= idx.size(); i += 3)
            if (idx[i] < count && idx[i + 1] < count && idx[i + 2] < count)
                kept.insert(kept.end(), idx.begin() + std::ptrdiff_t(i), idx.begin() + std::ptrdiff_t(i + 3));
        if (kept.empty())
            continue;
        const std::size_t view = c.append(kept.data(), kept.size() * 4, targetIndices);
        const std::size_t accessor = c.accessors.size();
        c.accessors.push_back("{\"bufferView\":" + std::to_string(view) + ",\"componentType\":5125,\"count\":" +
                              std::to_string(kept.size()) + ",\"type\":\"SCALAR\"}");
        std::string primitive = "{\"attributes\":" + attributes + ",\"indices\":" + std::to_string(accessor);
        if (submesh.material) {
            const auto& m = *submesh.material;
            const float rgba[4] = {m.baseColor[0], m.baseColor[1], m.baseColor[2], m.hasAlpha ? m.baseColor[3] : 1.0f};
            primitive += ",\"material\":" + std::to_string(c.materials.size());
            c.materials.push_back("{\"pbrMetallicRoughness\":{\"baseColorFactor\":" + floatList(rgba, 4) +
                                  ",\"metallicFactor\":0,\"roughnessFactor\":0.8}}");
        }
        primitives.push_back(primitive + ",\"mode\":4}");
    }
    if (primitives.empty())
        return;
    c.meshes.push_back("{\"name\":" + JSONText::quote(mesh->name) +
                       ",\"primitives\":" + jsonArray(primitives) + "}");
    std::string node = "{";
    if (mesh->transform && !MeshBuilder::isIdentity(*mesh->transform))
        node += "\"matrix\":" + floatList(mesh->transform->data(), 16) + ",";
    c.nodes.push_back(node + "\"mesh\":" + std::to_string(c.meshes.size() - 1) + "}");
}

} // namespace

std::string encode(const ModelAsset& asset, const std::string& name) {
    Collector c;
    for (const auto& mesh : asset.meshes)
        addMesh(c, mesh);
    if (c.nodes.empty())
        throw BakeError::document("There are no triangle meshes to save as glTF.");
    while (c.bin.size() % 4)
        c.bin += '\0';

    std::string scene = "[";
    for (std::size_t i = 0; i < c.nodes.size(); ++i)
        scene += (i ? "," : "") + std::to_string(i);
    std::string json = "{\"accessors\":" + jsonArray(c.accessors) +
                       ",\"asset\":{\"generator\":\"Brindlewood Calyxa\",\"version\":\"2.0\"}" +
                       ",\"bufferViews\":" + jsonArray(c.views) +
                       ",\"buffers\":[{\"byteLength\":" + std::to_string(c.bin.size()) + "}]";
    if (!c.materials.empty())
        json += ",\"materials\":" + jsonArray(c.materials);
    json += ",\"meshes\":" + jsonArray(c.meshes) + ",\"nodes\":" + jsonArray(c.nodes) +
            ",\"scene\":0,\"scenes\":[{\"nodes\":" + scene + "]}]}";
    while (json.size() % 4)
        json += ' ';

    const std::uint64_t total = 28 + std::uint64_t(json.size()) + c.bin.size();
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw BakeError::document("Couldn't create " + name + ". The model is larger than a GLB file can hold.");
    std::string out;
    out.reserve(std::size_t(total));
    out += "glTF";
    putLE32(out, 2);
    putLE32(out, std::uint32_t(total));
    putLE32(out, std::uint32_t(json.size()));
    putLE32(out, 0x4E4F534A);
    out += json;
    putLE32(out, std::uint32_t(c.bin.size()));
    putLE32(out, 0x004E4942);
    out += c.bin;
    return out;
}

void write(const ModelAsset& asset, const std::filesystem::path& url) {
    Platform::writeNewFile(url, encode(asset, url.filename().string()));
}

} // namespace KilnhouseCore::GLTFWriter
