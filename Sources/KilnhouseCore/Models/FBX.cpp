/*
 * Reads triangle geometry from FBX files in both their binary and their text form. The leading
 * magic picks the parser, and either parser yields the same kind of Node tree, in which only
 * vertex and polygon index records carry numbers. A walk over that tree gathers the points of its
 * Geometry nodes into one shared list and cuts their polygons into triangles whose indices are
 * shifted to match. The binary parser throws on structural damage, while the text parser skips
 * most lines it can't use.
 */
#include "KilnhouseCore/Models/FBX.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <zlib.h>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/MeshBuilder.h"
#include "KilnhouseCore/Models/ModelFiles.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::FBX {

namespace fs = std::filesystem;

namespace {

// Twenty characters, the two closing spaces included; a file that starts otherwise is parsed as
// text.
constexpr std::string_view magic("Kaydara FBX Binary  ", 20);
constexpr std::uint64_t maxProperties = 9'999'999;
// At 8 bytes an element this caps one array at 799,999,992 bytes, so count times width can't
// overflow 64 bits.
constexpr std::uint64_t maxElements = 99'999'999;

enum class Kept { none, reals, ints };

// The name alone decides, before any property is read. Records with other names keep their name
// and children but none of their values.
Kept keptFor(std::string_view name) {
    if (name == "Vertices")
        return Kept::reals;
    if (name == "PolygonVertexIndex")
        return Kept::ints;
    return Kept::none;
}

// A real as a polygon index; values without one make the file damaged.
std::optional<std::int64_t> truncated(double value) {
    if (!std::isfinite(value) || value <= -9.3e18 || value >= 9.3e18)
        return std::nullopt;
    return std::int64_t(value);
}

// The properties of one record as the walk reduces them: a leading list is taken whole, otherwise the
// scalars are collected in order and later lists are passed over.
class Reduction {
  public:
    explicit Reduction(Kept kept) : kept_(kept) {}
    bool wanted() const { return kept_ != Kept::none; }

    void scalar(std::int64_t value) {
        if (kept_ == Kept::reals && !leadingList_)
            reals_.push_back(double(value));
        else if (kept_ == Kept::ints && !leadingList_)
            ints_.push_back(value);
        first_ = false;
    }
    // False when a real has no integer value.
    bool scalar(double value) {
        if (kept_ == Kept::reals && !leadingList_)
            reals_.push_back(value);
        else if (kept_ == Kept::ints && !leadingList_) {
            // The fraction is cut off, so 7.9 is stored as 7.
            const auto integer = truncated(value);
            if (!integer)
                return false;
            ints_.push_back(*integer);
        }
        first_ = false;
        return true;
    }
    // A property that is passed over still uses up the leading place, so a list that follows it
    // isn't taken.
    void other() { first_ = false; }
    void realList(std::vector<double> list) {
        if (first_ && kept_ == Kept::reals) {
            reals_ = std::move(list);
            leadingList_ = true;
        }
        first_ = false;
    }
    void intList(std::vector<std::int64_t> list) {
        if (first_ && kept_ == Kept::ints) {
            ints_ = std::move(list);
            leadingList_ = true;
        }
        first_ = false;
    }
    // Lets the parser ask before decoding, so that a list nobody will keep costs no conversion or
    // inflating.
    bool wantsList(bool reals) const {
        return first_ && ((reals && kept_ == Kept::reals) || (!reals && kept_ == Kept::ints));
    }
    // Moves the numbers out, so it must come last, after every property of the record has been
    // seen.
    void into(Node& node) {
        node.reals = std::move(reals_);
        node.ints = std::move(ints_);
    }

  private:
    Kept kept_;
    bool first_ = true;
    bool leadingList_ = false;
    std::vector<double> reals_;
    std::vector<std::int64_t> ints_;
};

class BinaryParser {
  public:
    // Holds a view of the bytes and a reference to the name; both must outlive the parser.
    BinaryParser(std::string_view bytes, const std::string& name) : bytes_(bytes), name_(name) {}

    std::vector<Node> parse() {
        if (bytes_.size() < 28)
            damaged();
        // The version is the four bytes from offset 23. From 7500 on, the record header fields are
        // 8 bytes wide instead of 4; the bytes 4C 1D 00 00 read as 7500 and so select the wide
        // form.
        wide_ = u32(23) >= 7500;
        std::vector<Node> nodes;
        // The 27-byte header plus a 13-byte null record leave no room here for a real record. The
        // list comes back empty, and read refuses the file later for having no triangles.
        if (bytes_.size() < 41)
            return nodes;
        cursor_ = 27;
        // Thirteen bytes is a null record with narrow fields. The loop ends at a null record or
        // once no more than that many bytes remain.
        const std::size_t limit = bytes_.size() - 13;
        do {
            std::optional<Node> node = record(0, bytes_.size());
            if (!node)
                break;
            nodes.push_back(std::move(*node));
        } while (cursor_ < limit);
        return nodes;
    }

  private:
    [[noreturn]] void damaged() const { throw BakeError::document(name_ + " is a damaged FBX file."); }

    void need(std::uint64_t count) const {
        // Compared by subtraction, because cursor_ + count could wrap around for a huge count and
        // pass.
        if (cursor_ > bytes_.size() || count > bytes_.size() - cursor_)
            damaged();
    }
    // Lowest byte first whatever the host's own order: the bytes 10 27 give 0x2710, which is
    // 10000. It checks no bounds, so callers must do that first.
    std::uint64_t le(std::size_t at, std::size_t width) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value |= std::uint64_t(static_cast<unsigned char>(bytes_[at + i])) << (8 * i);
        return value;
    }
    std::uint32_t u32(std::size_t at) const {
        if (at > bytes_.size() || bytes_.size() - at < 4)
            damaged();
        return std::uint32_t(le(at, 4));
    }
    std::uint64_t take(std::size_t width) {
        need(width);
        const std::uint64_t value = le(cursor_, width);
        cursor_ += width;
        return value;
    }

    // One record; none for the null record that ends a list. `parentEnd` bounds where it may end.
    std::optional<Node> record(int depth, std::uint64_t parentEnd) {
        if (depth >= maxDepth)
            damaged();
        const std::size_t start = cursor_;
        const std::size_t field = wide_ ? 8 : 4;
        // This is an offset from the start of the file, not a length, so it can be compared with
        // cursor_ directly.
        const std::uint64_t end = take(field);
        const std::uint64_t propertyCount = take(field);
        // The byte length of the property list is only stepped over. Properties are decoded one by
        // one, and the later check against the end catches an overrun.
        take(field);
        const std::size_t nameLength = std::size_t(take(1));
        // The name length byte has been consumed by now, so the cursor stands just past the null
        // record, 13 bytes on in the narrow form and 25 in the wide one.
        if (end == 0)
            return std::nullopt;
        // An end at or before the start would read the same records again; one past the parent's end,
        // or one the properties overrun, would read bytes twice.
        if (end > bytes_.size() || end <= start || end > parentEnd || propertyCount > maxProperties)
            damaged();
        need(nameLength);
        Node node;
        node.name = Platform::lossyUTF8(bytes_.substr(cursor_, nameLength));
        cursor_ += nameLength;
        Reduction reduction(keptFor(node.name));
        for (std::uint64_t i = 0; i < propertyCount; ++i)
            property(reduction);
        if (cursor_ > end)
            damaged();
        reduction.into(node);
        // Whatever lies between the last property and the end is child records. Each gets this
        // record's end as its own bound, which keeps the ranges nested.
        while (cursor_ < end) {
            std::optional<Node> child = record(depth + 1, end);
            if (!child)
                break;
            node.children.push_back(std::move(*child));
        }
        // Jumping to the declared end skips anything left after the null record, so the next
        // sibling is read from the right place.
        cursor_ = std::size_t(end);
        return node;
    }

    // The code fixes how many bytes follow. An unknown code has an unknown size, so nothing after
    // it could be located and the file counts as damaged.
    void property(Reduction& reduction) {
        const char code = char(take(1));
        switch (code) {
        case 'C':
            reduction.scalar(std::int64_t(take(1)));
            return;
        case 'Y':
            reduction.scalar(std::int64_t(std::int16_t(take(2))));
            return;
        case 'I':
            reduction.scalar(std::int64_t(std::int32_t(take(4))));
            return;
        case 'L':
            reduction.scalar(std::int64_t(take(8)));
            return;
        case 'F':
            if (!reduction.scalar(double(std::bit_cast<float>(std::uint32_t(take(4))))))
                damaged();
            return;
        case 'D':
            if (!reduction.scalar(std::bit_cast<double>(take(8))))
                damaged();
            return;
        case 'S': {
            // The length comes from the file, so it is checked against the remaining bytes before
            // the cursor moves.
            const std::uint64_t length = take(4);
            need(length);
            cursor_ += length;
            reduction.other();
            return;
        }
        case 'R': {
            const std::uint64_t length = take(4);
            need(length);
            cursor_ += length;
            return;
        }
        case 'f':
        case 'd':
        case 'i':
        case 'l':
        case 'b':
        case 'c':
            array(code, reduction);
            return;
        default:
            damaged();
        }
    }

    void array(char code, Reduction& reduction) {
        const std::uint64_t count = take(4);
        const std::uint64_t encoding = take(4);
        const std::uint64_t stored = take(4);
        // The payload is cut out and the cursor moved past it before decoding, so the next
        // property is found whether or not this array is kept.
        need(stored);
        const std::string_view payload = bytes_.substr(cursor_, std::size_t(stored));
        cursor_ += std::size_t(stored);
        if (count > maxElements)
            damaged();
        // Booleans are one byte each in real files, whichever of the two codes marks them.
        const std::size_t width = code == 'd' || code == 'l' ? 8 : code == 'b' || code == 'c' ? 1 : 4;
        const std::uint64_t needed = count * width;
        const bool reals = code == 'f' || code == 'd';
        const bool keep = (code != 'b' && code != 'c') && reduction.wantsList(reals);
        std::string inflated;
        std::string_view elements;
        if (encoding == 1) {
            // Two bytes of zlib header are dropped before inflating, so at least one byte of
            // stream has to follow them.
            if (payload.size() < 3)
                damaged();
            // The total runs over the whole file and is charged before memory is allocated, so
            // many middling arrays are bounded just like one large one.
            inflatedBytes_ += needed;
            if (inflatedBytes_ > inflateBudget)
                damaged();
            // Arrays the walk never reads are only charged, not inflated: a file of compressed normals
            // or animation curves costs no time, and a bomb of them is refused at once.
            if (keep) {
                inflated.resize(std::size_t(needed));
                inflate(payload.substr(2), inflated.data(), needed);
                elements = inflated;
            }
        } else {
            // An uncompressed payload may be longer than its elements need, and the surplus is
            // ignored; a shorter one would be read past its end.
            if (payload.size() < needed)
                damaged();
            elements = payload.substr(0, std::size_t(needed));
        }
        if (!keep) {
            reduction.other();
            return;
        }
        if (reals) {
            std::vector<double> list(static_cast<std::size_t>(count));
            for (std::size_t i = 0; i < list.size(); ++i)
                list[i] = width == 8 ? std::bit_cast<double>(leOf(elements, i * 8, 8))
                                     : double(std::bit_cast<float>(std::uint32_t(leOf(elements, i * 4, 4))));
            reduction.realList(std::move(list));
        } else {
            std::vector<std::int64_t> list(static_cast<std::size_t>(count));
            for (std::size_t i = 0; i < list.size(); ++i)
                list[i] = width == 8 ? std::int64_t(leOf(elements, i * 8, 8))
                                     : std::int64_t(std::int32_t(std::uint32_t(leOf(elements, i * 4, 4))));
            reduction.intList(std::move(list));
        }
    }

    static std::uint64_t leOf(std::string_view bytes, std::size_t at, std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return value;
    }

    // Raw DEFLATE into exactly `needed` bytes; the stream's checksum isn't examined, and a stream that
    // yields fewer bytes is damage.
    void inflate(std::string_view stream, char* out, std::uint64_t needed) {
        z_stream z{};
        // Negative window bits tell zlib to expect bare DEFLATE without header or trailer; 15
        // allows the full 32 KB window.
        if (inflateInit2(&z, -15) != Z_OK)
            throw std::bad_alloc();
        // Ends the stream on the throwing paths below as well as on a normal return.
        struct Closer {
            z_stream* z;
            ~Closer() { inflateEnd(z); }
        } closer{&z};
        std::uint64_t produced = 0;
        std::size_t input = 0;
        while (produced < needed) {
            // zlib counts its buffers in uInt, so input and output are handed over in pieces of at
            // most 1 GiB and refilled on later rounds.
            if (z.avail_in == 0 && input < stream.size()) {
                const std::size_t chunk = std::min<std::size_t>(stream.size() - input, 1u << 30);
                z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + input));
                z.avail_in = uInt(chunk);
                input += chunk;
            }
            const std::uint64_t room = std::min<std::uint64_t>(needed - produced, 1u << 30);
            z.next_out = reinterpret_cast<Bytef*>(out + produced);
            z.avail_out = uInt(room);
            const int status = ::inflate(&z, Z_NO_FLUSH);
            produced += room - z.avail_out;
            if (status == Z_STREAM_END)
                break;
            // Running dry is accepted only while more input waits to be handed over. A truncated
            // stream therefore ends as damage instead of looping without progress.
            if (status != Z_OK && !(status == Z_BUF_ERROR && z.avail_in == 0 && input < stream.size()))
                damaged();
        }
        if (produced < needed)
            damaged();
    }

    std::string_view bytes_;
    const std::string& name_;
    bool wide_ = false;
    std::size_t cursor_ = 0;
    std::uint64_t inflatedBytes_ = 0;
};

// The whole text as a number of the type; from_chars takes no "+", so one leading "+" is stripped here.
template <class Number> std::optional<Number> numberText(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-'))
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    Number value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // Leftover characters fail the parse. "1.5" is thus not taken as the integer 1, and the caller
    // can go on to try it as a double.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string_view horizontalTrimmed(std::string_view text) {
    return Platform::trimmed(text);
}

// Empty pieces are dropped, so "1,,2," yields just 1 and 2, and a line may begin or end with a
// comma.
template <class Piece> void eachPiece(std::string_view text, Piece piece) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos)
            comma = text.size();
        if (comma > start)
            piece(text.substr(start, comma - start));
        start = comma + 1;
    }
}

} // namespace

std::vector<Node> binary(std::string_view bytes, const std::string& name) {
    return BinaryParser(bytes, name).parse();
}

// Works line by line: a line with a key adds a leaf, or opens a node if it ends in "{", and a lone
// "}" closes one. Text that fits nowhere is skipped. What throws is an index value without an
// integer form, or a file that yields no node at all.
std::vector<Node> ascii(std::string_view text, const std::string& name) {
    const auto damaged = [&] { throw BakeError::document(name + " is a damaged FBX file."); };
    Node root;
    // Open nodes, the root first; lines opening a node deeper than the walk reads are only counted.
    std::vector<Node> stack;
    stack.reserve(maxDepth + 1);
    stack.push_back(std::move(root));
    std::size_t dropped = 0;
    bool listMode = false;

    // Integers are tried first so that large ones don't lose digits by passing through a double. A
    // piece that is no number, such as the "*24" in front of an array, is skipped.
    const auto numbersInto = [&](Reduction& reduction, std::string_view rest, bool realsOnly) {
        eachPiece(rest, [&](std::string_view raw) {
            const std::string_view piece = horizontalTrimmed(raw);
            if (!realsOnly) {
                if (const auto integer = numberText<std::int64_t>(piece)) {
                    reduction.scalar(*integer);
                    return;
                }
            }
            if (const auto real = numberText<double>(piece)) {
                if (!reduction.scalar(*real))
                    damaged();
            }
        });
    };
    // Numbers appended to the top node keep the walk's reduction: ASCII values are all scalars.
    const auto appendTo = [&](Node& node, std::string_view rest, bool realsOnly) {
        // Each line gets its own reduction and its results go to the end of the node's lists, so
        // an array spread over many lines keeps its order.
        Reduction reduction(keptFor(node.name));
        if (!reduction.wanted())
            return;
        numbersInto(reduction, rest, realsOnly);
        Node values;
        reduction.into(values);
        node.reals.insert(node.reals.end(), values.reals.begin(), values.reals.end());
        node.ints.insert(node.ints.end(), values.ints.begin(), values.ints.end());
    };
    // Needs an open node above the root, which both callers check; otherwise there would be no
    // parent left to receive it.
    const auto close = [&] {
        Node top = std::move(stack.back());
        stack.pop_back();
        stack.back().children.push_back(std::move(top));
    };

    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        std::size_t breakLength = 0;
        // At the end of the text breakLength stays 0, so a last line without a line break is still
        // handled and the outer loop ends.
        while (end < text.size() && (breakLength = Platform::lineBreakLength(text, end)) == 0)
            ++end;
        const std::string_view line = horizontalTrimmed(text.substr(at, end - at));
        at = end + breakLength;
        if (line.empty() || line.starts_with(';'))
            continue;
        // Dropped nodes are the innermost ones, so closing braces count against them first. A
        // surplus brace at the root is ignored.
        if (line == "}") {
            if (dropped > 0)
                --dropped;
            else if (stack.size() > 1)
                close();
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            // A line without a colon continues the array begun by an "a" line. Its numbers are
            // read as reals, and for an index record they are cut back to integers.
            if (listMode && dropped == 0 && stack.size() > 1)
                appendTo(stack.back(), line, true);
            continue;
        }
        const std::string_view key = horizontalTrimmed(line.substr(0, colon));
        std::string_view rest = horizontalTrimmed(line.substr(colon + 1));
        const bool opens = rest.ends_with('{');
        if (opens)
            rest = horizontalTrimmed(rest.substr(0, rest.size() - 1));
        // The values of an array sit in a child line named "a" but belong to the node around it:
        // after "Vertices: *6 {", the line "a: 0,0,0,1,0,0" adds six reals to Vertices.
        if (key == "a" && (stack.size() > 1 || dropped > 0)) {
            if (dropped == 0)
                appendTo(stack.back(), rest, false);
            listMode = true;
            continue;
        }
        listMode = false;
        // Inside a dropped node only opening braces matter. Each must be counted, or its closing
        // brace would close a node that was kept.
        if (dropped > 0 || (opens && stack.size() > std::size_t(maxDepth))) {
            if (opens)
                ++dropped;
            continue;
        }
        Node node;
        node.name = std::string(key);
        appendTo(node, rest, false);
        if (opens)
            stack.push_back(std::move(node));
        else
            stack.back().children.push_back(std::move(node));
    }
    // Nodes still open when the text ends are closed from the inside out, so a text that breaks
    // off keeps what was read.
    while (stack.size() > 1)
        close();
    if (stack.front().children.empty())
        throw BakeError::document(name + " isn't a readable FBX file.");
    return std::move(stack.front().children);
}

namespace {

// The lists belong to the caller and grow across all the nodes visited; polygon is scratch space
// kept here so its memory is reused.
struct Walk {
    std::vector<Float3>& positions;
    std::vector<std::uint32_t>& triangles;
    const std::string& name;
    std::vector<std::uint32_t> polygon;

    // Geometry is found wherever it sits in the tree, down to the depth limit, below which nodes
    // are passed over. No transform from other nodes is applied.
    void visit(const Node& node, int depth) {
        if (depth >= maxDepth)
            return;
        if (node.name == "Geometry")
            geometry(node);
        for (const Node& child : node.children)
            visit(child, depth + 1);
    }

    void geometry(const Node& node) {
        const Node* vertices = nullptr;
        const Node* indices = nullptr;
        // The first child of each name is used, and later ones with the same name are ignored.
        for (const Node& child : node.children) {
            if (!vertices && child.name == "Vertices")
                vertices = &child;
            if (!indices && child.name == "PolygonVertexIndex")
                indices = &child;
        }
        // Indices in the file count from 0 within each geometry. If 8 points are already stored,
        // index 2 of this one becomes 10 in the shared list.
        const std::uint64_t base = positions.size();
        if (vertices) {
            const std::vector<double>& reals = vertices->reals;
            // A trailing remainder of one or two numbers is ignored: 7 reals give two points.
            for (std::size_t i = 0; i + 3 <= reals.size(); i += 3) {
                const Float3 p{float(reals[i]), float(reals[i + 1]), float(reals[i + 2])};
                // A coordinate beyond a float's range would reach the output as infinity.
                if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                    throw BakeError::document(name + " is a damaged FBX file.");
                positions.push_back(p);
            }
        }
        // Keeps the later narrowing of base + number to 32 bits exact.
        if (positions.size() > std::numeric_limits<std::uint32_t>::max())
            throw BakeError::document(name + " is a damaged FBX file.");
        if (!indices)
            return;
        const std::uint64_t count = positions.size();
        polygon.clear();
        for (const std::int64_t raw : indices->ints) {
            // A negative value marks the last corner of a polygon and stores its index as the
            // bitwise complement, so -4 stands for 3.
            const std::uint64_t number = raw >= 0 ? std::uint64_t(raw) : std::uint64_t(~raw);
            if (number >= count - base) {
                polygon.clear();
                continue;
            }
            polygon.push_back(std::uint32_t(base + number));
            if (raw < 0) {
                // Cuts the polygon into a fan around its first corner: 0, 1, 2, -4 gives the
                // triangles 0 1 2 and 0 2 3. Fewer than three corners give none.
                for (std::size_t k = 1; k + 1 < polygon.size(); ++k)
                    triangles.insert(triangles.end(), {polygon[0], polygon[k], polygon[k + 1]});
                polygon.clear();
            }
        }
    }
};

} // namespace

// Appends to both lists and shifts indices by what positions already holds, so earlier contents
// stay valid. If it throws, the lists may hold part of the geometry.
void geometry(const std::vector<Node>& nodes, std::vector<Float3>& positions,
              std::vector<std::uint32_t>& triangles, const std::string& name) {
    Walk walk{positions, triangles, name, {}};
    for (const Node& node : nodes)
        walk.visit(node, 0);
}

ModelAsset read(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::optional<std::string> bytes = ModelFiles::read(path, fileLimit);
    if (!bytes)
        throw BakeError::document(name + " is larger than 512 MB.");
    std::vector<Node> nodes;
    if (std::string_view(*bytes).starts_with(magic)) {
        nodes = binary(*bytes, name);
    } else {
        // Replaces malformed UTF-8 first, so names and text reach the line parser as valid UTF-8;
        // the copy must outlive the call, as the parser works on views of it.
        const std::string text = Platform::lossyUTF8(*bytes);
        nodes = ascii(text, name);
    }
    std::vector<Float3> positions;
    std::vector<std::uint32_t> triangles;
    geometry(nodes, positions, triangles, name);
    // The coordinates and indices have been copied out, so the tree is released before the asset
    // is built, which keeps peak memory down.
    nodes.clear();
    if (triangles.empty())
        throw BakeError::document(name + " has no mesh geometry Calyxa can read.");
    return MeshBuilder::asset(std::move(positions), std::move(triangles), BakeEngine::baseStem(path));
}

} // namespace KilnhouseCore::FBX
