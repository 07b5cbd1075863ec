/*
 * Checks the generator that looks at sample data and describes it as type declarations in five
 * languages or as a JSON Schema. The tests follow the path of the data: names are derived from
 * keys, values become shapes, the shapes of several samples are merged, and the merged shape is
 * written out as text. Expected texts are spelled out in full or searched for single lines. After
 * that the real Go, TypeScript and Python tools check the output, and a schema validator checks
 * that the schema of each fixture accepts the data it came from. A last test runs the conversion
 * from file to file.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/TypeGenerator.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "TestSupport.h"

namespace TypeGeneratorTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;
namespace TG = KilnhouseCore::TypeGenerator;

using namespace DataTestSupport;

namespace {

using Kind = TG::Shape::Kind;
using TG::Shape;

std::string generated(std::string_view data, OutputFormat format, const std::string& root = "Sample") {
    // The root name is used as given for a single record, while a list at the top passes a
    // singular form on to its elements: "Rows" leads to a record named Row.
    return TG::generate(json(data), root, format);
}

using TestSupport::bakeSentence;

Shape scalar(Kind kind) {
    return Shape(kind);
}

// The shape with null seen beside it.
Shape orNull(Shape shape) {
    // The shape was passed by value, so the caller's own shape stays as it was.
    shape.nullable = true;
    return shape;
}

Shape record(std::string name, std::vector<TG::Field> fields) {
    // In the field lists of the expectations the third value says whether the field is optional.
    // That is separate from a nullable shape: a field can be optional without null ever having
    // been seen.
    return Shape::record(std::move(name), std::move(fields));
}

// The lines of the text that contain the fragment, to point at one member in a long output.
bool hasLine(const std::string& text, std::string_view line) {
    // True only when a whole line equals the given one. The line feed put in front lets the first
    // line match, and the one after it stops "  config: Config;" from matching "  config:
    // Config2;". A last line that doesn't end in a line feed would not be found.
    return ("\n" + text).find("\n" + std::string(line) + "\n") != std::string::npos;
}

// The formats that need at least one record. JSON Schema is left out because it can also describe
// a lone number or a list of scalars.
const OutputFormat languages[] = {OutputFormat::tsTypes, OutputFormat::swiftTypes, OutputFormat::goTypes,
                                  OutputFormat::pythonTypes, OutputFormat::kotlinTypes};

} // namespace

// --- Naming ---

TEST(TypeGeneratorNaming, TypeNamesMembersAndSnakeNames) {
    struct Case {
        // All three naming functions have the same signature, so a row can hold the one it tests
        // as a plain function pointer.
        std::string (*operation)(std::string_view);
        std::string input;
        std::string expected;
    };
    // typeName() joins the parts with capitals, puts "Type" before a leading digit and falls back
    // to "Item" when nothing usable is left. identifier() lowers just the first character, so URL
    // gives uRL, and adds "Value" to a reserved word. snake() puts an underscore between a letter
    // and the capital after it, so URL gives u_r_l. For None the reserved word check doesn't
    // apply, because the name is already lower case by then.
    const Case cases[] = {
        {TG::typeName, "user_profile", "UserProfile"},
        {TG::typeName, "my-data", "MyData"},
        {TG::typeName, "camelCase", "CamelCase"},
        {TG::typeName, "2024 report", "Type2024Report"},
        {TG::typeName, "?!.", "Item"},
        {TG::typeName, "", "Item"},
        {TG::typeName, "3d model", "Type3dModel"},
        {TG::typeName, "user-profile.v2", "UserProfileV2"},
        {TG::typeName, "straße ärger", "StraßeÄrger"},
        {TG::typeName, "ßig", "SSig"}, // full upper-casing of the first character
        {TG::typeName, "e\u0301t\u00e9",
         "E\u0301t\u00e9"}, // a letter with its combining mark is one character
        {TG::typeName, "名前_一覧", "名前一覧"},
        {TG::identifier, "user_id", "userId"},
        {TG::identifier, "First Name", "firstName"},
        {TG::identifier, "URL", "uRL"},
        {TG::identifier, "2fa", "_2fa"},
        {TG::identifier, "type", "typeValue"},
        {TG::identifier, "--", "value"},
        {TG::identifier, "3rd place", "_3rdPlace"},
        {TG::identifier, "Ärger", "ärger"},
        {TG::snake, "userId", "user_id"},
        {TG::snake, "URL", "u_r_l"},
        {TG::snake, "from", "from_"},
        {TG::snake, "class", "class_value"},
        {TG::snake, "None", "none"},
        {TG::snake, "ÄrgerÜber", "ärger_über"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.operation(c.input), c.expected) << c.input;
}

// --- Shapes ---

TEST(TypeGeneratorShapes, NumbersAreIntegersOnlyWhenWholeAndWithin64Bits) {
    // The kind is decided from the text of the number. 9223372036854775807 is the largest signed
    // 64-bit integer, so the next value up is no longer an integer. 7.0 and 7e0 are whole in value
    // but are written with a point or an exponent, which makes them numbers.
    const std::pair<const char*, Kind> cases[] = {
        {"7", Kind::integer},
        {"-7", Kind::integer},
        {"+7", Kind::integer},
        {"007", Kind::integer},
        {"9223372036854775807", Kind::integer},
        {"-9223372036854775808", Kind::integer},
        {"9223372036854775808", Kind::number},
        {"7.0", Kind::number},
        {"7e0", Kind::number},
        {"99999999999999999999", Kind::number},
        {"+-7", Kind::number},
        {"-", Kind::number},
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(TG::shape(DataValue::number(text), "n").kind, kind) << text;
    // One integer and one fraction in a list widen the element to number, and not to "any".
    const Shape merged = TG::shape(json("[7, 7.5]"), "n");
    EXPECT_EQ(*merged.element, scalar(Kind::number));
    // Infinities and NaN (from TOML or binary floats) are null in JSON.
    for (const char* text : {"+inf", "-inf", "nan"})
        EXPECT_EQ(TG::shape(DataValue::number(text), "n"), orNull(scalar(Kind::number))) << text;
    // Too large for a double, but still a number in JSON's own notation. It therefore doesn't
    // become nullable as the infinities do.
    EXPECT_EQ(TG::shape(DataValue::number("1e400"), "n"), scalar(Kind::number));
}

// In the first case id is seen as 1 and then as 2.5 and widens to number. The name is missing from
// the second record and the tag from the first, so both are optional. The record is called User
// after its list Users.
TEST(TypeGeneratorShapes, ArrayElementsMergeFromLeftToRight) {
    // Fields keep the first sample's order; a field missing or null somewhere becomes optional, and
    // only null seen beside another kind makes the shape admit null.
    EXPECT_EQ(TG::shape(json(R"([{"id": 1, "name": "a"}, {"id": 2.5, "tag": "b"}])"), "Users"),
              Shape::list(record("User", {{"id", scalar(Kind::number), false},
                                          {"name", scalar(Kind::string), true},
                                          {"tag", scalar(Kind::string), true}})));
    // A record and a string have no common kind, so the element becomes "any" and the record with
    // its fields is gone.
    EXPECT_EQ(TG::shape(json(R"([{"a": 1}, "x"])"), "data"), Shape::list(scalar(Kind::any)));
    EXPECT_EQ(TG::shape(json(R"(["x", null])"), "data"), Shape::list(orNull(scalar(Kind::string))));
    // Two ways to become optional: "a" is null in the second record, so it is optional and
    // nullable, while "b" is simply absent there and is optional only.
    EXPECT_EQ(TG::shape(json(R"([{"a": 1, "b": 2}, {"a": null}])"), "rows"),
              Shape::list(record(
                  "Row", {{"a", orNull(scalar(Kind::integer)), true}, {"b", scalar(Kind::integer), true}})));
    // Null first, an empty list between and a record after: the list and the record keep it.
    EXPECT_EQ(
        TG::shape(json(R"([null, [], [{"o": null}], [{"o": {}}]])"), "data"),
        Shape::list(orNull(Shape::list(record("DataItemItem", {{"o", orNull(record("O", {})), true}})))));
    EXPECT_EQ(TG::shape(json("[]"), "data"), Shape::list(scalar(Kind::any)));
    // An empty list gives way to the next one's element; a list whose elements disagreed does not.
    for (const char* data : {R"([["a", 1], [true]])", R"([[true], ["a", 1]])", R"([[], ["a", 1], [true]])"})
        EXPECT_EQ(TG::shape(json(data), "data"), Shape::list(Shape::list(scalar(Kind::any)))) << data;
    // The empty lists say nothing about their elements, so those before and after [1, 2] leave the
    // integer element alone. The field is present in all three records and stays required.
    EXPECT_EQ(TG::shape(json(R"([{"v": []}, {"v": [1, 2]}, {"v": []}])"), "rows"),
              Shape::list(record("Row", {{"v", Shape::list(scalar(Kind::integer)), false}})));
    // A member null in every sample is optional once two samples were merged, not in a single one.
    EXPECT_EQ(TG::shape(json(R"([{"n": null}, {"n": null}])"), "rows"),
              Shape::list(record("Row", {{"n", scalar(Kind::null), true}})));
    // With a single sample there is nothing to compare, so the field isn't optional although its
    // one value is null.
    EXPECT_EQ(TG::shape(json(R"({"n": null})"), "Row"), record("Row", {{"n", scalar(Kind::null), false}}));
    // Element names: categories → Category, address → AddressItem, s → SItem.
    EXPECT_EQ(TG::shape(json(R"({"categories": [{}], "address": [{}], "s": [{}]})"), "Root"),
              record("Root", {{"categories", Shape::list(record("Category", {})), false},
                              {"address", Shape::list(record("AddressItem", {})), false},
                              {"s", Shape::list(record("SItem", {})), false}}));
}

// merge() takes what has been gathered so far as a pointer and the next sample as a reference. The
// cases go from simple to nested: nothing yet, null on either side, number kinds, clashes and
// lists.
TEST(TypeGeneratorShapes, MergeFollowsTheKindRules) {
    const Shape text = scalar(Kind::string);
    const Shape none = scalar(Kind::null);
    // A null pointer means that no sample has been seen, which is different from having seen the
    // value null. The first shape comes back unchanged.
    EXPECT_EQ(TG::merge(nullptr, text), text);
    // Null may come before or after the other kind with the same result, as the next line shows,
    // so the order of samples doesn't decide whether null is admitted.
    EXPECT_EQ(TG::merge(&none, text), orNull(text));
    EXPECT_EQ(TG::merge(&text, none), orNull(text));
    EXPECT_EQ(TG::merge(&none, none), none);
    const Shape integer = scalar(Kind::integer);
    EXPECT_EQ(TG::merge(&integer, scalar(Kind::number)), scalar(Kind::number));
    const Shape maybeInteger = orNull(integer);
    // The nullable mark has to survive the change from integer to number.
    EXPECT_EQ(TG::merge(&maybeInteger, scalar(Kind::number)), orNull(scalar(Kind::number)));
    // Anything takes null already.
    EXPECT_EQ(TG::merge(&maybeInteger, text), scalar(Kind::any));
    const Shape list = Shape::list(text);
    EXPECT_EQ(TG::merge(&list, scalar(Kind::boolean)), scalar(Kind::any));
    EXPECT_EQ(TG::merge(&text, record("R", {})), scalar(Kind::any));
    // Lists are merged element by element at every depth: integer and number meet two levels down,
    // and both levels of list are kept around the wider kind.
    const Shape nested = Shape::list(Shape::list(integer));
    EXPECT_EQ(TG::merge(&nested, Shape::list(Shape::list(scalar(Kind::number)))),
              Shape::list(Shape::list(scalar(Kind::number))));
}

TEST(TypeGeneratorShapes, RepeatedKeysGiveOneFieldCoveringEveryOccurrence) {
    // Two members of one name can't be declared, and JSON readers keep different ones of the two.
    EXPECT_EQ(TG::shape(json(R"({"a": 1, "b": true, "a": 2.5})"), "R"),
              record("R", {{"a", scalar(Kind::number), false}, {"b", scalar(Kind::boolean), false}}));
    EXPECT_EQ(TG::shape(json(R"({"a": 1, "a": "x"})"), "R"), record("R", {{"a", scalar(Kind::any), false}}));
    // Canonically equivalent spellings are one key.
    EXPECT_EQ(TG::shape(json("{\"\u00e9\": 1, \"e\u0301\": 2}"), "R").fields.size(), 1u);
}

// --- Declarations and failures ---

TEST(TypeGeneratorDeclarations, NestedRecordsAreNamedAndDeclaredChildrenFirst) {
    const std::string ts = generated(R"({"address": {"city": "x"}, "billing": {"address": {"zip": "1"}}})",
                                     OutputFormat::tsTypes, "Order");
    // Names are handed out as records are finished, children before parents. The order's own
    // address comes first and takes Address, the one inside billing finds that taken and becomes
    // Address2, and Billing refers to it by that number. The root is declared last.
    EXPECT_EQ(ts, "export interface Address {\n  city: string;\n}\n\n"
                  "export interface Address2 {\n  zip: string;\n}\n\n"
                  "export interface Billing {\n  address: Address2;\n}\n\n"
                  "export interface Order {\n  address: Address;\n  billing: Billing;\n}\n");
    // A nested record can take the root's name first.
    const std::string config = generated(R"({"config": {"a": 1}})", OutputFormat::tsTypes, "Config");
    // The nested record is declared before the root, so it gets the plain name and the root has to
    // take the number, even though the root's name was asked for by the caller.
    EXPECT_TRUE(hasLine(config, "export interface Config2 {")) << config;
    EXPECT_TRUE(hasLine(config, "  config: Config;")) << config;
    // Identical objects in two places are still two declarations.
    const std::string twins =
        generated(R"({"a": {"x": 1}, "b": {"a": {"x": 1}}})", OutputFormat::tsTypes, "T");
    // Both records have the same single field, but declarations are not shared. The second one
    // gets a number like any other clash of names.
    EXPECT_TRUE(hasLine(twins, "export interface A2 {")) << twins;
}

TEST(TypeGeneratorDeclarations, RefusesDataWithoutRecordsAndOtherFormats) {
    const std::string noRecord = "The data needs at least one object with named fields to describe as types.";
    for (const OutputFormat format : languages) {
        EXPECT_EQ(bakeSentence([&] { generated("42", format); }), noRecord) << format.rawValue();
        // The object alone would do, but merged with the string it becomes "any", so no record is
        // left to declare.
        EXPECT_EQ(bakeSentence([&] { generated(R"([{"a": 1}, "x"])", format); }), noRecord) << format.rawValue();
        // An object without fields is still a record. "(no error)" is the helper's answer when
        // nothing was thrown.
        EXPECT_EQ(bakeSentence([&] { generated("{}", format); }), "(no error)") << format.rawValue();
    }
    EXPECT_EQ(bakeSentence([] { generated("{}", OutputFormat::json); }), "JSON isn't a type format.");
    EXPECT_EQ(bakeSentence([] { generated("{}", OutputFormat::png); }), "PNG isn't a type format.");
    // The missing record is reported first, whatever the format.
    EXPECT_EQ(bakeSentence([] { generated("[1]", OutputFormat::yaml); }), noRecord);
}

// --- JSON Schema ---

TEST(TypeGeneratorSchema, DescribesAnArrayOfObjectsAsAnArrayOfItsRecord) {
    // The title goes on the list as a whole. The tags are missing from the second record and "n"
    // is null in both, so neither is required, whereas "x" is an empty list in both and is. An
    // empty list says nothing about its elements, which gives the empty "items" schema that
    // accepts anything.
    EXPECT_EQ(generated(R"([{"id": 1, "tags": ["a"], "n": null, "x": []}, {"id": 2, "n": null, "x": []}])",
                        OutputFormat::jsonSchema, "Items"),
              R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Items",
  "type": "array",
  "items": {
    "type": "object",
    "properties": {
      "id": {
        "type": "integer"
      },
      "tags": {
        "type": "array",
        "items": {
          "type": "string"
        }
      },
      "n": {
        "type": "null"
      },
      "x": {
        "type": "array",
        "items": {}
      }
    },
    "required": [
      "id",
      "x"
    ]
  }
}
)");
    // Unlike the type formats, a schema can describe a single value, so no record is needed here.
    EXPECT_EQ(
        generated("42", OutputFormat::jsonSchema, "Answer"),
        "{\n  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n  \"title\": \"Answer\",\n"
        "  \"type\": \"integer\"\n}\n");
    // Without a required field there is no "required"; a lone null member is required.
    EXPECT_EQ(
        json(generated(R"([{"a": 1}, {"b": 2}])", OutputFormat::jsonSchema)).find("items")->find("required"),
        nullptr);
    EXPECT_EQ(*json(generated(R"({"n": null, "o": {}})", OutputFormat::jsonSchema)).find("required"),
              json(R"(["n", "o"])"));
    // The two inner lists hold different kinds. Their element becomes "any", which is written as
    // an empty schema, but the outer description still says that each item is an array.
    EXPECT_EQ(*json(generated(R"([[1], ["a"]])", OutputFormat::jsonSchema)).find("items"),
              json(R"({"type": "array", "items": {}})"));
}

TEST(TypeGeneratorSchema, NullSeenBesideAnotherKindIsAdmitted) {
    // The type turns into a list with "null" added at the end, so a value of either kind is valid.
    EXPECT_EQ(generated("[true, false, null]", OutputFormat::jsonSchema, "Flags"),
              R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Flags",
  "type": "array",
  "items": {
    "type": [
      "boolean",
      "null"
    ]
  }
}
)");
    // The schema below $schema and title; "required" lists what every sample holds, null or not.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"flags": [true, false, null]})",
         R"({"type": "object", "properties": {"flags": {"type": "array", "items": {"type": ["boolean", "null"]}}},
             "required": ["flags"]})"},
        {R"([{"a": "x", "b": 1}, {"a": null, "b": 2}, {"b": 3}])",
         R"({"type": "array", "items": {"type": "object", "properties": {"a": {"type": ["string", "null"]},
             "b": {"type": "integer"}}, "required": ["b"]}})"},
        // Missing somewhere but never null: optional, and still not null.
        {R"([{"a": 1}, {}])",
         R"({"type": "array", "items": {"type": "object", "properties": {"a": {"type": "integer"}}}})"},
        {R"({"a": {"b": [[1, null], null], "c": [null, 2.5, 1]}})",
         R"({"type": "object", "properties": {"a": {"type": "object", "properties": {
             "b": {"type": "array", "items": {"type": ["array", "null"], "items": {"type": ["integer", "null"]}}},
             "c": {"type": "array", "items": {"type": ["number", "null"]}}}, "required": ["b", "c"]}},
             "required": ["a"]})"},
        {R"([{"o": {"x": 1}}, {"o": null}, {"o": {"x": null, "y": "s"}}])",
         R"({"type": "array", "items": {"type": "object", "properties": {"o": {"type": ["object", "null"],
             "properties": {"x": {"type": ["integer", "null"]}, "y": {"type": "string"}}}}}})"},
        {R"([null, {"id": 1}])",
         R"({"type": "array", "items": {"type": ["object", "null"], "properties": {"id": {"type": "integer"}},
             "required": ["id"]}})"},
        // A repeated key: readers that keep the last occurrence see the null.
        {R"({"a": 1, "a": null})",
         R"({"type": "object", "properties": {"a": {"type": ["integer", "null"]}}})"},
        // Kinds that disagree describe nothing, null included.
        {R"(["a", 1, null])", R"({"type": "array", "items": {}})"},
    };
    for (const auto& [data, expected] : cases) {
        DataValue schema = json(generated(data, OutputFormat::jsonSchema));
        // The members are kept in the order in which they were written, and a reference into the
        // value is needed so that the erase below changes the schema itself.
        auto& members = schema.members();
        // Fatal, because erasing two members from a shorter list would run past its end.
        ASSERT_GE(members.size(), 2u) << data;
        // "$schema" and "title" come first in the output, so dropping two members leaves just the
        // description of the data, which keeps the expected texts above short.
        members.erase(members.begin(), members.begin() + 2);
        EXPECT_EQ(schema, json(expected)) << data << "\n" << JSONText::write(schema);
    }
}

TEST(TypeGeneratorSchema, NullableFieldsKeepTheirDeclarations) {
    // Null beside another kind changes the schema only; each language marks the field as before.
    const std::string data =
        R"([{"o": {"x": 1}, "s": "a", "n": [1, null]}, {"o": null, "s": null, "n": [2]}])";
    // The list n holds a null in one record, but its elements are declared as plain numbers, and
    // because n is present in both records it isn't optional. The spaces in the Go lines are part
    // of the expectation, since fields, types and tags are lined up in columns.
    const std::pair<OutputFormat, std::vector<std::string>> cases[] = {
        {OutputFormat::tsTypes, {"  o?: O;", "  s?: string;", "  n: number[];"}},
        {OutputFormat::swiftTypes, {"    let o: O?", "    let s: String?", "    let n: [Int]"}},
        {OutputFormat::goTypes,
         {"\tO *O      `json:\"o,omitempty\"`", "\tS *string `json:\"s,omitempty\"`",
          "\tN []int64 `json:\"n\"`"}},
        {OutputFormat::pythonTypes,
         {"    n: list[int]", "    o: Optional[O] = None", "    s: Optional[str] = None"}},
        {OutputFormat::kotlinTypes,
         {"    @SerialName(\"o\") val o: O? = null,", "    @SerialName(\"n\") val n: List<Long>"}},
    };
    for (const auto& [format, lines] : cases) {
        const std::string text = generated(data, format, "Rows");
        for (const std::string& line : lines)
            EXPECT_TRUE(hasLine(text, line)) << format.rawValue() << ": " << line << "\n" << text;
    }
}

// --- Declaration texts ---

TEST(TypeEmitters, EveryLanguageWritesTheSpecimen) {
    // One key works as a name in each language and the other has a space, so every language has to
    // show how it ties its own name to the original key.
    const std::string data = R"({"id": 1, "user name": "Ann"})";
    // TypeScript can quote a property name, so the key is kept exactly and no mapping is needed.
    EXPECT_EQ(generated(data, OutputFormat::tsTypes), "export interface Sample {\n"
                                                      "  id: number;\n"
                                                      "  \"user name\": string;\n"
                                                      "}\n");
    // As soon as one name differs from its key, the enum has to list every property. Swift's
    // generated decoding looks only at the listed cases, and a property left out would need a
    // default value.
    EXPECT_EQ(generated(data, OutputFormat::swiftTypes), "import Foundation\n"
                                                         "\n"
                                                         "struct Sample: Codable, Hashable {\n"
                                                         "    let id: Int\n"
                                                         "    let userName: String\n"
                                                         "\n"
                                                         "    enum CodingKeys: String, CodingKey {\n"
                                                         "        case id\n"
                                                         "        case userName = \"user name\"\n"
                                                         "    }\n"
                                                         "}\n");
    // Names start with a capital because Go's JSON package only sees exported fields, and the tag
    // carries the original key.
    EXPECT_EQ(generated(data, OutputFormat::goTypes), "package model\n"
                                                      "\n"
                                                      "type Sample struct {\n"
                                                      "\tId       int64  `json:\"id\"`\n"
                                                      "\tUserName string `json:\"user name\"`\n"
                                                      "}\n");
    // The key "user name" becomes user_name, with no record of the original spelling in the class.
    // The future import keeps annotations from being evaluated when a class is defined.
    EXPECT_EQ(generated(data, OutputFormat::pythonTypes), "from __future__ import annotations\n"
                                                          "\n"
                                                          "from dataclasses import dataclass\n"
                                                          "from typing import Optional\n"
                                                          "\n"
                                                          "\n"
                                                          "@dataclass\n"
                                                          "class Sample:\n"
                                                          "    id: int\n"
                                                          "    user_name: str\n");
    // Long and not Int, since an integer in the data may need 64 bits and Kotlin's Int has 32.
    EXPECT_EQ(generated(data, OutputFormat::kotlinTypes),
              "import kotlinx.serialization.SerialName\n"
              "import kotlinx.serialization.Serializable\n"
              "\n"
              "@Serializable\n"
              "data class Sample(\n"
              "    @SerialName(\"id\") val id: Long,\n"
              "    @SerialName(\"user name\") val userName: String\n"
              ")\n");
}

TEST(TypeEmitters, OptionalNullEmptyAndNestedListFields) {
    // The name is missing from the second record, "n" is null in both, "e" is an empty object, and
    // the inner lists of the grid differ in length but not in kind. Each language below has to
    // write all four.
    const std::string data =
        R"([{"name": "a", "n": null, "e": {}, "grid": [[1]]}, {"n": null, "e": {}, "grid": [[2, 3]]}])";
    EXPECT_EQ(generated(data, OutputFormat::tsTypes, "Rows"), "export interface E {\n"
                                                              "\n"
                                                              "}\n"
                                                              "\n"
                                                              "export interface Row {\n"
                                                              "  name?: string;\n"
                                                              "  n?: null;\n"
                                                              "  e: E;\n"
                                                              "  grid: number[][];\n"
                                                              "}\n");
    // A value seen only as null is written as an optional String, and the optional field adds a
    // second question mark. No CodingKeys enum appears, because every property has the same name
    // as its key.
    EXPECT_EQ(generated(data, OutputFormat::swiftTypes, "Rows"), "import Foundation\n"
                                                                 "\n"
                                                                 "struct E: Codable, Hashable {\n"
                                                                 "}\n"
                                                                 "\n"
                                                                 "struct Row: Codable, Hashable {\n"
                                                                 "    let name: String?\n"
                                                                 "    let n: String??\n"
                                                                 "    let e: E\n"
                                                                 "    let grid: [[Int]]\n"
                                                                 "}\n");
    // An optional field is a pointer, so that nil stands for "absent" and can be told from a zero
    // value, and omitempty leaves it out when writing. The column widths follow the longest type,
    // here [][]int64.
    EXPECT_EQ(generated(data, OutputFormat::goTypes, "Rows"), "package model\n"
                                                              "\n"
                                                              "type E struct {\n"
                                                              "}\n"
                                                              "\n"
                                                              "type Row struct {\n"
                                                              "\tName *string   `json:\"name,omitempty\"`\n"
                                                              "\tN    *any      `json:\"n,omitempty\"`\n"
                                                              "\tE    E         `json:\"e\"`\n"
                                                              "\tGrid [][]int64 `json:\"grid\"`\n"
                                                              "}\n");
    // The fields are reordered: "e" and "grid" have no default and come before "name" and "n",
    // which do. A dataclass refuses a field without a default after one with a default. The empty
    // class needs "pass" to have a body, and Any is imported only when a field uses it.
    EXPECT_EQ(generated(data, OutputFormat::pythonTypes, "Rows"), "from __future__ import annotations\n"
                                                                  "\n"
                                                                  "from dataclasses import dataclass\n"
                                                                  "from typing import Any, Optional\n"
                                                                  "\n"
                                                                  "\n"
                                                                  "@dataclass\n"
                                                                  "class E:\n"
                                                                  "    pass\n"
                                                                  "\n"
                                                                  "\n"
                                                                  "@dataclass\n"
                                                                  "class Row:\n"
                                                                  "    e: E\n"
                                                                  "    grid: list[list[int]]\n"
                                                                  "    name: Optional[str] = None\n"
                                                                  "    n: Optional[Any] = None\n");
    // The empty record is a plain class because a Kotlin data class must have at least one
    // constructor parameter. Fields keep the order of the data here, since a parameter with a
    // default may stand before one without.
    EXPECT_EQ(generated(data, OutputFormat::kotlinTypes, "Rows"),
              "import kotlinx.serialization.SerialName\n"
              "import kotlinx.serialization.Serializable\n"
              "\n"
              "@Serializable\n"
              "class E\n"
              "\n"
              "@Serializable\n"
              "data class Row(\n"
              "    @SerialName(\"name\") val name: String? = null,\n"
              "    @SerialName(\"n\") val n: String?? = null,\n"
              "    @SerialName(\"e\") val e: E,\n"
              "    @SerialName(\"grid\") val grid: List<List<Long>>\n"
              ")\n");
}

TEST(TypeEmitters, KeywordsAreEscapedInEveryLanguage) {
    struct Case {
        OutputFormat format;
        std::string key;
        std::string line;
    };
    // Most reserved words get "Value" added, or "_value" and in some cases a bare underscore in
    // Python, as "class" and "from" show. None needs nothing once it is in lower case. TypeScript
    // keeps "type" because a property name may be a reserved word.
    const Case cases[] = {
        {OutputFormat::swiftTypes, "type", "    let typeValue: Int"},
        {OutputFormat::swiftTypes, "type", "        case typeValue = \"type\""},
        {OutputFormat::kotlinTypes, "type", "    @SerialName(\"type\") val typeValue: Long"},
        {OutputFormat::goTypes, "type", "\tTypeValue int64 `json:\"type\"`"},
        {OutputFormat::pythonTypes, "type", "    type_value: int"},
        {OutputFormat::tsTypes, "type", "  type: number;"},
        {OutputFormat::pythonTypes, "from", "    from_: int"},
        {OutputFormat::pythonTypes, "None", "    none: int"},
        {OutputFormat::pythonTypes, "class", "    class_value: int"},
        {OutputFormat::pythonTypes, "or", "    or_: int"},
        {OutputFormat::pythonTypes, "while", "    while_: int"},
        {OutputFormat::swiftTypes, "init", "    let initValue: Int"},
        {OutputFormat::swiftTypes, "where", "    let whereValue: Int"},
        {OutputFormat::swiftTypes, "rawValue", "    let rawValueValue: Int"},
        {OutputFormat::kotlinTypes, "this", "    @SerialName(\"this\") val thisValue: Long"},
        {OutputFormat::kotlinTypes, "while", "    @SerialName(\"while\") val whileValue: Long"},
        // Exported Go names must begin with an upper-case letter, or the JSON decoder skips them.
        {OutputFormat::goTypes, "3rd place", "\tX_3rdPlace int64 `json:\"3rd place\"`"},
        {OutputFormat::goTypes, "名前", "\tX名前 int64 `json:\"名前\"`"},
        {OutputFormat::swiftTypes, "3rd place", "    let _3rdPlace: Int"},
    };
    for (const Case& c : cases) {
        // Quoting the key as JSON lets a row hold any text as a key, without its author having to
        // escape it for JSON.
        const std::string text = generated("{" + JSONText::quote(c.key) + ": 1}", c.format);
        EXPECT_TRUE(hasLine(text, c.line)) << c.format.rawValue() << " " << c.key << "\n" << text;
    }
}

TEST(TypeEmitters, TypeNamesThatHideTheLanguagesOwnTypesAreNumbered) {
    const std::string data =
        R"({"string": {"a": "x"}, "list": {"b": 1}, "any": {"c": 1}, "coding_keys": {}})";
    const std::string swift = generated(data, OutputFormat::swiftTypes, "Root");
    // A record called String would hide Swift's own type, and the next line's "let a: String"
    // would then refer to the record itself. The record is numbered although no other record has
    // its name, so String keeps its usual meaning.
    EXPECT_TRUE(hasLine(swift, "struct String2: Codable, Hashable {")) << swift;
    EXPECT_TRUE(hasLine(swift, "    let a: String")) << swift;
    EXPECT_TRUE(hasLine(swift, "struct Any2: Codable, Hashable {")) << swift;
    // Swift looks for a nested type called CodingKeys when it generates decoding, so that name
    // isn't free for a record either.
    EXPECT_TRUE(hasLine(swift, "struct CodingKeys2: Codable, Hashable {")) << swift;
    const std::string kotlin = generated(data, OutputFormat::kotlinTypes, "Root");
    EXPECT_TRUE(hasLine(kotlin, "data class List2(")) << kotlin;
    // The member keeps the name "list". Only the type is numbered, and the reference to it has to
    // follow.
    EXPECT_TRUE(hasLine(kotlin, "    @SerialName(\"list\") val list: List2,")) << kotlin;
    // The root's name isn't exempt: Optional is imported from typing in the Python output, and a
    // class of that name would hide the import.
    const std::string python = generated(data, OutputFormat::pythonTypes, "Optional");
    EXPECT_TRUE(hasLine(python, "class Optional2:")) << python;
    EXPECT_TRUE(hasLine(python, "class Any2:")) << python;
}

TEST(TypeEmitters, KeysMappingToOneNameGetNumberedMembers) {
    // In Swift the first three keys all lead to userId, so they become userId, userId2 and
    // userId3. The fourth is userId2 by itself, finds that name taken and gets its own number
    // behind it: userId22. TypeScript uses the keys as they are and has no clash.
    const std::string data = R"({"user_id": 1, "userId": 2, "user id": 3, "userId2": 4})";
    const std::pair<OutputFormat, std::vector<std::string>> cases[] = {
        {OutputFormat::swiftTypes,
         {"        case userId = \"user_id\"", "        case userId2 = \"userId\"",
          "        case userId3 = \"user id\"", "        case userId22 = \"userId2\""}},
        {OutputFormat::kotlinTypes,
         {"    @SerialName(\"userId\") val userId2: Long,",
          "    @SerialName(\"user id\") val userId3: Long,"}},
        {OutputFormat::goTypes,
         {"\tUserId2  int64 `json:\"userId\"`", "\tUserId22 int64 `json:\"userId2\"`"}},
        {OutputFormat::pythonTypes,
         {"    user_id: int", "    user_id2: int", "    user_id3: int", "    user_id22: int"}},
        {OutputFormat::tsTypes, {"  user_id: number;", "  userId: number;", "  \"user id\": number;"}},
    };
    for (const auto& [format, lines] : cases) {
        const std::string text = generated(data, format);
        for (const std::string& line : lines)
            EXPECT_TRUE(hasLine(text, line)) << format.rawValue() << ": " << line << "\n" << text;
    }
    // Python tells names apart only after compatibility composition: "ﬁle" is "file".
    const std::string python = generated("{\"\uFB01le\": 1, \"file\": 2}", OutputFormat::pythonTypes);
    // The ligature key came first and keeps the plain name, so the key spelled with ordinary
    // letters is the one that gets the number.
    EXPECT_TRUE(hasLine(python, "    file2: int")) << python;
}

TEST(TypeEmitters, KeysAreQuotedByEachLanguagesOwnRules) {
    struct Case {
        OutputFormat format;
        std::string key;
        std::string fragment;
    };
    // A Go tag normally stands between backquotes, so a key that holds a backquote forces the
    // quoted form with escapes. The key "-" is written as "-," because a bare dash tells Go's JSON
    // package to skip the field. Kotlin has to escape the dollar sign, which would otherwise start
    // a template. TypeScript leaves $ok_1 unquoted, as it is a valid name, and quotes 1st and the
    // empty key.
    const Case cases[] = {
        {OutputFormat::goTypes, "q\"x", "`json:\"q\\\"x\"`"},
        {OutputFormat::goTypes, "back\\slash", "`json:\"back\\\\slash\"`"},
        {OutputFormat::goTypes, "a`b", "\"json:\\\"a`b\\\"\""},
        {OutputFormat::goTypes, "new\nline", "`json:\"new\\u000aline\"`"},
        {OutputFormat::goTypes, "-", "`json:\"-,\"`"},
        {OutputFormat::kotlinTypes, "$price", "@SerialName(\"\\$price\")"},
        {OutputFormat::kotlinTypes, "tab\tkey", "@SerialName(\"tab\\u0009key\")"},
        {OutputFormat::swiftTypes, "ctl\x01", " = \"ctl\\u{1}\""},
        {OutputFormat::swiftTypes, "q\"x", " = \"q\\\"x\""},
        {OutputFormat::tsTypes, "line\u2028sep", "  \"line\\u2028sep\": number;"},
        {OutputFormat::tsTypes, "$ok_1", "  $ok_1: number;"},
        {OutputFormat::tsTypes, "1st", "  \"1st\": number;"},
        {OutputFormat::tsTypes, "", "  \"\": number;"},
    };
    for (const Case& c : cases) {
        const std::string text = generated("{" + JSONText::quote(c.key) + ": 1}", c.format);
        // A fragment is enough here, as these rows are about quoting, while names and column
        // widths are covered by other tests.
        EXPECT_NE(text.find(c.fragment), std::string::npos) << c.format.rawValue() << "\n" << text;
    }
}

TEST(TypeEmitters, UnicodeKeysGiveNamesTheLanguageAccepts) {
    struct Case {
        OutputFormat format;
        std::string key;
        std::string line;
    };
    // The expected names show what is left after each language's filter. The Kotlin key mixes a
    // composed and a decomposed é: the name holds two composed letters, while the annotation keeps
    // the key's own spelling. An emoji leaves nothing to build a name from, so Swift falls back to
    // "value".
    const Case cases[] = {
        {OutputFormat::swiftTypes, "名前", "    let 名前: Int"},
        {OutputFormat::pythonTypes, "Größe", "    größe: int"},
        {OutputFormat::kotlinTypes, "e\u0301t\u00e9",
         "    @SerialName(\"e\u0301t\u00e9\") val \u00e9t\u00e9: Long"},
        // Go and Kotlin names hold letters and digits only: combining signs and other numbers drop out.
        {OutputFormat::goTypes, "नाम", "\tXनम int64 `json:\"नाम\"`"},
        {OutputFormat::kotlinTypes, "x²", "    @SerialName(\"x²\") val x: Long"},
        {OutputFormat::pythonTypes, "x²", "    x: int"},
        {OutputFormat::swiftTypes, "😀", "    let value: Int"},
    };
    for (const Case& c : cases) {
        const std::string text = generated("{" + JSONText::quote(c.key) + ": 1}", c.format);
        EXPECT_TRUE(hasLine(text, c.line)) << c.format.rawValue() << " " << c.key << "\n" << text;
    }
}

// --- The outputs checked by the languages' own tools ---

namespace {

// The root is the type name asked for and the data is JSON text. Together they are one call of
// generated().
struct Sample {
    std::string root;
    std::string data;
};

// Data that exercises every naming and quoting rule at once.
const std::vector<Sample>& samples() {
    // Built on the first call and then shared by reference. The position in this list becomes part
    // of the file names, both for the language tools and for the schema check. "Clash" repeats a
    // key and mixes spellings that lead to one name, and the roots "Optional" and "String" collide
    // with types that the languages bring along.
    static const std::vector<Sample> list = {
        {"Sample", R"({"id": 1, "user name": "Ann"})"},
        {"Rows",
         R"([{"name": "a", "n": null, "e": {}, "grid": [[1]]}, {"n": null, "e": {}, "grid": [[2, 3]], "x": 1.5}])"},
        {"Odd",
         "{\"a`b\": 1, \"q\\\"uote\": 2, \"back\\\\slash\": 3, \"$dollar\": 4, \"-\": 5, \"new\\nline\": 6, "
         "\"tab\\tkey\": 7, \"\": 8, \"\u2028sep\": 9, \"\\u0001ctl\": 10, \"a,b\": 11, \"\\u00e9\": 12, "
         "\"e\\u0301x\": 13, \"名前\": {\"x\": 1}, \"नाम\": 14, \"x²\": 15, \"Ⅻ\": 16, \"😀\": 17, "
         "\"\uFB01le\": 18, \"file\": 19, \"\\ufeffbom\": 20, \"${x}\": 21, \"\\u007f\": 22}"},
        {"Clash",
         R"({"user_id": 1, "userId": 2, "user id": 3, "userId2": 4, "UserId": 5, "a": 1, "a": "x"})"},
        {"Words",
         R"({"type": 1, "class": 2, "from": 3, "None": 4, "or": 5, "while": 6, "init": 7, "default": 8,
                      "func": 9, "this": 10, "rawValue": 11, "hashValue": 12, "break": 13, "import": 14,
                      "self": 15, "async": 16, "not": 17, "in": 18, "3rd place": 19, "_": 20})"},
        {"Optional", R"({"address": {"city": "x"}, "billing": {"address": {"zip": "1"}}, "string": {"x": 1},
                        "list": {"y": 2}, "any": {"z": [3]}, "coding_keys": {"w": 1}, "optional": {"v": null},
                        "mixed": [1, "a"], "empty": [], "deep": [[{"k": true}]]})"},
        {"String", R"([{"s": "x"}])"},
    };
    return list;
}

// The sample outputs of one format, written as files named by their position.
std::vector<fs::path> writeSamples(const TestSupport::TemporaryFolder& folder, OutputFormat format,
                                   const std::string& pattern) {
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < samples().size(); ++i) {
        std::string name = pattern;
        // The first # is replaced by the position, so "s#/model.go" becomes s2/model.go for the
        // third sample. A pattern without # makes replace() throw, because find() then returns a
        // position past the end.
        name.replace(name.find('#'), 1, std::to_string(i));
        files.push_back(folder.write(name, generated(samples()[i].data, format, samples()[i].root)));
    }
    // The paths are in the order of the samples, so a path's index leads back to its data.
    return files;
}

std::string report(const TestSupport::Outcome& outcome) {
    // Both streams are joined because tools differ in where they complain: tsc writes its findings
    // to standard output and go vet to standard error.
    return outcome.out + outcome.err;
}

} // namespace

TEST(TypeGeneratorTools, GoOutputIsFormattedAndPassesVet) {
    if (!TestSupport::hasProgram("go") || !TestSupport::hasProgram("gofmt"))
        GTEST_SKIP() << "golang-go is not installed";
    const TestSupport::TemporaryFolder folder;
    // The module asks for Go 1.18, the version that brought the name "any", which the output uses
    // for values without a known kind.
    folder.write("go.mod", "module generated\n\ngo 1.18\n");
    // Each sample gets a folder and thereby a package of its own. In a shared package, types of
    // the same name from two samples would be declared twice.
    writeSamples(folder, OutputFormat::goTypes, "s#/model.go");
    // With -l gofmt lists the files it would change and still exits with 0, so the empty listing
    // below is the real check. The status catches files that don't parse.
    const TestSupport::Outcome formatted = TestSupport::capture({"gofmt", "-l", folder.path().string()});
    EXPECT_EQ(formatted.status, 0) << report(formatted);
    EXPECT_EQ(formatted.out, "") << "not formatted as gofmt formats";
    // go keeps its caches under HOME; everything stays in the test's folder and offline.
    const std::string root = folder.path().string();
    // The folder is handed to the shell as $0 and quoted there, so its path never becomes part of
    // the script text. Switching off the proxy and fixing the toolchain to the local one keep go
    // from downloading anything.
    const TestSupport::Outcome vet =
        TestSupport::capture({"env", "HOME=" + root + "/home", "GOCACHE=" + root + "/cache",
                              "GOPATH=" + root + "/gopath", "GOPROXY=off", "GOFLAGS=-mod=mod",
                              "GOTOOLCHAIN=local", "sh", "-c", "cd \"$0\" && go vet ./...", root});
    EXPECT_EQ(vet.status, 0) << report(vet);
}

TEST(TypeGeneratorTools, TypeScriptOutputTypeChecks) {
    if (!TestSupport::hasProgram("tsc"))
        GTEST_SKIP() << "node-typescript is not installed";
    const TestSupport::TemporaryFolder folder;
    // --noEmit limits tsc to checking. Every sample goes into a single run, which works because
    // each file exports its types and so is a module with names of its own.
    std::vector<std::string> command = {"tsc", "--noEmit", "--strict", "--target", "es2020"};
    for (const fs::path& file : writeSamples(folder, OutputFormat::tsTypes, "s#.d.ts"))
        command.push_back(file.string());
    const TestSupport::Outcome checked = TestSupport::capture(command);
    EXPECT_EQ(checked.status, 0) << report(checked);
}

TEST(TypeGeneratorTools, PythonOutputCompilesAndDefinesItsClasses) {
    if (!fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "python3 is not installed";
    const TestSupport::TemporaryFolder folder;
    // Compiling finds syntax errors, and doraise turns them into a failing exit status. Running
    // the file goes further: it executes the dataclass decorators, which is where a wrong order of
    // fields with and without defaults would be refused.
    std::vector<std::string> command = {"/usr/bin/python3", "-c",
                                        "import py_compile, runpy, sys\n"
                                        "for path in sys.argv[1:]:\n"
                                        "    py_compile.compile(path, doraise=True)\n"
                                        "    runpy.run_path(path)\n"};
    for (const fs::path& file : writeSamples(folder, OutputFormat::pythonTypes, "s#.py"))
        command.push_back(file.string());
    const TestSupport::Outcome checked = TestSupport::capture(command);
    EXPECT_EQ(checked.status, 0) << report(checked);
}

namespace {

struct DataFixture {
    std::string name; // the extension picks the reader
    // Written to disk as they are. Some fixtures hold a byte order mark or bytes that aren't valid
    // UTF-8, so this is not always text.
    std::string bytes;
};

// A MessagePack map {"v": [1.5, NaN, inf]}: floats without a JSON form.
std::string messagePackFloats() {
    std::string bytes = "\x81\xA1v\x93";
    // Each literal is the marker for a 64-bit float and the top two bytes of the number, highest
    // first. Six zero bytes complete the eight, so every float takes nine bytes.
    for (const char* bits : {"\xCB\x3F\xF8", "\xCB\x7F\xF8", "\xCB\x7F\xF0"})
        bytes += std::string(bits, 3) + std::string(6, '\0');
    return bytes;
}

// The inputs the data format tests read, convert or describe, and the data a schema could refuse.
std::vector<DataFixture> dataFixtures() {
    // The names matter as much as the contents: DATA.JSON and t2.CSV check that case is ignored.
    // In l.ndjson the literal is split after its escapes, because a digit straight after \x0B
    // would be read as part of the escape.
    std::vector<DataFixture> list = {
        // Read and converted by the hub.
        {"DATA.JSON", R"({"a":1})"},
        {".env.json", "[true]"},
        {"bom.json", "\xEF\xBB\xBF[1]"},
        {"bad-utf8.json", "[\"\xFF\"]"},
        {"records.json",
         R"([{"a": 1, "b": [true, null, {}], "c": {"d": [], "e": "x\u00e9\n"}}, -0.5e3, "s"])"},
        {"scalar.json", "\xEF\xBB\xBF 42 "},
        {"empty.json", "{}"},
        {"numbers.json", "[1.0, 10000000000000000000001, 1E400]"},
        {"repeated.json", R"({"k": 1, "k": 2})"},
        {"written.json", R"([{"a":1,"b":"x<y"},{"a":2.50,"b":true}])"},
        {"t.csv", "a;b\r\n1;2\r\n"},
        {"t2.CSV", "a,b\n\"x,y\",2\n"},
        {"t.tsv", "a\tb,c\n1\t2\n"},
        {"latin.csv", "name\ncaf\xE9\n"},
        {"plain.csv", "id,name\n1,Kiln\n2,\"Fire, \"\"hot\"\"\"\n"},
        {"header-only.csv", "a,b\n"},
        {"empty.csv", ""},
        {"bom.tsv", "\xEF\xBB\xBFx\ty\n\xC3\xA9\t\n"},
        {"l.jsonl", "{\"a\":1}\n\n   \n{\"b\":2}"},
        {"l.ndjson", "1\r\n2\r3\x0B"
                     "4\x0C"
                     "5\xC2\x85"
                     "6\xE2\x80\xA8"
                     "7\xE2\x80\xA9"
                     "8"},
        {"empty.jsonl", ""},
        {"mixed.jsonl", "{\"a\":1}\n{\"a\":null,\"b\":[]}\n{\"b\":[{\"c\":1.5}]}\n"},
        // Turned into tables, SQL, Markdown, XML and YAML.
        {"grid-object.json", R"({"a":1,"b":"x"})"},
        {"grid-records.json", R"([{"a":1,"b":2},{"b":3,"c":4}])"},
        {"grid-rows.json", "[[1,2],[3,4,5]]"},
        {"grid-mixed.json", R"([[1],{"z":true}])"},
        {"grid-repeated.json", R"([{"a":1,"a":2}])"},
        {"grid-null.json", R"([{"a":null}])"},
        {"sql.json", R"([{"ok":true,"n":-9223372036854775808},{"ok":false,"n":"+7"}])"},
        {"people.json", R"([{"name":"it's","age":31},{"name":"plain","age":2.5}])"},
        {"markdown.json", R"([{"a": 1, "b": "x|y\nz"}, {"a": true, "c": null}])"},
        {"xml-doc.json", R"({"doc": {"a": 1, "b": true, "c": null}})"},
        {"xml-text.json", R"({"r": {"@id": "7", "@list": [1], "@on": false, "#text": "t", "#text": "u"}})"},
        {"xml-items.json", R"([[1, 2], [], {"@a": "attribute under item"}, null, false])"},
        {"yaml-nested.json",
         R"({"a": {"b": [1, [2, [3, {}]], []], "c d": "e"}, "list": [{"x": 1, "y": [true, null]}]})"},
        {"yaml-lists.json", R"([[[]], [{}], [{"k": [[1]]}]])"},
        {"yaml-keys.json",
         R"({"1": 1, "true": 2, "": 3, " k": 4, "k:": 5, "- k": 6, "#k": 7, "2024-01-01": 8})"},
        // Other readers.
        {"documents.yaml", "a: 1\n---\nb: 2\n"},
        {"dash.yaml", "k:\n-\n"},
        {"lookalikes.yaml",
         "- 1_000\n- +5\n- 012\n- .5\n- 1e3\n- 0x1F\n- 0X1F\n- 1.2.3\n- yes\n- 2024-01-01\n- .inf\n- 5.\n"},
        {"hex.yaml", "- 0x-1F\n- 0x7fffffffffffffff\n- 0x8000000000000000\n- 0x-8000000000000000\n"},
        {"spellings.yaml", "- ~\n- Null\n- NULL\n- TRUE\n- False\n- no\n- tRUE\n- ''\n"},
        {"inline.yaml", "- [a, , b,]\n- {a, b: 1,}\n- []\n- {}\n"},
        {"inline-keys.yaml", "m: {a: 1, a: 2}\nn: [1, [2, 3], {b: c}]\n"},
        {"records.yaml", "- a: 1\n  b: 2\n- a: 3\n- name: x\n  tags:\n  - a\n  - b\n"},
        {"nested.yml", "a:\n  b:\n    c: 1\n  d: 2\nu: http://x.org/a\n"},
        {"tables.toml", "[[p]]\nn = 1\n[[p]]\nn = 2\n[p.s]\nx = 1\n"},
        {"arrays.toml", "a = [[1, 2], [\"x,y]\", []], 'z']\nb = []\n"},
        {"numbers.toml", "a = 1_000\nb = 0x1F\nc = +inf\nd = nan\ne = 6.02e23\nf = -0.5\ng = [1.5, -inf]\n"},
        {"replaced.toml", "a = 1\n[[a]]\nb = 2\n"},
        {"repeats.xml", "<r><a>1</a><b>2</b><a>3</a></r>"},
        {"mixed.xml", R"(<r b="2" a="1">t<c>x</c><c><d x="1"/></c></r>)"},
        {"sections.ini", "[s]\nx = 1\nfirst = 2\n[s]\ny = 3\n"},
        {"messages.properties", "a=1\nb: two\n\n# note\n! note\nc"},
        {"keys.reg", "[K]\n[K]\n\"a\"=\"1\"\n\"b\"=dword:0000001f\n[]\n"},
        {"numbers.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
                          "<integer>0x10</integer><integer>-7</integer><real>3.0</real><real>1.50</real>"
                          "<integer>18446744073709551615</integer></array></plist>"},
        {"floats.msgpack", messagePackFloats()},
        // Where null, number kinds, empty lists and differing records meet.
        {"flags.json", R"({"flags": [true, false, null]})"},
        {"sometimes-null.json", R"([{"a": 1, "b": "x"}, {"a": null, "b": null}, {"b": "y"}])"},
        {"number-kinds.json", R"([{"n": 1}, {"n": 1.5}, {"n": -2e3}, {"n": 9223372036854775808}])"},
        {"empty-lists.json", R"({"e": [], "f": [[]], "g": [[], [1]], "h": [{"x": []}, {"x": [true]}]})"},
        {"record-shapes.json", R"([{"a": 1}, {"b": {"c": true}}, {"a": 2.5, "b": {"d": null}}, {}])"},
        {"top-scalars.json", "[1, 2.5, null]"},
        {"top-records-null.json", R"([{"id": 1}, null, {"id": 2, "x": "y"}])"},
        {"top-nested.json", R"([[{"x": 1}], [{"y": "z"}], [], null])"},
        {"top-empty.json", "[]"},
        {"top-null.json", "null"},
        {"nested-nulls.json", R"({"a": {"b": [[null, 1], null], "c": [null, null]}, "d": [[null]]})"},
        {"object-or-null.json", R"([{"o": {"x": 1}}, {"o": null}, {"o": {"x": null, "y": "s"}}])"},
        {"string-or-number.json", R"([{"v": "1"}, {"v": 1}, {"v": null}, {"w": ["a", 2]}])"},
        {"disagreeing-lists.json",
         R"([{"t": ["a", 1]}, {"t": [true]}, {"t": []}, {"u": [[]]}, {"u": [["x", {}], [2]]}])"},
        {"repeated-null.json", R"({"a": 1, "a": null, "b": {"c": "x", "c": null}})"},
    };
    // The type samples join the fixtures, so the awkward keys are checked against their schemas
    // too. Position and root name in the file name make a refusal easy to trace to its sample.
    for (std::size_t i = 0; i < samples().size(); ++i)
        list.push_back({"sample" + std::to_string(i) + "-" + samples()[i].root + ".json", samples()[i].data});
    return list;
}

// Validates each (label, schema file, data file) with python3-jsonschema in one process: checks the
// schema against the meta-schema it names, then the data against the schema. Prints one line per
// refusal and a last line with the number checked.
constexpr const char* schemaCheckScript = R"(
import json, sys
from jsonschema.validators import validator_for
sys.stdout.reconfigure(errors='backslashreplace')
args = sys.argv[1:]
for label, schemaPath, dataPath in zip(args[0::3], args[1::3], args[2::3]):
    try:
        with open(schemaPath, encoding='utf-8') as f:
            schema = json.load(f)
        with open(dataPath, encoding='utf-8-sig', errors='replace') as f:
            data = json.loads(f.read(), strict=False)
        validator = validator_for(schema)
        if validator.META_SCHEMA.get('$id', '').rstrip('#') != schema.get('$schema'):
            print(label + ': no validator for ' + repr(schema.get('$schema')))
            continue
        validator.check_schema(schema)
        for error in validator(schema).iter_errors(data):
            print(label + ': ' + error.message + ' at ' + json.dumps(list(error.absolute_path)))
    except Exception as error:
        print(label + ': ' + type(error).__name__ + ': ' + str(error).replace('\n', ' '))
print('checked', len(args) // 3)
)";

bool isJSONFile(const fs::path& file) {
    std::string extension = file.extension().string();
    // Lower case first, so that DATA.JSON counts as JSON. The inner cast to unsigned char is
    // needed because tolower() is undefined for negative values, which a plain char can hold.
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".json";
}

} // namespace

// Each fixture goes through the conversion to JSON Schema; a JSON file is then checked as it is,
// any other file as the converter's JSON of it.
TEST(TypeGeneratorTools, SchemaOfEveryDataFixtureAcceptsThatData) {
    // Trying the import finds out whether the package is there for this very interpreter, which
    // looking for a program could not tell.
    if (!TestSupport::run({"/usr/bin/python3", "-c", "import jsonschema"}))
        GTEST_SKIP() << "python3-jsonschema is not installed";
    const TestSupport::TemporaryFolder folder;
    std::vector<std::string> command = {"/usr/bin/python3", "-c", schemaCheckScript};
    const std::vector<DataFixture> fixtures = dataFixtures();
    std::size_t checked = 0;
    for (std::size_t i = 0; i < fixtures.size(); ++i) {
        const DataFixture& fixture = fixtures[i];
        // The sources go into a folder of their own, apart from the numbered schemas and converted
        // files, so no fixture's name can clash with an output.
        const fs::path source = folder.write(fs::path("in") / fixture.name, fixture.bytes);
        const std::string n = std::to_string(i);
        // Numbered and not named after the fixture, because stems repeat: there is a numbers.json,
        // a numbers.toml and a numbers.plist.
        const fs::path schema = folder / (n + ".schema.json");
        fs::path data = source;
        try {
            TG::convert(source, schema, OutputFormat::jsonSchema, nullptr);
            // A JSON file is checked in its original form, so the schema has to fit what another
            // JSON reader makes of it, repeated keys included. Python can't read the other formats
            // as JSON, so they go through the converter first.
            if (!isJSONFile(source)) {
                data = folder / (n + ".data.json");
                DataConverter::convert(source, OutputFormat::json, data);
            }
        } catch (const std::exception& error) {
            // The failure is recorded without ending the test, and the fixture is left out of the
            // command, so one bad conversion doesn't hide the results of the others.
            ADD_FAILURE() << fixture.name << ": " << error.what();
            continue;
        }
        // Three arguments at a time, in the order label, schema, data. The script takes every
        // third argument starting at 0, 1 and 2, so leaving one out would shift all the fixtures
        // after it.
        command.insert(command.end(), {fixture.name, schema.string(), data.string()});
        ++checked;
    }
    const TestSupport::Outcome outcome = TestSupport::capture(command);
    EXPECT_EQ(outcome.status, 0) << report(outcome);
    // The script prints a line for each refusal before its closing count, so only a run without
    // refusals gives exactly this text. The number also shows that no fixture was lost on the way.
    EXPECT_EQ(outcome.out, "checked " + std::to_string(checked) + "\n") << report(outcome);
}

// --- The conversion ---

TEST(TypeGeneratorConvert, ReadsTheFileNamesTheRootAndNeverOverwrites) {
    const TestSupport::TemporaryFolder folder;
    const fs::path source = folder.write("user-profiles.json", R"([{"id": 1}])");
    const fs::path target = folder / "out.d.ts";
    TG::convert(source, target, OutputFormat::tsTypes, nullptr);
    // The root name comes from the file name without its extension: user-profiles becomes
    // UserProfiles, and the record inside the list takes the singular, UserProfile.
    EXPECT_EQ(TestSupport::readFile(target), "export interface UserProfile {\n  id: number;\n}\n");
    EXPECT_THROW(TG::convert(source, target, OutputFormat::goTypes, nullptr), fs::filesystem_error);
    // The refused second conversion must leave the first output as it was, neither emptied nor
    // replaced by Go code.
    EXPECT_EQ(TestSupport::readFile(target), "export interface UserProfile {\n  id: number;\n}\n");
    const fs::path schema = folder / "out.schema.json";
    TG::convert(source, schema, OutputFormat::jsonSchema, nullptr);
    // A schema is titled after the whole list, so the plural stays here, in contrast to the record
    // name above.
    EXPECT_EQ(json(TestSupport::readFile(schema)).find("title")->text(), "UserProfiles");
    const fs::path none = folder / "none.d.ts";
    EXPECT_EQ(
        bakeSentence([&] { TG::convert(folder.write("n.json", "[1, 2]"), none, OutputFormat::tsTypes, nullptr); }),
        "The data needs at least one object with named fields to describe as types.");
    // The data is refused before anything is written, so the target must not exist afterwards.
    EXPECT_FALSE(fs::exists(none));
}

} // namespace TypeGeneratorTestsFile
