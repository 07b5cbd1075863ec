// The five language outputs of the type generator: TypeScript interfaces, Swift Codable structures,
// Go structures, Python data classes and Kotlin serializable data classes. Names are made valid for
// the language and unique within their scope, and keys are quoted by the language's own rules, so
// that any sample data gives source that compiles.

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/TypeGenerator.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::TypeGenerator {

namespace {

using Kind = Shape::Kind;
using Words = std::unordered_set<std::string_view>;

enum class Language { typeScript, swift, go, python, kotlin };

bool inCategories(char32_t c, std::uint32_t mask) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

// What may begin and continue a name in each language. Go allows only letters and decimal digits,
// and the Kotlin grammar adds letter numbers; the others follow Unicode's identifier properties.
bool beginsName(char32_t c, Language language) {
    if (c == '_')
        return true;
    switch (language) {
    case Language::go:
        return inCategories(c, U_GC_L_MASK);
    case Language::kotlin:
        return inCategories(c, U_GC_L_MASK | U_GC_NL_MASK);
    case Language::typeScript:
        return c == '$' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
    case Language::swift:
    case Language::python:
        break;
    }
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_START);
}

bool continuesName(char32_t c, Language language) {
    if (beginsName(c, language))
        return true;
    switch (language) {
    case Language::go:
    case Language::kotlin:
        return inCategories(c, U_GC_ND_MASK);
    case Language::typeScript:
        return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE) || c == 0x200C || c == 0x200D;
    case Language::swift:
    case Language::python:
        break;
    }
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE);
}

// The name with every character the language refuses in names dropped. A name that would begin
// with a character that only continues names (a digit, a combining mark) gets `prefix` before it.
std::string validName(std::string_view name, Language language, std::string_view prefix,
                      std::string_view fallback) {
    const std::string composed = Platform::isASCII(name) ? std::string(name) : Platform::composed(name);
    std::string valid;
    valid.reserve(composed.size());
    for (std::size_t at = 0; at < composed.size();) {
        const auto [scalar, length] = Platform::scalarAt(composed, at);
        if (valid.empty() && !beginsName(scalar, language) && continuesName(scalar, language))
            valid = prefix;
        if (!valid.empty() ? continuesName(scalar, language) : beginsName(scalar, language))
            valid.append(composed, at, length);
        at += length;
    }
    return valid.empty() ? std::string(fallback) : valid;
}

// The form in which the language tells two names apart: Python compares names in compatibility
// composition; the others are treated as comparing canonically equivalent names equal.
std::string nameKey(std::string_view name, Language language) {
    if (Platform::isASCII(name))
        return std::string(name);
    if (language != Language::python)
        return Platform::composed(name);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status))
        return Platform::composed(name);
    const icu::UnicodeString normal = nfkc->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))),
        status);
    std::string key;
    return U_SUCCESS(status) ? normal.toUTF8String(key) : Platform::composed(name);
}

// Names taken in one scope; a name taken already, or reserved, gets the first free number from 2.
class Scope {
  public:
    Scope(Language language, const Words& reserved) : language_(language), reserved_(reserved) {}

    std::string claim(const std::string& name) {
        std::string unique = name;
        for (int n = 2; reserved_.contains(unique) || taken_.contains(nameKey(unique, language_)); ++n)
            unique = name + std::to_string(n);
        taken_.insert(nameKey(unique, language_));
        return unique;
    }

  private:
    Language language_;
    const Words& reserved_;
    std::unordered_set<std::string> taken_;
};

// Keywords that `identifier` and `snake` leave as they are but the language refuses as member names.
const Words& memberKeywords(Language language) {
    static const Words none;
    static const Words swift = {"associatedtype", "async", "await", "break", "catch", "continue", "defer",
                                "deinit", "do", "fallthrough", "fileprivate", "guard", "init", "inout",
                                "internal", "operator", "precedencegroup", "repeat", "rethrows", "subscript",
                                "super", "switch", "throw", "throws", "try", "typealias", "where", "while",
                                // members the synthesized coding and hashing code declares itself
                                "rawValue", "stringValue", "intValue", "hashValue"};
    static const Words kotlin = {"break", "continue", "do",        "super",  "this",
                                 "throw", "try",      "typealias", "typeof", "while"};
    static const Words python = {"False",  "None",   "True",    "and",      "as",       "assert", "async",
                                 "await",  "break",  "class",   "continue", "def",      "del",    "elif",
                                 "else",   "except", "finally", "for",      "from",     "global", "if",
                                 "import", "in",     "is",      "lambda",   "nonlocal", "not",    "or",
                                 "pass",   "raise",  "return",  "try",      "while",    "with",   "yield"};
    switch (language) {
    case Language::swift:
        return swift;
    case Language::kotlin:
        return kotlin;
    case Language::python:
        return python;
    case Language::typeScript:
    case Language::go:
        break;
    }
    return none;
}

// Type names the output itself uses: a declaration of the same name would hide them.
const Words& takenTypeNames(Language language) {
    static const Words none;
    static const Words swift = {"String",   "Int",       "Double",     "Bool",       "Codable",
                                "Hashable", "CodingKey", "CodingKeys", "Foundation", "Any",
                                "Self",     "Type",      "Protocol"};
    static const Words kotlin = {"String", "Long",         "Double",     "Boolean", "List",
                                 "Any",    "Serializable", "SerialName", "Unit",    "Nothing"};
    static const Words python = {"Any", "Optional", "None", "True", "False"};
    switch (language) {
    case Language::swift:
        return swift;
    case Language::kotlin:
        return kotlin;
    case Language::python:
        return python;
    case Language::typeScript:
    case Language::go:
        break;
    }
    return none;
}

// The language's name of every declared record, unique among the file's declarations.
using TypeNames = std::unordered_map<const Shape*, std::string>;

TypeNames typeNames(const std::vector<const Shape*>& records, Language language) {
    Scope scope(language, takenTypeNames(language));
    TypeNames names;
    for (const Shape* record : records)
        names.emplace(record, scope.claim(validName(record->name, language, "Type", "Item")));
    return names;
}

// Member names of one declaration, in field order.
std::vector<std::string> memberNames(const std::vector<const Field*>& fields, Language language) {
    static const Words noReserved;
    Scope scope(language, noReserved);
    const Words& keywords = memberKeywords(language);
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const Field* field : fields) {
        std::string name = language == Language::python ? snake(field->key) : identifier(field->key);
        name = validName(name, language, "_", "value");
        if (keywords.contains(name))
            name += language == Language::python ? "_" : "Value";
        if (language == Language::go) {
            // Only names beginning with an upper-case letter are exported, and the JSON decoder
            // fills exported fields only.
            name = capitalized(name);
            if (u_charType(static_cast<UChar32>(Platform::scalarAt(name, 0).first)) != U_UPPERCASE_LETTER)
                name.insert(0, "X");
        }
        names.push_back(scope.claim(name));
    }
    return names;
}

const std::string& recordName(const Shape& shape, const TypeNames& names) {
    return names.at(&shape);
}

// How a language spells the shapes' types.
struct TypeWords {
    const char* listBefore;
    const char* listAfter;
    const char* null; // null alone, where the language has such a type; else the unknown type
    const char* boolean;
    const char* integer;
    const char* number;
    const char* string;
    const char* unknown;
};

constexpr TypeWords tsWords{"", "[]", "null", "boolean", "number", "number", "string", "unknown"};
constexpr TypeWords swiftWords{"[", "]", "String?", "Bool", "Int", "Double", "String", "String?"};
constexpr TypeWords goWords{"[]", "", "any", "bool", "int64", "float64", "string", "any"};
constexpr TypeWords pythonWords{"list[", "]", "Any", "bool", "int", "float", "str", "Any"};
constexpr TypeWords kotlinWords{"List<", ">", "String?", "Boolean", "Long", "Double", "String", "String?"};

// The type text of a shape in a language; a record is its declared name.
std::string typeText(const Shape& shape, const TypeNames& names, const TypeWords& words) {
    switch (shape.kind) {
    case Kind::list:
        return words.listBefore + typeText(*shape.element, names, words) + words.listAfter;
    case Kind::record:
        return recordName(shape, names);
    case Kind::null:
        return words.null;
    case Kind::boolean:
        return words.boolean;
    case Kind::integer:
        return words.integer;
    case Kind::number:
        return words.number;
    case Kind::string:
        return words.string;
    case Kind::any:
        break;
    }
    return words.unknown;
}

std::string ts(const Shape& shape, const TypeNames& names) {
    return typeText(shape, names, tsWords);
}
std::string swift(const Shape& shape, const TypeNames& names) {
    return typeText(shape, names, swiftWords);
}
std::string go(const Shape& shape, const TypeNames& names) {
    return typeText(shape, names, goWords);
}
std::string python(const Shape& shape, const TypeNames& names) {
    return typeText(shape, names, pythonWords);
}
std::string kotlin(const Shape& shape, const TypeNames& names) {
    return typeText(shape, names, kotlinWords);
}

std::string hexEscape(const char* format, char32_t scalar) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(scalar));
    return buffer;
}

// Characters kept out of string literals: controls, the byte-order mark and the line separators,
// which some compilers refuse or editors show as line breaks.
bool needsEscape(char32_t scalar) {
    return scalar < 0x20 || (scalar >= 0x7F && scalar < 0xA0) || scalar == 0x2028 || scalar == 0x2029 ||
           scalar == 0xFEFF;
}

// Text for a double-quoted literal: backslash and double quote escaped, the characters above as
// `escape` formats them.
std::string escaped(std::string_view text, const char* escape) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [scalar, length] = Platform::scalarAt(text, at);
        if (scalar == '\\' || scalar == '"')
            out += '\\';
        if (needsEscape(scalar))
            out += hexEscape(escape, scalar);
        else
            out.append(text, at, length);
        at += length;
    }
    return out;
}

// A Swift string literal: Swift writes code points as \u{…}, never as JSON's \u00XX.
std::string swiftLiteral(std::string_view text) {
    return "\"" + escaped(text, "\\u{%X}") + "\"";
}

// A Kotlin string literal, where "$" would start a template.
std::string kotlinLiteral(std::string_view text) {
    std::string out = "\"";
    for (const char c : escaped(text, "\\u%04x")) {
        if (c == '$')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// A TypeScript string literal: JSON's form, except that the line separators, which JSON leaves
// raw, end a line inside a TypeScript string.
std::string tsLiteral(std::string_view text) {
    std::string out = JSONText::quote(text);
    for (const auto& [raw, escape] : {std::pair{"\u2028", "\\u2028"}, std::pair{"\u2029", "\\u2029"}})
        for (std::size_t at = out.find(raw); at != std::string::npos; at = out.find(raw, at + 6))
            out.replace(at, 3, escape);
    return out;
}

// The Go struct tag naming the key for encoding/json. The key is a quoted string inside the tag,
// and the whole tag a raw literal unless the key holds a backquote, which only a quoted literal can carry.
std::string goTag(std::string_view key, bool optional) {
    std::string name = escaped(key, "\\u%04x");
    // A tag name of "-" alone means "skip this field".
    const std::string options = optional ? ",omitempty" : key == "-" ? "," : "";
    const std::string tag = "json:\"" + name + options + "\"";
    if (tag.find('`') == std::string::npos)
        return "`" + tag + "`";
    return "\"" + escaped(tag, "\\u%04x") + "\"";
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

bool isPlainKey(std::string_view key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9'))
        return false;
    for (const char c : key) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '$';
        if (!plain)
            return false;
    }
    return true;
}

// --- Declarations ---

std::vector<const Field*> fieldsOf(const Shape& record) {
    std::vector<const Field*> fields;
    fields.reserve(record.fields.size());
    for (const Field& field : record.fields)
        fields.push_back(&field);
    return fields;
}

std::string tsDeclaration(const Shape& record, const TypeNames& names) {
    std::string text = "export interface " + names.at(&record) + " {\n";
    std::string members;
    for (const Field* field : fieldsOf(record)) {
        if (!members.empty())
            members += '\n';
        members += "  " + (isPlainKey(field->key) ? field->key : tsLiteral(field->key));
        members += (field->optional ? "?: " : ": ") + ts(field->shape, names) + ";";
    }
    return text + members + "\n}\n";
}

std::string swiftDeclaration(const Shape& record, const TypeNames& names) {
    const std::vector<const Field*> fields = fieldsOf(record);
    const std::vector<std::string> members = memberNames(fields, Language::swift);
    std::string text = "struct " + names.at(&record) + ": Codable, Hashable {\n";
    bool renamed = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        text += "    let " + members[i] + ": " + swift(fields[i]->shape, names) +
                (fields[i]->optional ? "?\n" : "\n");
        renamed = renamed || Platform::composed(members[i]) != Platform::composed(fields[i]->key);
    }
    if (renamed) {
        text += "\n    enum CodingKeys: String, CodingKey {\n";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const bool same = Platform::composed(members[i]) == Platform::composed(fields[i]->key);
            text += "        case " + members[i] + (same ? "" : " = " + swiftLiteral(fields[i]->key)) + "\n";
        }
        text += "    }\n";
    }
    return text + "}\n";
}

std::string goDeclaration(const Shape& record, const TypeNames& names) {
    const std::vector<const Field*> fields = fieldsOf(record);
    if (fields.empty())
        return "type " + names.at(&record) + " struct {\n}\n";
    const std::vector<std::string> members = memberNames(fields, Language::go);
    std::vector<std::string> types;
    std::size_t nameWidth = 0;
    std::size_t typeWidth = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        types.push_back((fields[i]->optional ? "*" : "") + go(fields[i]->shape, names));
        nameWidth = std::max(nameWidth, scalarCount(members[i]));
        typeWidth = std::max(typeWidth, scalarCount(types[i]));
    }
    // Columns aligned as gofmt aligns them, counting characters, so the file is already formatted.
    std::string text = "type " + names.at(&record) + " struct {\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        text += "\t" + members[i] + std::string(nameWidth - scalarCount(members[i]) + 1, ' ');
        text += types[i] + std::string(typeWidth - scalarCount(types[i]) + 1, ' ');
        text += goTag(fields[i]->key, fields[i]->optional) + "\n";
    }
    return text + "}\n";
}

std::string pythonDeclaration(const Shape& record, const TypeNames& names) {
    const std::vector<const Field*> fields = fieldsOf(record);
    const std::vector<std::string> members = memberNames(fields, Language::python);
    std::string text = "@dataclass\nclass " + names.at(&record) + ":\n";
    if (fields.empty())
        return text + "    pass\n";
    // A data class needs its defaulted members last.
    for (const bool optional : {false, true}) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i]->optional != optional)
                continue;
            const std::string type = python(fields[i]->shape, names);
            text += "    " + members[i] + ": " + (optional ? "Optional[" + type + "] = None" : type) + "\n";
        }
    }
    return text;
}

std::string kotlinDeclaration(const Shape& record, const TypeNames& names) {
    const std::vector<const Field*> fields = fieldsOf(record);
    // A data class needs at least one property; a plain class serializes an empty object.
    if (fields.empty())
        return "@Serializable\nclass " + names.at(&record) + "\n";
    const std::vector<std::string> members = memberNames(fields, Language::kotlin);
    std::string text = "@Serializable\ndata class " + names.at(&record) + "(\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            text += ",\n";
        text += "    @SerialName(" + kotlinLiteral(fields[i]->key) + ") val " + members[i] + ": " +
                kotlin(fields[i]->shape, names) + (fields[i]->optional ? "? = null" : "");
    }
    return text + "\n)\n";
}

std::string pythonHeader(const std::vector<const Shape*>& records, const TypeNames& names) {
    bool usesAny = false;
    for (const Shape* record : records)
        for (const Field* field : fieldsOf(*record))
            usesAny = usesAny || python(field->shape, names).find("Any") != std::string::npos;
    return std::string("from __future__ import annotations\n\nfrom dataclasses import dataclass\nfrom typing "
                       "import ") +
           (usesAny ? "Any, " : "") + "Optional\n\n\n";
}

} // namespace

std::string declarations(const std::vector<const Shape*>& records, OutputFormat format) {
    struct Output {
        Language language;
        std::string (*declaration)(const Shape&, const TypeNames&);
        const char* header;
        const char* separator;
    };
    Output output{Language::typeScript, tsDeclaration, "", "\n"};
    switch (format) {
    case OutputFormat::swiftTypes:
        output = {Language::swift, swiftDeclaration, "import Foundation\n\n", "\n"};
        break;
    case OutputFormat::goTypes:
        output = {Language::go, goDeclaration, "package model\n\n", "\n"};
        break;
    case OutputFormat::pythonTypes:
        output = {Language::python, pythonDeclaration, "", "\n\n"};
        break;
    case OutputFormat::kotlinTypes:
        output = {Language::kotlin, kotlinDeclaration,
                  "import kotlinx.serialization.SerialName\nimport kotlinx.serialization.Serializable\n\n",
                  "\n"};
        break;
    default:
        break;
    }
    const TypeNames names = typeNames(records, output.language);
    std::string text = output.language == Language::python ? pythonHeader(records, names) : output.header;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0)
            text += output.separator;
        text += output.declaration(*records[i], names);
    }
    return text;
}

} // namespace KilnhouseCore::TypeGenerator
