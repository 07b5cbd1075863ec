/*
 * Turns the bytes of a glTF 2.0 file, plain JSON or the binary GLB container, into a ModelAsset of
 * placed triangle meshes. Reader::run() parses the JSON, loads the buffers and lists the top-level
 * arrays before it walks the scene, because the walk follows indices through those arrays down to
 * buffer bytes. Node matrices are multiplied on the way down, and add() bakes the product into a
 * copy of each primitive. Decoded primitives and node fields are cached, since one mesh or node
 * may be placed many times, while running totals bound what those placements can produce.
 */
#include "KilnhouseCore/Models/GLTFReader.h"

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/MeshBuilder.h"
#include "KilnhouseCore/Models/ModelFiles.h"
#include "Platform/Base64.h"
#include "Platform/ConfinedFolder.h"
#include "Platform/FileNames.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::GLTFReader {

namespace {

constexpr std::size_t maxFileBytes = 536'870'912;
// This limit and the next apply to a single accessor, before its result is allocated; maxVertices
// and maxTriangleIndices apply to the sum over all placements.
constexpr std::int64_t maxVertexElements = 20'000'000;
constexpr std::int64_t maxIndexElements = 60'000'000;
constexpr int maxDepth = 64;
constexpr std::uint64_t maxVertices = 20'000'000;
// A node graph that shares children fans out exponentially; so does an index accessor reused by
// many placements.
constexpr std::uint64_t maxNodeVisits = 1'000'000;
// Three indices make a triangle, so this is the 20 million triangles that the message in add()
// speaks of.
constexpr std::uint64_t maxTriangleIndices = 60'000'000;

constexpr std::uint32_t chunkJSON = 0x4E4F534A;
constexpr std::uint32_t chunkBIN = 0x004E4942;

// Checks no bounds: the caller must know that four bytes exist at the offset. The copy through
// memcpy allows any alignment.
std::uint32_t le32(std::string_view bytes, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value; // the build targets little-endian machines only
}

float leFloat(std::string_view bytes, std::size_t offset) {
    float value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

using Value = DataValue;

// Integers are numbers with no fraction: 4.0 counts, 4.5 and 1e300 don't.
std::optional<std::int64_t> integer(const Value* value) {
    if (!value || !value->isNumber())
        return std::nullopt;
    const auto number = NumberText::finiteStrtodValue(value->text());
    // 9.0e15 lies just under 2^53, so a double in this range holds its integer exactly and the
    // cast can't overflow. Two such results can also be added in 64 bits, which view() does with
    // its offsets.
    if (!number || std::floor(*number) != *number || std::fabs(*number) > 9.0e15)
        return std::nullopt;
    return std::int64_t(*number);
}

std::optional<double> finiteNumber(const Value& value) {
    if (!value.isNumber())
        return std::nullopt;
    return NumberText::finiteStrtodValue(value.text());
}

// One item that isn't an object empties the whole list. Skipping it would shift the items behind
// it, and glTF refers to these by position: with item 1 dropped, index 2 would name what was item
// 3.
std::vector<const Value*> objects(const Value& root, std::string_view key) {
    const Value* list = root.find(key);
    std::vector<const Value*> result;
    if (!list || !list->isArray())
        return result;
    for (const auto& item : list->items()) {
        if (!item.isObject())
            return {};
        result.push_back(&item);
    }
    return result;
}

// As in objects(), one bad item discards the list: [1, 2.5, 3] gives no numbers, not two.
std::vector<std::int64_t> integers(const Value& object, std::string_view key) {
    const Value* list = object.find(key);
    std::vector<std::int64_t> result;
    if (!list || !list->isArray())
        return result;
    for (const auto& item : list->items()) {
        const auto n = integer(&item);
        if (!n)
            return {};
        result.push_back(*n);
    }
    return result;
}

// Exactly `count` finite numbers, as 32-bit floats.
std::optional<std::vector<float>> values(const Value& object, std::string_view key, std::size_t count) {
    const Value* list = object.find(key);
    // A list of the wrong length counts as absent, so the caller's default replaces the whole
    // property and a returned vector can be indexed up to `count` without checks.
    if (!list || !list->isArray() || list->items().size() != count)
        return std::nullopt;
    std::vector<float> result;
    for (const auto& item : list->items()) {
        const auto n = finiteNumber(item);
        if (!n)
            return std::nullopt;
        result.push_back(float(*n));
    }
    return result;
}

// Strict Base64: the alphabet and final padding only, no white space.
std::optional<std::string> strictBase64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Padding may only fill the last two places, and a '=' in the last but one must be
            // followed by another. "QQ==" passes; "Q=Q=" fails at its first '=', which has two
            // characters after it, and "QQ=Q" fails because a digit follows the '='.
            if (i + 2 < text.size() || (i + 1 < text.size() && text[i + 1] != '='))
                return std::nullopt;
            continue;
        }
        if (Platform::base64DigitValue(c) < 0)
            return std::nullopt;
    }
    return Platform::fromBase64(text);
}

// Kept in the mesh's own space, before any node transform, so that every placement of the mesh can
// start from the same data.
struct Primitive {
    std::vector<Float3> positions;
    std::vector<Float3> normals; // empty when absent or of another count
    std::vector<std::uint32_t> indices;
    std::optional<ModelAsset::Material> material;
};

class Reader {
  public:
    // The bytes are only viewed and must outlive run(); the name is copied.
    Reader(std::string_view bytes, std::string_view name, std::filesystem::path folder)
        : bytes_(bytes), name_(name), folder_(std::move(folder)) {}

    ModelAsset run();

  private:
    [[noreturn]] void damaged() const { throw BakeError::document(name_ + " is damaged or isn't glTF 2.0."); }

    void loadBuffers(std::optional<std::string_view> binChunk);
    std::string_view sibling(std::string_view uri);
    void visit(std::int64_t node, const Matrix4& parent, int depth);
    Matrix4 local(const Value& node) const;
    void add(std::int64_t mesh, const Matrix4& transform);
    const std::vector<Primitive>& primitives(std::int64_t mesh);
    // An accessor resolved to its buffer. The start is the view's and the accessor's offsets added
    // together, and it has not been compared with the buffer's size: floats() and indices() do
    // that, as they know how large an element is.
    struct View {
        std::string_view buffer;
        std::int64_t start;
        std::optional<std::int64_t> stride;
        std::int64_t count;
        std::int64_t componentType;
    };
    View view(std::int64_t accessor, std::int64_t maxCount);
    std::vector<Float3> floats(std::int64_t accessor);
    std::vector<std::uint32_t> indices(std::int64_t accessor, std::size_t vertexCount);
    std::optional<ModelAsset::Material> material(const Value& primitive) const;

    std::string_view bytes_;
    std::string name_;
    std::filesystem::path folder_;
    // Opened at the first buffer that lives in a file of its own.
    std::optional<Platform::ConfinedFolder> confined_;
    // The pointer lists below point into this tree, so it has to be parsed before they are filled
    // and left unchanged afterwards.
    Value root_;
    std::vector<std::string> owned_;
    std::vector<std::string_view> buffers_;
    std::vector<const Value*> views_, accessors_, meshes_, nodes_, materials_;
    // Keyed by mesh index. A std::map keeps references to its values valid while others are added,
    // which matters because primitives() hands one out.
    std::map<std::int64_t, std::vector<Primitive>> decoded_;
    struct NodeInfo {
        Matrix4 local;
        std::optional<std::int64_t> mesh;
        std::vector<std::int64_t> children;
    };
    // Sized once in run(), before the walk. visit() holds a reference to an element across its
    // recursion, so resizing this during the walk would leave that reference dangling.
    std::vector<std::optional<NodeInfo>> nodeInfo_;
    ModelAsset asset_;
    // Counts up, despite the name: the vertices placed so far, held against maxVertices.
    std::uint64_t vertexBudget_ = 0;
    std::uint64_t nodeVisits_ = 0;
    std::uint64_t triangleIndices_ = 0;
};

ModelAsset Reader::run() {
    std::string_view json = bytes_;
    std::optional<std::string_view> binChunk;
    if (bytes_.substr(0, 4) == "glTF") {
        // Twenty bytes are the 12-byte file header and one 8-byte chunk header, so the version at
        // offset 4 and the first chunk's length and type can be read.
        if (bytes_.size() < 20 || le32(bytes_, 4) != 2)
            damaged();
        json = {};
        std::size_t offset = 12;
        // The offset never passes the end, as each chunk's end is checked before it is taken over,
        // so the unsigned subtraction can't wrap. Fewer than 8 bytes left over can't hold a chunk
        // header and are ignored.
        while (bytes_.size() - offset >= 8) {
            const std::uint64_t length = le32(bytes_, offset);
            const std::uint32_t type = le32(bytes_, offset + 4);
            // Computed in 64 bits: a length near 4 GB would wrap in 32 and slip past the check
            // below.
            const std::uint64_t end = offset + 8 + length;
            if (end > bytes_.size())
                damaged();
            const std::string_view data = bytes_.substr(offset + 8, std::size_t(length));
            // Of several JSON chunks the last is used, of several BIN chunks the first. Chunks of
            // another type are stepped over.
            if (type == chunkJSON)
                json = data;
            else if (type == chunkBIN && !binChunk)
                binChunk = data;
            offset = std::size_t(end);
        }
    }

    try {
        root_ = JSONText(json).parse();
    } catch (const JSONText::Failure&) {
        damaged();
    }
    if (!root_.isObject())
        damaged();
    const Value* asset = root_.find("asset");
    const Value* version = asset && asset->isObject() ? asset->find("version") : nullptr;
    if (!version || !version->isString() || version->text() != "2.0")
        damaged();

    // Comes before the scene walk, since decoding an accessor looks up its buffer in buffers_.
    loadBuffers(binChunk);
    views_ = objects(root_, "bufferViews");
    accessors_ = objects(root_, "accessors");
    meshes_ = objects(root_, "meshes");
    nodes_ = objects(root_, "nodes");
    nodeInfo_.resize(nodes_.size());
    materials_ = objects(root_, "materials");

    const auto scenes = objects(root_, "scenes");
    // A file that names no scene gets its first one.
    const std::int64_t scene = integer(root_.find("scene")).value_or(0);
    if (scene >= 0 && scene < std::int64_t(scenes.size())) {
        for (std::int64_t node : integers(*scenes[std::size_t(scene)], "nodes"))
            visit(node, identityMatrix, 0);
    } else {
        // Without a usable scene no node says where anything stands, so each mesh is placed once,
        // untransformed. A file with two scenes and "scene": 5 ends up here too.
        for (std::size_t m = 0; m < meshes_.size(); ++m)
            add(std::int64_t(m), identityMatrix);
    }
    if (asset_.meshes.empty())
        throw BakeError::document(name_ + " has no triangle meshes.");
    asset_.count = asset_.meshes.size();
    // The result is a member, which a plain return would copy. The reader has nothing left to give
    // after this, so run() is for one call.
    return std::move(asset_);
}

void Reader::loadBuffers(std::optional<std::string_view> binChunk) {
    const auto entries = objects(root_, "buffers");
    // Each entry adds exactly one element to buffers_ or ends the read, so an index in the file is
    // also the index there.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Value* uri = entries[i]->find("uri");
        if (!uri || !uri->isString()) {
            // Only the first buffer may leave out its uri, and only when the container brought a
            // BIN chunk.
            if (i == 0 && binChunk) {
                buffers_.push_back(*binChunk);
                continue;
            }
            damaged();
        }
        const std::string_view text = uri->text();
        if (text.substr(0, 5) == "data:") {
            const auto comma = text.find(',');
            if (comma == std::string_view::npos)
                damaged();
            // The payload starts after the first comma; the media type in front of it is not
            // consulted.
            auto decoded = strictBase64(text.substr(comma + 1));
            if (!decoded)
                damaged();
            owned_.push_back(std::move(*decoded));
            buffers_.push_back(owned_.back());
            continue;
        }
        buffers_.push_back(sibling(text));
    }
}

std::string_view Reader::sibling(std::string_view uri) {
    if (uri.find("://") != std::string_view::npos)
        damaged();
    const auto decoded = Platform::percentDecodedBytes(uri);
    // A zero byte is legal in a std::string but would end a path early in C file functions, so the
    // name opened could differ from the one checked.
    if (!decoded || decoded->find('\0') != std::string::npos || decoded->empty())
        damaged();
    const std::string outside = name_ + " refers to data outside its folder.";
    // Another scheme ("file:") or a rooted path names something elsewhere.
    if (folder_.empty() || !Platform::ConfinedFolder::pathOfReference(uri))
        throw BakeError::document(outside);
    if (!confined_)
        confined_.emplace(folder_);
    const auto unreadable = [&](bool missing) {
        const std::string file = Platform::pathForSentence(*decoded);
        if (missing)
            return BakeError::document(name_ + " needs " + file + ", which is missing.");
        return BakeError::document(name_ + " needs " + file + ", which can't be read.");
    };
    using Refusal = Platform::ConfinedFolder::Refusal;
    Refusal refusal;
    const auto file = confined_->open(*decoded, refusal);
    if (!file) {
        // A folder that couldn't be opened says nothing about where the reference points, so that
        // case is reported as a missing file, not as one outside.
        if (refusal == Refusal::outside && confined_->isOpen())
            throw BakeError::document(outside);
        throw unreadable(refusal == Refusal::missing || !confined_->isOpen());
    }
    if (file->size > maxFileBytes)
        throw BakeError::document(name_ + " refers to more than 512 MB of data.");
    try {
        owned_.push_back(Platform::readToEnd(*file, folder_ / *decoded, maxFileBytes));
    } catch (const std::filesystem::filesystem_error&) {
        throw unreadable(false);
    }
    // The size known at opening need not match what the read delivers, so the limit is applied to
    // the bytes as well.
    if (owned_.back().size() > maxFileBytes)
        throw BakeError::document(name_ + " refers to more than 512 MB of data.");
    return owned_.back();
}

// Places a node and everything below it. Children are followed in file order, and a child listed
// twice is placed twice.
void Reader::visit(std::int64_t node, const Matrix4& parent, int depth) {
    // The depth check also ends cycles: a node that is its own descendant is followed until depth
    // 64 and then reported as damage.
    if (node < 0 || node >= std::int64_t(nodes_.size()) || depth >= maxDepth)
        damaged();
    // Depth alone doesn't bound the work. If each node lists the next one twice, the visits double
    // per level and pass a million at the 20th, well within the depth limit.
    if (++nodeVisits_ > maxNodeVisits)
        damaged();
    // Shared nodes are visited many times: their fields are read once.
    auto& info = nodeInfo_[std::size_t(node)];
    if (!info) {
        const Value& object = *nodes_[std::size_t(node)];
        info = NodeInfo{local(object), integer(object.find("mesh")), integers(object, "children")};
    }
    // The parent's matrix goes on the left, so that a vertex takes the node's own transform first
    // and its ancestors' after it.
    const Matrix4 world = MeshBuilder::multiply(parent, info->local);
    if (info->mesh)
        add(*info->mesh, world);
    for (std::int64_t child : info->children)
        visit(child, world, depth + 1);
}

Matrix4 Reader::local(const Value& node) const {
    // A valid matrix wins and the separate translation, rotation and scale are then not looked at.
    // Its 16 numbers are column by column in the file, the layout Matrix4 has here, so they are
    // copied as they come.
    if (const auto m = values(node, "matrix", 16)) {
        Matrix4 result{};
        std::copy(m->begin(), m->end(), result.begin());
        return result;
    }
    const auto t = values(node, "translation", 3).value_or(std::vector<float>{0, 0, 0});
    const auto r = values(node, "rotation", 4).value_or(std::vector<float>{0, 0, 0, 1});
    const auto s = values(node, "scale", 3).value_or(std::vector<float>{1, 1, 1});
    const float x = r[0], y = r[1], z = r[2], w = r[3];
    // Columns of the quaternion's rotation matrix, not normalised first.
    const float c0[3] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)};
    const float c1[3] = {2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)};
    const float c2[3] = {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)};
    // Scale multiplies whole columns, so a point is scaled, then rotated, then moved. For a
    // quarter turn about z, (0, 0, 0.7071, 0.7071), c0 is about (0, 1, 0); with a scale of (2, 1,
    // 1) the first column becomes (0, 2, 0), and the point (1, 0, 0) lands on (0, 2, 0) plus the
    // translation.
    return {c0[0] * s[0], c0[1] * s[0], c0[2] * s[0], 0, c1[0] * s[1], c1[1] * s[1], c1[2] * s[1], 0,
            c2[0] * s[2], c2[1] * s[2], c2[2] * s[2], 0, t[0],         t[1],         t[2],         1};
}

Reader::View Reader::view(std::int64_t accessor, std::int64_t maxCount) {
    if (accessor < 0 || accessor >= std::int64_t(accessors_.size()))
        damaged();
    const Value& a = *accessors_[std::size_t(accessor)];
    const auto componentType = integer(a.find("componentType"));
    const auto count = integer(a.find("count"));
    // The caller's maximum is enforced before it sizes a vector by the count, and it also keeps
    // the products of count and stride within 64 bits.
    if (!componentType || !count || *count < 0 || *count > maxCount)
        damaged();
    const auto viewIndex = integer(a.find("bufferView"));
    if (!viewIndex || *viewIndex < 0 || *viewIndex >= std::int64_t(views_.size()))
        damaged();
    const Value& v = *views_[std::size_t(*viewIndex)];
    const auto buffer = integer(v.find("buffer"));
    if (!buffer || *buffer < 0 || *buffer >= std::int64_t(buffers_.size()))
        damaged();
    // Both offsets default to 0. The test below is on their sum.
    const std::int64_t start =
        integer(v.find("byteOffset")).value_or(0) + integer(a.find("byteOffset")).value_or(0);
    if (start < 0)
        damaged();
    return {buffers_[std::size_t(*buffer)], start, integer(v.find("byteStride")), *count, *componentType};
}

std::vector<Float3> Reader::floats(std::int64_t accessor) {
    const View v = view(accessor, maxVertexElements);
    if (v.componentType != 5126)
        damaged();
    const std::int64_t stride = v.stride.value_or(12);
    // An element is three floats, so a stride under 12 would overlap them. The upper bound of 2^32
    // keeps count times stride far from overflow: 20 million times 2^32 is about 8.6e16.
    if (stride < 12 || stride > (std::int64_t(1) << 32))
        damaged();
    // Has to come before the range check, where a count of 0 would give a last element of -1.
    if (v.count == 0)
        return {};
    // The last element needs only its own 12 bytes, not a full stride, as interleaved data may end
    // right there. Three elements with stride 24 starting at 12 need 2 * 24 + 12 + 12 = 72 bytes.
    if ((v.count - 1) * stride + v.start + 12 > std::int64_t(v.buffer.size()))
        damaged();
    std::vector<Float3> result(std::size_t(v.count));
    for (std::int64_t k = 0; k < v.count; ++k) {
        const std::size_t at = std::size_t(v.start + k * stride);
        result[std::size_t(k)] = {leFloat(v.buffer, at), leFloat(v.buffer, at + 4), leFloat(v.buffer, at + 8)};
    }
    return result;
}

std::vector<std::uint32_t> Reader::indices(std::int64_t accessor, std::size_t vertexCount) {
    const View v = view(accessor, maxIndexElements);
    // The three unsigned component types of glTF: byte, short and int. Another type gives size 0
    // and is refused.
    const int size = v.componentType == 5121 ? 1 : v.componentType == 5123 ? 2 : v.componentType == 5125 ? 4 : 0;
    if (size == 0)
        damaged();
    // Indices are read tightly packed; the view's stride plays no part.
    if (v.start + size * v.count > std::int64_t(v.buffer.size()))
        damaged();
    std::vector<std::uint32_t> result(std::size_t(v.count));
    const auto* data = reinterpret_cast<const unsigned char*>(v.buffer.data()) + v.start;
    for (std::int64_t k = 0; k < v.count; ++k) {
        std::uint32_t value = 0;
        // Takes the bytes from the highest down, as they are stored lowest first: 2C 01 gives
        // 0x01, then 0x012C, which is 300.
        for (int b = size - 1; b >= 0; --b)
            value = (value << 8) | data[k * size + b];
        // Refused here so that code using the indices can look up positions directly. With no
        // vertices, the first index already fails.
        if (value >= vertexCount)
            damaged();
        result[std::size_t(k)] = value;
    }
    return result;
}

// A missing or unknown material index is not damage: the primitive just goes without one.
std::optional<ModelAsset::Material> Reader::material(const Value& primitive) const {
    const auto index = integer(primitive.find("material"));
    if (!index || *index < 0 || *index >= std::int64_t(materials_.size()))
        return std::nullopt;
    const Value& m = *materials_[std::size_t(*index)];
    ModelAsset::Material result;
    const Value* name = m.find("name");
    result.name = name && name->isString() ? std::string(name->text()) : "material" + std::to_string(*index);
    const Value* pbr = m.find("pbrMetallicRoughness");
    const Value* factor = pbr && pbr->isObject() ? pbr->find("baseColorFactor") : nullptr;
    if (factor && factor->isArray() && factor->items().size() >= 3) {
        std::array<float, 3> rgb{};
        bool ok = true;
        // Entries past the third are not used but must still be finite numbers. [1, 0.5, 0, "x"]
        // therefore leaves the material's initial colour alone, and a valid factor gets an alpha
        // of 1 whatever its fourth number says.
        for (std::size_t i = 0; i < factor->items().size() && ok; ++i) {
            const auto n = finiteNumber(factor->items()[i]);
            ok = n.has_value();
            if (ok && i < 3)
                rgb[i] = float(*n);
        }
        if (ok)
            result.baseColor = {rgb[0], rgb[1], rgb[2], 1};
    }
    return result;
}

// Decodes a mesh at its first placement and answers later ones from decoded_. The mesh index must
// have been checked, as add() does.
const std::vector<Primitive>& Reader::primitives(std::int64_t mesh) {
    if (auto found = decoded_.find(mesh); found != decoded_.end())
        return found->second;
    std::vector<Primitive> result;
    const Value* list = meshes_[std::size_t(mesh)]->find("primitives");
    if (list && list->isArray()) {
        for (const auto& p : list->items()) {
            if (!p.isObject())
                continue;
            // Mode 4 is a plain triangle list, also the default when the mode is absent. Strips,
            // fans, lines and points are left out without an error.
            if (const Value* mode = p.find("mode"); mode && integer(mode) && *integer(mode) != 4)
                continue;
            const Value* attributes = p.find("attributes");
            if (!attributes || !attributes->isObject())
                continue;
            bool allIntegers = true;
            // One attribute that isn't an integer drops the primitive, even if the attribute is
            // one this reader has no use for.
            for (const auto& member : attributes->members())
                allIntegers = allIntegers && integer(&member.second).has_value();
            const auto position = integer(attributes->find("POSITION"));
            if (!allIntegers || !position)
                continue;
            Primitive primitive;
            primitive.positions = floats(*position);
            if (const auto normal = integer(attributes->find("NORMAL"))) {
                primitive.normals = floats(*normal);
                // Normals are paired with positions by number, so a differing count makes them
                // useless; clearing them has them generated below.
                if (primitive.normals.size() != primitive.positions.size())
                    primitive.normals.clear();
            }
            if (const auto index = integer(p.find("indices"))) {
                primitive.indices = indices(*index, primitive.positions.size());
            } else {
                // Without indices the vertices are taken in order, three to a triangle, which is
                // the index list 0, 1, 2 and so on.
                primitive.indices.resize(primitive.positions.size());
                for (std::size_t i = 0; i < primitive.indices.size(); ++i)
                    primitive.indices[i] = std::uint32_t(i);
            }
            if (primitive.indices.size() < 3)
                continue;
            primitive.material = material(p);
            if (primitive.normals.empty()) {
                // Generated once, before placement: placements only rotate them.
                ModelAsset::Mesh mesh;
                // The arrays are lent to a temporary mesh by move, so nothing large is copied, and
                // all three must be moved back. Inside this block `mesh` is that temporary, not
                // the index used as the key at the end.
                mesh.positions = std::move(primitive.positions);
                mesh.submeshes.push_back({ModelAsset::GeometryType::triangles, std::move(primitive.indices), {}});
                MeshBuilder::addNormals(mesh);
                primitive.positions = std::move(mesh.positions);
                primitive.normals = std::move(mesh.normals);
                primitive.indices = std::move(mesh.submeshes[0].indices);
            }
            result.push_back(std::move(primitive));
        }
    }
    return decoded_.emplace(mesh, std::move(result)).first->second;
}

// The inverse transpose of the upper-left 3x3, for normals; none when the block is singular.
std::optional<std::array<float, 9>> normalMatrix(const Matrix4& m) {
    // Read by columns, so a, b, c is the matrix's first row. The translation in m[12] to m[14] is
    // left out because a direction has no place.
    const double a = m[0], b = m[4], c = m[8], d = m[1], e = m[5], f = m[9], g = m[2], h = m[6], i = m[10];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    // For a scale of (2, 1, 1) the determinant is 2 and the result is the diagonal 0.5, 1, 1: a
    // normal (1, 1, 0) becomes (0.5, 1, 0), which still stands upright on the stretched surface,
    // as (2, 1, 0) would not.
    if (det == 0 || !std::isfinite(det))
        return std::nullopt;
    // Rows of the inverse transpose, laid out so that n' = N * n with N row-major.
    return std::array<float, 9>{float((e * i - f * h) / det), float((f * g - d * i) / det), float((d * h - e * g) / det),
                                float((c * h - b * i) / det), float((a * i - c * g) / det), float((b * g - a * h) / det),
                                float((b * f - c * e) / det), float((c * d - a * f) / det), float((a * e - b * d) / det)};
}

// Appends one output mesh for each primitive of the mesh, all under the same name. The cached
// primitives are only read, since a later placement may need them again.
void Reader::add(std::int64_t mesh, const Matrix4& transform) {
    if (mesh < 0 || mesh >= std::int64_t(meshes_.size()))
        damaged();
    const auto& list = primitives(mesh);
    const Value* nameValue = meshes_[std::size_t(mesh)]->find("name");
    const std::string name =
        nameValue && nameValue->isString() ? std::string(nameValue->text()) : "mesh" + std::to_string(mesh);
    const bool moved = !MeshBuilder::isIdentity(transform);
    const auto normalTransform = normalMatrix(transform);
    for (const auto& primitive : list) {
        // Counted before anything is allocated for this placement, so a small mesh placed very
        // often is stopped by its total.
        vertexBudget_ += primitive.positions.size();
        if (vertexBudget_ > maxVertices)
            throw BakeError::document(name_ + " has more than 20 million vertices.");
        triangleIndices_ += primitive.indices.size();
        if (triangleIndices_ > maxTriangleIndices)
            throw BakeError::document(name_ + " has more than 20 million triangles.");
        ModelAsset::Mesh out;
        out.name = name;
        out.positions.reserve(primitive.positions.size());
        for (const auto& p : primitive.positions) {
            const Float3 q = moved ? MeshBuilder::transformPoint(transform, p) : p;
            // Tested for untransformed points too, so a NaN or infinity stored in the file is
            // caught as well as one that the matrix produces.
            if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2]))
                damaged();
            out.positions.push_back(q);
        }
        if (!primitive.normals.empty()) {
            out.normals.reserve(primitive.normals.size());
            for (const auto& n : primitive.normals) {
                Float3 r = n;
                // Normals stay as they are when the matrix has no inverse, and a zero normal has
                // no direction to turn.
                if (moved && normalTransform && n[0] * n[0] + n[1] * n[1] + n[2] * n[2] > 0) {
                    const auto& N = *normalTransform;
                    r = {N[0] * n[0] + N[1] * n[1] + N[2] * n[2], N[3] * n[0] + N[4] * n[1] + N[5] * n[2],
                         N[6] * n[0] + N[7] * n[1] + N[8] * n[2]};
                }
                // Squares are summed in double because they can exceed a float: 1e30 squared is
                // 1e60. A normal without a usable length becomes zero and does not fail the file.
                const double length = std::sqrt(double(r[0]) * r[0] + double(r[1]) * r[1] + double(r[2]) * r[2]);
                if (length > 0 && std::isfinite(length))
                    r = {float(r[0] / length), float(r[1] / length), float(r[2] / length)};
                else
                    r = {0, 0, 0};
                out.normals.push_back(r);
            }
        }
        out.submeshes.push_back({ModelAsset::GeometryType::triangles, primitive.indices, primitive.material});
        asset_.meshes.push_back(std::move(out));
    }
}

} // namespace

ModelAsset read(std::string_view bytes, std::string_view name, const std::filesystem::path& folder) {
    return Reader(bytes, name, folder).run();
}

ModelAsset read(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // An empty result stands for a file over the limit. The bytes stay in this local for the whole
    // call below, which only views them.
    const auto bytes = ModelFiles::read(path, maxFileBytes);
    if (!bytes)
        throw BakeError::document(name + " is larger than 512 MB.");
    // A bare file name has an empty parent path, but an empty folder makes sibling() refuse
    // references to other files, so the current folder is named explicitly.
    return read(*bytes, name, path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
}

} // namespace KilnhouseCore::GLTFReader
