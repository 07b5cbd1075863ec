/*
 * Decodes a tagged binary stream of meshes into a ModelAsset, treating the bytes as untrusted
 * input. After an eight-byte magic, read loops over one-byte tags: 'M' opens a mesh record, whose
 * fields are consumed strictly in stream order, and 'E' closes the stream with the object count.
 * The small helpers pull floats, strings and vector arrays from one shared cursor, so a skipped or
 * reordered read would shift everything behind it. Bad input leaves either by a direct empty
 * return or by an exception that read turns into the same empty result.
 */
#include "KilnhouseCore/Models/MeshStream.h"

#include <cmath>
#include <cstring>

#include "Helpers/calyxa-meshimport/MeshStreamFormat.h"
#include "Platform/ByteCursor.h"

namespace KilnhouseCore::MeshStream {

namespace {

// Carries no detail, because read answers malformed input with an empty optional and gives no
// reason.
struct Malformed {};
struct Throw {
    [[noreturn]] void operator()() const { throw Malformed{}; }
};
using Cursor = Platform::ByteCursor<Throw>;

// Applies to the indices of all submeshes in the stream added together, not to one submesh.
constexpr std::uint64_t maxIndices = 60'000'000;
constexpr std::uint32_t maxName = 65536;

// Copies the bits through memcpy, since reading an integer's storage through a float pointer would
// break the aliasing rules.
float readFloat(Cursor& in) {
    const std::uint32_t bits = in.u32le();
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

std::string readText(Cursor& in) {
    const std::uint32_t length = in.u32le();
    if (length > maxName)
        throw Malformed{};
    const auto bytes = in.take(length);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The size is worked out in 64 bits: 4,294,967,295 vectors of four floats need about 68.7 billion
// bytes, which would wrap in 32 bits and slip past the check.
template <std::size_t N> std::vector<std::array<float, N>> readVectors(Cursor& in, std::uint32_t count) {
    // The count is checked against the bytes present before anything is reserved.
    if (std::uint64_t(count) * N * 4 > in.remaining())
        throw Malformed{};
    std::vector<std::array<float, N>> result(count);
    const auto bytes = in.take(std::uint64_t(count) * N * 4);
    // A count of zero leaves both sides empty, and memcpy must not be handed a null pointer even
    // for zero bytes.
    if (!bytes.empty())
        std::memcpy(result.data(), bytes.data(), bytes.size());
    return result;
}

} // namespace

std::optional<ModelAsset> read(std::string_view bytes) {
    try {
        Cursor in(bytes);
        const auto magic = in.take(8);
        if (std::memcmp(magic.data(), MeshStreamFormat::magic, 8) != 0)
            return std::nullopt;
        ModelAsset asset;
        std::uint64_t vertices = 0, indices = 0;
        for (;;) {
            const std::uint8_t tag = in.u8();
            if (tag == 'E') {
                // The count comes straight from the stream, so it is capped at 2^30 before it is
                // narrowed to size_t.
                asset.count = std::size_t(std::min<std::uint64_t>(in.u64le(), 1u << 30));
                // The end record must be the last thing in the stream; trailing bytes reject the
                // whole of it.
                if (!in.atEnd())
                    return std::nullopt;
                return asset;
            }
            if (tag != 'M')
                return std::nullopt;
            ModelAsset::Mesh mesh;
            mesh.name = readText(in);
            const std::uint32_t count = in.u32le();
            // The running total is 64-bit, so many meshes with large counts can't wrap it back
            // under the limit.
            vertices += count;
            if (vertices > MeshStreamFormat::maxVertices)
                return std::nullopt;
            const std::uint8_t flags = in.u8();
            Matrix4 transform;
            for (float& f : transform)
                f = readFloat(in);
            for (float f : transform)
                if (!std::isfinite(f))
                    return std::nullopt;
            // An identity placement is left unset, which ModelAsset::Mesh defines as the same
            // thing.
            if (transform != identityMatrix)
                mesh.transform = transform;
            mesh.positions = readVectors<3>(in, count);
            for (const auto& p : mesh.positions)
                if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                    return std::nullopt;
            // Bit 0 announces normals and bit 1 colours, so flags of 3 means both follow, normals
            // first. Each array has one entry per position.
            if (flags & 1)
                mesh.normals = readVectors<3>(in, count);
            if (flags & 2)
                mesh.colors = readVectors<4>(in, count);
            const std::uint32_t submeshes = in.u32le();
            if (submeshes > 3)
                return std::nullopt;
            for (std::uint32_t s = 0; s < submeshes; ++s) {
                ModelAsset::Submesh submesh;
                const std::uint8_t type = in.u8();
                if (type > 2)
                    return std::nullopt;
                submesh.geometryType = type == 2   ? ModelAsset::GeometryType::triangles
                                       : type == 1 ? ModelAsset::GeometryType::lines
                                                   : ModelAsset::GeometryType::points;
                const std::uint32_t n = in.u32le();
                // Both checks come before the resize, so a forged n can't cause an allocation
                // larger than the bytes that are left.
                indices += n;
                if (indices > maxIndices || std::uint64_t(n) * 4 > in.remaining())
                    return std::nullopt;
                submesh.indices.resize(n);
                const auto raw = in.take(std::uint64_t(n) * 4);
                if (!raw.empty())
                    std::memcpy(submesh.indices.data(), raw.data(), raw.size());
                // Every corner must exist: writers rely on it.
                for (std::uint32_t v : submesh.indices)
                    if (v >= count)
                        return std::nullopt;
                // A non-zero byte says that a material follows; with zero the submesh keeps none.
                if (in.u8()) {
                    ModelAsset::Material material;
                    material.name = readText(in);
                    for (float& f : material.baseColor)
                        f = readFloat(in);
                    material.hasAlpha = in.u8() != 0;
                    submesh.material = std::move(material);
                }
                mesh.submeshes.push_back(std::move(submesh));
            }
            asset.meshes.push_back(std::move(mesh));
        }
    } catch (const Malformed&) {
        return std::nullopt;
    } catch (const Platform::Failure&) {
        return std::nullopt;
    }
}

} // namespace KilnhouseCore::MeshStream
