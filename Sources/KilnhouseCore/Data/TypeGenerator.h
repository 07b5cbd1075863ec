#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace KilnhouseCore {

class BakeJob;
class DataValue;
class OutputFormat;

// Type declarations (TypeScript, Swift, Go, Python, Kotlin) and JSON Schema inferred from sample data.
namespace TypeGenerator {

struct Field;

// What the samples say about a value. A field missing or null somewhere is optional in the
// declarations; `nullable` only tells the JSON Schema that null was seen beside the other kind.
struct Shape {
    enum class Kind : std::uint8_t { list, record, null, boolean, integer, number, string, any };

    Kind kind = Kind::any;
    bool nullable = false;          // null was merged in, or a number has no JSON form but null
    bool empty = false;             // list: no sample held an element, so `any` says nothing yet
    std::unique_ptr<Shape> element; // list
    std::string name;               // record
    std::vector<Field> fields;      // record

    // Every member is defined where Field is complete.
    Shape();
    explicit Shape(Kind k);
    Shape(const Shape& other);
    Shape(Shape&&) noexcept;
    Shape& operator=(const Shape& other);
    Shape& operator=(Shape&&) noexcept;
    ~Shape();

    static Shape list(Shape element);
    static Shape record(std::string name, std::vector<Field> fields);

    // Same case and nullability, equal elements; records by canonically equivalent names and equal
    // fields in order. `empty` only steers merging and is not compared.
    friend bool operator==(const Shape& left, const Shape& right);
};

struct Field {
    std::string key;
    Shape shape;
    bool optional = false; // missing or null in some of the merged samples
};

// The declarations of the format, or the JSON Schema, of the data; throws BakeError::document.
std::string generate(const DataValue& value, const std::string& rootName, OutputFormat format);

// Reads a data file and writes its declarations in the format to `target`, which must not exist.
void convert(const std::filesystem::path& source, const std::filesystem::path& target, OutputFormat format,
             BakeJob* job);

// An upper-camel-case type name: "user_profile" gives "UserProfile", "2024 report" "Type2024Report".
std::string typeName(std::string_view text);

// A lower-camel-case member name: "user_id" gives "userId", "2fa" "_2fa", "type" "typeValue".
std::string identifier(std::string_view text);

// A snake-case member name: "userId" gives "user_id", "from" "from_".
std::string snake(std::string_view text);

// The text with its first user-perceived character upper-cased, the rest unchanged.
std::string capitalized(std::string_view text);

// The pieces of the text between characters that are neither letters nor numbers.
std::vector<std::string> words(std::string_view text);

// The shape of one value; `name` names a record and, by the element rule, the records in a list.
// A key repeated in one object gives one field whose shape covers every occurrence.
Shape shape(const DataValue& value, std::string_view name);

// The shape covering both; `a` may be absent.
Shape merge(const Shape* a, const Shape& b);

// The JSON Schema of a shape, records inlined.
DataValue schemaValue(const Shape& shape);

// The declarations written in one of the five languages, header included. Each declaration is a
// record of one shape tree with its unique name; nested records come before the records using them.
std::string declarations(const std::vector<const Shape*>& records, OutputFormat format);

} // namespace TypeGenerator

} // namespace KilnhouseCore
