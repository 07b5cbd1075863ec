// Avro object container files, decoded with the writer's schema stored in the file.

#include <bit>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/StatsData.h"
#include "Platform/Base64.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::StatsData {

namespace {

// Inflation ceilings: a small file may not unpack without bound.
constexpr std::uint64_t maxBlockBytes = 256ull << 20;
// This ceiling covers all blocks of a file together, while maxBlockBytes holds for each one.
// avro() passes what is left of it to inflateRaw as the allowance.
constexpr std::uint64_t maxInflatedBytes = 1ull << 30;
// One decoded value per byte the data hub admits; zero-byte values (nulls, empty records) would
// otherwise let a declared count run without end.
constexpr std::uint64_t maxValues = 67108864;
// The top value has depth 0, so 64 levels are allowed. A record type that refers to itself could
// otherwise recurse until the stack runs out.
constexpr int maxDepth = 63;
// Applies to one block of an array or map, not to the file's own blocks; a longer array may still
// arrive as several blocks.
constexpr std::int64_t maxBlockItems = 9999999;

// A view of the same bytes without a copy, valid only as long as they are.
std::string_view asText(Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Raw DEFLATE, handing each inflated piece to `sink`; false when the data is broken or would pass
// `limit` bytes.
template <class Sink> bool inflatePieces(Bytes input, std::uint64_t limit, Sink&& sink) {
    // The negative window size tells zlib to expect raw DEFLATE with no header or checksum, with a
    // window of 32 KiB.
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK)
        return false;
    // Releases zlib's state on each return and also when the sink throws, as an append may when
    // memory runs out.
    struct End {
        z_stream& s;
        ~End() { inflateEnd(&s); }
    } end{stream};
    // zlib declares its input pointer non-const, but inflate only reads through it.
    stream.next_in = const_cast<Bytef*>(input.data());
    std::uint64_t left = input.size(), made = 0;
    char chunk[65536];
    for (;;) {
        // avail_in is a 32-bit count, so the input is fed in pieces of at most 1 GiB. inflate
        // moves next_in along by itself.
        if (stream.avail_in == 0) {
            stream.avail_in = static_cast<uInt>(std::min<std::uint64_t>(left, 1u << 30));
            left -= stream.avail_in;
        }
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof chunk - stream.avail_out;
        // made never passes limit, so the subtraction can't wrap. With a limit of 100,000, a first
        // piece of 65,536 leaves 34,464, and a second full piece is refused before the sink sees
        // it.
        if (produced > limit - made)
            return false;
        made += produced;
        sink(chunk, produced);
        if (status == Z_STREAM_END)
            return true;
        // The second half catches a truncated stream: no input left, nothing produced and no end
        // mark. Without it the loop could go round without progress.
        if (status != Z_OK || (produced == 0 && stream.avail_in == 0 && left == 0))
            return false;
    }
}

// A block inflated into `output`. The size is learnt first without keeping anything, so a bomb is
// refused without its bytes ever being held, and a good block is kept in one exact allocation.
bool inflateRaw(Bytes input, std::uint64_t allowance, std::string& output) {
    const std::uint64_t limit = std::min(maxBlockBytes, allowance);
    std::uint64_t size = 0;
    // This pass only counts, and the same input and limit make the second pass yield the same
    // number of bytes.
    if (!inflatePieces(input, limit, [&](const char*, std::size_t n) { size += n; }))
        return false;
    output.clear();
    output.reserve(static_cast<std::size_t>(size));
    return inflatePieces(input, limit, [&](const char* piece, std::size_t n) { output.append(piece, n); });
}

// A schema turned into a tree once, so that records don't look up schema members by name.
struct Node {
    // The last three have no direct counterpart among Avro's type names: branches is a union,
    // nested a schema whose "type" is itself a schema, and reference a name looked up only while
    // decoding.
    enum Kind {
        null,
        boolean,
        integer,
        floating,
        doubling,
        string,
        bytes,
        fixed,
        enumeration,
        record,
        array,
        map,
        branches,
        nested,
        reference
    } kind = null;
    bool logical = false;                   // a logical type over a plain one, decoded one level down
    std::vector<std::string> names;         // a named type's full and bare names
    std::string typeName;                   // a reference's name as written
    std::string space;                      // the namespace a reference is written in
    std::uint64_t size = 0;                 // fixed
    std::vector<std::string> symbols;       // enum
    std::vector<DataValue::Key> fieldNames; // record
    // Not owned here: the pointers lead to nodes that Decoder::nodes_ keeps alive. A record's
    // children run parallel to fieldNames.
    std::vector<const Node*> children;      // record fields, array items, map values, union branches
    // The mutable members are caches that decode fills in through const nodes. A stamp counts only
    // while it equals the decoder's current generation.
    mutable std::uint64_t registeredIn = 0; // the registry generation this named type was last filed in
    mutable const Node* resolved = nullptr; // a reference's target and the generation it was found in
    mutable std::uint64_t resolvedIn = 0;
};

// Works in two stages: compile turns the JSON schema into nodes once, then decode walks them for
// each record. The registry of named types and the count of decoded values live on between
// records, so one decoder serves exactly one file.
class Decoder {
  public:
    Decoder(const std::string& name) : name_(name) {}

    // Recurses through the schema; `space` is the namespace of the enclosing named type, against
    // which short names inside are resolved.
    const Node* compile(const DataValue& schema, const std::string& space) {
        // Each node has its own heap allocation, so this reference stays valid while the recursive
        // calls below add more nodes.
        auto& node = *nodes_.emplace_back(std::make_unique<Node>());
        // A JSON array is a union. The branches keep their order because the data picks one by its
        // index.
        if (schema.isArray()) {
            node.kind = Node::branches;
            for (const DataValue& branch : schema.items())
                node.children.push_back(compile(branch, space));
            return &node;
        }
        std::string type;
        // The short form "int" and the long form {"type": "int"} both end up as the same type
        // text.
        if (schema.isString())
            type = schema.text();
        else if (schema.isObject()) {
            if (const DataValue* member = schema.find("type"); member && member->isString())
                type = member->text();
        }
        // The flag only costs an extra level in decode's depth check. The value is not converted:
        // an int with the logical type "date" comes out as its plain number.
        if (schema.isObject() && schema.find("logicalType") &&
            (type == "int" || type == "long" || type == "string" || type == "bytes"))
            node.logical = true;
        static const std::map<std::string_view, Node::Kind> primitives = {
            {"null", Node::null},     {"boolean", Node::boolean}, {"int", Node::integer},
            {"long", Node::integer},  {"float", Node::floating},  {"double", Node::doubling},
            {"string", Node::string}, {"bytes", Node::bytes}};
        if (const auto primitive = primitives.find(type); primitive != primitives.end()) {
            node.kind = primitive->second;
            return &node;
        }
        const bool named = type == "fixed" || type == "enum" || type == "record" || type == "error";
        std::string inner = space;
        if (named) {
            const DataValue* typeName = schema.find("name");
            if (typeName && typeName->isString()) {
                // Avro writers refer to a named type by its full name, so both are filed.
                std::string bare(typeName->text()), full = bare;
                // The name "Point" with namespace "geo" is filed as "geo.Point" and "Point", and
                // its fields are compiled in "geo". A name already holding a dot, such as
                // "geo.Point", ignores the namespace member and gives the same two names. Without
                // any namespace only "Point" is filed.
                const DataValue* ns = schema.find("namespace");
                const std::string own = ns && ns->isString() ? std::string(ns->text()) : space;
                if (bare.find('.') == std::string::npos && !own.empty())
                    full = own + "." + bare;
                else if (bare.find('.') != std::string::npos)
                    bare = bare.substr(bare.rfind('.') + 1);
                inner = full.find('.') != std::string::npos ? full.substr(0, full.rfind('.')) : "";
                node.names = {full};
                if (bare != full)
                    node.names.push_back(bare);
            }
        }
        if (type == "fixed") {
            node.kind = Node::fixed;
            const DataValue* size = schema.find("size");
            if (size && size->isNumber()) {
                const auto value = size->text();
                std::uint64_t n = 0;
                bool digits = !value.empty();
                // Only plain digits count, so "16" gives 1 and then 16, while a sign or a point
                // leaves the size at 0. Checking n before multiplying keeps it near 10^13 at most,
                // far from overflowing 64 bits.
                for (const char c : value) {
                    if (c < '0' || c > '9' || n > 1000000000000ull) {
                        digits = false;
                        break;
                    }
                    n = n * 10 + static_cast<std::uint64_t>(c - '0');
                }
                node.size = digits ? n : 0;
            }
        } else if (type == "enum") {
            node.kind = Node::enumeration;
            if (const DataValue* symbols = schema.find("symbols"); symbols && symbols->isArray())
                for (const DataValue& symbol : symbols->items())
                    if (symbol.isString())
                        node.symbols.emplace_back(symbol.text());
        } else if (type == "record" || type == "error") {
            node.kind = Node::record;
            if (const DataValue* fields = schema.find("fields"); fields && fields->isArray())
                for (const DataValue& field : fields->items()) {
                    // A name and a child are added for each field, even a nameless one, so that
                    // the two lists stay aligned by index.
                    const DataValue* fieldName = field.find("name");
                    node.fieldNames.emplace_back(fieldName && fieldName->isString() ? fieldName->text()
                                                                                    : std::string_view());
                    const DataValue* fieldType = field.find("type");
                    node.children.push_back(compile(fieldType ? *fieldType : DataValue(), inner));
                }
        } else if (type == "array" || type == "map") {
            node.kind = type == "array" ? Node::array : Node::map;
            const DataValue* member = schema.find(type == "array" ? "items" : "values");
            node.children.push_back(compile(member ? *member : DataValue(), space));
        } else if (const DataValue* member = schema.isObject() ? schema.find("type") : nullptr;
                   member && !member->isString()) {
            node.kind = Node::nested;
            node.children.push_back(compile(*member, space));
        } else {
            // Any other type name is kept as written. Looking it up while decoding lets a record
            // refer to itself or to a type defined elsewhere in the schema, and an unknown name
            // fails only if a value of that type occurs.
            node.kind = Node::reference;
            node.typeName = type;
            node.space = space;
        }
        return &node;
    }

    // Reads one value at the reader's position. Avro data carries no tags, so a step that takes
    // too many or too few bytes misplaces everything after it. The count of values runs on across
    // the whole file.
    DataValue decode(const Node& node, Reader& in, int depth) {
        if (depth > maxDepth || ++values_ > maxValues)
            damaged(name_);
        if (node.logical && depth + 1 > maxDepth)
            damaged(name_);
        // A named type is filed before its content is decoded, so that references inside it, even
        // to itself, find it. The stamp spares the map lookups for the records that follow.
        if (!node.names.empty() && node.registeredIn != generation_)
            file(node);
        switch (node.kind) {
        case Node::null:
            return DataValue::null();
        case Node::boolean:
            return DataValue::boolean(in.take(1)[0] != 0);
        // int and long share one encoding, so both are read as a 64-bit varint.
        case Node::integer:
            return DataValue::number(std::to_string(varint(in)));
        case Node::floating:
            return number(std::bit_cast<float>(static_cast<std::uint32_t>(in.uint(4))));
        case Node::doubling:
            return number(std::bit_cast<double>(in.uint(8)));
        case Node::string:
            return DataValue::string(Platform::lossyUTF8(asText(in.take(length(in)))));
        case Node::bytes:
            return DataValue::string(Platform::base64(asText(in.take(length(in)))));
        case Node::fixed:
            return DataValue::string(Platform::base64(asText(in.take(node.size))));
        case Node::enumeration: {
            const std::int64_t index = varint(in);
            // An index with no symbol is kept as text: 7 in an enum of three symbols gives "7",
            // not an error.
            if (index >= 0 && static_cast<std::uint64_t>(index) < node.symbols.size())
                return DataValue::string(node.symbols[static_cast<std::size_t>(index)]);
            return DataValue::string(std::to_string(index));
        }
        case Node::record: {
            DataValue::Object members;
            members.reserve(node.children.size());
            // Fields are stored in schema order without names, so the loop must run in that order.
            for (std::size_t i = 0; i < node.children.size(); ++i)
                members.emplace_back(node.fieldNames[i], decode(*node.children[i], in, depth + 1));
            return DataValue::object(std::move(members));
        }
        case Node::array: {
            DataValue::Array items;
            // Items come in counted blocks closed by a count of 0: the counts 2, 1, 0 give three
            // items.
            for (std::int64_t count; (count = blockCount(in)) != 0;)
                for (std::int64_t i = 0; i < count; ++i)
                    items.push_back(decode(*node.children[0], in, depth + 1));
            return DataValue::array(std::move(items));
        }
        case Node::map: {
            DataValue::Object members;
            for (std::int64_t count; (count = blockCount(in)) != 0;)
                for (std::int64_t i = 0; i < count; ++i) {
                    // The key precedes its value in the data. Reading it in its own statement
                    // fixes that order, which two calls within one argument list would leave open.
                    DataValue::Key key(Platform::lossyUTF8(asText(in.take(length(in)))));
                    members.emplace_back(std::move(key), decode(*node.children[0], in, depth + 1));
                }
            return DataValue::object(std::move(members));
        }
        case Node::branches: {
            const std::int64_t index = varint(in);
            // A branch outside the union has no schema to go on, so unlike an unknown enum symbol
            // it ends the decoding.
            if (index < 0 || static_cast<std::uint64_t>(index) >= node.children.size())
                damaged(name_);
            return decode(*node.children[static_cast<std::size_t>(index)], in, depth + 1);
        }
        case Node::nested:
            return decode(*node.children[0], in, depth + 1);
        case Node::reference:
            return decode(target(node), in, depth + 1);
        }
        damaged(name_);
    }

    // Reads seven bits per byte, lowest first, with the high bit meaning that more follow. The
    // bytes AC 02 give 44 + 2 * 128 = 300, which the zigzag step turns into 150.
    std::int64_t varint(Reader& in) const {
        std::uint64_t value = 0;
        for (int i = 0;; ++i) {
            const std::uint8_t byte = in.take(1)[0];
            // Nine bytes fill 63 bits, so the tenth can add only the top one; a further
            // continuation bit is refused.
            if (i == 9) {
                if (byte & 0x80)
                    damaged(name_);
                value |= std::uint64_t{byte & 1u} << 63;
                break;
            }
            value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
            if (!(byte & 0x80))
                break;
        }
        // Zigzag keeps the sign in the lowest bit: 0, 1, 2, 3 stand for 0, -1, 1, -2. For 3 the
        // shifted value is 1 and ~1 is -2.
        const std::uint64_t decoded = value >> 1;
        return static_cast<std::int64_t>((value & 1) ? ~decoded : decoded);
    }

    std::uint64_t length(Reader& in) const {
        const std::int64_t n = varint(in);
        // A negative length would turn into a huge unsigned number in the cast.
        if (n < 0)
            damaged(name_);
        return static_cast<std::uint64_t>(n);
    }

  private:
    std::int64_t blockCount(Reader& in) const {
        std::int64_t count = varint(in);
        // A negative count announces that the block's byte size follows, so -3 means three items
        // after one more varint. That varint must be consumed even though its value isn't needed.
        // INT64_MIN is refused because it can't be negated.
        if (count < 0) {
            if (count == INT64_MIN)
                damaged(name_);
            count = -count;
            varint(in); // the block's byte size
        }
        if (count > maxBlockItems)
            damaged(name_);
        return count;
    }

    // Enters the node under each of its names. If two types share a name, the one decoded last
    // holds it, and the new generation makes every cached target stale.
    void file(const Node& node) {
        bool changed = false;
        for (const std::string& name : node.names) {
            const Node*& slot = named_[name];
            changed |= slot != &node;
            slot = &node;
        }
        if (changed)
            ++generation_; // every cached reference is looked up again
        // Stamped after the increase; otherwise the node would look unfiled again at its next
        // value.
        node.registeredIn = generation_;
    }

    // Finds a reference's type in three steps. "Point" written in "geo" is sought as "geo.Point",
    // then as "Point", then as any filed name ending in ".Point". The result is cached until the
    // registry changes.
    const Node& target(const Node& node) {
        if (node.resolved && node.resolvedIn == generation_)
            return *node.resolved;
        const std::string& type = node.typeName;
        const Node* found = nullptr;
        auto lookup = [&](const std::string& key) {
            const auto at = named_.find(key);
            return at == named_.end() ? nullptr : at->second;
        };
        if (type.find('.') == std::string::npos && !node.space.empty())
            found = lookup(node.space + "." + type);
        if (!found)
            found = lookup(type);
        if (!found) {
            const std::string suffix = "." + type;
            // The map is sorted, so among several matching names the first in byte order is taken,
            // whatever order they were filed in.
            for (const auto& [key, candidate] : named_)
                if (key.size() > suffix.size() && key.ends_with(suffix)) {
                    found = candidate;
                    break;
                }
        }
        if (!found)
            throw BakeError::document(name_ + " uses an Avro type Calyxa doesn't read (" + type + ").");
        node.resolved = found;
        node.resolvedIn = generation_;
        return *found;
    }

    // A reference, not a copy: the caller's string must outlive the decoder.
    const std::string& name_;
    // Owns the nodes; the pointers in children, named_ and resolved all lead into it.
    std::deque<std::unique_ptr<Node>> nodes_;
    std::map<std::string, const Node*> named_;
    // Starts at 1 because the stamps in a new node are 0, so a node never filed can't pass for a
    // current one.
    std::uint64_t generation_ = 1;
    std::uint64_t values_ = 0;
};

} // namespace

// Reads the header's metadata, the sync marker and then the data blocks up to the end of the file.
// All records are collected in one array, and the first damage found ends the whole read by an
// exception.
DataValue avro(Bytes bytes, const std::string& name) {
    Reader reader(bytes, name);
    Decoder decoder(name);
    // Passes over the four magic bytes; the metadata map begins right after them.
    reader.seek(4);
    std::map<std::string, Bytes> metadata;
    // The metadata is laid out like an Avro map, in counted blocks ending with 0, where a negative
    // count is followed by a byte size. For a repeated key the later value wins.
    for (std::int64_t count; (count = decoder.varint(reader)) != 0;) {
        if (count < 0) {
            if (count == INT64_MIN)
                reader.fail();
            count = -count;
            decoder.varint(reader);
        }
        for (std::int64_t i = 0; i < count; ++i) {
            std::string key = Platform::lossyUTF8(asText(reader.take(decoder.length(reader))));
            metadata[std::move(key)] = reader.take(decoder.length(reader));
        }
    }
    // The file's sync marker, which each data block must repeat at its end.
    const Bytes sync = reader.take(16);
    const auto schemaEntry = metadata.find("avro.schema");
    if (schemaEntry == metadata.end())
        reader.fail();
    DataValue schema;
    try {
        schema = JSONText(asText(schemaEntry->second)).parse();
    } catch (const JSONText::Failure&) {
        reader.fail();
    }
    const auto codecEntry = metadata.find("avro.codec");
    // Avro lets a writer leave out the codec entry, which means uncompressed data.
    const std::string codec =
        codecEntry == metadata.end() ? "null" : Platform::lossyUTF8(asText(codecEntry->second));
    if (codec != "null" && codec != "deflate")
        throw BakeError::document(name + " uses " + codec + " compression, which Calyxa doesn't read.");
    const Node* top = decoder.compile(schema, "");

    DataValue::Array records;
    std::string inflated;
    std::uint64_t inflatedTotal = 0;
    while (!reader.atEnd()) {
        const std::int64_t count = decoder.varint(reader);
        const std::int64_t size = decoder.varint(reader);
        if (count < 0 || size < 0)
            reader.fail();
        Bytes block = reader.take(static_cast<std::uint64_t>(size));
        if (codec == "deflate") {
            // inflateRaw never returns more than the allowance, so the total stays within the
            // ceiling and this subtraction can't wrap.
            if (!inflateRaw(block, maxInflatedBytes - inflatedTotal, inflated))
                reader.fail();
            inflatedTotal += inflated.size();
            // The block now views `inflated`, which the next block overwrites, so its records must
            // be decoded before the loop comes round.
            block = Bytes(reinterpret_cast<const std::uint8_t*>(inflated.data()), inflated.size());
        }
        // Checked before any record of the block is decoded, so a wrong block size shows up here
        // and not as garbled values.
        if (std::memcmp(reader.take(16).data(), sync.data(), 16) != 0)
            reader.fail();
        // A reader over this block alone keeps a damaged record from running on into the sync
        // marker or the next block.
        Reader objects(block, name);
        for (std::int64_t i = 0; i < count; ++i) {
            // Tested per record and not against the declared count, because records without fields
            // take no bytes and the block's size says nothing about their number.
            if (records.size() >= maxRows)
                throw BakeError::document(name + " has more than 2 million records.");
            records.push_back(decoder.decode(*top, objects, 0));
        }
    }
    return DataValue::array(std::move(records));
}

} // namespace KilnhouseCore::StatsData
