/*
 * Encodes the triangle meshes of a ModelAsset as one GLB file. addMesh() cleans and renumbers each
 * mesh, appends its raw arrays to the Collector's binary chunk, and adds JSON fragments that refer
 * to one another by their position in the Collector's lists. pieces() then joins the fragments and
 * puts the GLB headers in front, and both encode() and write() start from its result. Since
 * references are positions, each fragment has to be appended right where its index is taken.
 */
#include "KilnhouseCore/Models/GLTFWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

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
// Marks an empty slot in VertexTable and a vertex without a new number in addMesh(), so it can't
// serve as a vertex number itself.
constexpr std::uint32_t unassigned = std::numeric_limits<std::uint32_t>::max();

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
    // Becomes the single buffer of the file, so each view refers to buffer 0 with an offset into
    // this string.
    std::string bin;
    std::vector<std::string> views, accessors, meshes, nodes, materials;

    // Room for `bytes` more in one step, so that one large mesh fills the chunk without the copies
    // of a doubling buffer.
    void reserveMore(std::size_t bytes) {
        const std::size_t needed = bin.size() + bytes;
        // Grows by at least half the capacity, so that many small meshes don't each cause a
        // reallocation.
        if (needed > bin.capacity())
            bin.reserve(std::max(needed, bin.capacity() + bin.capacity() / 2));
    }

    // A new view of `length` bytes at the next multiple of 4; returns where its bytes go.
    char* add(std::size_t length, int target) {
        // Floats and 32-bit indices must start at a multiple of 4, while a view of 16-bit indices
        // may end between two. At 30 bytes, two zeros are added and the view gets byteOffset 32.
        // The pointer returned holds until the string next grows, so each view must be filled
        // before another is added.
        while (bin.size() % 4)
            bin += '\0';
        views.push_back("{\"buffer\":0,\"byteLength\":" + std::to_string(length) +
                        ",\"byteOffset\":" + std::to_string(bin.size()) + ",\"target\":" + std::to_string(target) + "}");
        const std::size_t at = bin.size();
        bin.resize(at + length);
        return bin.data() + at;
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

// The distinct vertices of one mesh, compared by the bytes written for them: the position, and the
// normal when there are normals. Open addressing over vertex numbers costs 4 bytes a slot and copies
// no keys.
class VertexTable {
  public:
    VertexTable(const std::vector<Float3>& positions, const std::vector<Float3>& normals, std::size_t expected)
        : positions_(positions), normals_(normals) {
        // The extra third keeps the expected number of vertices within the three-quarter load at
        // which insert() grows the table.
        grow(expected + expected / 3);
    }

    // The first vertex inserted with the same bytes as `vertex`, or `vertex` itself when they are new.
    std::uint32_t insert(std::uint32_t vertex) {
        // Steps from slot to slot, wrapping at the end, until it meets an empty one or an equal
        // vertex. The load limit guarantees empty slots, so the loop ends.
        for (std::size_t at = slotOf(vertex);; at = (at + 1) & mask_) {
            const std::uint32_t held = slots_[at];
            if (held == unassigned) {
                slots_[at] = vertex;
                // With 16 slots, the 13th vertex makes 52 > 48 and doubles the table to 32.
                if (++used_ * 4 > slots_.size() * 3)
                    grow(slots_.size() * 2);
                return vertex;
            }
            if (same(held, vertex))
                return held;
        }
    }

  private:
    const std::vector<Float3>& positions_;
    const std::vector<Float3>& normals_;
    std::vector<std::uint32_t> slots_;
    std::size_t mask_ = 0, used_ = 0;
    int shift_ = 0;

    std::size_t slotOf(std::uint32_t v) const {
        // Position and normal are 12 bytes each and fill the three words exactly. Without normals
        // the rest stays zero, so the hash depends on the position alone.
        std::uint64_t words[3] = {};
        std::memcpy(words, &positions_[v], 12);
        if (!normals_.empty())
            std::memcpy(reinterpret_cast<char*>(words) + 12, &normals_[v], 12);
        std::uint64_t h = 0;
        for (const std::uint64_t word : words) {
            h = (h ^ word) * 0x9E3779B97F4A7C15ull;
            h ^= h >> 29;
        }
        // The top bits are the best mixed.
        return std::size_t((h * 0xBF58476D1CE4E5B9ull) >> shift_);
    }
    // Compares bits, not numbers: 0.0 and -0.0 count as different, and two NaNs with the same bits
    // as equal. It must look at the same bytes as slotOf(), or equal vertices could start from
    // different slots.
    bool same(std::uint32_t a, std::uint32_t b) const {
        return std::memcmp(&positions_[a], &positions_[b], 12) == 0 &&
               (normals_.empty() || std::memcmp(&normals_[a], &normals_[b], 12) == 0);
    }
    void grow(std::size_t wanted) {
        std::size_t size = 16;
        int bits = 4;
        // The size is a power of two, so that the mask can wrap an index and the top `bits` bits
        // of the hash are a slot number. A wish for 66 slots gives 128, with 7 bits and a shift of
        // 57.
        while (size < wanted)
            size *= 2, ++bits;
        const std::vector<std::uint32_t> old = std::exchange(slots_, std::vector<std::uint32_t>(size, unassigned));
        // Mask and shift have to be updated before the old entries are placed again, since
        // slotOf() and the probing use them.
        mask_ = size - 1;
        shift_ = 64 - bits;
        for (const std::uint32_t v : old) {
            if (v == unassigned)
                continue;
            std::size_t at = slotOf(v);
            // The old entries already differ from one another, so finding an empty slot is enough
            // and no comparison is needed.
            while (slots_[at] != unassigned)
                at = (at + 1) & mask_;
            slots_[at] = v;
        }
    }
};

// The caller guarantees that i + 2 is within the list; only the values are tested. Both passes of
// addMesh() use this test, so they agree on which triangles are kept.
bool wholeTriangle(const std::vector<std::uint32_t>& idx, std::size_t i, std::size_t count) {
    return idx[i] < count && idx[i + 1] < count && idx[i + 2] < count;
}

void addMesh(Collector& c, const ModelAsset::Mesh& source) {
    if (source.positions.empty())
        return;
    const ModelAsset::Mesh* mesh = &source;
    ModelAsset::Mesh withNormals;
    // The asset is const, so normals are generated on a copy. It receives only positions and
    // submeshes, which is why name and transform are read from `source` further down.
    if (source.normals.size() != source.positions.size()) {
        withNormals.positions = source.positions;
        withNormals.submeshes = source.submeshes;
        MeshBuilder::addNormals(withNormals);
        mesh = &withNormals;
    }
    const std::vector<Float3>& positions = mesh->positions;
    const std::size_t count = positions.size();
    // Normals as written: unit length, or (0, 0, 1) where there is no direction.
    std::vector<Float3> normals = mesh == &withNormals ? std::move(withNormals.normals) : source.normals;
    // If there still isn't one normal per vertex, the mesh is written without normals.
    if (normals.size() != count)
        normals.clear();
    for (auto& n : normals) {
        const double length = std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
        if (length > 0 && std::isfinite(length))
            n = {float(n[0] / length), float(n[1] / length), float(n[2] / length)};
        else
            n = {0, 0, 1};
    }

    // Only whole triangles whose corners exist are kept: a stray index would make the file invalid.
    // Their corners are numbered anew in order of first use, equal vertices sharing one number, so
    // vertices no triangle uses are left out.
    struct Kept {
        // How many indices the submesh will write, and the largest of them, which decides between
        // 16 and 32 bits. Both are needed before the first byte is written, hence the separate
        // pass.
        std::size_t indices = 0;
        std::uint32_t largest = 0;
    };
    std::vector<Kept> kept(mesh->submeshes.size());
    std::vector<std::uint32_t> renumbered(count, unassigned);
    std::vector<std::uint32_t> written; // the vertex behind each new number
    {
        // Half the vertex count is only a starting size; the table grows if more turn out to be
        // distinct. The block ends its life, and frees its slots, before the binary data is laid
        // out.
        VertexTable table(positions, normals, count / 2);
        for (std::size_t s = 0; s < mesh->submeshes.size(); ++s) {
            const auto& submesh = mesh->submeshes[s];
            if (submesh.geometryType != ModelAsset::GeometryType::triangles)
                continue;
            const auto& idx = submesh.indices;
            for (std::size_t i = 0; i + 3 <= idx.size(); i += 3) {
                if (!wholeTriangle(idx, i, count))
                    continue;
                for (std::size_t k = i; k < i + 3; ++k) {
                    std::uint32_t& renumber = renumbered[idx[k]];
                    if (renumber == unassigned) {
                        const std::uint32_t first = table.insert(idx[k]);
                        if (first == idx[k]) {
                            renumber = std::uint32_t(written.size());
                            written.push_back(first);
                        } else {
                            // The earlier vertex got its number when it was inserted, so it can be
                            // looked up here. For the corners 5, 7, 9 where 9 has the same bytes
                            // as 5, vertex 5 becomes 0, 7 becomes 1 and 9 becomes 0 again;
                            // `written` holds 5 and 7.
                            renumber = renumbered[first];
                        }
                    }
                    kept[s].largest = std::max(kept[s].largest, renumber);
                }
                kept[s].indices += 3;
            }
        }
    }
    if (written.empty())
        return;
    // 65535 is the primitive restart value, which glTF forbids as a 16-bit index.
    const auto narrow = [](const Kept& k) { return k.largest < 0xFFFF; };
    // An upper estimate: up to 3 bytes of padding before each view, with 8 covering the two vertex
    // views. For 1000 vertices with normals and one submesh of 3000 short indices it is 24000 + 8
    // + 6000 + 3 = 30011.
    std::size_t bytes = written.size() * (normals.empty() ? 12 : 24) + 8;
    for (const Kept& k : kept)
        bytes += k.indices * (narrow(k) ? 2 : 4) + 3;
    c.reserveMore(bytes);

    float low[3] = {0, 0, 0}, high[3] = {0, 0, 0};
    bool seen[3] = {false, false, false};
    char* out = c.add(written.size() * 12, targetVertices);
    for (const std::uint32_t v : written) {
        const Float3& p = positions[v];
        std::memcpy(out, p.data(), 12);
        out += 12;
        for (int k = 0; k < 3; ++k) {
            // A NaN taken as the first value would stay, because every later comparison with it is
            // false. An axis with no other values keeps 0 for both bounds.
            if (std::isnan(p[k]))
                continue;
            if (!seen[k] || p[k] < low[k])
                low[k] = p[k];
            if (!seen[k] || p[k] > high[k])
                high[k] = p[k];
            seen[k] = true;
        }
    }
    const std::string vertexCount = std::to_string(written.size());
    std::string attributes = "{";
    const std::size_t positionAccessor = c.accessors.size();
    // glTF requires min and max for positions. The view meant is the last one added, so the
    // accessor has to be recorded before the next add().
    c.accessors.push_back("{\"bufferView\":" + std::to_string(c.views.size() - 1) +
                          ",\"componentType\":5126,\"count\":" + vertexCount + ",\"max\":" + floatList(high, 3) +
                          ",\"min\":" + floatList(low, 3) + ",\"type\":\"VEC3\"}");
    if (!normals.empty()) {
        out = c.add(written.size() * 12, targetVertices);
        for (const std::uint32_t v : written) {
            std::memcpy(out, normals[v].data(), 12);
            out += 12;
        }
        // NORMAL sorts before POSITION, so the position's accessor number was saved earlier and is
        // written last.
        attributes += "\"NORMAL\":" + std::to_string(c.accessors.size()) + ",";
        c.accessors.push_back("{\"bufferView\":" + std::to_string(c.views.size() - 1) +
                              ",\"componentType\":5126,\"count\":" + vertexCount + ",\"type\":\"VEC3\"}");
    }
    attributes += "\"POSITION\":" + std::to_string(positionAccessor) + "}";
    written = {};
    normals = {};

    std::vector<std::string> primitives;
    for (std::size_t s = 0; s < mesh->submeshes.size(); ++s) {
        // Covers submeshes that aren't triangles as well, since the first pass left their count at
        // 0.
        if (kept[s].indices == 0)
            continue;
        const auto& submesh = mesh->submeshes[s];
        const bool small = narrow(kept[s]);
        out = c.add(kept[s].indices * (small ? 2 : 4), targetIndices);
        const auto& idx = submesh.indices;
        for (std::size_t i = 0; i + 3 <= idx.size(); i += 3) {
            // Skips exactly what the first pass skipped, so the bytes written fill the view and
            // every corner met here has a new number.
            if (!wholeTriangle(idx, i, count))
                continue;
            for (std::size_t k = i; k < i + 3; ++k) {
                const std::uint32_t value = renumbered[idx[k]];
                if (small) {
                    const auto half = std::uint16_t(value);
                    std::memcpy(out, &half, 2);
                    out += 2;
                } else {
                    std::memcpy(out, &value, 4);
                    out += 4;
                }
            }
        }
        const std::size_t accessor = c.accessors.size();
        c.accessors.push_back("{\"bufferView\":" + std::to_string(c.views.size() - 1) + ",\"componentType\":" +
                              (small ? "5123" : "5125") + ",\"count\":" + std::to_string(kept[s].indices) +
                              ",\"type\":\"SCALAR\"}");
        std::string primitive = "{\"attributes\":" + attributes + ",\"indices\":" + std::to_string(accessor);
        if (submesh.material) {
            const auto& m = *submesh.material;
            // Alpha counts only when the material says it has one; otherwise the colour is written
            // as opaque.
            const float rgba[4] = {m.baseColor[0], m.baseColor[1], m.baseColor[2], m.hasAlpha ? m.baseColor[3] : 1.0f};
            // The index is taken before the entry is appended. Each submesh with a material gets
            // an entry of its own, even if another has the same colour.
            primitive += ",\"material\":" + std::to_string(c.materials.size());
            c.materials.push_back("{\"pbrMetallicRoughness\":{\"baseColorFactor\":" + floatList(rgba, 4) +
                                  ",\"metallicFactor\":0,\"roughnessFactor\":0.8}}");
        }
        primitives.push_back(primitive + ",\"mode\":4}");
    }
    c.meshes.push_back("{\"name\":" + JSONText::quote(source.name) + ",\"primitives\":" + jsonArray(primitives) + "}");
    std::string node = "{";
    // The transform is written as the node's matrix and the vertices stay untransformed. An
    // identity is left out, as it is the default in glTF.
    if (source.transform && !MeshBuilder::isIdentity(*source.transform))
        node += "\"matrix\":" + floatList(source.transform->data(), 16) + ",";
    // Mesh and node are appended together, so both have the same index.
    c.nodes.push_back(node + "\"mesh\":" + std::to_string(c.meshes.size() - 1) + "}");
}

// The file in two pieces, so that writing it needs no copy of the binary chunk: everything up to the
// binary chunk's bytes, and those bytes.
struct Pieces {
    std::string head;
    std::string bin;
};

Pieces pieces(const ModelAsset& asset, const std::string& name) {
    Collector c;
    for (const auto& mesh : asset.meshes)
        addMesh(c, mesh);
    if (c.nodes.empty())
        throw BakeError::document("There are no triangle meshes to save as glTF.");
    // Padded before its size goes into the JSON, so the buffer's byteLength and the length of the
    // binary chunk are the same number.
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
    // GLB chunks are aligned to 4 bytes, and the JSON chunk is filled with spaces because they may
    // follow a JSON value.
    while (json.size() % 4)
        json += ' ';

    // The 28 bytes are the 12-byte file header and two chunk headers of 8. Added up in 64 bits and
    // checked before the casts below, as GLB stores its lengths in 32. With 500 bytes of JSON and
    // 30012 of data the total is 30540.
    const std::uint64_t total = 28 + std::uint64_t(json.size()) + c.bin.size();
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw BakeError::document("Couldn't create " + name + ". The model is larger than a GLB file can hold.");
    Pieces out;
    out.head.reserve(28 + json.size());
    out.head += "glTF";
    putLE32(out.head, 2);
    putLE32(out.head, std::uint32_t(total));
    putLE32(out.head, std::uint32_t(json.size()));
    putLE32(out.head, 0x4E4F534A);
    out.head += json;
    putLE32(out.head, std::uint32_t(c.bin.size()));
    putLE32(out.head, 0x004E4942);
    out.bin = std::move(c.bin);
    return out;
}

} // namespace

std::string encode(const ModelAsset& asset, const std::string& name) {
    // The name appears only in error messages.
    Pieces file = pieces(asset, name);
    std::string out;
    out.reserve(file.head.size() + file.bin.size());
    out += file.head;
    out += file.bin;
    return out;
}

void write(const ModelAsset& asset, const std::filesystem::path& path) {
    // Encoding comes before the output is opened, so a model that can't be saved throws before the
    // file at `path` is involved.
    const Pieces file = pieces(asset, path.filename().string());
    Platform::NewFile out(path);
    out.write(file.head);
    out.write(file.bin);
    out.finish();
}

} // namespace KilnhouseCore::GLTFWriter
