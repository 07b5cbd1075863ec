// The type generator: shapes inferred from sample data and merged across array elements, the
// naming of types and members, and the JSON Schema output. The language texts are in TypeEmitters.

#include "KilnhouseCore/Data/TypeGenerator.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Graphemes.h"
#include "Platform/NewFile.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::TypeGenerator {

namespace {

namespace fs = std::filesystem;
using Kind = Shape::Kind;

// The text in canonical composition, the form names and keys are compared in.
std::string canonical(std::string_view text) {
    return Platform::isASCII(text) ? std::string(text) : Platform::composed(text);
}

char32_t firstScalar(std::string_view text) {
    return text.empty() ? 0 : Platform::scalarAt(text, 0).first;
}

bool isLetterOrNumber(std::string_view character) {
    return (U_GET_GC_MASK(static_cast<UChar32>(firstScalar(character))) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool isNumber(std::string_view character) {
    return (U_GET_GC_MASK(static_cast<UChar32>(firstScalar(character))) & U_GC_N_MASK) != 0;
}

bool isUppercase(std::string_view character) {
    return u_isUUppercase(static_cast<UChar32>(firstScalar(character)));
}

// Calls visit with each user-perceived character of the text, in order.
template <class Visit> void forEachCharacter(std::string_view text, Visit visit) {
    if (Platform::isASCII(text)) {
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t length =
                text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
            visit(text.substr(at, length));
            at += length;
        }
        return;
    }
    // One iterator per thread: making one loads the break rules, which costs more than most keys.
    thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (breaks && U_SUCCESS(status))
        breaks->setText(utext, status);
    if (!breaks || U_FAILURE(status)) {
        utext_close(utext);
        // Without break rules every scalar is a character of its own.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t length = Platform::scalarAt(text, at).second;
            visit(text.substr(at, length));
            at += length;
        }
        return;
    }
    // Native indexes of a UTF-8 UText are byte offsets.
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next())
        visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    breaks->setText(icu::UnicodeString()); // the iterator must not keep the caller's bytes
    utext_close(utext);
}

// The text with its first character changed by the case mapping, the rest unchanged.
template <class Map> std::string withFirst(std::string_view text, Map map) {
    if (text.empty())
        return {};
    if (static_cast<unsigned char>(text[0]) < 0x80)
        return map(text.substr(0, 1)).append(text.substr(1));
    const std::string_view first = Platform::graphemePrefix(text, 1);
    return map(first).append(text.substr(first.size()));
}

std::string lowerFirst(std::string_view text) {
    return withFirst(text, [](std::string_view c) {
        return c.size() == 1 ? Platform::asciiLowercased(c) : Platform::lowercased(c);
    });
}

std::string_view firstCharacter(std::string_view text) {
    if (text.empty() || static_cast<unsigned char>(text[0]) < 0x80)
        return text.substr(0, 1);
    return Platform::graphemePrefix(text, 1);
}

const std::unordered_set<std::string_view>& reservedWords() {
    static const std::unordered_set<std::string_view> words = {
        "class", "struct", "default", "type",   "func",     "let",      "var",     "in",        "is",
        "as",    "for",    "if",      "else",   "return",   "import",   "package", "interface", "object",
        "val",   "fun",    "when",    "public", "private",  "static",   "self",    "true",      "false",
        "nil",   "null",   "case",    "enum",   "protocol", "extension"};
    return words;
}

bool isPythonWord(std::string_view word) {
    static const std::unordered_set<std::string_view> words = {"class",  "def",    "from", "import",
                                                               "global", "lambda", "pass", "with",
                                                               "yield",  "None",   "True", "False"};
    return words.contains(word);
}

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The name of an array's elements: categories → category, users → user, data → dataItem.
std::string elementName(std::string_view name) {
    if (endsWith(name, "ies"))
        return std::string(name.substr(0, name.size() - 3)) + "y";
    const bool single = Platform::graphemePrefix(name, 1).size() == name.size();
    if (!endsWith(name, "s") || endsWith(name, "ss") || single)
        return std::string(name) + "Item";
    return std::string(name.substr(0, name.size() - 1));
}

// A whole decimal number that fits a signed 64-bit integer, with an optional sign.
bool isInteger(std::string_view text) {
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '+' || text[0] == '-'))
        text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const std::size_t significant = text.find_first_not_of('0');
    if (significant == std::string_view::npos)
        return true;
    text.remove_prefix(significant);
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return false;
    return magnitude <= (negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1);
}

// Merges b into a, in place: an array of n objects costs n merges, none of which copies what a holds.
void mergeInto(Shape& a, Shape&& b);

std::vector<std::string> canonicalKeys(const std::vector<Field>& fields) {
    std::vector<std::string> keys;
    keys.reserve(fields.size());
    for (const Field& field : fields)
        keys.push_back(canonical(field.key));
    return keys;
}

bool repeatsKey(const std::vector<Field>& fields) {
    // Small objects of ASCII keys, the usual case, are checked without sorting.
    const bool small = fields.size() <= 16 && std::all_of(fields.begin(), fields.end(),
                                                          [](const Field& f) { return Platform::isASCII(f.key); });
    if (small) {
        for (std::size_t i = 0; i < fields.size(); ++i)
            for (std::size_t j = i + 1; j < fields.size(); ++j)
                if (fields[i].key == fields[j].key)
                    return true;
        return false;
    }
    const std::vector<std::string> keys = canonicalKeys(fields);
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

void mergeFieldInto(Field& a, Field&& b) {
    a.optional = a.optional || b.optional || a.shape.kind == Kind::null || b.shape.kind == Kind::null;
    mergeInto(a.shape, std::move(b.shape));
}

// One field per key, at the key's first place, its shape covering every occurrence. A declaration
// can't hold a member twice, a schema's "required" can't list a key twice, and JSON readers
// disagree on which of two equal keys they keep.
std::vector<Field> withoutRepeats(std::vector<Field> fields) {
    std::vector<Field> distinct;
    std::unordered_map<std::string, std::size_t> at;
    for (Field& field : fields) {
        const auto [found, fresh] = at.emplace(canonical(field.key), distinct.size());
        if (fresh)
            distinct.push_back(std::move(field));
        else
            mergeFieldInto(distinct[found->second], std::move(field));
    }
    return distinct;
}

// Shapes values; the record names of repeated keys are made once.
class Shaper {
  public:
    Shape shape(const DataValue& value, std::string_view name) {
        switch (value.kind()) {
        case DataValue::Kind::boolean:
            return Shape(Kind::boolean);
        case DataValue::Kind::null:
            return Shape(Kind::null);
        case DataValue::Kind::string:
            return Shape(Kind::string);
        case DataValue::Kind::number: {
            if (isInteger(value.text()))
                return Shape(Kind::integer);
            // Infinities and NaN are written as null in JSON, so the schema must take null there.
            Shape number(Kind::number);
            number.nullable = NumberText::jsonLiteral(value.text()) == "null";
            return number;
        }
        case DataValue::Kind::object: {
            std::vector<Field> fields;
            fields.reserve(value.members().size());
            for (const auto& [key, member] : value.members())
                fields.push_back(Field{key.str(), shape(member, key), false});
            if (repeatsKey(fields))
                fields = withoutRepeats(std::move(fields));
            return Shape::record(recordName(name), std::move(fields));
        }
        case DataValue::Kind::array:
            break;
        }
        const std::string element = elementName(name);
        std::optional<Shape> merged;
        for (const DataValue& item : value.items()) {
            Shape next = shape(item, element);
            if (merged)
                mergeInto(*merged, std::move(next));
            else
                merged = std::move(next);
        }
        if (merged)
            return Shape::list(std::move(*merged));
        Shape empty = Shape::list(Shape(Kind::any));
        empty.empty = true;
        return empty;
    }

  private:
    const std::string& recordName(std::string_view name) {
        auto found = names_.find(name);
        if (found == names_.end())
            found = names_.emplace(std::string(name), typeName(name)).first;
        return found->second;
    }

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> names_;
};

// Two records of the same keys in the same order, the usual case in an array of objects.
bool sameKeys(const std::vector<Field>& a, const std::vector<Field>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].key != b[i].key)
            return false;
    return true;
}

// The first position of each key. Records of a few fields, the usual case, are searched in place:
// cheaper than building a table for every merge.
class KeyIndex {
  public:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    explicit KeyIndex(const std::vector<std::string>& keys) : keys_(keys) {
        if (keys.size() <= smallRecord)
            return;
        table_.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i)
            table_.emplace(keys[i], i);
    }

    std::size_t first(std::string_view key) const {
        if (keys_.size() <= smallRecord) {
            for (std::size_t i = 0; i < keys_.size(); ++i)
                if (keys_[i] == key)
                    return i;
            return none;
        }
        const auto found = table_.find(key);
        return found == table_.end() ? none : found->second;
    }

  private:
    static constexpr std::size_t smallRecord = 24;
    const std::vector<std::string>& keys_;
    std::unordered_map<std::string_view, std::size_t> table_;
};

void mergeRecordsInto(Shape& a, Shape&& b) {
    // Equal key lists, the usual case, pair up position by position; shaped records never repeat a key.
    if (sameKeys(a.fields, b.fields)) {
        for (std::size_t i = 0; i < a.fields.size(); ++i)
            mergeFieldInto(a.fields[i], std::move(b.fields[i]));
        return;
    }
    const std::vector<std::string> aKeys = canonicalKeys(a.fields);
    const std::vector<std::string> bKeys = canonicalKeys(b.fields);
    const KeyIndex inA(aKeys);
    const KeyIndex inB(bKeys);
    // b's field pairs with every field of a with its key, so it is copied when a repeats a key.
    const bool aRepeats = repeatsKey(a.fields);
    for (std::size_t i = 0; i < aKeys.size(); ++i) {
        const std::size_t match = inB.first(aKeys[i]);
        if (match == KeyIndex::none) {
            a.fields[i].optional = true;
            continue;
        }
        Field& other = b.fields[match];
        mergeFieldInto(a.fields[i], aRepeats ? Field(other) : std::move(other));
    }
    for (std::size_t i = 0; i < bKeys.size(); ++i) {
        if (inA.first(bKeys[i]) != KeyIndex::none)
            continue;
        b.fields[i].optional = true;
        a.fields.push_back(std::move(b.fields[i]));
    }
}

void mergeKindsInto(Shape& a, Shape&& b) {
    // Equal lists and records still merge member by member, so that a field null in every sample
    // becomes optional; for other shapes equal means the same case.
    if (a.kind == b.kind && a.kind != Kind::list && a.kind != Kind::record)
        return;
    if (a.kind == Kind::null) {
        a = std::move(b);
        return;
    }
    if (b.kind == Kind::null)
        return;
    if ((a.kind == Kind::integer && b.kind == Kind::number) ||
        (a.kind == Kind::number && b.kind == Kind::integer)) {
        a = Shape(Kind::number);
        return;
    }
    if (a.kind == Kind::list && b.kind == Kind::list) {
        // Only an empty list's "any" gives way: elements that disagreed stay "any", or the merge
        // would describe one kind that some samples don't hold.
        if (a.empty)
            a = std::move(b);
        else if (!b.empty)
            mergeInto(*a.element, std::move(*b.element));
        return;
    }
    if (a.kind == Kind::record && b.kind == Kind::record)
        return mergeRecordsInto(a, std::move(b));
    a = Shape(Kind::any);
}

void mergeInto(Shape& a, Shape&& b) {
    // A null beside another kind leaves that kind, which then admits null; "any" takes null anyway.
    const bool nullable = a.nullable || b.nullable || a.kind == Kind::null || b.kind == Kind::null;
    mergeKindsInto(a, std::move(b));
    a.nullable = nullable && a.kind != Kind::null && a.kind != Kind::any;
}

// Gives every record of the tree its unique name in place, children first, and lists the records.
void collect(Shape& shape, std::unordered_set<std::string>& taken, std::vector<const Shape*>& records) {
    if (shape.kind == Kind::list) {
        collect(*shape.element, taken, records);
        return;
    }
    if (shape.kind != Kind::record)
        return;
    for (Field& field : shape.fields)
        collect(field.shape, taken, records);
    std::string unique = shape.name;
    for (int n = 2; taken.contains(canonical(unique)); ++n)
        unique = shape.name + std::to_string(n);
    taken.insert(canonical(unique));
    shape.name = std::move(unique);
    records.push_back(&shape);
}

// The "type" of a shape's schema: its kind alone, or the kind and null.
DataValue schemaType(const char* type, bool nullable) {
    if (!nullable)
        return DataValue::string(type);
    return DataValue::array({DataValue::string(type), DataValue::string("null")});
}

DataValue typeOnly(const char* type, bool nullable) {
    return DataValue::object({{"type", schemaType(type, nullable)}});
}

} // namespace

Shape::Shape() = default;
Shape::Shape(Kind k) : kind(k) {}

Shape::Shape(const Shape& other)
    : kind(other.kind), nullable(other.nullable), empty(other.empty),
      element(other.element ? std::make_unique<Shape>(*other.element) : nullptr), name(other.name),
      fields(other.fields) {}

Shape& Shape::operator=(const Shape& other) {
    if (this != &other)
        *this = Shape(other);
    return *this;
}

Shape::~Shape() = default;
Shape::Shape(Shape&&) noexcept = default;
Shape& Shape::operator=(Shape&&) noexcept = default;

Shape Shape::list(Shape element) {
    Shape shape(Kind::list);
    shape.element = std::make_unique<Shape>(std::move(element));
    return shape;
}

Shape Shape::record(std::string name, std::vector<Field> fields) {
    Shape shape(Kind::record);
    shape.name = std::move(name);
    shape.fields = std::move(fields);
    return shape;
}

bool operator==(const Shape& left, const Shape& right) {
    if (left.kind != right.kind || left.nullable != right.nullable)
        return false;
    if (left.kind == Kind::list)
        return *left.element == *right.element;
    if (left.kind != Kind::record)
        return true;
    if (left.fields.size() != right.fields.size() || canonical(left.name) != canonical(right.name))
        return false;
    for (std::size_t i = 0; i < left.fields.size(); ++i) {
        const Field& a = left.fields[i];
        const Field& b = right.fields[i];
        if (a.optional != b.optional || canonical(a.key) != canonical(b.key) || !(a.shape == b.shape))
            return false;
    }
    return true;
}

std::string capitalized(std::string_view text) {
    return withFirst(text, [](std::string_view c) {
        return c.size() == 1 ? Platform::asciiUppercased(c) : Platform::uppercased(c);
    });
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    forEachCharacter(text, [&](std::string_view character) {
        if (isLetterOrNumber(character)) {
            piece.append(character);
        } else if (!piece.empty()) {
            pieces.push_back(std::move(piece));
            piece.clear();
        }
    });
    if (!piece.empty())
        pieces.push_back(std::move(piece));
    return pieces;
}

std::string typeName(std::string_view text) {
    std::string name;
    for (const std::string& piece : words(text))
        name += capitalized(piece);
    if (name.empty())
        return "Item";
    if (isNumber(firstCharacter(name)))
        return "Type" + name;
    return name;
}

std::string identifier(std::string_view text) {
    const std::vector<std::string> pieces = words(text);
    if (pieces.empty())
        return "value";
    std::string name = lowerFirst(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i)
        name += capitalized(pieces[i]);
    if (isNumber(firstCharacter(name)))
        name.insert(0, "_");
    if (reservedWords().contains(name))
        name += "Value";
    return name;
}

std::string snake(std::string_view text) {
    std::string name;
    forEachCharacter(identifier(text), [&](std::string_view character) {
        if (!isUppercase(character)) {
            name.append(character);
            return;
        }
        name += '_';
        name +=
            character.size() == 1 ? Platform::asciiLowercased(character) : Platform::lowercased(character);
    });
    if (isPythonWord(name))
        name += '_';
    return name;
}

Shape shape(const DataValue& value, std::string_view name) {
    return Shaper().shape(value, name);
}

Shape merge(const Shape* a, const Shape& b) {
    if (!a)
        return b;
    Shape merged = *a;
    mergeInto(merged, Shape(b));
    return merged;
}

DataValue schemaValue(const Shape& shape) {
    switch (shape.kind) {
    case Kind::list:
        return DataValue::object(
            {{"type", schemaType("array", shape.nullable)}, {"items", schemaValue(*shape.element)}});
    case Kind::null:
        return typeOnly("null", false);
    case Kind::boolean:
        return typeOnly("boolean", shape.nullable);
    case Kind::integer:
        return typeOnly("integer", shape.nullable);
    case Kind::number:
        return typeOnly("number", shape.nullable);
    case Kind::string:
        return typeOnly("string", shape.nullable);
    case Kind::any:
        return DataValue::object();
    case Kind::record:
        break;
    }
    DataValue::Object properties;
    DataValue::Array required;
    for (const Field& field : shape.fields) {
        properties.emplace_back(field.key, schemaValue(field.shape));
        if (!field.optional)
            required.push_back(DataValue::string(field.key));
    }
    DataValue::Object schema = {{"type", schemaType("object", shape.nullable)},
                                {"properties", DataValue::object(std::move(properties))}};
    if (!required.empty())
        schema.emplace_back("required", DataValue::array(std::move(required)));
    return DataValue::object(std::move(schema));
}

std::string generate(const DataValue& value, const std::string& rootName, OutputFormat format) {
    // An array of objects declares its element type, which collect reaches through the list; the
    // schema keeps the array, or it would refuse the very file it describes.
    Shape root = shape(value, rootName);
    std::unordered_set<std::string> taken;
    std::vector<const Shape*> records;
    collect(root, taken, records);
    if (records.empty() && format != OutputFormat::jsonSchema)
        throw BakeError::document(
            "The data needs at least one object with named fields to describe as types.");
    switch (format) {
    case OutputFormat::tsTypes:
    case OutputFormat::swiftTypes:
    case OutputFormat::goTypes:
    case OutputFormat::pythonTypes:
    case OutputFormat::kotlinTypes:
        return declarations(records, format);
    case OutputFormat::jsonSchema:
        break;
    default:
        throw BakeError::document(std::string(format.title()) + " isn't a type format.");
    }
    DataValue schema = schemaValue(root);
    auto& members = schema.members();
    members.insert(members.begin(),
                   {{"$schema", DataValue::string("https://json-schema.org/draft/2020-12/schema")},
                    {"title", DataValue::string(rootName)}});
    return JSONText::write(schema, 0) + "\n";
}

void convert(const fs::path& source, const fs::path& target, OutputFormat format, BakeJob* job) {
    const DataValue value = DataConverter::read(source);
    const std::string text = generate(value, typeName(BakeEngine::baseStem(source)), format);
    if (job && job->isCancelled())
        throw BakeError::cancelled();
    Platform::writeNewFile(target, text);
}

} // namespace KilnhouseCore::TypeGenerator
