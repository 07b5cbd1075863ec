// The YAML reader: a line-based subset (block mappings and sequences by indentation, literal and
// folded block scalars, one-line inline collections, quoted and plain scalars, comments, directives
// and several documents), written here so that every sentence and every typing rule is ours.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/YAMLReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Graphemes.h"
#include "Platform/HexDigits.h"
#include "Platform/Regex.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::YAMLReader {

namespace {

// Limits, checked before a value is built. A value deeper than this is refused, block or inline,
// which also bounds the recursion of both parsers.
constexpr std::int64_t maxYAMLDepth = 199;

// --- Characters ---------------------------------------------------------------------------------
// The text is valid UTF-8 here. Delimiters are ASCII, so positions are byte offsets; a delimiter
// that a combining mark joins is part of another user-perceived character and so no delimiter.

// Whether the character starting at `at` joins the one before it.
bool joinsPrevious(std::string_view text, std::size_t at) {
    // Nothing below U+0300 (lead byte 0xCC) extends a character.
    if (at >= text.size() || static_cast<unsigned char>(text[at]) < 0xCC)
        return false;
    return Platform::extendsGrapheme(Platform::scalarAt(text, at).first);
}

bool isAt(std::string_view text, std::size_t at, char c) {
    return at < text.size() && text[at] == c && !joinsPrevious(text, at + 1);
}

bool hasPrefix(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) && !joinsPrevious(text, prefix.size());
}

std::size_t findCharacter(std::string_view text, char c, std::size_t from) {
    for (std::size_t at = text.find(c, from); at != std::string_view::npos; at = text.find(c, at + 1))
        if (!joinsPrevious(text, at + 1))
            return at;
    return std::string_view::npos;
}

// --- Lines --------------------------------------------------------------------------------------

struct Line {
    std::int64_t indent = 0; // leading U+0020 characters
    std::string_view text;   // the rest; trailing spaces kept
    std::int64_t number = 0; // 1-based
};

// The lines of the text, produced one at a time as views into it: nothing is stored per line,
// whatever the file holds. The parser moves forward; where it must look ahead (a quoted scalar
// that may not close) it keeps a copy of this small cursor. CR LF counts as LF; a lone CR stays in
// its line.
class Lines {
  public:
    explicit Lines(std::string_view text) : text_(text) { advance(); }

    bool atEnd() const { return atEnd_; }
    const Line& current() const { return line_; }
    // Whether a line break ends the current line; the piece after the last one has none.
    bool broken() const { return next_ <= text_.size(); }
    // The sequence reader reads an item that starts after its dash as a line of its own.
    void rewrite(std::int64_t indent, std::string_view text) {
        line_.indent = indent;
        line_.text = text;
    }

    void advance() {
        if (next_ > text_.size()) {
            atEnd_ = true;
            return;
        }
        std::size_t end = text_.find('\n', next_);
        const bool broken = end != std::string_view::npos;
        if (!broken)
            end = text_.size();
        std::string_view piece = text_.substr(next_, end - next_);
        if (broken && piece.ends_with('\r'))
            piece.remove_suffix(1);
        next_ = end + 1;
        std::size_t spaces = 0;
        while (isAt(piece, spaces, ' '))
            ++spaces;
        line_ = {static_cast<std::int64_t>(spaces), piece.substr(spaces), line_.number + 1};
    }

  private:
    std::string_view text_;
    std::size_t next_ = 0;
    Line line_;
    bool atEnd_ = false;
};

[[noreturn]] void fail(std::string_view name, std::int64_t line, std::string_view message) {
    throw BakeError::document(std::string(name) + " line " + std::to_string(line) + ": " +
                              std::string(message));
}

// Refused before parsing: a line indented with a tab, anywhere in the file.
void checkIndentation(std::string_view text, std::string_view name) {
    for (Lines lines(text); !lines.atEnd(); lines.advance())
        if (isAt(lines.current().text, 0, '\t'))
            throw BakeError::document(std::string(name) + " indents with tabs on line " +
                                      std::to_string(lines.current().number) + "; YAML needs spaces.");
}

// --- Scalars ------------------------------------------------------------------------------------

// Any Unicode decimal digit (general category Nd), as the platform's regular expressions take \d.
// Each thread remembers the scalars it has asked about, so long texts cost one look-up per scalar.
bool isDecimalDigit(std::string_view scalar) {
    if (scalar.size() == 1)
        return scalar[0] >= '0' && scalar[0] <= '9';
    static const Platform::Regex digit(R"(\d)");
    thread_local std::unordered_map<std::string, bool> known;
    const auto [found, isNew] = known.try_emplace(std::string(scalar), false);
    if (isNew)
        found->second = digit.matchesWhole(scalar);
    return found->second;
}

// The byte length of the run of decimal digits at `at`.
std::size_t digitRun(std::string_view text, std::size_t at) {
    const std::size_t start = at;
    while (at < text.size()) {
        const std::size_t length = Platform::scalarAt(text, at).second;
        if (!isDecimalDigit(text.substr(at, length)))
            break;
        at += length;
    }
    return at - start;
}

// [-+]?(\d+\.?\d*([eE][-+]?\d+)?|\.\d+), the whole text. Scanned by hand: a backtracking engine
// takes quadratic time over a long run of digits that fails to match at its end.
bool isNumber(std::string_view text) {
    std::size_t at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (at < text.size() && text[at] == '.') {
        const std::size_t fraction = digitRun(text, at + 1);
        return fraction > 0 && at + 1 + fraction == text.size();
    }
    const std::size_t integer = digitRun(text, at);
    if (integer == 0)
        return false;
    at += integer;
    if (at < text.size() && text[at] == '.')
        at += 1 + digitRun(text, at + 1);
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        const std::size_t exponent = digitRun(text, at);
        if (exponent == 0)
            return false;
        at += exponent;
    }
    return at == text.size();
}

// "0x" and a base-16 integer with an optional sign that fits 64 bits, as decimal text.
std::optional<std::string> hexInteger(std::string_view text) {
    if (!text.starts_with("0x"))
        return std::nullopt;
    std::string_view digits = text.substr(2);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    // Accumulated towards the sign so that the most negative value fits too.
    std::int64_t value = 0;
    for (const char c : digits) {
        const int digit = Platform::hexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        if (__builtin_mul_overflow(value, 16, &value))
            return std::nullopt;
        if (negative ? __builtin_sub_overflow(value, digit, &value)
                     : __builtin_add_overflow(value, digit, &value))
            return std::nullopt;
    }
    return std::to_string(value);
}

// The typed value of a one-line scalar's trimmed text, or of an inline token.
DataValue plain(std::string_view text) {
    if (text.size() >= 2 && isAt(text, 0, '"') && text.back() == '"') {
        try {
            DataValue value = JSONText(text).parse();
            if (value.isString())
                return value;
        } catch (const JSONText::Failure&) {
        }
        // An escape that JSON lacks, or text after the closing quote: the text as it stands.
        return DataValue::string(std::string(text));
    }
    if (text.size() >= 2 && isAt(text, 0, '\'') && text.back() == '\'') {
        const std::string_view inner = text.substr(1, text.size() - 2);
        std::string out;
        out.reserve(inner.size());
        for (std::size_t at = 0; at < inner.size(); ++at) {
            out += inner[at];
            if (inner[at] == '\'' && at + 1 < inner.size() && inner[at + 1] == '\'')
                ++at;
        }
        return DataValue::string(std::move(out));
    }
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
        return DataValue::null();
    if (text == "true" || text == "True" || text == "TRUE")
        return DataValue::boolean(true);
    if (text == "false" || text == "False" || text == "FALSE")
        return DataValue::boolean(false);
    // Underscores group digits, so one cannot come first: "_1" (an enum value) stays text.
    const std::string_view magnitude = text.substr(text[0] == '+' || text[0] == '-' ? 1 : 0);
    if (magnitude.starts_with('_'))
        return DataValue::string(std::string(text));
    std::string bare;
    bare.reserve(text.size());
    for (const char c : text)
        if (c != '_')
            bare += c;
    if (isNumber(bare))
        return DataValue::number(std::move(bare));
    if (auto decimal = hexInteger(bare))
        return DataValue::number(std::move(*decimal));
    return DataValue::string(std::string(text));
}

// Where a comment starts: a "#" after a space, outside a quoted run. A quote that is never closed
// (an apostrophe in a word) hides every later "#".
std::optional<std::size_t> commentStart(std::string_view text) {
    bool afterSpace = true;
    char quote = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const bool alone = !joinsPrevious(text, at + 1);
        if (quote != 0) {
            if (c == quote && alone)
                quote = 0;
            afterSpace = false;
            continue;
        }
        if ((c == '"' || c == '\'') && alone) {
            quote = c;
            afterSpace = false;
            continue;
        }
        if (c == '#' && alone && afterSpace)
            return at;
        afterSpace = c == ' ' && alone;
    }
    return std::nullopt;
}

// One inline collection, read from its scalar's text; failures name the line that holds it.
class Flow {
  public:
    Flow(std::string_view chars, std::string_view name, std::int64_t line)
        : chars_(chars), name_(name), line_(line) {}

    DataValue value(std::int64_t depth) {
        if (depth > maxYAMLDepth)
            fail(name_, line_, "nesting is too deep");
        skipSpaces();
        if (pos_ >= chars_.size())
            return DataValue::null();
        if (isAt(chars_, pos_, '['))
            return list(depth);
        if (isAt(chars_, pos_, '{'))
            return map(depth);
        return plain(token(",]}"));
    }

  private:
    DataValue list(std::int64_t depth) {
        ++pos_;
        DataValue::Array items;
        for (;;) {
            skipSpaces();
            if (take(']'))
                return DataValue::array(std::move(items));
            items.push_back(value(depth + 1));
            skipSpaces();
            if (take(','))
                continue; // so a comma before "]" is allowed
            if (take(']'))
                return DataValue::array(std::move(items));
            fail(name_, line_, "an inline list isn't closed");
        }
    }

    DataValue map(std::int64_t depth) {
        ++pos_;
        DataValue::Object members;
        for (;;) {
            skipSpaces();
            if (take('}'))
                return DataValue::object(std::move(members));
            const std::string_view key = token(":,}");
            skipSpaces();
            DataValue item = take(':') ? value(depth + 1) : DataValue::null();
            // A numeric or boolean key keeps its written form.
            DataValue typed = plain(key);
            std::string name(typed.isString() ? typed.text() : key);
            members.emplace_back(std::move(name), std::move(item));
            skipSpaces();
            if (take(','))
                continue;
            if (take('}'))
                return DataValue::object(std::move(members));
            fail(name_, line_, "an inline map isn't closed");
        }
    }

    // A quoted run taken raw, quotes included, or the trimmed text up to a stop character.
    std::string_view token(std::string_view stopAt) {
        skipSpaces();
        const std::size_t start = pos_;
        if (isAt(chars_, pos_, '"') || isAt(chars_, pos_, '\'')) {
            const char quote = chars_[pos_++];
            while (pos_ < chars_.size()) {
                if (quote == '"' && isAt(chars_, pos_, '\\')) {
                    // The backslash and the character after it go together.
                    const std::size_t length =
                        pos_ + 1 < chars_.size() ? Platform::scalarAt(chars_, pos_ + 1).second : 0;
                    pos_ = std::min(chars_.size(), pos_ + 1 + length);
                    continue;
                }
                if (isAt(chars_, pos_++, quote))
                    break;
            }
            return chars_.substr(start, pos_ - start);
        }
        while (pos_ < chars_.size() &&
               !(stopAt.find(chars_[pos_]) != std::string_view::npos && !joinsPrevious(chars_, pos_ + 1)))
            ++pos_;
        return Platform::trimmed(chars_.substr(start, pos_ - start));
    }

    void skipSpaces() {
        while (isAt(chars_, pos_, ' '))
            ++pos_;
    }

    bool take(char c) {
        if (!isAt(chars_, pos_, c))
            return false;
        ++pos_;
        return true;
    }

    std::string_view chars_;
    std::size_t pos_ = 0;
    std::string_view name_;
    std::int64_t line_;
};

// --- Block structure ----------------------------------------------------------------------------

struct Entry {
    std::string_view key;
    std::string_view rest; // after the colon, trimmed
};

// A mapping entry's key and the rest of its line, or none when the text is no mapping entry.
std::optional<Entry> mappingKey(std::string_view text) {
    if (isAt(text, 0, '"') || isAt(text, 0, '\'')) {
        const std::size_t close = findCharacter(text, text[0], 1);
        // A quote that does not close on its line opens a scalar that goes on below.
        if (close == std::string_view::npos)
            return std::nullopt;
        // Quoted keys take no escapes.
        if (!isAt(text, close + 1, ':'))
            return std::nullopt;
        return Entry{text.substr(1, close - 1), Platform::trimmed(text.substr(close + 2))};
    }
    if (hasPrefix(text, "- ") || isAt(text, 0, '[') || isAt(text, 0, '{'))
        return std::nullopt;
    // The colon must end the text or come before a space, so a URL in a value stays whole.
    for (std::size_t colon = findCharacter(text, ':', 0); colon != std::string_view::npos;
         colon = findCharacter(text, ':', colon + 1)) {
        if (colon + 1 != text.size() && !isAt(text, colon + 1, ' '))
            continue;
        const std::string_view key = Platform::trimmed(text.substr(0, colon));
        if (key.empty())
            return std::nullopt;
        return Entry{key, Platform::trimmed(text.substr(colon + 1))};
    }
    return std::nullopt;
}

bool isSequenceItem(std::string_view text) {
    return text == "-" || hasPrefix(text, "- ");
}

bool isDocumentMarker(std::string_view text) {
    return hasPrefix(text, "---") || hasPrefix(text, "...");
}

// `part` runs on to the end of `whole`, of which it is a piece: trailing spaces matter to a quoted
// scalar that goes on below.
std::string_view toEnd(std::string_view part, std::string_view whole) {
    return {part.data(), static_cast<std::size_t>(whole.data() + whole.size() - part.data())};
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Where the quoted run closes in `text`, searched from `from`: a double quote that no backslash
// escapes, or a single quote that is not doubled.
std::size_t closingQuote(std::string_view text, char quote, std::size_t from) {
    for (std::size_t at = from; at < text.size(); ++at) {
        if (quote == '"' && text[at] == '\\') {
            ++at;
            continue;
        }
        if (!isAt(text, at, quote))
            continue;
        if (quote == '\'' && isAt(text, at + 1, '\'')) {
            ++at;
            continue;
        }
        return at;
    }
    return std::string_view::npos;
}

// Whether the text ends in a backslash that escapes nothing before it.
bool endsInEscape(std::string_view text) {
    std::size_t backslashes = 0;
    while (backslashes < text.size() && text[text.size() - 1 - backslashes] == '\\')
        ++backslashes;
    return backslashes % 2 == 1;
}

// Where a comment starts in a plain scalar's further line: a "#" after a blank. Quotes are
// ordinary characters there.
std::size_t plainComment(std::string_view text) {
    for (std::size_t at = text.find('#', 1); at != std::string_view::npos; at = text.find('#', at + 1))
        if (isBlank(text[at - 1]))
            return at;
    return std::string_view::npos;
}

// The next line of a scalar written over several lines: one line break becomes a space, and each
// empty line in between becomes a line break.
void foldLine(std::string& out, std::size_t emptyLines, std::string_view next) {
    if (emptyLines == 0)
        out += ' ';
    else
        out.append(emptyLines, '\n');
    out += next;
}

// The header of a literal ("|") or folded (">") block scalar: a chomping indicator and an
// indentation indicator, in either order. What follows them (a comment) is not read.
struct BlockHeader {
    bool folded = false;
    bool keep = false;
    bool strip = false;
    std::int64_t indentation = 0; // 0 when the first content line sets it
};

BlockHeader blockHeader(std::string_view text) {
    BlockHeader header;
    header.folded = text[0] == '>';
    for (std::size_t at = 1; at < text.size() && at < 3; ++at) {
        const char c = text[at];
        if (c == '+')
            header.keep = true;
        else if (c == '-')
            header.strip = true;
        else if (c >= '1' && c <= '9')
            header.indentation = c - '0';
        else
            break;
    }
    return header;
}

class Parser {
  public:
    Parser(std::string_view text, std::string_view name) : lines_(text), name_(name) {}

    DataValue documents() {
        DataValue::Array documents;
        for (;;) {
            skipBlank();
            if (lines_.atEnd())
                break;
            const Line& line = lines_.current();
            if (isDocumentMarker(line.text)) {
                // "--- value" starts the document on the marker's own line ("--- |", "--- {a: 1}");
                // anything else after a marker is dropped with it.
                const std::string_view after = line.text.substr(3);
                const std::size_t start = after.find_first_not_of(' ');
                if (hasPrefix(line.text, "---") && !after.empty() && after.front() == ' ' &&
                    start != std::string_view::npos && after[start] != '#') {
                    lines_.rewrite(line.indent + 3 + static_cast<std::int64_t>(start), after.substr(start));
                    documents.push_back(dispatch(lines_.current().indent, -1, 0));
                    continue;
                }
                lines_.advance();
                continue;
            }
            documents.push_back(dispatch(line.indent, -1, 0));
        }
        if (documents.empty())
            return DataValue::null();
        if (documents.size() == 1)
            return std::move(documents.front());
        return DataValue::array(std::move(documents));
    }

  private:
    // Blank, comment and directive lines, at any indentation.
    void skipBlank() {
        while (!lines_.atEnd()) {
            const std::string_view text = lines_.current().text;
            if (!text.empty() && !hasPrefix(text, "#") && !hasPrefix(text, "%"))
                return;
            lines_.advance();
        }
    }

    // Empty lines inside a scalar; how many there were.
    std::size_t skipEmpty() {
        std::size_t count = 0;
        for (; !lines_.atEnd() && lines_.current().text.empty(); lines_.advance())
            ++count;
        return count;
    }

    // Whether the current line goes on a scalar held by a collection at `parent`: it must be indented
    // deeper, and a document marker ends any scalar.
    bool continues(std::int64_t parent) const {
        if (lines_.atEnd())
            return false;
        const Line& line = lines_.current();
        return line.indent > parent && !(line.indent == 0 && isDocumentMarker(line.text));
    }

    // The value that starts at the current line; the line's own indent is not compared here.
    // `parent` is the indent of the collection that holds it (-1 for a document).
    DataValue dispatch(std::int64_t indent, std::int64_t parent, std::int64_t depth) {
        const Line line = lines_.current();
        if (isSequenceItem(line.text))
            return sequence(indent, depth);
        if (mappingKey(line.text))
            return mapping(indent, depth);
        lines_.advance();
        return scalar(line.text, line, parent);
    }

    DataValue block(std::int64_t indent, std::int64_t parent, std::int64_t depth) {
        if (depth > maxYAMLDepth)
            fail(name_, lines_.current().number, "nesting is too deep");
        skipBlank();
        if (lines_.atEnd())
            return DataValue::null();
        return dispatch(indent, parent, depth);
    }

    DataValue sequence(std::int64_t indent, std::int64_t depth) {
        DataValue::Array items;
        for (;;) {
            skipBlank();
            if (lines_.atEnd())
                break;
            const Line line = lines_.current();
            if (line.indent != indent || !isSequenceItem(line.text))
                break;
            const std::string_view rest =
                Platform::trimmed(line.text.substr(std::min<std::size_t>(2, line.text.size())));
            if (!rest.empty() && !hasPrefix(rest, "#")) {
                // The item starts on the dash's line, at the column of its first character.
                std::int64_t spaces = 0;
                while (isAt(line.text, static_cast<std::size_t>(2 + spaces), ' '))
                    ++spaces;
                const std::int64_t column = indent + 2 + spaces;
                lines_.rewrite(column, toEnd(rest, line.text));
                items.push_back(block(column, indent, depth + 1));
                continue;
            }
            lines_.advance();
            skipBlank();
            if (!lines_.atEnd() && lines_.current().indent > indent)
                items.push_back(block(lines_.current().indent, indent, depth + 1));
            else
                items.push_back(DataValue::null());
        }
        // A large document holds many small lists: none keeps the spare room of growing.
        items.shrink_to_fit();
        return DataValue::array(std::move(items));
    }

    DataValue mapping(std::int64_t indent, std::int64_t depth) {
        DataValue::Object members;
        // Repeated keys keep their first position and take the last value; keys compare as
        // Unicode text, so differently composed spellings are one key.
        std::unordered_map<std::string, std::size_t> positions;
        skipBlank();
        while (!lines_.atEnd()) {
            const Line line = lines_.current();
            if (line.indent != indent)
                break;
            const std::optional<Entry> entry = mappingKey(line.text);
            if (!entry)
                break;
            lines_.advance();
            DataValue value = valueOf(*entry, line, indent, depth);
            std::string key(entry->key);
            std::string lookup = Platform::isASCII(key) ? key : Platform::composed(key);
            const auto [found, isNew] = positions.try_emplace(std::move(lookup), members.size());
            if (isNew)
                members.emplace_back(std::move(key), std::move(value));
            else
                members[found->second].second = std::move(value);
            skipBlank();
        }
        members.shrink_to_fit();
        return DataValue::object(std::move(members));
    }

    DataValue valueOf(const Entry& entry, const Line& line, std::int64_t indent, std::int64_t depth) {
        const std::string_view rest = entry.rest;
        if (!rest.empty() && !hasPrefix(rest, "#"))
            return scalar(rest, line, indent);
        skipBlank();
        if (lines_.atEnd())
            return DataValue::null();
        const Line& next = lines_.current();
        // A sequence may sit at its key's own indent.
        if (next.indent > indent || (next.indent == indent && hasPrefix(next.text, "- ")))
            return block(next.indent, indent, depth + 1);
        return DataValue::null();
    }

    // A value written after a key or a dash, or alone on its line, with the lines below that go on
    // it. `text` is part of `line`, which the reader has already passed; `parent` is the indent of
    // the collection that holds the value.
    DataValue scalar(std::string_view text, const Line& line, std::int64_t parent) {
        if (isAt(text, 0, '|') || isAt(text, 0, '>'))
            return blockScalar(blockHeader(text), parent);
        const std::optional<std::size_t> hash = commentStart(text);
        const std::string_view value = Platform::trimmed(hash ? text.substr(0, *hash) : text);
        if (isAt(value, 0, '&') || isAt(value, 0, '*') || isAt(value, 0, '!'))
            fail(name_, line.number, "anchors, aliases and tags aren't supported");
        if (isAt(value, 0, '[') || isAt(value, 0, '{'))
            return Flow(value, name_, line.number).value(0);
        if (isAt(value, 0, '"') || isAt(value, 0, '\'')) {
            if (closingQuote(value, value[0], 1) == std::string_view::npos)
                if (std::optional<DataValue> quoted = quotedLines(toEnd(value, line.text), parent))
                    return std::move(*quoted);
            return plain(value);
        }
        // A comment ends a plain scalar.
        if (hash)
            return plain(value);
        return plainLines(value, parent);
    }

    // A plain scalar and the lines below that go on it, up to a comment, or a line that reads as a
    // mapping entry (a plain scalar holds no ": ", so such a line starts something else).
    DataValue plainLines(std::string_view first, std::int64_t parent) {
        std::string folded;
        bool continued = false;
        for (;;) {
            const std::size_t emptyLines = skipEmpty();
            if (!continues(parent))
                break;
            const std::string_view text = lines_.current().text;
            if (hasPrefix(text, "#") || mappingKey(text))
                break;
            const std::size_t hash = plainComment(text);
            if (!continued)
                folded = first;
            continued = true;
            foldLine(folded, emptyLines, Platform::trimmed(text.substr(0, hash)));
            lines_.advance();
            if (hash != std::string_view::npos)
                break;
        }
        if (!continued)
            return plain(first);
        return DataValue::string(std::move(folded));
    }

    // A quoted scalar whose closing quote is on a later line; `first` runs from the opening quote
    // to the end of its line. Lines fold as in plain scalars, white space around line breaks is
    // dropped, and a double-quoted line that ends in a backslash joins the next without a space.
    // None when the quote never closes, or something other than a comment follows it: the first
    // line then reads alone.
    std::optional<DataValue> quotedLines(std::string_view first, std::int64_t parent) {
        const char quote = first[0];
        const Lines start = lines_;
        std::string raw; // escapes still written, for double quotes
        std::string_view piece = first.substr(1);
        for (;;) {
            const std::size_t close = closingQuote(piece, quote, 0);
            if (close != std::string_view::npos) {
                raw += piece.substr(0, close);
                const std::string_view after = piece.substr(close + 1);
                const std::string_view trailing = Platform::trimmed(after);
                if (trailing.empty() || (hasPrefix(trailing, "#") && isBlank(after[0])))
                    return quotedValue(quote, std::move(raw));
                break;
            }
            const bool joined = quote == '"' && endsInEscape(piece);
            if (joined) {
                raw += piece.substr(0, piece.size() - 1);
            } else {
                std::size_t end = piece.size();
                while (end > 0 && isBlank(piece[end - 1]))
                    --end;
                // An escaped blank at the end stays.
                if (end < piece.size() && quote == '"' && endsInEscape(piece.substr(0, end)))
                    ++end;
                raw += piece.substr(0, end);
            }
            const std::size_t emptyLines = skipEmpty();
            if (!continues(parent))
                break;
            piece = lines_.current().text;
            lines_.advance();
            if (joined)
                raw.append(emptyLines, '\n');
            else if (emptyLines == 0)
                raw += ' ';
            else
                raw.append(emptyLines, '\n');
        }
        lines_ = start;
        return std::nullopt;
    }

    static DataValue quotedValue(char quote, std::string raw) {
        if (quote == '\'') {
            std::string out;
            out.reserve(raw.size());
            for (std::size_t at = 0; at < raw.size(); ++at) {
                out += raw[at];
                if (raw[at] == '\'' && at + 1 < raw.size() && raw[at + 1] == '\'')
                    ++at;
            }
            return DataValue::string(std::move(out));
        }
        std::string literal = "\"" + raw + "\"";
        try {
            DataValue value = JSONText(literal).parse();
            if (value.isString())
                return value;
        } catch (const JSONText::Failure&) {
        }
        // An escape that JSON lacks: the text as written, as for a one-line scalar.
        return DataValue::string(std::move(literal));
    }

    // The lines after a "|" or ">" header that are indented deeper than `parent`, the indent of the
    // collection that holds the scalar. Written as it goes: runs of empty lines are counted, not
    // stored. A folded scalar joins two neighbouring text lines with a space; line breaks around
    // more-indented ("spaced") lines are kept, and an empty line between text lines is one break.
    DataValue blockScalar(const BlockHeader& header, std::int64_t parent) {
        std::string out;
        // With an indentation indicator the content's indent is fixed; otherwise its first line sets it.
        std::int64_t indent =
            header.indentation > 0 ? std::max<std::int64_t>(parent, 0) + header.indentation : -1;
        bool any = false;
        bool previousSpaced = false;
        bool lastBroken = false;
        std::size_t pendingEmpty = 0;
        for (; !lines_.atEnd(); lines_.advance()) {
            const Line& line = lines_.current();
            if (line.indent == 0 && isDocumentMarker(line.text))
                break;
            if (line.text.empty() && (indent < 0 || line.indent <= indent)) {
                // The piece after the last line break is no line.
                if (lines_.broken())
                    ++pendingEmpty;
                continue;
            }
            // An otherwise empty line with white space beyond the indent holds that white space.
            if (!line.text.empty()) {
                if (line.indent <= parent || (indent >= 0 && line.indent < indent))
                    break;
                if (indent < 0)
                    indent = line.indent;
            }
            const std::int64_t extra = line.indent - indent;
            const bool spaced = extra > 0;
            if (!any)
                out.append(pendingEmpty, '\n');
            else if (header.folded && !spaced && !previousSpaced)
                foldLine(out, pendingEmpty, {});
            else
                out.append(pendingEmpty + 1, '\n');
            out.append(static_cast<std::size_t>(extra), ' ');
            out += line.text;
            any = true;
            previousSpaced = spaced;
            lastBroken = lines_.broken();
            pendingEmpty = 0;
        }
        // The last line's break, unless stripped or the file ends without one; kept empty lines.
        if (any && lastBroken && !header.strip)
            out += '\n';
        if (header.keep)
            out.append(pendingEmpty, '\n');
        return DataValue::string(std::move(out));
    }

    Lines lines_;
    std::string_view name_;
};

} // namespace

DataValue read(std::string_view text, std::string_view name) {
    std::string repaired;
    if (!Platform::isValidUTF8(text)) {
        repaired = Platform::lossyUTF8(text);
        text = repaired;
    }
    checkIndentation(text, name);
    return Parser(text, name).documents();
}

} // namespace KilnhouseCore::YAMLReader
