/*
 * Turns two chunked 3D formats, MagicaVoxel and 3D Studio, into a ContributedMesh and exports it
 * to the requested paths. Each reader loads the whole file with read() and walks it with Bytes
 * cursors that only view that string, so the string must outlive the parse. voxel() gathers the
 * first model and the palette over the whole chunk walk and builds cubes afterwards; studio() lets
 * a StudioParser collect mesh parts recursively, then scale and merge them. Malformed input and
 * exceeded limits throw BakeError::document. convert() parses once, however many destinations
 * there are.
 */
#include "KilnhouseCore/Contributed/VoxelStudio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/ModelFiles.h"

namespace KilnhouseCore::VoxelStudio {

namespace fs = std::filesystem;

namespace {

// Being noreturn, it lets a caller read straight on after its length check without a return
// statement.
[[noreturn]] void truncated() {
    throw BakeError::document("The 3D model is truncated or has invalid chunk lengths.");
}

// ---- MagicaVoxel ----

constexpr std::uint32_t maxVoxels = 100'000;
// An empty chunk takes 12 bytes, so a 128 MiB file could hold over 11 million of them; this cap
// bounds the walk.
constexpr std::size_t maxChunks = 100'000;

// One byte per axis is enough because dimensions stop at 256, which makes 255 the highest
// coordinate. The color is a palette index from 1 to 255; voxel() rejects 0.
struct Voxel {
    std::uint8_t x, y, z, color;
};

// The six faces: neighbour offset and corners, each corner k at (k & 1, k >> 1 & 1, k >> 2 & 1).
struct Face {
    int dx, dy, dz;
    // Corner 6 is binary 110, so it lies at (0, 1, 1). The corners run counterclockwise seen from
    // outside the cube, which gives both triangles of the face an outward normal; reordering them
    // would flip it.
    std::array<std::uint32_t, 4> corners;
};
constexpr Face faces[6] = {
    {-1, 0, 0, {0, 4, 6, 2}}, {1, 0, 0, {1, 3, 7, 5}},  {0, -1, 0, {0, 1, 5, 4}},
    {0, 1, 0, {2, 6, 7, 3}},  {0, 0, -1, {0, 2, 3, 1}}, {0, 0, 1, {4, 5, 7, 6}},
};

// ---- 3D Studio ----

constexpr std::size_t maxStudioChunks = 100'000;
// Bounds the recursion of visit(): the root body is depth 0, and a container at depth 17 is
// refused.
constexpr int maxDepth = 16;
constexpr std::size_t maxMeshes = 10'000;
// A single mesh can't exceed 65,535 vertices, as its count is 16 bits wide. This cap and the
// triangle cap apply to the sum over the whole file.
constexpr std::size_t maxStudioVertices = 1'000'000;
constexpr std::size_t maxStudioTriangles = 2'000'000;
// Checked on the values read and again after scaling. Two accepted values multiply to at most
// 1e24, which a float still holds, so scaling can't overflow before the second check.
constexpr float maxMagnitude = 1e12f;

// Triangle indices count from the part's own first vertex until parse() shifts them into the
// merged mesh.
struct StudioPart {
    std::vector<Float3> positions;
    std::vector<std::uint32_t> triangles;
};

// Takes four bytes and rejects NaN, infinity and huge values. The master scale and the local
// matrix go through it too.
float coordinate(Bytes& bytes) {
    const float value = bytes.f32();
    if (!std::isfinite(value) || std::fabs(value) > maxMagnitude)
        throw BakeError::document("The model contains nonfinite or excessively large coordinates.");
    return value;
}

// The body is a cursor of its own that covers just the payload after the six header bytes, so
// reading it can't run into the next chunk.
struct Chunk {
    std::uint16_t id;
    Bytes body;
};

// Good for one parse(): the counters, the scale and the parts accumulate in the object and are
// never reset.
class StudioParser {
  public:
    StudioParser(std::string_view data, const BakeJob* job) : data_(data), job_(job) {}

    ContributedMesh parse() {
        Bytes file{data_, 0, data_.size()};
        // header() doesn't count, so the root chunk is counted by hand; next() does it for the
        // chunks that visit() and mesh() read.
        count();
        const Chunk main = header(file);
        // header() has moved the cursor past the root chunk, so the offset equals the file size
        // only if that chunk spans the whole file. Trailing bytes are refused.
        if (main.id != 0x4D4D || file.offset != data_.size())
            throw BakeError::document("This isn't a valid 3D Studio file.");
        Bytes body = main.body;
        visit(body, 0);
        if (parts_.empty())
            throw BakeError::document("This 3D Studio file has no triangle meshes.");
        // Scaling waits until the walk is over, because the master scale chunk may come after the
        // meshes it applies to.
        ContributedMesh mesh;
        mesh.positions.reserve(vertices_);
        mesh.triangles.reserve(triangles_ * 3);
        for (const StudioPart& part : parts_) {
            checkCancelled(job_);
            // With parts of 8 and 4 vertices, the second has base 8 and its index 2 becomes 10.
            // The vertex cap keeps the base well within 32 bits.
            const auto base = std::uint32_t(mesh.positions.size());
            for (const Float3& p : part.positions) {
                Float3 scaled;
                for (int axis = 0; axis < 3; ++axis) {
                    scaled[axis] = p[axis] * scale_;
                    if (!std::isfinite(scaled[axis]) || std::fabs(scaled[axis]) > maxMagnitude)
                        throw BakeError::document("The model transform creates invalid or excessively large coordinates.");
                }
                mesh.positions.push_back(scaled);
            }
            for (const std::uint32_t index : part.triangles)
                mesh.triangles.push_back(base + index);
        }
        return mesh;
    }

  private:
    void count() {
        if (++chunks_ > maxStudioChunks)
            throw BakeError::document("The 3D Studio file contains too many chunks.");
    }

    // The chunk at the cursor; the cursor moves past it.
    static Chunk header(Bytes& bytes) {
        // The stored length includes the six header bytes and is measured from here. At offset 10
        // with length 20, the body covers 16 to 30 and the next chunk starts at 30.
        const std::size_t start = bytes.offset;
        if (bytes.remaining() < 2)
            truncated();
        const std::uint16_t id = bytes.u16();
        const std::uint32_t length = bytes.u32();
        // A length below 6 would put the cursor back inside the header, and a length of 0 would
        // make the calling loop read the same chunk forever.
        if (length < 6 || length > bytes.end - start)
            throw BakeError::document("A 3D Studio chunk length is invalid.");
        bytes.offset = start + length;
        return {id, Bytes{bytes.data, start + 6, start + length}};
    }

    Chunk next(Bytes& bytes) {
        checkCancelled(job_);
        count();
        return header(bytes);
    }

    // Walks sibling chunks and descends only into the containers it knows. Other ids need no work,
    // since next() has already moved the cursor past them.
    void visit(Bytes& bytes, int depth) {
        if (depth > maxDepth)
            throw BakeError::document("The 3D Studio chunk hierarchy is nested too deeply.");
        while (bytes.offset < bytes.end) {
            Chunk chunk = next(bytes);
            switch (chunk.id) {
            case 0x0100: {
                // One scale is allowed in the whole file, at whatever depth it appears.
                if (scaleSeen_ || chunk.body.remaining() != 4)
                    throw BakeError::document("The 3D Studio master scale is invalid.");
                const float value = coordinate(chunk.body);
                if (!(value > 0))
                    throw BakeError::document("The 3D Studio master scale must be positive.");
                scale_ = value;
                scaleSeen_ = true;
                break;
            }
            case 0x3D3D:
                visit(chunk.body, depth + 1);
                break;
            case 0x4000: {
                const std::string_view content =
                    chunk.body.data.substr(chunk.body.offset, chunk.body.remaining());
                const std::size_t zero = content.find('\0');
                // npos is the largest size_t, so this test also catches a missing terminator in a
                // body of 256 bytes or more; shorter bodies without one end in truncated(). Names
                // of up to 255 bytes pass.
                if (zero >= 256 && content.size() >= 256)
                    throw BakeError::document("A 3D Studio object name is unterminated or too long.");
                if (zero == std::string_view::npos)
                    truncated();
                // The position is relative to the body's start. For the name "Box" this skips four
                // bytes, leaving the cursor on the first child chunk.
                chunk.body.offset += zero + 1;
                visit(chunk.body, depth + 1);
                break;
            }
            case 0x4100:
                if (parts_.size() >= maxMeshes)
                    throw BakeError::document("The 3D Studio file has too many mesh objects.");
                parts_.push_back(mesh(chunk.body));
                break;
            case 0xB000:
                // The keyframer only animates objects whose meshes are already placed: the editor's
                // vertices are the scene as modelled.
                break;
            default:
                break;
            }
        }
    }

    // Reads one mesh from its child chunks. The vertex and face lists may come in either order, so
    // indices are checked against the vertex count only after the loop.
    StudioPart mesh(Bytes& bytes) {
        StudioPart part;
        bool hasVertices = false, hasFaces = false, hasBasis = false;
        while (bytes.offset < bytes.end) {
            Chunk chunk = next(bytes);
            Bytes& body = chunk.body;
            switch (chunk.id) {
            case 0x4110: {
                if (hasVertices)
                    throw BakeError::document("A 3D Studio mesh has duplicate vertex lists.");
                hasVertices = true;
                if (body.remaining() < 2)
                    truncated();
                const std::uint16_t n = body.u16();
                // Three floats make 12 bytes per vertex and must fill the body exactly: 2 vertices
                // need 24 bytes.
                if (n == 0 || body.remaining() != std::size_t(n) * 12)
                    throw BakeError::document("A 3D Studio vertex count is invalid.");
                vertices_ += n;
                if (vertices_ > maxStudioVertices)
                    throw BakeError::document("This 3D Studio file has more than one million vertices.");
                part.positions.reserve(n);
                for (std::uint16_t i = 0; i < n; ++i) {
                    // Declarators in one declaration are evaluated from left to right, so x, y and
                    // z take consecutive floats.
                    const float x = coordinate(body), y = coordinate(body), z = coordinate(body);
                    part.positions.push_back({x, y, z});
                }
                break;
            }
            case 0x4120: {
                if (hasFaces)
                    throw BakeError::document("A 3D Studio mesh has duplicate face lists.");
                hasFaces = true;
                if (body.remaining() < 2)
                    truncated();
                const std::uint16_t n = body.u16();
                // A face takes 8 bytes, three indices and one extra value. More bytes may remain,
                // because child chunks can follow the faces.
                if (body.remaining() < std::size_t(n) * 8)
                    throw BakeError::document("A 3D Studio face count is invalid.");
                triangles_ += n;
                if (triangles_ > maxStudioTriangles)
                    throw BakeError::document("This 3D Studio file has more than two million triangles.");
                part.triangles.reserve(std::size_t(n) * 3);
                for (std::uint16_t i = 0; i < n; ++i) {
                    part.triangles.push_back(body.u16());
                    part.triangles.push_back(body.u16());
                    part.triangles.push_back(body.u16());
                    // The fourth value isn't used, but it must be consumed to bring the cursor to
                    // the next face.
                    body.u16();
                }
                // Material and smoothing groups follow; they are only stepped over.
                while (body.offset < body.end) {
                    // These chunks bypass next(), so they are counted here to stay under the same
                    // cap; header() still validates their lengths.
                    count();
                    header(body);
                }
                break;
            }
            case 0x4160: {
                if (hasBasis || body.remaining() != 48)
                    throw BakeError::document("A 3D Studio local coordinate matrix is damaged.");
                hasBasis = true;
                // The object's own axes and origin, for reference only: 3D Studio stores the vertices
                // already in world space.
                for (int i = 0; i < 12; ++i)
                    coordinate(body);
                break;
            }
            default:
                break;
            }
        }
        // Without this check a bad index could point into another part's vertices once parse()
        // adds the base.
        const bool inRange = std::all_of(part.triangles.begin(), part.triangles.end(),
                                         [&](std::uint32_t index) { return index < part.positions.size(); });
        if (!hasVertices || !hasFaces || part.triangles.empty() || !inRange)
            throw BakeError::document("A 3D Studio mesh has no triangles or references missing vertices.");
        return part;
    }

    std::string_view data_;
    const BakeJob* job_;
    std::size_t chunks_ = 0;
    // Running totals over the parts, checked against the caps before each list is stored and used
    // by parse() to reserve the merged arrays.
    std::size_t vertices_ = 0;
    std::size_t triangles_ = 0;
    // Stays 1 when the file has no master scale, which leaves positions unchanged.
    float scale_ = 1.0f;
    bool scaleSeen_ = false;
    std::vector<StudioPart> parts_;
};

} // namespace

// Reads the low byte first: 0x34 0x12 gives 0x1234. The offset is compared with the end before
// subtracting, since the unsigned difference would wrap.
std::uint16_t Bytes::u16() {
    if (offset > end || end - offset < 2)
        truncated();
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
    offset += 2;
    return std::uint16_t(p[0] | (p[1] << 8));
}

std::uint32_t Bytes::u32() {
    if (offset > end || end - offset < 4)
        truncated();
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
    offset += 4;
    // Each byte is widened to unsigned before the shift; a top byte of 0x80 or more shifted by 24
    // as an int would reach the sign bit.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

std::string read(const fs::path& path) {
    std::optional<std::string> bytes;
    try {
        // Opened without following links and checked on the open descriptor, so nothing can be swapped in.
        bytes = ModelFiles::read(path, fileLimit, false);
    } catch (const fs::filesystem_error& error) {
        const int code = error.code().value();
        // These codes become the message about a regular file; other filesystem errors pass on
        // unchanged.
        if (code == ELOOP || code == EINVAL || code == EISDIR)
            throw BakeError::document("This model must be a regular file smaller than 128 MB.");
        throw;
    }
    if (!bytes)
        throw BakeError::document("This model must be a regular file smaller than 128 MB.");
    // The move is needed because the string lives inside the optional; returning it plainly would
    // copy up to 128 MiB.
    return std::move(*bytes);
}

// Slot 0 stays all zero. The 6×6×6 colour cube without black fills slots 1 to 215, blue changing
// fastest, so slot 1 is white and slot 2 is FF FF CC. Four ramps of ten, in red, green, blue and
// gray, fill 216 to 255.
std::array<RGBA, 256> defaultPalette() {
    std::array<RGBA, 256> palette{};
    std::size_t at = 1;
    constexpr std::uint8_t steps[6] = {0xFF, 0xCC, 0x99, 0x66, 0x33, 0x00};
    for (const std::uint8_t r : steps)
        for (const std::uint8_t g : steps)
            for (const std::uint8_t b : steps)
                if (r || g || b)
                    palette[at++] = {r, g, b, 0xFF};
    constexpr std::uint8_t ramp[10] = {0xEE, 0xDD, 0xBB, 0xAA, 0x88, 0x77, 0x55, 0x44, 0x22, 0x11};
    for (int channel = 0; channel < 4; ++channel)
        for (const std::uint8_t v : ramp)
            palette[at++] = channel == 3
                                ? RGBA{v, v, v, 0xFF}
                                : RGBA{std::uint8_t(channel == 0 ? v : 0), std::uint8_t(channel == 1 ? v : 0),
                                       std::uint8_t(channel == 2 ? v : 0), 0xFF};
    return palette;
}

ContributedMesh voxel(const fs::path& path, const BakeJob* job) {
    const std::string data = read(path);
    Bytes bytes{data, 0, data.size()};
    if (data.size() < 4)
        truncated();
    if (std::string_view(data).substr(0, 4) != "VOX ")
        throw BakeError::document("This isn't a MagicaVoxel file.");
    bytes.offset = 4;
    const std::uint32_t version = bytes.u32();
    if (version != 150 && version != 200)
        throw BakeError::document("This MagicaVoxel version or root chunk isn't supported.");
    if (bytes.remaining() < 4)
        truncated();
    if (std::string_view(data).substr(bytes.offset, 4) != "MAIN")
        throw BakeError::document("This MagicaVoxel version or root chunk isn't supported.");
    bytes.offset += 4;
    const std::uint32_t mainContent = bytes.u32();
    const std::uint32_t mainChildren = bytes.u32();
    // The root has no content of its own, and its children must be exactly the rest of the file.
    // Twenty bytes are read by now, so a 1,000-byte file must state 980.
    if (mainContent != 0 || mainChildren != bytes.remaining())
        throw BakeError::document("The MagicaVoxel root length is invalid.");

    // Holds unless an RGBA chunk replaces it. Colors are looked up only after the walk, since that
    // chunk may follow the voxels.
    std::array<RGBA, 256> palette = defaultPalette();
    // The flag waiting is set between a SIZE chunk and its XYZI chunk, which enforces strict
    // pairs.
    bool modelRead = false, paletteSeen = false, waiting = false;
    std::uint32_t sizeX = 0, sizeY = 0, sizeZ = 0;
    // Kept apart from sizeX and its siblings, which later SIZE chunks overwrite. They are signed
    // so that holds() can compare them with -1.
    std::int64_t firstX = 0, firstY = 0, firstZ = 0;
    std::vector<Voxel> voxels;
    // One bit per cell of the first model: at most 256³ bits, 2 MiB.
    std::vector<bool> occupied;
    std::size_t chunks = 0;
    while (bytes.offset < bytes.end) {
        checkCancelled(job);
        if (chunks == maxChunks)
            throw BakeError::document("The MagicaVoxel file has too many chunks.");
        if (bytes.remaining() < 4)
            truncated();
        const std::string_view id = std::string_view(data).substr(bytes.offset, 4);
        bytes.offset += 4;
        const std::uint32_t n = bytes.u32();
        const std::uint32_t m = bytes.u32();
        // Tested in two steps so that the sum of two 32-bit lengths can't wrap; the subtraction
        // runs only once n is known to fit.
        if (bytes.remaining() < n || bytes.remaining() - n < m)
            throw BakeError::document("A MagicaVoxel chunk length is invalid.");
        Bytes content{data, bytes.offset, bytes.offset + n};
        // Steps over the content and any children, while the content cursor made above still
        // covers the payload.
        bytes.offset += std::size_t(n) + m;
        if (id == "SIZE") {
            if (m != 0 || n != 12 || waiting)
                throw BakeError::document("A MagicaVoxel SIZE chunk is malformed or has no matching XYZI chunk.");
            const std::uint32_t x = content.u32(), y = content.u32(), z = content.u32();
            if (x == 0 || y == 0 || z == 0 || x > 256 || y > 256 || z > 256)
                throw BakeError::document("MagicaVoxel model dimensions must be between 1 and 256.");
            sizeX = x, sizeY = y, sizeZ = z;
            waiting = true;
        } else if (id == "XYZI") {
            if (m != 0 || !waiting)
                throw BakeError::document("A MagicaVoxel XYZI chunk has no valid SIZE chunk.");
            const std::uint32_t count = content.u32();
            // The count read above has already thrown if n was below 4, so the subtraction can't
            // wrap. Three voxels need n = 16.
            if (count == 0 || std::uint64_t(n) - 4 != std::uint64_t(count) * 4)
                throw BakeError::document("A MagicaVoxel voxel count is invalid.");
            // Later models have their headers checked, but their voxels are neither read nor
            // limited by maxVoxels.
            if (!modelRead) {
                if (count > maxVoxels)
                    throw BakeError::document("The first MagicaVoxel model has more than 100,000 voxels.");
                firstX = sizeX, firstY = sizeY, firstZ = sizeZ;
                occupied.assign(std::size_t(sizeX) * sizeY * sizeZ, false);
                voxels.reserve(count);
                const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + content.offset;
                for (std::uint32_t i = 0; i < count; ++i, p += 4) {
                    if (i % 1024 == 0)
                        checkCancelled(job);
                    const Voxel v{p[0], p[1], p[2], p[3]};
                    if (v.x >= sizeX || v.y >= sizeY || v.z >= sizeZ || v.color == 0)
                        throw BakeError::document("The MagicaVoxel model has duplicate, out-of-bounds or uncolored voxels.");
                    // x changes fastest: in a 4×3×2 model, voxel (1, 2, 1) is cell (1·3+2)·4+1 =
                    // 21. The bounds check must come first, or the index could leave the bitmap.
                    const std::size_t cell = (std::size_t(v.z) * sizeY + v.y) * sizeX + v.x;
                    if (occupied[cell])
                        throw BakeError::document("The MagicaVoxel model has duplicate, out-of-bounds or uncolored voxels.");
                    occupied[cell] = true;
                    voxels.push_back(v);
                }
            }
            modelRead = true;
            waiting = false;
        } else if (id == "RGBA") {
            if (m != 0 || n != 1024 || paletteSeen)
                throw BakeError::document("The MagicaVoxel palette is damaged or duplicated.");
            paletteSeen = true;
            const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + content.offset;
            // The file's first entry belongs to color index 1, so entries shift up by one slot and
            // the 256th is not read.
            palette[0] = {0, 0, 0, 0};
            for (std::size_t i = 1; i < 256; ++i, p += 4)
                palette[i] = {p[0], p[1], p[2], p[3]};
        } else if (id == "PACK") {
            if (m != 0 || n != 4)
                throw BakeError::document("The MagicaVoxel PACK chunk is malformed.");
            // The count is only range-checked; models are recognised by their SIZE and XYZI pairs.
            const std::uint32_t models = content.u32();
            if (models < 1 || models > 100'000)
                throw BakeError::document("The MagicaVoxel model count is invalid.");
        }
        ++chunks;
    }
    if (!modelRead || waiting || voxels.empty())
        throw BakeError::document("This MagicaVoxel file has no complete voxel model.");

    // Each voxel gets eight vertices of its own, because colors are stored per vertex and
    // neighbours may differ. The voxel cap limits this to 800,000 vertices.
    ContributedMesh mesh;
    mesh.positions.reserve(voxels.size() * 8);
    mesh.colors.emplace();
    mesh.colors->reserve(voxels.size() * 8);
    // Cells outside the model count as empty, so faces on its boundary are kept.
    const auto holds = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        if (x < 0 || y < 0 || z < 0 || x >= firstX || y >= firstY || z >= firstZ)
            return false;
        return bool(occupied[std::size_t((z * firstY + y) * firstX + x)]);
    };
    for (std::size_t i = 0; i < voxels.size(); ++i) {
        if (i % 1024 == 0)
            checkCancelled(job);
        const Voxel& v = voxels[i];
        const auto base = std::uint32_t(mesh.positions.size());
        const RGBA& rgba = palette[v.color];
        // Red goes in the lowest byte: 11 22 33 FF packs to 0xFF332211.
        const std::uint32_t color = std::uint32_t(rgba[0]) | (std::uint32_t(rgba[1]) << 8) |
                                    (std::uint32_t(rgba[2]) << 16) | (std::uint32_t(rgba[3]) << 24);
        for (std::uint32_t k = 0; k < 8; ++k) {
            mesh.positions.push_back(
                {float(v.x + (k & 1)), float(v.y + ((k >> 1) & 1)), float(v.z + ((k >> 2) & 1))});
            mesh.colors->push_back(color);
        }
        for (const Face& face : faces) {
            // A face against an occupied cell is hidden and dropped from both sides. Two touching
            // voxels give 10 faces, or 20 triangles, instead of 24.
            if (holds(std::int64_t(v.x) + face.dx, std::int64_t(v.y) + face.dy, std::int64_t(v.z) + face.dz))
                continue;
            const auto& c = face.corners;
            mesh.triangles.insert(mesh.triangles.end(), {base + c[0], base + c[1], base + c[2], base + c[0],
                                                         base + c[2], base + c[3]});
        }
    }
    return mesh;
}

ContributedMesh studio(const fs::path& path, const BakeJob* job) {
    const std::string data = read(path);
    // The parser only views the string, which is why the data stays in a local until parse() has
    // returned its own mesh.
    return StudioParser(data, job).parse();
}

bool convert(const SourceInfo& source, std::span<const fs::path> urls, const ConversionContext& context,
             ContributedMesh (*parser)(const fs::path&, const BakeJob*)) {
    const OutputFormat format = context.options.format;
    if (std::find(ContributedMesh::routes.begin(), ContributedMesh::routes.end(), format) ==
        ContributedMesh::routes.end())
        return false;
    const ContributedMesh mesh = parser(source.url, context.job.get());
    for (const fs::path& url : urls) {
        checkCancelled(context.job.get());
        mesh.exportTo(format, url, context);
    }
    return true;
}

} // namespace KilnhouseCore::VoxelStudio
