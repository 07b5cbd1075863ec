// The TOML reader and writer: a reader that walks the text character by character, and a writer of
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
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Graphemes.h"
#include "Platform/HexDigits.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

namespace {

constexpr std::size_t none = std::string_view::npos;

// The deepest value of the result, as in JSON: the root is at depth 0. Bounds the recursion over
// arrays and inline tables, the table walk, and everything that later recurses over the value.
constexpr int maxTOMLDepth = 199;

// ---------------------------------------------------------------------------------------------
// Reading

// A value while the file is read: objects keep an index of first key positions, so that a table of
// many keys is filled in linear time. Values read from the text stay DataValues until a header or a
// dotted key needs to reach into one of their arrays or inline tables.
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

    bool isObject() const { return kind == Kind::object || (kind == Kind::leaf && leaf.isObject()); }
    bool isArray() const { return kind == Kind::array || (kind == Kind::leaf && leaf.isArray()); }
    bool isNonEmptyArray() const {
        return kind == Kind::array ? !items.empty()
                                   : kind == Kind::leaf && leaf.isArray() && !leaf.items().empty();
    }

    // Turns an array read as a value into nodes, so that elements can be appended and filled.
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

    // Turns an inline table into nodes, so that later headers and dotted keys can add to it.
    void openObject() {
        if (kind != Kind::leaf)
            return;
        DataValue::Object members = std::move(leaf.members());
        leaf = DataValue();
        kind = Kind::object;
        keys.reserve(members.size());
        values.reserve(members.size());
        for (auto& [key, value] : members)
            append(key.str(), of(std::move(value)));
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
        // Small tables are searched directly; larger ones get their index once. A repeated key keeps
        // its first position in the index.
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

// The line as the failure sentences show it: without its comment. A quote opens a run that the
// same quote closes; inside double quotes a backslash escapes the next character.
std::string_view withoutComment(std::string_view line) {
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            if (c == '\\' && quote == '"')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '#') {
            return line.substr(0, i);
        } else if (c == '"' || c == '\'') {
            quote = c;
        }
    }
    return line;
}

bool isBaseInteger(std::string_view text) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'o' && text[1] != 'b'))
        return false;
    const char highest = text[1] == 'o' ? '7' : '1';
    return std::all_of(text.begin() + 2, text.end(), [highest](char c) { return c >= '0' && c <= highest; });
}

// A value written without quotes or brackets. Numbers keep their text without underscores; dates,
// times and words TOML doesn't know stay strings of the text as written.
DataValue bareValue(std::string_view text) {
    if (text == "true" || text == "false")
        return DataValue::boolean(text == "true");
    std::string number;
    number.reserve(text.size());
    for (const char c : text)
        if (c != '_')
            number += c;
    if (NumberText::strtodValue(number) || isBaseInteger(number))
        return DataValue::number(std::move(number));
    return DataValue::string(std::string(text));
}

// Where a value stands decides which characters end a bare value and may follow a string.
enum class Within { line, array, inlineTable };

class TOMLReader {
  public:
    TOMLReader(std::string_view text, std::string_view name) : text_(text), name_(name) {}

    DataValue read() {
        for (skipBlank(); at_ < text_.size(); skipBlank()) {
            if (text_[at_] == '[')
                header();
            else
                keyValue();
            endLine();
        }
        return root_.take();
    }

  private:
    // -- Failures

    [[noreturn]] void cannotRead(std::size_t at) const {
        throw BakeError::document(std::string(name_) + " has a line TOML can't read: " +
                                  std::string(Platform::graphemePrefix(lineAround(at), 40)));
    }

    [[noreturn]] void tooDeep(std::size_t at) const {
        throw BakeError::document(std::string(name_) + " line " + std::to_string(lineNumber(at)) +
                                  ": nesting is too deep");
    }

    // The line that holds byte `at`, cut at its comment and trimmed.
    std::string_view lineAround(std::size_t at) const {
        std::size_t start = 0;
        for (std::size_t i = 0; i < at && i < text_.size();) {
            const std::size_t length = breakLength(i);
            if (length == 0) {
                ++i;
                continue;
            }
            if (i + length > at)
                break;
            i += length;
            start = i;
        }
        std::size_t end = start;
        while (end < text_.size() && breakLength(end) == 0)
            ++end;
        return Platform::trimmed(withoutComment(text_.substr(start, end - start)));
    }

    std::size_t lineNumber(std::size_t at) const {
        std::size_t number = 1;
        for (std::size_t i = 0; i < at && i < text_.size();) {
            const std::size_t length = breakLength(i);
            number += length ? 1 : 0;
            i += std::max<std::size_t>(length, 1);
        }
        return number;
    }

    // -- Characters

    // LF, CR, CR LF, VT, FF, U+0085, U+2028 and U+2029 end a line; 0 when none starts at `at`.
    std::size_t breakLength(std::size_t at) const { return Platform::lineBreakLength(text_, at); }

    // Tab and the Unicode space separators; 0 when none starts at `at`.
    std::size_t spaceLength(std::size_t at) const {
        const auto c = static_cast<unsigned char>(text_[at]);
        if (c == ' ' || c == '\t')
            return 1;
        if (c < 0xC2)
            return 0;
        const auto [scalar, length] = Platform::scalarAt(text_, at);
        return Platform::isWhiteSpace(scalar) ? length : 0;
    }

    bool atEnd() const { return at_ >= text_.size(); }

    bool take(char c) {
        if (atEnd() || text_[at_] != c)
            return false;
        ++at_;
        return true;
    }

    void skipSpace() {
        while (!atEnd())
            if (const std::size_t length = spaceLength(at_))
                at_ += length;
            else
                return;
    }

    void skipComment() {
        while (!atEnd() && breakLength(at_) == 0)
            ++at_;
    }

    // White space, line breaks and comments.
    void skipBlank() {
        for (;;) {
            skipSpace();
            if (atEnd())
                return;
            if (text_[at_] == '#') {
                skipComment();
                continue;
            }
            const std::size_t length = breakLength(at_);
            if (length == 0)
                return;
            at_ += length;
        }
    }

    // After a header or a key line only white space and a comment may follow on the line.
    void endLine() {
        skipSpace();
        if (!atEnd() && text_[at_] == '#')
            skipComment();
        if (!atEnd() && breakLength(at_) == 0)
            cannotRead(at_);
    }

    // -- Statements

    // "[a.b]" makes sure the table exists and makes it current; "[[a.b]]" appends a new table.
    void header() {
        const std::size_t start = at_;
        const bool arrayOfTables = at_ + 1 < text_.size() && text_[at_ + 1] == '[';
        at_ += arrayOfTables ? 2 : 1;
        std::vector<std::string> path;
        readKey(path);
        if (!take(']') || (arrayOfTables && !take(']')))
            cannotRead(at_);
        if (arrayOfTables)
            store(root_, path, Node::object(), 0, true, 0, start);
        else
            openTable(path, start);
        tablePath_ = std::move(path);
    }

    void keyValue() {
        const std::size_t start = at_;
        std::vector<std::string> path = tablePath_;
        readKey(path);
        if (!take('='))
            cannotRead(at_);
        skipSpace();
        if (path.size() > static_cast<std::size_t>(maxTOMLDepth))
            tooDeep(start);
        int nesting = 0;
        DataValue value = readValue(static_cast<int>(path.size()), Within::line, nesting);
        store(root_, path, Node::of(std::move(value)), nesting, false, 0, start);
    }

    // Dotted key parts, each bare or quoted, with white space around the dots.
    void readKey(std::vector<std::string>& path) {
        do {
            skipSpace();
            path.push_back(keyPart());
            skipSpace();
        } while (take('.'));
    }

    std::string keyPart() {
        if (!atEnd() && text_[at_] == '"')
            return basicString();
        if (!atEnd() && text_[at_] == '\'')
            return literalString();
        // A bare key is taken up to the next character that means something in a key line, so that
        // keys TOML would refuse (spaces inside, other symbols) are still read.
        const std::size_t start = at_;
        while (!atEnd() && std::string_view(".=[]\"'#{},").find(text_[at_]) == none && breakLength(at_) == 0)
            ++at_;
        const std::string_view part = Platform::trimmed(text_.substr(start, at_ - start));
        if (part.empty())
            cannotRead(start);
        return std::string(part);
    }

    // -- Values

    // The value at the position; `depth` is where it stands in the result, `nesting` how many levels
    // it holds below itself.
    DataValue readValue(int depth, Within within, int& nesting) {
        nesting = 0;
        if (!atEnd()) {
            if (text_.compare(at_, 3, "\"\"\"") == 0)
                return stringValue(multiLineString('"'), within);
            if (text_.compare(at_, 3, "'''") == 0)
                return stringValue(multiLineString('\''), within);
            switch (text_[at_]) {
            case '"':
                return stringValue(basicString(), within);
            case '\'':
                return stringValue(literalString(), within);
            case '[':
                return array(depth, nesting);
            case '{':
                return inlineTable(depth, nesting);
            default:
                break;
            }
        }
        const std::size_t start = at_;
        while (!atEnd() && !endsBareValue(within))
            ++at_;
        return bareValue(Platform::trimmed(text_.substr(start, at_ - start)));
    }

    bool closesValue(char c, Within within) const {
        switch (within) {
        case Within::line:
            return false;
        case Within::array:
            return c == ',' || c == ']';
        case Within::inlineTable:
            return c == ',' || c == '}';
        }
        return false;
    }

    bool endsBareValue(Within within) const {
        const char c = text_[at_];
        return c == '#' || closesValue(c, within) || breakLength(at_) != 0;
    }

    DataValue stringValue(std::string text, Within within) {
        skipSpace();
        if (!atEnd() && text_[at_] != '#' && !closesValue(text_[at_], within) && breakLength(at_) == 0)
            throw JSONText::Failure("unexpected text after the data");
        return DataValue::string(std::move(text));
    }

    // Items may spread over lines with comments between them; empty items are skipped, so a
    // trailing comma is fine.
    DataValue array(int depth, int& nesting) {
        const std::size_t open = at_++;
        DataValue::Array items;
        int deepest = 0;
        for (;;) {
            skipBlank();
            if (atEnd())
                cannotRead(open);
            if (take(']'))
                break;
            if (take(','))
                continue;
            if (depth + 1 > maxTOMLDepth)
                tooDeep(at_);
            int itemNesting = 0;
            items.push_back(readValue(depth + 1, Within::array, itemNesting));
            deepest = std::max(deepest, itemNesting);
            skipBlank();
            if (!atEnd() && text_[at_] != ',' && text_[at_] != ']')
                cannotRead(at_);
        }
        nesting = items.empty() ? 0 : deepest + 1;
        return DataValue::array(std::move(items));
    }

    // Keys inside follow the rules of key lines: dotted keys build tables, a repeated key keeps its
    // first position and takes the later value. Like arrays, an inline table may spread over lines.
    DataValue inlineTable(int depth, int& nesting) {
        const std::size_t open = at_++;
        Node table = Node::object();
        int deepest = 0;
        for (;;) {
            skipBlank();
            if (atEnd())
                cannotRead(open);
            if (take('}'))
                break;
            if (take(','))
                continue;
            const std::size_t start = at_;
            std::vector<std::string> path;
            readKey(path);
            if (!take('='))
                cannotRead(at_);
            skipSpace();
            if (path.size() > static_cast<std::size_t>(maxTOMLDepth - depth))
                tooDeep(start);
            int valueNesting = 0;
            DataValue value =
                readValue(depth + static_cast<int>(path.size()), Within::inlineTable, valueNesting);
            const int placed =
                store(table, path, Node::of(std::move(value)), valueNesting, false, depth, start);
            deepest = std::max(deepest, placed - depth + valueNesting);
            skipBlank();
            if (!atEnd() && text_[at_] != ',' && text_[at_] != '}')
                cannotRead(at_);
        }
        nesting = deepest;
        return table.take();
    }

    // -- Strings

    std::string basicString() {
        ++at_;
        std::string out;
        for (;;) {
            const std::size_t stop = text_.find_first_of("\"\\\n\r", at_);
            if (stop == none)
                throw JSONText::Failure("unclosed text");
            out += text_.substr(at_, stop - at_);
            at_ = stop;
            if (take('"'))
                return out;
            if (text_[at_] != '\\')
                throw JSONText::Failure("unclosed text");
            escape(out);
        }
    }

    std::string literalString() {
        ++at_;
        const std::size_t stop = text_.find_first_of("'\n\r", at_);
        if (stop == none || text_[stop] != '\'')
            throw JSONText::Failure("unclosed text");
        std::string out(text_.substr(at_, stop - at_));
        at_ = stop + 1;
        return out;
    }

    // """…""" with escapes or '''…''' without. A line break right after the opening quotes is not
    // part of the text, CR LF reads as LF, and in the basic form a backslash at the end of a line
    // joins the next non-blank text to it.
    std::string multiLineString(char quote) {
        at_ += 3;
        if (text_.compare(at_, 2, "\r\n") == 0)
            at_ += 2;
        else
            take('\n');
        const bool basic = quote == '"';
        const char* const stops = basic ? "\"\\\r" : "'\r";
        std::string out;
        for (;;) {
            const std::size_t stop = text_.find_first_of(stops, at_);
            if (stop == none)
                throw JSONText::Failure("unclosed text");
            out += text_.substr(at_, stop - at_);
            at_ = stop;
            const char c = text_[at_];
            if (c == quote) {
                if (closesString(out, quote))
                    return out;
            } else if (c == '\r') {
                const bool crlf = text_.compare(at_, 2, "\r\n") == 0;
                out += crlf ? '\n' : '\r';
                at_ += crlf ? 2 : 1;
            } else if (!skipsLineEnd()) {
                escape(out);
            }
        }
    }

    // At a run of quotes in a multi-line string: three close it, and up to two more before them
    // belong to the text.
    bool closesString(std::string& out, char quote) {
        std::size_t run = 0;
        while (run < 5 && at_ + run < text_.size() && text_[at_ + run] == quote)
            ++run;
        at_ += run;
        out.append(run < 3 ? run : run - 3, quote);
        return run >= 3;
    }

    // A backslash with only white space after it on its line: it, the line break and the blank text
    // that follows are dropped.
    bool skipsLineEnd() {
        std::size_t at = at_ + 1;
        while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t'))
            ++at;
        if (at == text_.size() || (text_[at] != '\n' && text_[at] != '\r'))
            return false;
        while (at < text_.size() &&
               (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r'))
            ++at;
        at_ = at;
        return true;
    }

    // The escape at the backslash. One TOML doesn't know keeps its backslash, so no text is lost.
    void escape(std::string& out) {
        if (at_ + 1 >= text_.size())
            throw JSONText::Failure("unclosed text");
        const char c = text_[at_ + 1];
        at_ += 2;
        switch (c) {
        case 'b':
            out += '\b';
            return;
        case 't':
            out += '\t';
            return;
        case 'n':
            out += '\n';
            return;
        case 'f':
            out += '\f';
            return;
        case 'r':
            out += '\r';
            return;
        case 'e':
            out += '\x1B';
            return;
        case '"':
        case '\\':
            out += c;
            return;
        case 'x':
            Platform::appendUTF8(out, hexScalar(2));
            return;
        case 'U':
            Platform::appendUTF8(out, hexScalar(8));
            return;
        case 'u':
            Platform::appendUTF8(out, unicodeEscape());
            return;
        default:
            out += '\\';
            --at_;
            return;
        }
    }

    // The hexadecimal digits at the position; none unless all `count` are there.
    std::optional<char32_t> hexDigits(std::size_t count) const {
        if (text_.size() - at_ < count)
            return std::nullopt;
        char32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const int digit = Platform::hexDigitValue(text_[at_ + i]);
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + static_cast<char32_t>(digit);
        }
        return value;
    }

    // What is no Unicode scalar becomes U+FFFD, as in JSON.
    static char32_t scalarOrReplacement(char32_t value) {
        return value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ? 0xFFFD : value;
    }

    char32_t hexScalar(std::size_t count) {
        const auto value = hexDigits(count);
        if (!value)
            throw JSONText::Failure("bad \\u escape");
        at_ += count;
        return scalarOrReplacement(*value);
    }

    // \uXXXX; a surrogate pair written as two escapes, as JSON writes it, gives one scalar.
    char32_t unicodeEscape() {
        const auto value = hexDigits(4);
        if (!value)
            throw JSONText::Failure("bad \\u escape");
        at_ += 4;
        if (*value >= 0xD800 && *value <= 0xDBFF && text_.compare(at_, 2, "\\u") == 0) {
            at_ += 2;
            const auto low = hexDigits(4);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                at_ += 4;
                return ((*value - 0xD800) << 10) + (*low - 0xDC00) + 0x10000;
            }
            at_ -= 2;
        }
        return scalarOrReplacement(*value);
    }

    // -- Storing

    // Stores the value at the key path below `root`, which stands at depth `base`, and returns the
    // depth where the value landed. A non-empty array on the way leads into its newest element, so
    // key lines after an array-of-tables header fill the newest table; a value that is no table on
    // the way is replaced. `nesting` is how deep the value itself goes.
    int store(Node& root, const std::vector<std::string>& path, Node value, int nesting, bool appendToArray,
              int base, std::size_t at) {
        Node* target = &root;
        int depth = base;
        auto place = [&](int landed) {
            if (landed + nesting > maxTOMLDepth)
                tooDeep(at);
            return landed;
        };
        for (std::size_t i = 0;; ++i) {
            if (!target->isObject() || i == path.size()) {
                place(depth);
                *target = std::move(value);
                return depth;
            }
            target->openObject();
            const std::string& key = path[i];
            const auto found = target->find(key);
            if (i + 1 == path.size()) {
                if (appendToArray) {
                    place(depth + 2);
                    if (found && target->values[*found].isArray()) {
                        Node& array = target->values[*found];
                        array.openArray();
                        array.items.push_back(std::move(value));
                        return depth + 2;
                    }
                    Node array;
                    array.kind = Node::Kind::array;
                    array.items.push_back(std::move(value));
                    target->append(key, std::move(array));
                    return depth + 2;
                }
                place(depth + 1);
                if (found)
                    target->values[*found] = std::move(value);
                else
                    target->append(key, std::move(value));
                return depth + 1;
            }
            if (!found) {
                place(depth + 1);
                target->append(key, Node::object());
                target = &target->values.back();
                ++depth;
                continue;
            }
            target = &descend(target->values[*found], depth);
        }
    }

    // The table a key path goes on into: an array of tables' newest table, else the value itself.
    static Node& descend(Node& present, int& depth) {
        if (!present.isNonEmptyArray()) {
            ++depth;
            return present;
        }
        present.openArray();
        depth += 2;
        return present.items.back();
    }

    // A table header: the tables on its path that are missing are added empty, so a header without
    // keys under it still leaves its table. Nothing present is changed.
    void openTable(const std::vector<std::string>& path, std::size_t at) {
        Node* target = &root_;
        int depth = 0;
        for (const std::string& key : path) {
            if (!target->isObject())
                return;
            target->openObject();
            const auto found = target->find(key);
            if (!found) {
                if (depth + 1 > maxTOMLDepth)
                    tooDeep(at);
                target->append(key, Node::object());
                target = &target->values.back();
                ++depth;
                continue;
            }
            target = &descend(target->values[*found], depth);
        }
    }

    std::string_view text_;
    std::string_view name_;
    std::size_t at_ = 0;
    Node root_;
    std::vector<std::string> tablePath_;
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
                    sections_.push_back(section("[[" + child + "]]", elementLines));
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
        // A table with only sub-tables is implied by their headers; an empty one needs its own.
        if (!lines.empty() || members.empty())
            sections_.push_back(section("[" + path + "]", lines));
    }

    static std::string section(std::string header, const std::vector<std::string>& lines) {
        if (!lines.empty())
            header += "\n" + Platform::joined(lines, "\n");
        return header;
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
