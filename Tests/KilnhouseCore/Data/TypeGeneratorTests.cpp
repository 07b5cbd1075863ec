#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/TypeGenerator.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "TestSupport.h"

using namespace KilnhouseCore;
namespace fs = std::filesystem;
namespace TG = KilnhouseCore::TypeGenerator;

using namespace DataTestSupport;

namespace {

using Kind = TG::Shape::Kind;
using TG::Shape;

std::string generated(std::string_view data, OutputFormat format, const std::string& root = "Sample") {
    return TG::generate(json(data), root, format);
}

std::string failure(const std::function<void()>& work) {
    return TestSupport::sentenceOf<BakeError>(work);
}

Shape scalar(Kind kind) {
    return Shape(kind);
}

Shape record(std::string name, std::vector<TG::Field> fields) {
    return Shape::record(std::move(name), std::move(fields));
}

// The lines of the text that contain the fragment, to point at one member in a long output.
bool hasLine(const std::string& text, std::string_view line) {
    return ("\n" + text).find("\n" + std::string(line) + "\n") != std::string::npos;
}

const OutputFormat languages[] = {OutputFormat::tsTypes, OutputFormat::swiftTypes, OutputFormat::goTypes,
                                  OutputFormat::pythonTypes, OutputFormat::kotlinTypes};

} // namespace

// --- Naming ---

TEST(TypeGeneratorNaming, TypeNamesMembersAndSnakeNames) {
    struct Case {
        std::string (*operation)(std::string_view);
        std::string input;
        std::string expected;
    };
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
    const Shape merged = TG::shape(json("[7, 7.5]"), "n");
    EXPECT_EQ(*merged.element, scalar(Kind::number));
}

TEST(TypeGeneratorShapes, ArrayElementsMergeFromLeftToRight) {
    // Fields keep the first sample's order; a field missing or null somewhere becomes optional.
    EXPECT_EQ(TG::shape(json(R"([{"id": 1, "name": "a"}, {"id": 2.5, "tag": "b"}])"), "Users"),
              Shape::list(record("User", {{"id", scalar(Kind::number), false},
                                          {"name", scalar(Kind::string), true},
                                          {"tag", scalar(Kind::string), true}})));
    EXPECT_EQ(TG::shape(json(R"([{"a": 1}, "x"])"), "data"), Shape::list(scalar(Kind::any)));
    EXPECT_EQ(TG::shape(json(R"(["x", null])"), "data"), Shape::list(scalar(Kind::string)));
    EXPECT_EQ(TG::shape(json("[]"), "data"), Shape::list(scalar(Kind::any)));
    EXPECT_EQ(TG::shape(json(R"([{"v": []}, {"v": [1, 2]}, {"v": []}])"), "rows"),
              Shape::list(record("Row", {{"v", Shape::list(scalar(Kind::integer)), false}})));
    // A member null in every sample is optional once two samples were merged, not in a single one.
    EXPECT_EQ(TG::shape(json(R"([{"n": null}, {"n": null}])"), "rows"),
              Shape::list(record("Row", {{"n", scalar(Kind::null), true}})));
    EXPECT_EQ(TG::shape(json(R"({"n": null})"), "Row"), record("Row", {{"n", scalar(Kind::null), false}}));
    // Element names: categories → Category, address → AddressItem, s → SItem.
    EXPECT_EQ(TG::shape(json(R"({"categories": [{}], "address": [{}], "s": [{}]})"), "Root"),
              record("Root", {{"categories", Shape::list(record("Category", {})), false},
                              {"address", Shape::list(record("AddressItem", {})), false},
                              {"s", Shape::list(record("SItem", {})), false}}));
}

TEST(TypeGeneratorShapes, MergeFollowsTheKindRules) {
    const Shape text = scalar(Kind::string);
    const Shape none = scalar(Kind::null);
    EXPECT_EQ(TG::merge(nullptr, text), text);
    EXPECT_EQ(TG::merge(&none, text), text);
    EXPECT_EQ(TG::merge(&text, none), text);
    const Shape integer = scalar(Kind::integer);
    EXPECT_EQ(TG::merge(&integer, scalar(Kind::number)), scalar(Kind::number));
    const Shape list = Shape::list(text);
    EXPECT_EQ(TG::merge(&list, scalar(Kind::boolean)), scalar(Kind::any));
    EXPECT_EQ(TG::merge(&text, record("R", {})), scalar(Kind::any));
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
    EXPECT_EQ(ts, "export interface Address {\n  city: string;\n}\n\n"
                  "export interface Address2 {\n  zip: string;\n}\n\n"
                  "export interface Billing {\n  address: Address2;\n}\n\n"
                  "export interface Order {\n  address: Address;\n  billing: Billing;\n}\n");
    // A nested record can take the root's name first.
    const std::string config = generated(R"({"config": {"a": 1}})", OutputFormat::tsTypes, "Config");
    EXPECT_TRUE(hasLine(config, "export interface Config2 {")) << config;
    EXPECT_TRUE(hasLine(config, "  config: Config;")) << config;
    // Identical objects in two places are still two declarations.
    const std::string twins =
        generated(R"({"a": {"x": 1}, "b": {"a": {"x": 1}}})", OutputFormat::tsTypes, "T");
    EXPECT_TRUE(hasLine(twins, "export interface A2 {")) << twins;
}

TEST(TypeGeneratorDeclarations, RefusesDataWithoutRecordsAndOtherFormats) {
    const std::string noRecord = "The data needs at least one object with named fields to describe as types.";
    for (const OutputFormat format : languages) {
        EXPECT_EQ(failure([&] { generated("42", format); }), noRecord) << format.rawValue();
        EXPECT_EQ(failure([&] { generated(R"([{"a": 1}, "x"])", format); }), noRecord) << format.rawValue();
        EXPECT_EQ(failure([&] { generated("{}", format); }), "(no error)") << format.rawValue();
    }
    EXPECT_EQ(failure([] { generated("{}", OutputFormat::json); }), "JSON isn't a type format.");
    EXPECT_EQ(failure([] { generated("{}", OutputFormat::png); }), "PNG isn't a type format.");
    // The missing record is reported first, whatever the format.
    EXPECT_EQ(failure([] { generated("[1]", OutputFormat::yaml); }), noRecord);
}

// --- JSON Schema ---

TEST(TypeGeneratorSchema, DescribesTheElementOfAnArrayOfObjects) {
    EXPECT_EQ(generated(R"([{"id": 1, "tags": ["a"], "n": null, "x": []}, {"id": 2, "n": null, "x": []}])",
                        OutputFormat::jsonSchema, "Items"),
              R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Items",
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
)");
    EXPECT_EQ(
        generated("42", OutputFormat::jsonSchema, "Answer"),
        "{\n  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n  \"title\": \"Answer\",\n"
        "  \"type\": \"integer\"\n}\n");
    // Without a required field there is no "required"; a lone null member is required.
    EXPECT_EQ(json(generated(R"([{"a": 1}, {"b": 2}])", OutputFormat::jsonSchema)).find("required"), nullptr);
    EXPECT_EQ(*json(generated(R"({"n": null, "o": {}})", OutputFormat::jsonSchema)).find("required"),
              json(R"(["n", "o"])"));
    EXPECT_EQ(*json(generated(R"([[1], ["a"]])", OutputFormat::jsonSchema)).find("items"),
              json(R"({"type": "array", "items": {}})"));
}

// --- Declaration texts ---

TEST(TypeEmitters, EveryLanguageWritesTheSpecimen) {
    const std::string data = R"({"id": 1, "user name": "Ann"})";
    EXPECT_EQ(generated(data, OutputFormat::tsTypes), "export interface Sample {\n"
                                                      "  id: number;\n"
                                                      "  \"user name\": string;\n"
                                                      "}\n");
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
    EXPECT_EQ(generated(data, OutputFormat::goTypes), "package model\n"
                                                      "\n"
                                                      "type Sample struct {\n"
                                                      "\tId       int64  `json:\"id\"`\n"
                                                      "\tUserName string `json:\"user name\"`\n"
                                                      "}\n");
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
        const std::string text = generated("{" + JSONText::quote(c.key) + ": 1}", c.format);
        EXPECT_TRUE(hasLine(text, c.line)) << c.format.rawValue() << " " << c.key << "\n" << text;
    }
}

TEST(TypeEmitters, TypeNamesThatHideTheLanguagesOwnTypesAreNumbered) {
    const std::string data =
        R"({"string": {"a": "x"}, "list": {"b": 1}, "any": {"c": 1}, "coding_keys": {}})";
    const std::string swift = generated(data, OutputFormat::swiftTypes, "Root");
    EXPECT_TRUE(hasLine(swift, "struct String2: Codable, Hashable {")) << swift;
    EXPECT_TRUE(hasLine(swift, "    let a: String")) << swift;
    EXPECT_TRUE(hasLine(swift, "struct Any2: Codable, Hashable {")) << swift;
    EXPECT_TRUE(hasLine(swift, "struct CodingKeys2: Codable, Hashable {")) << swift;
    const std::string kotlin = generated(data, OutputFormat::kotlinTypes, "Root");
    EXPECT_TRUE(hasLine(kotlin, "data class List2(")) << kotlin;
    EXPECT_TRUE(hasLine(kotlin, "    @SerialName(\"list\") val list: List2,")) << kotlin;
    const std::string python = generated(data, OutputFormat::pythonTypes, "Optional");
    EXPECT_TRUE(hasLine(python, "class Optional2:")) << python;
    EXPECT_TRUE(hasLine(python, "class Any2:")) << python;
}

TEST(TypeEmitters, KeysMappingToOneNameGetNumberedMembers) {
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
    EXPECT_TRUE(hasLine(python, "    file2: int")) << python;
}

TEST(TypeEmitters, KeysAreQuotedByEachLanguagesOwnRules) {
    struct Case {
        OutputFormat format;
        std::string key;
        std::string fragment;
    };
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
        EXPECT_NE(text.find(c.fragment), std::string::npos) << c.format.rawValue() << "\n" << text;
    }
}

TEST(TypeEmitters, UnicodeKeysGiveNamesTheLanguageAccepts) {
    struct Case {
        OutputFormat format;
        std::string key;
        std::string line;
    };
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

struct Sample {
    std::string root;
    std::string data;
};

// Data that exercises every naming and quoting rule at once.
const std::vector<Sample>& samples() {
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
        name.replace(name.find('#'), 1, std::to_string(i));
        files.push_back(folder.write(name, generated(samples()[i].data, format, samples()[i].root)));
    }
    return files;
}

std::string report(const TestSupport::Outcome& outcome) {
    return outcome.out + outcome.err;
}

} // namespace

TEST(TypeGeneratorTools, GoOutputIsFormattedAndPassesVet) {
    if (!TestSupport::hasProgram("go") || !TestSupport::hasProgram("gofmt"))
        GTEST_SKIP() << "golang-go is not installed";
    const TestSupport::TemporaryFolder folder;
    folder.write("go.mod", "module generated\n\ngo 1.18\n");
    writeSamples(folder, OutputFormat::goTypes, "s#/model.go");
    const TestSupport::Outcome formatted = TestSupport::capture({"gofmt", "-l", folder.path().string()});
    EXPECT_EQ(formatted.status, 0) << report(formatted);
    EXPECT_EQ(formatted.out, "") << "not formatted as gofmt formats";
    // go keeps its caches under HOME; everything stays in the test's folder and offline.
    const std::string root = folder.path().string();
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

TEST(TypeGeneratorTools, SchemaIsValidAndAcceptsItsOwnSample) {
    if (!TestSupport::run({"/usr/bin/python3", "-c", "import jsonschema"}))
        GTEST_SKIP() << "python3-jsonschema is not installed";
    const TestSupport::TemporaryFolder folder;
    std::vector<std::string> command = {
        "/usr/bin/python3", "-c",
        "import json, sys\n"
        "from jsonschema import Draft202012Validator\n"
        "paths = sys.argv[1:]\n"
        "for schemaPath, dataPath in zip(paths[0::2], paths[1::2]):\n"
        "    schema = json.load(open(schemaPath, encoding='utf-8'))\n"
        "    Draft202012Validator.check_schema(schema)\n"
        "    data = json.load(open(dataPath, encoding='utf-8'))\n"
        "    arrayOfObjects = isinstance(data, list) and all(isinstance(x, dict) for x in data) and data\n"
        "    for instance in (data if arrayOfObjects and schema['type'] == 'object' else [data]):\n"
        "        Draft202012Validator(schema).validate(instance)\n"};
    for (std::size_t i = 0; i < samples().size(); ++i) {
        const std::string schema = generated(samples()[i].data, OutputFormat::jsonSchema, samples()[i].root);
        command.push_back(folder.write("s" + std::to_string(i) + ".schema.json", schema).string());
        command.push_back(folder.write("s" + std::to_string(i) + ".json", samples()[i].data).string());
    }
    const TestSupport::Outcome checked = TestSupport::capture(command);
    EXPECT_EQ(checked.status, 0) << report(checked);
}

// --- The conversion ---

TEST(TypeGeneratorConvert, ReadsTheFileNamesTheRootAndNeverOverwrites) {
    const TestSupport::TemporaryFolder folder;
    const fs::path source = folder.write("user-profiles.json", R"([{"id": 1}])");
    const fs::path target = folder / "out.d.ts";
    TG::convert(source, target, OutputFormat::tsTypes, nullptr);
    EXPECT_EQ(TestSupport::readFile(target), "export interface UserProfile {\n  id: number;\n}\n");
    EXPECT_THROW(TG::convert(source, target, OutputFormat::goTypes, nullptr), fs::filesystem_error);
    EXPECT_EQ(TestSupport::readFile(target), "export interface UserProfile {\n  id: number;\n}\n");
    const fs::path schema = folder / "out.schema.json";
    TG::convert(source, schema, OutputFormat::jsonSchema, nullptr);
    EXPECT_EQ(json(TestSupport::readFile(schema)).find("title")->text(), "UserProfiles");
    const fs::path none = folder / "none.d.ts";
    EXPECT_EQ(
        failure([&] { TG::convert(folder.write("n.json", "[1, 2]"), none, OutputFormat::tsTypes, nullptr); }),
        "The data needs at least one object with named fields to describe as types.");
    EXPECT_FALSE(fs::exists(none));
}
