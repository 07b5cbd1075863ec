/*
 * Turns VRML and X3D scenes into OBJ text by flattening them into one triangle mesh in world
 * coordinates and printing that. The extension picks the parser. Classic text is cut into tokens,
 * built into a node tree and then walked; XML is converted while it is parsed, with a stack of
 * matrices and one pending geometry. Both feed the same Builder, which places points, checks
 * indices and throws once the budget is spent. Tokens, node types and field names refer to the
 * source text, so it has to outlive the classic parse.
 */
#include "KilnhouseCore/Models/VRMLModels.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/MeshBuilder.h"
#include "KilnhouseCore/Models/ModelFiles.h"
#include "KilnhouseCore/Models/ModelText.h"
#include "Platform/UTF8.h"
#include "Platform/XMLEvents.h"

namespace KilnhouseCore::VRMLModels {

namespace fs = std::filesystem;

namespace {

// A whole token as a 32-bit float; magnitudes beyond a float's range give infinity, as a float parser
// does, so that the point list holding them is dropped rather than shifted.
std::optional<float> number(std::string_view text) {
    // from_chars rejects a leading plus, so it is taken off here. A second sign is refused first,
    // because "+-5" would otherwise read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-'))
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    float value = 0;
    // The parse has to use up the whole token: "1.5m" stops before the m and "0x10" after the 0,
    // so both count as words. The classic parser relies on this to tell data from names.
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (result.ptr != end)
        return std::nullopt;
    // A range error leaves value unset, so the token is read again as a double. 1e-50 fits there
    // and becomes 0 in the cast; 1e400 doesn't fit either and becomes infinity, with its sign
    // taken from the text.
    if (result.ec == std::errc::result_out_of_range) {
        double wide = 0;
        const auto again = std::from_chars(text.data(), end, wide);
        if (again.ec == std::errc::result_out_of_range)
            return text.starts_with('-') ? -std::numeric_limits<float>::infinity()
                                         : std::numeric_limits<float>::infinity();
        return float(wide);
    }
    if (result.ec != std::errc())
        return std::nullopt;
    return value;
}

// An index carried as a float, or -1 (out of range) when it has no integer value.
std::int64_t indexOf(float value) {
    // Casting a NaN or a float outside the 64-bit range is undefined, so those become -1 first;
    // 9.2e18 lies just below 2^63. Fractions are cut toward zero: 2.7 gives 2.
    if (!std::isfinite(value) || std::fabs(value) > 9.2e18f)
        return -1;
    return std::int64_t(value);
}

// Collects the placed geometry of one file and counts what it costs. mesh.triangles holds three
// position indices per triangle. name_ is a reference, so the caller's string has to live as long
// as the Builder.
class Builder {
  public:
    Builder(const std::string& name, const Budget& budget) : name_(name), budget_(budget) {}

    [[noreturn]] void tooLarge() const { throw BakeError::document(name_ + " is too large to read."); }

    // The count adds up over the whole file, so many small steps run out just as one large one
    // does. Reaching the budget exactly is still allowed; one unit more throws.
    void work(std::size_t units) {
        work_ += units;
        if (work_ > budget_.work)
            tooLarge();
    }

    // Indices are local to points. With polygons set they form faces ended by a negative value;
    // otherwise they are taken three at a time, or the points themselves are when there are no
    // indices, and one or two left over are ignored. Points that no face uses stay in the mesh.
    void add(std::span<const float> points, std::span<const std::int64_t> indices, bool polygons,
             const Matrix4& matrix) {
        // Charged before anything is allocated. The extra 1 makes even an empty set cost something
        // when it is reused again and again.
        work(points.size() / 3 + indices.size() + 1);
        const std::size_t n = points.size() / 3;
        // Points are placed in a list of their own so that a bad coordinate can end the call with
        // the mesh unchanged. Testing them after the transform also catches finite input that
        // overflows in the multiplication.
        std::vector<Float3> placed;
        placed.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Float3 p =
                MeshBuilder::transformPoint(matrix, {points[3 * i], points[3 * i + 1], points[3 * i + 2]});
            // A point list holding a non-finite coordinate contributes nothing.
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                return;
            placed.push_back(p);
        }
        if (mesh.positions.size() + n > budget_.vertices)
            tooLarge();
        // Read before the insert, so it is the position of this list's first point. With 8
        // positions already in the mesh, local index 2 becomes 10.
        const auto base = std::uint32_t(mesh.positions.size());
        mesh.positions.insert(mesh.positions.end(), placed.begin(), placed.end());
        const auto inRange = [&](std::int64_t index) { return index >= 0 && std::uint64_t(index) < n; };
        const auto push = [&](std::int64_t a, std::int64_t b, std::int64_t c) {
            if (mesh.triangles.size() + 3 > budget_.indices)
                tooLarge();
            mesh.triangles.insert(mesh.triangles.end(), {base + std::uint32_t(a), base + std::uint32_t(b),
                                                         base + std::uint32_t(c)});
        };
        if (!polygons) {
            if (indices.empty()) {
                for (std::size_t i = 0; i + 3 <= n; i += 3)
                    push(std::int64_t(i), std::int64_t(i + 1), std::int64_t(i + 2));
                return;
            }
            for (std::size_t i = 0; i + 3 <= indices.size(); i += 3)
                if (inRange(indices[i]) && inRange(indices[i + 1]) && inRange(indices[i + 2]))
                    push(indices[i], indices[i + 1], indices[i + 2]);
            return;
        }
        std::size_t start = 0;
        bool valid = true;
        // The loop runs one step past the end, where a made-up -1 closes a last face that has no
        // terminator. Faces are cut as a fan around their first corner: 0 1 2 3 -1 closes at i = 4
        // with start = 0 and gives 0 1 2 and 0 2 3. Two terminators in a row enclose an empty
        // face, which adds nothing.
        for (std::size_t i = 0; i <= indices.size(); ++i) {
            const std::int64_t index = i < indices.size() ? indices[i] : -1;
            if (index >= 0) {
                valid = valid && inRange(index);
                continue;
            }
            // A face ends at any negative value; one too short or naming a missing point is dropped.
            if (valid && i - start >= 3)
                for (std::size_t k = start + 1; k + 1 < i; ++k)
                    push(indices[start], indices[k], indices[k + 1]);
            start = i + 1;
            valid = true;
        }
    }

    Mesh mesh;

  private:
    const std::string& name_;
    Budget budget_;
    std::size_t work_ = 0;
};

// ---- Classic encoding ----

struct Node;
using NodePtr = std::shared_ptr<Node>;

// What the walk reads of a field: its numbers and its nodes in order; words leave both empty.
struct Value {
    std::vector<float> numbers;
    std::vector<NodePtr> nodes;
};

// Nodes are shared, so one DEF node can hang under several parents without being copied. When a
// field is repeated, the later value replaces the earlier one.
struct Node {
    std::string_view type;
    std::unordered_map<std::string_view, Value> fields;

    const Value* field(std::string_view name) const {
        const auto found = fields.find(name);
        return found == fields.end() ? nullptr : &found->second;
    }
};

// Two 32-bit offsets take half the room of a string_view on a 64-bit platform, which matters at up
// to tokenLimit tokens. They need a text shorter than 4 GB.
struct Token {
    std::uint32_t start;
    std::uint32_t length;
};

class ClassicParser {
  public:
    ClassicParser(std::string_view text, const std::string& name, const Budget& budget)
        : text_(text), builder_(name, budget) {}

    // Works once per parser, since the mesh is moved out at the end. Stray words at the top level
    // become nodes without fields, and the walk gets nothing from them.
    Mesh parse() {
        tokenize();
        std::vector<NodePtr> roots;
        while (cursor_ < tokens_.size()) {
            const std::size_t before = cursor_;
            if (NodePtr node = parseNode(0))
                roots.push_back(std::move(node));
            if (cursor_ == before)
                ++cursor_;
        }
        for (const NodePtr& root : roots)
            walk(*root, identityMatrix, 0);
        return std::move(builder_.mesh);
    }

  private:
    std::string_view token(std::size_t i) const { return text_.substr(tokens_[i].start, tokens_[i].length); }
    bool has(std::size_t i) const { return i < tokens_.size(); }

    // Both cuts shorten a line at its end, so lineStart plus the place in the line is still the
    // place in the whole text. Braces and brackets are tokens even without spaces around them:
    // "point[1" gives "point", "[" and "1".
    void tokenize() {
        std::size_t at = 0;
        while (at < text_.size()) {
            std::size_t feed = text_.find('\n', at);
            if (feed == std::string_view::npos)
                feed = text_.size();
            std::string_view line = text_.substr(at, feed - at);
            const std::size_t lineStart = at;
            at = feed + 1;
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            const std::size_t hash = line.find('#');
            // A "#" after a quotation mark may sit inside a string (a url), so that line stays whole.
            if (hash != std::string_view::npos && line.substr(0, hash).find('"') == std::string_view::npos)
                line = line.substr(0, hash);
            std::size_t start = std::string_view::npos;
            const auto flush = [&](std::size_t end) {
                if (start != std::string_view::npos) {
                    if (tokens_.size() >= tokenLimit)
                        builder_.tooLarge();
                    tokens_.push_back({std::uint32_t(lineStart + start), std::uint32_t(end - start)});
                    start = std::string_view::npos;
                }
            };
            for (std::size_t i = 0; i < line.size(); ++i) {
                const char c = line[i];
                if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
                    flush(i);
                } else if (c == '{' || c == '}' || c == '[' || c == ']') {
                    flush(i);
                    if (tokens_.size() >= tokenLimit)
                        builder_.tooLarge();
                    tokens_.push_back({std::uint32_t(lineStart + i), 1});
                } else if (start == std::string_view::npos) {
                    start = i;
                }
            }
            flush(line.size());
        }
    }

    // Reads the node at the cursor. Null means it is nested too deeply, the text ends early, or a
    // USE names nothing defined so far. Each nested node adds two to depth, one here and one in
    // parseValue, so 200 stands for 100 nested nodes.
    NodePtr parseNode(int depth) {
        if (depth >= 200 || !has(cursor_))
            return nullptr;
        std::optional<std::string_view> def;
        if (token(cursor_) == "DEF" && has(cursor_ + 1)) {
            def = token(cursor_ + 1);
            cursor_ += 2;
            if (!has(cursor_))
                return nullptr;
        }
        if (token(cursor_) == "USE" && has(cursor_ + 1)) {
            const std::string_view used = token(cursor_ + 1);
            cursor_ += 2;
            const auto found = defs_.find(used);
            return found == defs_.end() ? nullptr : found->second;
        }
        auto node = std::make_shared<Node>();
        node->type = token(cursor_);
        ++cursor_;
        if (!has(cursor_) || token(cursor_) != "{")
            return node;
        ++cursor_;
        while (has(cursor_) && token(cursor_) != "}") {
            const std::string_view field = token(cursor_);
            ++cursor_;
            // A ROUTE inside a node is followed by its source, TO and its target, three tokens
            // that must not be taken for fields.
            if (field == "ROUTE") {
                cursor_ += 3;
                continue;
            }
            node->fields[field] = parseValue(depth + 1);
        }
        ++cursor_;
        // Recorded after the body has been read, so a USE inside the node can't find the node
        // itself and the walk meets no cycles. When a name is defined again, earlier USEs keep the
        // older node and later ones get the new one.
        if (def)
            defs_[*def] = node;
        return node;
    }

    Value parseValue(int depth) {
        Value value;
        if (!has(cursor_))
            return value;
        const std::string_view t = token(cursor_);
        if (t == "[") {
            ++cursor_;
            while (has(cursor_) && token(cursor_) != "]") {
                const std::string_view item = token(cursor_);
                if (const auto f = number(item)) {
                    value.numbers.push_back(*f);
                    ++cursor_;
                    continue;
                }
                // A word starts a node if a brace follows it or if it is DEF or USE. Other words
                // in the list are passed over one token at a time.
                if (has(cursor_ + 1) && (token(cursor_ + 1) == "{" || item == "DEF" || item == "USE")) {
                    if (NodePtr node = parseNode(depth + 1)) {
                        value.nodes.push_back(std::move(node));
                        continue;
                    }
                }
                // A word; after a failed node parse, the token now under the cursor.
                if (!has(cursor_))
                    break;
                ++cursor_;
            }
            ++cursor_;
            return value;
        }
        // Without brackets, the value ends at the first token that isn't a number: in "translation
        // 1 2 3 children [" it takes three numbers and leaves the cursor on "children", the next
        // field's name.
        if (const auto f = number(t)) {
            value.numbers.push_back(*f);
            ++cursor_;
            while (has(cursor_)) {
                const auto more = number(token(cursor_));
                if (!more)
                    break;
                value.numbers.push_back(*more);
                ++cursor_;
            }
            return value;
        }
        if (t == "DEF" || t == "USE" || (has(cursor_ + 1) && token(cursor_ + 1) == "{")) {
            if (NodePtr node = parseNode(depth + 1)) {
                value.nodes.push_back(std::move(node));
                return value;
            }
        }
        ++cursor_;
        return value;
    }

    // A missing field gives an empty span, which transform takes as a part to leave out and add as
    // no points or indices. The span borrows from the node.
    static std::span<const float> floats(const Value* value) {
        return value ? std::span<const float>(value->numbers) : std::span<const float>();
    }

    // A shared node is walked again for each USE, with the matrix of the parent it is reached
    // through. The walk needs a depth limit of its own: DEF nodes that each USE the one before
    // form a chain far deeper than the nesting in the text.
    void walk(const Node& node, const Matrix4& matrix, int depth) {
        if (depth > 99)
            return;
        builder_.work(1);
        Matrix4 current = matrix;
        if (node.type == "Transform")
            current = MeshBuilder::multiply(matrix, transform(floats(node.field("translation")),
                                                              floats(node.field("rotation")),
                                                              floats(node.field("scale"))));
        const bool faceSet = node.type == "IndexedFaceSet";
        if (faceSet || node.type == "IndexedTriangleSet") {
            std::span<const float> points;
            if (const Value* coord = node.field("coord"); coord && !coord->nodes.empty())
                points = floats(coord->nodes.front()->field("point"));
            const std::span<const float> raw = floats(node.field(faceSet ? "coordIndex" : "index"));
            // Charged before the index copy is allocated, so a long list reused many times meets
            // the budget first.
            builder_.work(raw.size());
            std::vector<std::int64_t> indices(raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i)
                indices[i] = indexOf(raw[i]);
            builder_.add(points, indices, faceSet, current);
            return;
        }
        // Nodes that aren't a Transform hand the matrix on unchanged. Alternatives under "choice"
        // and "level" are all converted, not just one of them.
        for (const char* field : {"children", "geometry", "choice", "level"})
            if (const Value* value = node.field(field))
                for (const NodePtr& child : value->nodes)
                    walk(*child, current, depth + 1);
    }

    std::string_view text_;
    Builder builder_;
    std::vector<Token> tokens_;
    std::size_t cursor_ = 0;
    std::unordered_map<std::string_view, NodePtr> defs_;
};

// ---- XML encoding ----

std::vector<float> numbers(std::optional<std::string_view> text) {
    std::vector<float> out;
    if (!text)
        return out;
    // start marks the token being read, or npos between tokens. The last token has no separator
    // after it, hence the flush behind the loop.
    std::size_t start = std::string_view::npos;
    const auto flush = [&](std::size_t end) {
        if (start != std::string_view::npos) {
            if (const auto f = number(text->substr(start, end - start)))
                out.push_back(*f);
            start = std::string_view::npos;
        }
    };
    for (std::size_t i = 0; i < text->size(); ++i) {
        const char c = (*text)[i];
        if (c == ' ' || c == ',' || c == '\n' || c == '\t')
            flush(i);
        else if (start == std::string_view::npos)
            start = i;
    }
    flush(text->size());
    return out;
}

std::vector<std::int64_t> indicesOf(std::optional<std::string_view> text) {
    const std::vector<float> raw = numbers(text);
    std::vector<std::int64_t> out(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
        out[i] = indexOf(raw[i]);
    return out;
}

// Kept in local coordinates, before a matrix is applied, so that a later USE can place it with the
// matrix in force there.
struct StoredGeometry {
    std::vector<float> points;
    std::vector<std::int64_t> indices;
    bool polygons = false;
};

} // namespace

// Each group of four values is a column, so the translation sits in 12 to 14. Scale comes last in
// the product and so acts on a point first, then the rotation, then the translation.
Matrix4 transform(std::span<const float> translation, std::span<const float> rotation,
                  std::span<const float> scale) {
    Matrix4 m = identityMatrix;
    if (translation.size() >= 3) {
        m[12] = translation[0];
        m[13] = translation[1];
        m[14] = translation[2];
    }
    if (rotation.size() >= 4 && rotation[3] != 0) {
        const float length =
            std::sqrt(rotation[0] * rotation[0] + rotation[1] * rotation[1] + rotation[2] * rotation[2]);
        // The axis may have any length, as it is divided out here. An axis of zero or non-finite
        // length has no direction, and the rotation is left out.
        if (length > 0 && std::isfinite(length)) {
            const float half = rotation[3] / 2;
            const float s = std::sin(half);
            const float x = rotation[0] / length * s, y = rotation[1] / length * s,
                        z = rotation[2] / length * s;
            const float w = std::cos(half);
            // The matrix of the unit quaternion x, y, z, w. For axis 0 0 1 and angle pi/2, z and w
            // are both about 0.707, so the first column is 1 - 2 * 0.5 = 0, then 2 * 0.5 = 1, then
            // 0: the x axis turns onto the y axis.
            const Matrix4 r = {1 - 2 * (y * y + z * z),
                               2 * (x * y + z * w),
                               2 * (x * z - y * w),
                               0,
                               2 * (x * y - z * w),
                               1 - 2 * (x * x + z * z),
                               2 * (y * z + x * w),
                               0,
                               2 * (x * z + y * w),
                               2 * (y * z - x * w),
                               1 - 2 * (x * x + y * y),
                               0,
                               0,
                               0,
                               0,
                               1};
            m = MeshBuilder::multiply(m, r);
        }
    }
    if (scale.size() >= 3) {
        const Matrix4 s = {scale[0], 0, 0, 0, 0, scale[1], 0, 0, 0, 0, scale[2], 0, 0, 0, 0, 1};
        m = MeshBuilder::multiply(m, s);
    }
    return m;
}

// ext comes without its dot. A classic header has to open the file, while the XML marks may stand
// anywhere in the examined bytes; for "x3d" an XML declaration alone is enough.
bool isVRML(std::span<const std::uint8_t> head, std::string_view ext) {
    const std::string text = Platform::lossyUTF8(std::string_view(reinterpret_cast<const char*>(head.data()),
                                                                  std::min<std::size_t>(head.size(), 256)));
    const std::string_view view = text;
    if (ext == "wrl" || ext == "vrml")
        return view.starts_with("#VRML V2.0") || view.starts_with("#VRML V1.0") || view.starts_with("#X3D");
    if (ext == "x3dv")
        return view.starts_with("#X3D");
    if (ext == "x3d")
        return view.find("<X3D") != std::string_view::npos ||
               view.find("<!DOCTYPE X3D") != std::string_view::npos ||
               view.find("<?xml") != std::string_view::npos;
    return false;
}

Mesh vrml(std::string_view text, const std::string& name, const Budget& budget) {
    return ClassicParser(text, name, budget).parse();
}

Mesh x3d(std::string_view bytes, const std::string& name, const Budget& budget) {
    Builder builder(name, budget);
    std::vector<Matrix4> stack{identityMatrix};
    struct Pending {
        std::vector<std::int64_t> indices;
        bool polygons = false;
    };
    // In XML the indices are on the geometry element and the points on the Coordinate inside it,
    // so the indices wait here until the points arrive.
    std::optional<Pending> pending;
    std::optional<std::string> pendingDEF;
    std::map<std::string, std::shared_ptr<const StoredGeometry>, std::less<>> defs;
    using Platform::XMLEvents::attribute;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view element, const Platform::XMLEvents::Attributes& attributes) {
        builder.work(1);
        const auto def = [&]() -> std::optional<std::string> {
            if (const auto value = attribute(attributes, "DEF"))
                return std::string(*value);
            return std::nullopt;
        };
        if (element == "Transform") {
            const std::vector<float> t = numbers(attribute(attributes, "translation"));
            const std::vector<float> r = numbers(attribute(attributes, "rotation"));
            const std::vector<float> s = numbers(attribute(attributes, "scale"));
            stack.push_back(MeshBuilder::multiply(stack.back(), transform(t, r, s)));
        } else if (element == "IndexedFaceSet") {
            pending = Pending{indicesOf(attribute(attributes, "coordIndex")), true};
            pendingDEF = def();
            // The stored polygons flag goes along with the geometry, because the DEF may have been
            // on a triangle set. An unknown name adds nothing.
            if (const auto use = attribute(attributes, "USE")) {
                const auto found = defs.find(*use);
                if (found != defs.end())
                    builder.add(found->second->points, found->second->indices, found->second->polygons,
                                stack.back());
            }
        } else if (element == "IndexedTriangleSet") {
            pending = Pending{indicesOf(attribute(attributes, "index")), false};
            pendingDEF = def();
        } else if (element == "TriangleSet") {
            pending = Pending{{}, false};
            pendingDEF = def();
        } else if (element == "Coordinate" && pending) {
            std::vector<float> points = numbers(attribute(attributes, "point"));
            // The geometry is added first, since storing it moves the points and indices away.
            // After the reset, a second Coordinate in the same geometry is ignored.
            builder.add(points, pending->indices, pending->polygons, stack.back());
            if (pendingDEF)
                defs[*pendingDEF] = std::make_shared<const StoredGeometry>(
                    StoredGeometry{std::move(points), std::move(pending->indices), pending->polygons});
            pending.reset();
        }
    };
    handlers.onEnd = [&](std::string_view element) {
        // The identity at the bottom is kept, so stack.back() is valid throughout the parse.
        if (element == "Transform" && stack.size() > 1)
            stack.pop_back();
    };
    if (!Platform::XMLEvents::parse(bytes, handlers, fileLimit))
        throw BakeError::document(name + " isn't valid X3D.");
    return std::move(builder.mesh);
}

// Positions are written in mesh order, including those no face uses, so a face can name its points
// by index. OBJ counts from 1: the triangle 0 1 2 becomes "f 1 2 3".
std::string objText(const Mesh& mesh, const std::string& name) {
    std::string out;
    out.reserve(mesh.positions.size() * 36 + mesh.triangles.size() * 8 + name.size() + 32);
    out += "# Converted from " + name + " by Calyxa\n";
    for (const Float3& p : mesh.positions) {
        out += "v ";
        ModelText::appendFloat(out, p[0]);
        out += ' ';
        ModelText::appendFloat(out, p[1]);
        out += ' ';
        ModelText::appendFloat(out, p[2]);
        out += '\n';
    }
    char buffer[16];
    for (std::size_t t = 0; t + 3 <= mesh.triangles.size(); t += 3) {
        out += 'f';
        for (int k = 0; k < 3; ++k) {
            out += ' ';
            // Widened to 64 bits before 1 is added, so the largest 32-bit index can't wrap to 0.
            // Its ten digits fit the buffer.
            const auto result =
                std::to_chars(buffer, buffer + sizeof buffer, std::uint64_t(mesh.triangles[t + k]) + 1);
            out.append(buffer, result.ptr);
        }
        out += '\n';
    }
    return out;
}

std::string obj(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::optional<std::string> bytes = ModelFiles::read(path, fileLimit);
    if (!bytes)
        throw BakeError::document(name + " is larger than 256 MB.");
    std::string ext = path.extension().string();
    for (char& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    Mesh mesh;
    if (ext == ".x3d") {
        mesh = x3d(*bytes, name);
    } else {
        // The parser's views point into text, but the mesh it returns owns its data, so text may
        // end with this block.
        const std::string text = Platform::lossyUTF8(*bytes);
        mesh = vrml(text, name);
    }
    // A scene that has points but no usable triangle fails here too.
    if (mesh.triangles.empty())
        throw BakeError::document(
            name + " has no faces Calyxa can read. Boxes, spheres and other primitives aren't converted.");
    return objText(mesh, name);
}

} // namespace KilnhouseCore::VRMLModels
