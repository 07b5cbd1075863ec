/*
 * Serialises an asset's triangle meshes as OBJ, binary STL, binary PLY, USDA text and a USDZ
 * archive. The writers for the first four start from placed(), which filters triangles, fills in
 * missing normals and moves vertices to world space, so no transform is written out. They differ
 * mainly in how they number vertices: OBJ and PLY number them across the whole file, USDA restarts
 * in each mesh, and STL repeats the corners. usdz() wraps the text from usda() in a single-entry
 * ZIP with aligned data.
 */
#include "KilnhouseCore/Models/MeshFiles.h"

#include <cmath>
#include <cstring>
#include <set>
#include <zlib.h>

#include "KilnhouseCore/Models/MeshBuilder.h"
#include "KilnhouseCore/Models/ModelText.h"

namespace KilnhouseCore::MeshFiles {

namespace {

using ModelText::appendFloat;

// One mesh ready to write: world positions, unit normals (generated where missing), colours, and the
// whole triangles of its triangle submeshes whose corners exist.
struct Placed {
    // Points into the caller's asset, which must outlive this struct.
    const ModelAsset::Mesh* source;
    std::vector<Float3> positions;
    std::vector<Float3> normals;
    std::vector<std::uint32_t> triangles;
    std::optional<ModelAsset::Material> material;
};

// A zero, NaN or infinite length gives the zero vector, so degenerate triangles are written with a
// zero normal.
Float3 normalised(Float3 n) {
    const double length = std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
    if (!(length > 0) || !std::isfinite(length))
        return {0, 0, 0};
    return {float(n[0] / length), float(n[1] / length), float(n[2] / length)};
}

// Meshes left without a usable triangle are dropped, so each result has at least one triangle and
// one position. With wantNormals, normals and positions have equal lengths and share their
// numbering, which the writers rely on.
std::vector<Placed> placed(const ModelAsset& asset, bool wantNormals) {
    std::vector<Placed> result;
    for (const auto& original : asset.meshes) {
        ModelAsset::Mesh copy;
        const ModelAsset::Mesh* mesh = &original;
        // A normal count that doesn't match the vertex count is treated as missing. Generation
        // works on a copy because it splits vertices and rewrites indices, and the asset is const.
        if (wantNormals && original.normals.size() != original.positions.size()) {
            copy = original;
            MeshBuilder::addNormals(copy);
            mesh = &copy;
        }
        // Source is the original and not the copy, which dies at the end of this iteration.
        Placed p{&original, {}, {}, {}, std::nullopt};
        const std::size_t count = mesh->positions.size();
        for (const auto& submesh : mesh->submeshes) {
            if (submesh.geometryType != ModelAsset::GeometryType::triangles)
                continue;
            const auto& idx = submesh.indices;
            for (std::size_t i = 0; i + 3 <= idx.size(); i += 3)
                if (idx[i] < count && idx[i + 1] < count && idx[i + 2] < count)
                    p.triangles.insert(p.triangles.end(), idx.begin() + std::ptrdiff_t(i),
                                       idx.begin() + std::ptrdiff_t(i + 3));
            // One material per mesh: the first found among its triangle submeshes, in order.
            if (!p.material && submesh.material)
                p.material = submesh.material;
        }
        if (p.triangles.empty())
            continue;
        const Matrix4 m = mesh->transform.value_or(identityMatrix);
        const bool moved = !MeshBuilder::isIdentity(m);
        p.positions.reserve(count);
        for (const auto& v : mesh->positions)
            p.positions.push_back(moved ? MeshBuilder::transformPoint(m, v) : v);
        if (wantNormals) {
            Matrix4 linear = m;
            // Normals are directions, so the translation must not shift them.
            linear[12] = linear[13] = linear[14] = 0;
            p.normals.reserve(count);
            for (const auto& n : mesh->normals)
                p.normals.push_back(normalised(moved ? MeshBuilder::transformPoint(linear, n) : n));
        }
        result.push_back(std::move(p));
    }
    return result;
}

// Copies the value's bytes as they lie in memory, so the output is little-endian on a
// little-endian host, as are those of the two helpers below.
void putLE32(std::string& out, std::uint32_t value) {
    char b[4];
    std::memcpy(b, &value, 4);
    out.append(b, 4);
}
void putLE16(std::string& out, std::uint16_t value) {
    char b[2];
    std::memcpy(b, &value, 2);
    out.append(b, 2);
}
void putFloat(std::string& out, float value) {
    char b[4];
    std::memcpy(b, &value, 4);
    out.append(b, 4);
}

// Makes a valid, unique USD prim name. Each byte other than an ASCII letter or digit becomes an
// underscore, so a multi-byte character gives several. "2nd part" becomes "Mesh_2nd_part", as a
// name can't begin with a digit, and an empty name becomes "Mesh_".
std::string identifier(const std::string& name, std::set<std::string>& used) {
    std::string id;
    for (unsigned char c : name)
        id += std::isalnum(c) && c < 0x80 ? char(c) : '_';
    if (id.empty() || std::isdigit(static_cast<unsigned char>(id[0])))
        id = "Mesh_" + id;
    // Siblings can't share a prim name, so repeats are numbered: "wheel", "wheel_1", "wheel_2".
    // Suffixed names are recorded too, and a later mesh really called "wheel_1" moves on to
    // "wheel_1_1".
    std::string unique = id;
    for (int n = 1; used.count(unique); ++n)
        unique = id + "_" + std::to_string(n);
    used.insert(unique);
    return unique;
}

void appendTuple(std::string& out, const float* v, int n) {
    out += '(';
    for (int i = 0; i < n; ++i) {
        if (i)
            out += ", ";
        appendFloat(out, v[i]);
    }
    out += ')';
}

} // namespace

std::string obj(const ModelAsset& asset) {
    std::string out = "# Calyxa geometry export\n";
    // OBJ counts vertices from 1 and across the whole file, not per object. After a first mesh of
    // 4 vertices base is 5, so the second mesh's index 0 is written as 5.
    std::uint64_t base = 1;
    for (const auto& p : placed(asset, true)) {
        // A name is one line of text: control characters would start lines of their own.
        std::string name = p.source->name.empty() ? std::string("mesh") : p.source->name;
        for (char& c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '_';
        out += "o " + name + "\n";
        for (const auto& v : p.positions) {
            out += "v ";
            appendFloat(out, v[0]);
            out += ' ';
            appendFloat(out, v[1]);
            out += ' ';
            appendFloat(out, v[2]);
            out += '\n';
        }
        for (const auto& n : p.normals) {
            out += "vn ";
            appendFloat(out, n[0]);
            out += ' ';
            appendFloat(out, n[1]);
            out += ' ';
            appendFloat(out, n[2]);
            out += '\n';
        }
        for (std::size_t i = 0; i < p.triangles.size(); i += 3) {
            out += 'f';
            for (int k = 0; k < 3; ++k) {
                const std::string v = std::to_string(base + p.triangles[i + k]);
                // The form is position//normal with the texture slot empty. One number serves both
                // because each position has its normal at the same place in the list.
                out += ' ' + v + "//" + v;
            }
            out += '\n';
        }
        base += p.positions.size();
    }
    return out;
}

std::string stl(const ModelAsset& asset) {
    // No vertex normals are requested: STL stores one per facet, computed below from the
    // world-space corners.
    const auto meshes = placed(asset, false);
    std::uint64_t count = 0;
    for (const auto& p : meshes)
        count += p.triangles.size() / 3;
    // The fixed 80-byte header, zero-filled after the text. The triangle count follows it
    // directly, so it must be known before any facet is written.
    std::string out(80, '\0');
    std::memcpy(out.data(), "Brindlewood Calyxa", 18);
    putLE32(out, std::uint32_t(count));
    // 84 bytes of header and count, then 50 for each triangle: twelve floats make 48 and the
    // attribute field 2.
    out.reserve(84 + count * 50);
    for (const auto& p : meshes)
        for (std::size_t i = 0; i < p.triangles.size(); i += 3) {
            const Float3& a = p.positions[p.triangles[i]];
            const Float3& b = p.positions[p.triangles[i + 1]];
            const Float3& c = p.positions[p.triangles[i + 2]];
            const Float3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            const Float3 n = normalised({u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]});
            for (const Float3* q : {&n, &a, &b, &c})
                for (float f : *q)
                    putFloat(out, f);
            // The attribute byte count, zero because no extra data follows the facet.
            putLE16(out, 0);
        }
    return out;
}

std::string ply(const ModelAsset& asset) {
    const auto meshes = placed(asset, true);
    // PLY declares its element counts in the header, so they are totalled before anything is
    // written.
    std::uint64_t vertices = 0, faces = 0;
    for (const auto& p : meshes) {
        vertices += p.positions.size();
        faces += p.triangles.size() / 3;
    }
    std::string out = "ply\nformat binary_little_endian 1.0\ncomment Brindlewood Calyxa\nelement vertex " +
                      std::to_string(vertices) +
                      "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\n"
                      "property float nz\nelement face " +
                      std::to_string(faces) + "\nproperty list uchar uint vertex_indices\nend_header\n";
    // A vertex takes six floats, 24 bytes; a face takes one count byte and three 4-byte indices,
    // 13 bytes.
    out.reserve(out.size() + vertices * 24 + faces * 13);
    // The vertices of all meshes come before the first face, in the order the header declares
    // them, hence two passes over the meshes.
    for (const auto& p : meshes)
        for (std::size_t i = 0; i < p.positions.size(); ++i) {
            for (float f : p.positions[i])
                putFloat(out, f);
            for (float f : p.normals[i])
                putFloat(out, f);
        }
    // Faces index the joined vertex list from 0, so base must advance in the same mesh order as
    // the vertex pass.
    std::uint64_t base = 0;
    for (const auto& p : meshes) {
        for (std::size_t i = 0; i < p.triangles.size(); i += 3) {
            out += char(3);
            for (int k = 0; k < 3; ++k)
                putLE32(out, std::uint32_t(base + p.triangles[i + k]));
        }
        base += p.positions.size();
    }
    return out;
}

std::string usda(const ModelAsset& asset) {
    std::string out = "#usda 1.0\n(\n    defaultPrim = \"Root\"\n    metersPerUnit = 1\n    upAxis = \"Y\"\n)\n\n"
                      "def Xform \"Root\"\n{\n";
    std::set<std::string> used;
    bool first = true;
    for (const auto& p : placed(asset, true)) {
        if (!first)
            out += '\n';
        first = false;
        // The first vertex seeds both bounds; starting from zero alone would stretch the extent of
        // a mesh away from the origin to include it.
        float low[3] = {0, 0, 0}, high[3] = {0, 0, 0};
        for (std::size_t i = 0; i < p.positions.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                if (i == 0 || p.positions[i][k] < low[k])
                    low[k] = p.positions[i][k];
                if (i == 0 || p.positions[i][k] > high[k])
                    high[k] = p.positions[i][k];
            }
        out += "    def Mesh \"" + identifier(p.source->name, used) + "\"\n    {\n";
        out += "        float3[] extent = [";
        appendTuple(out, low, 3);
        out += ", ";
        appendTuple(out, high, 3);
        out += "]\n        int[] faceVertexCounts = [";
        for (std::size_t i = 0; i < p.triangles.size() / 3; ++i)
            out += i ? ", 3" : "3";
        out += "]\n        int[] faceVertexIndices = [";
        // Indices go out without an offset, as each mesh prim carries its own points.
        for (std::size_t i = 0; i < p.triangles.size(); ++i) {
            if (i)
                out += ", ";
            out += std::to_string(p.triangles[i]);
        }
        out += "]\n        normal3f[] normals = [";
        for (std::size_t i = 0; i < p.normals.size(); ++i) {
            if (i)
                out += ", ";
            appendTuple(out, p.normals[i].data(), 3);
        }
        out += "] (\n            interpolation = \"vertex\"\n        )\n        point3f[] points = [";
        for (std::size_t i = 0; i < p.positions.size(); ++i) {
            if (i)
                out += ", ";
            appendTuple(out, p.positions[i].data(), 3);
        }
        out += "]\n";
        if (p.material) {
            out += "        color3f[] primvars:displayColor = [";
            // Writes the first three components of the base colour as a single value for the whole
            // mesh.
            appendTuple(out, p.material->baseColor.data(), 3);
            out += "] (\n            interpolation = \"constant\"\n        )\n";
        }
        out += "        uniform token subdivisionScheme = \"none\"\n    }\n";
    }
    out += "}\n";
    return out;
}

std::string usdz(const ModelAsset& asset, const std::string& stem) {
    const std::string layer = usda(asset);
    // Path separators and control characters are replaced so that the entry stays a plain file
    // name at the archive's root.
    std::string name;
    for (unsigned char c : stem)
        name += (c == '/' || c == '\\' || c < 0x20) ? '_' : char(c);
    name = (name.empty() ? std::string("model") : name) + ".usda";
    // The entry is stored uncompressed, so the checksum is over the very bytes written and both
    // size fields are the layer's length.
    const auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(layer.data()), uInt(layer.size())));
    // The local header's extra field pads the data to a 64-byte boundary, as USDZ readers map it in place.
    const std::size_t headerEnd = 30 + name.size();
    // The extra 4 is the padding field's own id and length. For "model.usda" the header ends at
    // 40, so 20 bytes of padding make the data start at 40 + 4 + 20 = 64. The outer remainder
    // turns a full 64 into no padding.
    std::size_t padding = (64 - (headerEnd + 4) % 64) % 64;
    const std::size_t extraLength = 4 + padding;
    std::string out;
    // Local and central records share most of their fields, so one lambda writes both and their
    // sizes and checksum can't disagree. The central one has an extra version field in front and
    // more fields before the name, and declares no extra data.
    auto header = [&](bool central) {
        putLE32(out, central ? 0x02014b50 : 0x04034b50);
        if (central)
            putLE16(out, 20); // made by
        putLE16(out, 20);     // needed
        putLE16(out, 0);      // flags
        putLE16(out, 0);      // stored
        putLE16(out, 0);      // time
        putLE16(out, 0x21);   // date: 1980-01-01
        putLE32(out, crc);
        putLE32(out, std::uint32_t(layer.size()));
        putLE32(out, std::uint32_t(layer.size()));
        putLE16(out, std::uint16_t(name.size()));
        putLE16(out, central ? 0 : std::uint16_t(extraLength));
        if (central) {
            putLE16(out, 0);  // comment
            putLE16(out, 0);  // disk
            putLE16(out, 0);  // internal attributes
            putLE32(out, 0);  // external attributes
            // Zero because the only entry starts at the beginning of the archive.
            putLE32(out, 0);  // local header offset
        }
        out += name;
    };
    header(false);
    // Must follow the local header at once: id, length and padding together are the extraLength
    // bytes it announced.
    putLE16(out, 0x1986); // a private extra-field id carrying only padding
    putLE16(out, std::uint16_t(padding));
    out.append(padding, '\0');
    out += layer;
    // Taken before the central record is appended, since the closing record needs both its offset
    // and its size.
    const std::size_t directory = out.size();
    header(true);
    const std::size_t directorySize = out.size() - directory;
    // The end-of-directory record, by which ZIP readers find the directory: disk numbers of zero,
    // one entry on this disk and in total, the directory's size and offset, and no comment.
    putLE32(out, 0x06054b50);
    putLE16(out, 0);
    putLE16(out, 0);
    putLE16(out, 1);
    putLE16(out, 1);
    putLE32(out, std::uint32_t(directorySize));
    putLE32(out, std::uint32_t(directory));
    putLE16(out, 0);
    return out;
}

} // namespace KilnhouseCore::MeshFiles
