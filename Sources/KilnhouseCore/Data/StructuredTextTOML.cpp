// The TOML reader and writer: a line-oriented reader of the common part of TOML and a writer of
// sections, arrays of tables and inline values.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Data/StructuredText.h"
#include "KilnhouseCore/Data/TextLines.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Graphemes.h"
#include "Platform/HexDigits.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

namespace {

using TextLines::isCharacter;
using TextLines::startsWithCharacters;
constexpr std::size_t none = std::string_view::npos;

// The deepest value of the result, as in JSON: the root is at depth 0. Bounds the array reader's
// and the table walk's nesting, and everything that later recurses over the value.
constexpr int maxDepth = 199;

[[noreturn]] void refuseDepth(std::string_view name) {
    throw BakeError::document(std::string(name) + " nests its values too deeply.");
}

// ---------------------------------------------------------------------------------------------
// Reading

// A value while the file is read: objects keep an index of first key positions, so that a table of
// many keys is filled in linear time. Values read from a line stay DataValues until a header or a
// dotted key needs to reach into one of their arrays.
struct Node {
    enum class Kind { leaf, array, object };
    Kind kind = Kind::object;
    DataValue leaf;
    std::vector<Node> items;
    std::vector<std::string> keys;
    std::vector<Node> values;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;

    static Node object() { return {}; }
    static Node of(DataValue value) {
        Node node;
        node.kind = Kind::leaf;
        node.leaf = std::move(value);
        return node;
    }

    bool isArray() const { return kind == Kind::array || (kind == Kind::leaf && leaf.isArray()); }
    bool isNonEmptyArray() const {
        return kind == Kind::array ? !items.empty()
                                   : kind == Kind::leaf && leaf.isArray() && !leaf.items().empty();
    }

    // Turns an array read from a line into nodes, so that elements can be appended and filled.
    void openArray() {
        if (kind != Kind::leaf)
            return;
        std::vector<Node> nodes;
        nodes.reserve(leaf.items().size());
        for (DataValue& item : leaf.items())
            nodes.push_back(of(std::move(item)));
        leaf = DataValue();
        items = std::move(nodes);
        kind = Kind::array;
    }

    std::optional<std::size_t> find(const std::string& key) {
        if (index) {
            const auto found = index->find(key);
            return found == index->end() ? std::nullopt : std::optional(found->second);
        }
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key)
                return i;
        return std::nullopt;
    }

    void append(std::string key, Node value) {
        // Small tables are searched directly; larger ones get their index once.
        if (!index && keys.size() >= 16) {
            index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < keys.size(); ++i)
                index->emplace(keys[i], i);
        }
        if (index)
            index->emplace(key, keys.size());
        keys.push_back(std::move(key));
        values.push_back(std::move(value));
    }

    DataValue take() {
        switch (kind) {
        case Kind::leaf:
            return std::move(leaf);
        case Kind::array: {
            DataValue::Array out;
            out.reserve(items.size());
            for (Node& item : items)
                out.push_back(item.take());
            return DataValue::array(std::move(out));
        }
        case Kind::object:
            break;
        }
        DataValue::Object out;
        out.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i)
            out.emplace_back(std::move(keys[i]), values[i].take());
        return DataValue::object(std::move(out));
    }
};

// How many '[' and ']' characters the text holds, strings and all.
struct Brackets {
    std::size_t open = 0, close = 0;
    void count(std::string_view text) {
        for (std::size_t i = text.find_first_of("[]"); i != none; i = text.find_first_of("[]", i + 1)) {
            if (isCharacter(text, i, '['))
                ++open;
            else if (isCharacter(text, i, ']'))
                ++close;
        }
    }
    bool unbalanced() const { return close < open; }
};

std::optional<std::size_t> commentStart(std::string_view line) {
    char quote = 0;
    for (std::size_t i = line.find_first_of("\"'#"); i != none; i = line.find_first_of("\"'#", i + 1)) {
        const char c = line[i];
        if (!isCharacter(line, i, c))
            continue;
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '#') {
            return i;
        } else {
            quote = c;
        }
    }
    return std::nullopt;
}

std::size_t firstCharacter(std::string_view text, char c) {
    for (std::size_t i = text.find(c); i != none; i = text.find(c, i + 1))
        if (isCharacter(text, i, c))
            return i;
    return none;
}

// Quotes don't protect dots: a quoted part holding a dot becomes two parts.
std::vector<std::string> keyPath(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    auto add = [&](std::size_t end) {
        if (end > start) {
            std::string_view part = Platform::trimmed(key.substr(start, end - start));
            while (!part.empty() && (part.front() == '"' || part.front() == '\''))
                part.remove_prefix(1);
            while (!part.empty() && (part.back() == '"' || part.back() == '\''))
                part.remove_suffix(1);
            parts.emplace_back(part);
        }
        start = end + 1;
    };
    for (std::size_t i = key.find('.'); i != none; i = key.find('.', i + 1))
        if (isCharacter(key, i, '.'))
            add(i);
    add(key.size());
    return parts;
}

// A value that is not an array: strings, booleans, numbers, and text kept as a string.
DataValue parseScalar(std::string_view text, std::string_view name) {
    if (startsWithCharacters(text, "\"\"\"") || startsWithCharacters(text, "'''"))
        throw BakeError::document(std::string(name) +
                                  " uses multi-line strings, which aren't supported yet.");
    if (startsWithCharacters(text, "'")) {
        const std::size_t end = std::max<std::size_t>(1, TextLines::lastCharacterStart(text));
        return JSONText(JSONText::quote(text.substr(1, end - 1))).parse();
    }
    if (startsWithCharacters(text, "\""))
        return JSONText(text).parse();
    if (text == "true" || text == "false")
        return DataValue::boolean(text == "true");
    std::string number;
    number.reserve(text.size());
    for (const char c : text)
        if (c != '_')
            number += c;
    if (NumberText::strtodValue(number))
        return DataValue::number(std::move(number));
    return DataValue::string(std::string(text));
}

// Reads an array text. Items are split at commas outside quotes at the array's own bracket depth;
// an item that starts with "[" is an array whose text is the item without its first and last
// character, whatever they are. Every nested array sees the same quotes and brackets as the whole
// text, so one pass records each comma outside quotes under its bracket depth; each array then
// takes its own commas from the list of its depth, and the text is read in linear time.
class ArrayReader {
  public:
    ArrayReader(std::string_view text, std::string_view name) : text_(text), name_(name) {}

    // The array and how many levels of arrays it holds below itself.
    DataValue read(int& nesting) {
        const std::size_t start = 1;
        const std::size_t end = std::max(start, TextLines::lastCharacterStart(text_));
        findCommas(start, end);
        return array(0, start, end, nesting);
    }

  private:
    void findCommas(std::size_t start, std::size_t end) {
        commas_.resize(maxDepth);
        long depth = 0;
        char quote = 0;
        for (std::size_t at = start; at < end; ++at) {
            const char c = text_[at];
            if (c != '"' && c != '\'' && c != '[' && c != ']' && c != ',')
                continue;
            if (!isCharacter(text_, at, c))
                continue;
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                --depth;
            } else if (depth >= 0 && depth < maxDepth) {
                commas_[static_cast<std::size_t>(depth)].push_back(at);
            }
        }
    }

    DataValue array(std::size_t level, std::size_t start, std::size_t end, int& nesting) {
        DataValue::Array values;
        int deepest = 0;
        const std::vector<std::size_t>& commas = commas_[level];
        auto comma = std::lower_bound(commas.begin(), commas.end(), start);
        for (std::size_t itemStart = start;;) {
            const std::size_t itemEnd = comma != commas.end() && *comma < end ? *comma : end;
            const std::string_view item =
                Platform::trimmedWithBreaks(text_.substr(itemStart, itemEnd - itemStart));
            if (!item.empty()) {
                int itemNesting = 0;
                values.push_back(value(level, item, itemNesting));
                deepest = std::max(deepest, itemNesting);
            }
            if (itemEnd == end)
                break;
            itemStart = itemEnd + 1;
            ++comma;
        }
        nesting = values.empty() ? 0 : deepest + 1;
        return DataValue::array(std::move(values));
    }

    DataValue value(std::size_t level, std::string_view item, int& nesting) {
        if (!startsWithCharacters(item, "["))
            return parseScalar(item, name_);
        if (level + 1 >= static_cast<std::size_t>(maxDepth))
            refuseDepth(name_);
        const std::size_t start = static_cast<std::size_t>(item.data() - text_.data()) + 1;
        const std::size_t end = std::max(start, start - 1 + TextLines::lastCharacterStart(item));
        return array(level + 1, start, end, nesting);
    }

    std::string_view text_;
    std::string_view name_;
    // Positions of the commas outside quotes, by bracket depth.
    std::vector<std::vector<std::size_t>> commas_;
};

class TOMLReader {
  public:
    TOMLReader(std::string_view text, std::string_view name) : text_(text), name_(name) {}

    DataValue read() {
        for (std::string_view line : TextLines::nonEmptyLines(text_)) {
            if (const auto comment = commentStart(line))
                line = line.substr(0, *comment);
            line = Platform::trimmed(line);
            if (line.empty())
                continue;
            if (pending_) {
                continuePending(line);
                continue;
            }
            readLine(line);
        }
        // An array that never closes is dropped.
        return root_.take();
    }

  private:
    // A key line whose array goes on over the following lines.
    struct Pending {
        std::string text;
        std::size_t equals;
        Brackets all, value;
    };

    void readLine(std::string_view line) {
        if (startsWithCharacters(line, "[[")) {
            const std::size_t last = TextLines::lastCharacterStart(line);
            const std::size_t end =
                std::max<std::size_t>(2, TextLines::lastCharacterStart(line.substr(0, last)));
            tablePath_ = keyPath(line.substr(2, end - 2));
            store(tablePath_, Node::object(), 0, true);
            return;
        }
        if (startsWithCharacters(line, "[")) {
            const std::size_t end = std::max<std::size_t>(1, TextLines::lastCharacterStart(line));
            tablePath_ = keyPath(line.substr(1, end - 1));
            return;
        }
        const std::size_t equals = firstCharacter(line, '=');
        if (equals == none)
            throw BakeError::document(std::string(name_) + " has a line TOML can't read: " +
                                      std::string(Platform::graphemePrefix(line, 40)));
        Brackets value;
        value.count(line.substr(equals + 1));
        if (value.unbalanced()) {
            Brackets all = value;
            all.count(line.substr(0, equals));
            pending_ = Pending{std::string(line), equals, all, value};
            return;
        }
        assign(line, equals);
    }

    // Counts are kept as lines join, so a long array spread over many lines is read in linear time.
    void continuePending(std::string_view line) {
        Brackets added;
        added.count(line);
        Pending& pending = *pending_;
        pending.text += ' ';
        pending.text += line;
        pending.all.open += added.open;
        pending.all.close += added.close;
        pending.value.open += added.open;
        pending.value.close += added.close;
        if (pending.all.unbalanced() || pending.value.unbalanced())
            return;
        const Pending complete = std::move(pending);
        pending_.reset();
        assign(complete.text, complete.equals);
    }

    void assign(std::string_view line, std::size_t equals) {
        int nesting = 0;
        Node value = Node::of(parseValue(line.substr(equals + 1), nesting));
        std::vector<std::string> path = tablePath_;
        for (std::string& part : keyPath(line.substr(0, equals)))
            path.push_back(std::move(part));
        store(path, std::move(value), nesting, false);
    }

    DataValue parseValue(std::string_view text, int& nesting) {
        text = Platform::trimmed(text);
        nesting = 0;
        if (startsWithCharacters(text, "["))
            return ArrayReader(text, name_).read(nesting);
        return parseScalar(text, name_);
    }

    // Walks the key path from the root without recursion; arrays of tables lead into their newest
    // element. `nesting` is how deep the value itself goes.
    void store(const std::vector<std::string>& path, Node value, int nesting, bool appendToArray) {
        Node* target = &root_;
        int depth = 0;
        auto place = [&](int at) {
            if (at + nesting > maxDepth)
                refuseDepth(name_);
        };
        for (std::size_t i = 0;; ++i) {
            if (target->kind != Node::Kind::object || i == path.size()) {
                place(depth);
                *target = std::move(value);
                return;
            }
            const std::string& key = path[i];
            const auto found = target->find(key);
            if (i + 1 == path.size()) {
                if (appendToArray) {
                    if (found && target->values[*found].isArray()) {
                        place(depth + 2);
                        Node& array = target->values[*found];
                        array.openArray();
                        array.items.push_back(std::move(value));
                        return;
                    }
                    place(depth + 2);
                    Node array;
                    array.kind = Node::Kind::array;
                    array.items.push_back(std::move(value));
                    target->append(key, std::move(array));
                    return;
                }
                place(depth + 1);
                if (found)
                    target->values[*found] = std::move(value);
                else
                    target->append(key, std::move(value));
                return;
            }
            if (!found) {
                place(depth + 1);
                target->append(key, Node::object());
                target = &target->values.back();
                ++depth;
                continue;
            }
            Node& present = target->values[*found];
            if (present.isNonEmptyArray()) {
                present.openArray();
                target = &present.items.back();
                depth += 2;
            } else {
                target = &present;
                ++depth;
            }
        }
    }

    std::string_view text_;
    std::string_view name_;
    Node root_;
    std::vector<std::string> tablePath_;
    std::optional<Pending> pending_;
};

// ---------------------------------------------------------------------------------------------
// Writing

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return Platform::hexDigitValue(c) >= 0;
}

// Digits with single underscores between them, from `at`; the end, or none when there is no digit.
template <class Digit> std::size_t digitRun(std::string_view text, std::size_t at, Digit digit) {
    if (at >= text.size() || !digit(text[at]))
        return none;
    std::size_t end = at + 1;
    while (end < text.size()) {
        if (digit(text[end])) {
            ++end;
        } else if (text[end] == '_' && end + 1 < text.size() && digit(text[end + 1])) {
            end += 2;
        } else {
            break;
        }
    }
    return end;
}

// Whether the whole text is a TOML integer or float.
bool isTOMLNumber(std::string_view text) {
    if (text.size() > 2 && text[0] == '0') {
        const char letter = text[1];
        auto check = [&](auto digit) { return digitRun(text, 2, digit) == text.size(); };
        if (letter == 'x')
            return check(isHexDigit);
        if (letter == 'o')
            return check([](char c) { return c >= '0' && c <= '7'; });
        if (letter == 'b')
            return check([](char c) { return c == '0' || c == '1'; });
    }
    std::size_t at = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    const std::string_view body = text.substr(at);
    if (body == "inf" || body == "nan")
        return true;
    const std::size_t integer = digitRun(text, at, isDigit);
    if (integer == none)
        return false;
    if (text[at] == '0' && integer - at > 1)
        return false; // no leading zeros
    at = integer;
    if (at < text.size() && text[at] == '.') {
        at = digitRun(text, at + 1, isDigit);
        if (at == none)
            return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        at = digitRun(text, at, isDigit);
        if (at == none)
            return false;
    }
    return at == text.size();
}

std::string tomlString(std::string_view text) {
    std::string quoted =
        Platform::isValidUTF8(text) ? JSONText::quote(text) : JSONText::quote(Platform::lossyUTF8(text));
    // TOML, unlike JSON, wants DEL escaped.
    if (quoted.find('\x7F') == std::string::npos)
        return quoted;
    std::string out;
    for (const char c : quoted) {
        if (c == '\x7F')
            out += "\\u007f";
        else
            out += c;
    }
    return out;
}

std::string withFloatMark(std::string text) {
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

// A number text that another format allowed, in TOML's own spelling and of the same kind: integers
// stay integers, floats stay floats; text that is no number at all becomes a string.
std::string tomlNumber(std::string_view text) {
    if (isTOMLNumber(text))
        return std::string(text);
    std::string clean;
    for (const char c : text)
        if (c != '_')
            clean += c;
    if (isTOMLNumber(clean))
        return clean;
    const std::string_view sign =
        !clean.empty() && (clean[0] == '-' || clean[0] == '+') ? std::string_view(clean).substr(0, 1) : "";
    const std::string_view body = std::string_view(clean).substr(sign.size());
    if (NumberText::isDecimal(clean)) {
        const std::size_t point = body.find('.');
        const std::size_t exponent = body.find_first_of("eE");
        const std::size_t integerEnd = std::min(point, exponent);
        std::string_view integer = body.substr(0, std::min(integerEnd, body.size()));
        while (integer.size() > 1 && integer[0] == '0')
            integer.remove_prefix(1);
        std::string out(sign);
        out += integer.empty() ? "0" : integer;
        if (point != none) {
            const std::string_view fraction =
                body.substr(point + 1, std::min(exponent, body.size()) - point - 1);
            out += '.';
            out += fraction.empty() ? "0" : fraction;
        }
        if (exponent != none)
            out += body.substr(exponent);
        return out;
    }
    std::string word;
    for (const char c : body)
        word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (word.starts_with('.'))
        word.erase(0, 1);
    if (word == "inf" || word == "infinity")
        return std::string(sign) + "inf";
    if (word == "nan" || (word.starts_with("nan(") && word.ends_with(')')))
        return std::string(sign) + "nan";
    if (body.size() > 2 && body[0] == '0' && (word[1] == 'x' || word[1] == 'o' || word[1] == 'b')) {
        const int base = word[1] == 'x' ? 16 : word[1] == 'o' ? 8 : 2;
        const std::string_view digits = body.substr(2);
        unsigned long long value = 0;
        bool fits = digits.size() <= 64;
        for (const char c : digits) {
            const int hex = Platform::hexDigitValue(c);
            const int digit = hex < 0 ? base : hex;
            if (digit >= base) {
                fits = false;
                value = 0;
                break;
            }
            if (value > (~0ULL - static_cast<unsigned>(digit)) / static_cast<unsigned>(base))
                fits = false;
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        }
        if (fits)
            return (sign == "-" && value != 0 ? "-" : "") + std::to_string(value);
    }
    if (const auto value = NumberText::strtodValue(clean)) {
        if (*value != *value)
            return std::string(sign) + "nan";
        if (*value > 1.7976931348623157e308 || *value < -1.7976931348623157e308)
            return *value < 0 ? "-inf" : "inf";
        return withFloatMark(NumberText::shortest(*value));
    }
    return tomlString(text);
}

bool isBareKey(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    });
}

std::string keyText(std::string_view key) {
    return isBareKey(key) ? std::string(key) : tomlString(key);
}

class TOMLWriter {
  public:
    std::string write(const DataValue& root) {
        std::vector<std::string> topLines;
        table("", root.members(), &topLines);
        std::vector<std::string> parts;
        if (!topLines.empty())
            parts.push_back(Platform::joined(topLines, "\n"));
        for (std::string& section : sections_)
            if (!section.empty())
                parts.push_back(std::move(section));
        return Platform::joined(parts, "\n\n") + "\n";
    }

  private:
    static void appendScalar(std::string& out, const DataValue& value) {
        switch (value.kind()) {
        case DataValue::Kind::null:
            throw BakeError::document("TOML can't store empty (null) values.");
        case DataValue::Kind::boolean:
            out += value.boolValue() ? "true" : "false";
            return;
        case DataValue::Kind::number:
            out += tomlNumber(value.text());
            return;
        case DataValue::Kind::string:
            out += tomlString(value.text());
            return;
        case DataValue::Kind::array: {
            out += '[';
            bool first = true;
            for (const DataValue& item : value.items()) {
                if (!first)
                    out += ", ";
                first = false;
                appendScalar(out, item);
            }
            out += ']';
            return;
        }
        case DataValue::Kind::object:
            break;
        }
        out += "{ ";
        bool first = true;
        for (const auto& [key, member] : value.members()) {
            if (!first)
                out += ", ";
            first = false;
            out += keyText(key);
            out += " = ";
            appendScalar(out, member);
        }
        out += " }";
    }

    static std::string line(std::string_view key, const DataValue& value) {
        std::string out = keyText(key);
        out += " = ";
        appendScalar(out, value);
        return out;
    }

    static bool isArrayOfTables(const DataValue& value) {
        return value.isArray() && !value.items().empty() &&
               std::all_of(value.items().begin(), value.items().end(),
                           [](const DataValue& item) { return item.isObject(); });
    }

    // A table's sections follow those that its own members add.
    void table(const std::string& path, const DataValue::Object& members,
               std::vector<std::string>* topLines) {
        std::vector<std::string> lines;
        for (const auto& [key, value] : members) {
            const std::string child = path.empty() ? keyText(key) : path + "." + keyText(key);
            if (isArrayOfTables(value)) {
                for (const DataValue& element : value.items()) {
                    std::vector<std::string> elementLines;
                    for (const auto& [elementKey, elementValue] : element.members())
                        elementLines.push_back(line(elementKey, elementValue));
                    sections_.push_back("[[" + child + "]]\n" + Platform::joined(elementLines, "\n"));
                }
            } else if (value.isObject()) {
                table(child, value.members(), nullptr);
            } else {
                lines.push_back(line(key, value));
            }
        }
        if (topLines) {
            *topLines = std::move(lines);
            return;
        }
        if (!lines.empty())
            sections_.push_back("[" + path + "]\n" + Platform::joined(lines, "\n"));
    }

    std::vector<std::string> sections_;
};

} // namespace

DataValue StructuredText::readTOML(std::string_view text, std::string_view name) {
    return TOMLReader(text, name).read();
}

std::string StructuredText::writeTOML(const DataValue& value) {
    if (!value.isObject())
        throw BakeError::document("TOML needs named values at the top level.");
    return TOMLWriter().write(value);
}

} // namespace KilnhouseCore
