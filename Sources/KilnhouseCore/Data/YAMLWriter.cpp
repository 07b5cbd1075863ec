// The YAML writer: block style, flow only for empty collections, no multi-line scalars. Plain text
// is written plain unless a YAML reader (ours, or a YAML 1.1 or 1.2 one) would read it as something
// else; numbers are written in a form that every one of them reads as the same number.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Data/YAMLReader.h"
#include "KilnhouseCore/Data/YAMLWriter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Failure.h"
#include "Platform/HexDigits.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::YAMLText {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t digitRun(std::string_view text, std::size_t at) {
    const std::size_t start = at;
    while (at < text.size() && isDigit(text[at]))
        ++at;
    return at - start;
}

// -?(0|[1-9][0-9]*) or the same with a point, digits and an exponent with its sign: the numbers
// that YAML 1.1, YAML 1.2 and our reader all read, and read as the same value.
bool isPortableNumber(std::string_view text) {
    std::size_t at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const std::size_t integer = digitRun(text, at);
    if (integer == 0 || (integer > 1 && text[at] == '0'))
        return false;
    at += integer;
    if (at == text.size())
        return true;
    if (text[at] != '.')
        return false;
    at += 1 + digitRun(text, at + 1);
    if (at == text.size())
        return true;
    if (text[at] != 'e' && text[at] != 'E')
        return false;
    if (++at == text.size() || (text[at] != '+' && text[at] != '-'))
        return false;
    const std::size_t exponent = digitRun(text, at + 1);
    return exponent > 0 && at + 1 + exponent == text.size();
}

// Unicode decimal digits (which our reader accepts in numbers) as ASCII digits.
std::string asciiDigits(std::string_view text) {
    static const std::array<Platform::Regex, 10> digits = [] {
        auto make = [](int value) {
            return Platform::Regex("[\\p{Nd}&&\\p{Numeric_Value=" + std::to_string(value) + "}]");
        };
        return std::array<Platform::Regex, 10>{make(0), make(1), make(2), make(3), make(4),
                                               make(5), make(6), make(7), make(8), make(9)};
    }();
    std::string out(text);
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            for (int value = 0; value < 10; ++value)
                out = digits[value].replaceAll(out, std::to_string(value));
            break;
        }
    return out;
}

// YAML's double-quoted form: JSON's escapes, plus escapes for what YAML reads as a line break
// (U+0085, U+2028, U+2029) or refuses raw (DEL, the C1 controls, U+FFFE, U+FFFF). A "#" after a
// space is escaped when the text holds a double quote, so that no reader that skips escaped quotes
// while looking for a comment cuts the value there.
std::string doubleQuoted(std::string_view text) {
    const std::string json = JSONText::quote(text);
    const bool hashes = text.find('"') != std::string_view::npos;
    std::string out;
    out.reserve(json.size());
    auto escape = [&out](unsigned scalar) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += Platform::lowerHexDigits[(scalar >> shift) & 0xF];
    };
    for (std::size_t at = 0; at < json.size(); ++at) {
        const auto c = static_cast<unsigned char>(json[at]);
        const auto next = [&](std::size_t k) {
            return at + k < json.size() ? static_cast<unsigned char>(json[at + k]) : 0u;
        };
        if (c == 0x7F) {
            escape(c);
        } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            escape(next(1));
            at += 1;
        } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            escape(0x2028 + next(2) - 0xA8);
            at += 2;
        } else if (c == 0xEF && next(1) == 0xBF && (next(2) == 0xBE || next(2) == 0xBF)) {
            escape(0xFFFE + next(2) - 0xBE);
            at += 2;
        } else if (c == '#' && hashes && at > 0 && json[at - 1] == ' ') {
            escape(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Whether the text holds a scalar that YAML reads as a line break or refuses raw, or starts with
// a byte-order mark (which a YAML reader drops at the start of a document).
bool hasSpecialScalar(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return true;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        const auto next = [&](std::size_t k) {
            return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u;
        };
        if (c == 0x7F || (c == 0xC2 && next(1) <= 0x9F && next(1) >= 0x80) ||
            (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) ||
            (c == 0xEF && next(1) == 0xBF && (next(2) == 0xBE || next(2) == 0xBF)))
            return true;
    }
    return false;
}

// Plain texts that YAML 1.1 readers (the most widely used) type: integers in bases 2, 8, 10 and 16
// and base 60, floats with their infinities and NaN, dates and times, and the merge and value keys;
// YAML 1.2's octal form too. Booleans, nulls and strtod numbers are checked before this.
bool isTypedByYAML11(std::string_view text) {
    if (text.empty())
        return false;
    if (std::string_view("-+.0123456789=<").find(text[0]) == std::string_view::npos)
        return false;
    static const Platform::Regex types(
        R"([-+]?0b[0-1_]+|[-+]?0o?[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+)"
        R"(|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)"
        R"(|[-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?\.[0-9_]+([eE][-+]?[0-9]+)?)"
        R"(|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))"
        R"(|[0-9]{4}-[0-9]{2}-[0-9]{2})"
        R"(|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?)"
        R"(([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)"
        R"(|<<|=)");
    try {
        return types.matchesWhole(text);
    } catch (const Platform::Failure&) {
        return true; // too long to check: quoting is always safe
    }
}

// Whether our reader reads the text, alone as a document, back as this very string. As a member's
// or an item's value it is read the same way or more leniently.
bool readsBackAsItself(std::string_view text) {
    try {
        const DataValue value = YAMLReader::read(text, "");
        return value.isString() && value.text() == text;
    } catch (const BakeError&) {
        return false;
    }
}

bool needsQuotes(std::string_view text) {
    if (text.empty())
        return true;
    if (Platform::trimmed(text).size() != text.size())
        return true;
    static constexpr std::string_view words[] = {"true", "false", "yes", "no", "on",
                                                 "off",  "null",  "~",   "y",  "n"};
    if (text.size() <= 5) {
        const std::string lower = Platform::asciiLowercased(text);
        for (const std::string_view word : words)
            if (lower == word)
                return true;
    }
    if (NumberText::strtodValue(text))
        return true;
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(text[0]) != std::string_view::npos)
        return true;
    if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos)
        return true;
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            return true;
    return hasSpecialScalar(text) || isTypedByYAML11(text) || !readsBackAsItself(text);
}

// Remembers needsQuotes for short texts during one write: record-like data repeats its keys and many
// of its values, and reading a text back costs far more than a look-up.
class QuoteMemo {
  public:
    bool needsQuotes(std::string_view text) {
        if (text.size() > longest)
            return YAMLText::needsQuotes(text);
        if (const auto found = known_.find(text); found != known_.end())
            return found->second;
        if (known_.size() >= most)
            known_.clear();
        const bool answer = YAMLText::needsQuotes(text);
        known_.emplace(text, answer);
        return answer;
    }

  private:
    static constexpr std::size_t longest = 64;
    static constexpr std::size_t most = 1 << 14;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    std::unordered_map<std::string, bool, Hash, std::equal_to<>> known_;
};

std::string repairedText(std::string_view text) {
    return Platform::isValidUTF8(text) ? std::string(text) : Platform::lossyUTF8(text);
}

std::string stringText(std::string_view raw, QuoteMemo& memo) {
    std::string text = repairedText(raw);
    return memo.needsQuotes(text) ? doubleQuoted(text) : text;
}

// Our reader takes a quoted key's characters without escapes, so a key holding a double quote or a
// backslash is single-quoted when it can be; YAML readers read both forms as the same key.
std::string keyText(std::string_view raw, QuoteMemo& memo) {
    std::string key = repairedText(raw);
    if (!memo.needsQuotes(key))
        return key;
    const bool escaped = key.find_first_of("\"\\") != std::string::npos;
    bool singleQuotable = !hasSpecialScalar(key);
    for (const char c : key)
        if (static_cast<unsigned char>(c) < 0x20)
            singleQuotable = false;
    if (!escaped || !singleQuotable)
        return doubleQuoted(key);
    std::string out = "'";
    for (const char c : key)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// A number's text when YAML readers read it as that number; else the same value in such a form;
// infinities and NaN as YAML spells them. A text that is no number at all is written as text.
std::string numberText(std::string_view text) {
    if (isPortableNumber(text))
        return std::string(text);
    const std::string ascii = asciiDigits(text);
    if (isPortableNumber(ascii))
        return ascii;
    std::string json = NumberText::jsonLiteral(ascii);
    if (json == "null") {
        const std::string lower = Platform::asciiLowercased(ascii);
        if (lower.find("nan") != std::string::npos)
            return ".nan";
        return lower.starts_with('-') ? "-.inf" : ".inf";
    }
    if (json.starts_with('"'))
        return doubleQuoted(repairedText(text));
    // JSON's exponent form needs a point and a signed exponent to be a YAML 1.1 float.
    std::size_t exponent = json.find_first_of("eE");
    if (exponent == std::string::npos)
        return json;
    if (json.find('.') == std::string::npos) {
        json.insert(exponent, ".0");
        exponent += 2;
    }
    if (json[exponent + 1] != '+' && json[exponent + 1] != '-')
        json.insert(exponent + 1, "+");
    return json;
}

std::string scalar(const DataValue& value, QuoteMemo& memo) {
    switch (value.kind()) {
    case DataValue::Kind::boolean:
        return value.boolValue() ? "true" : "false";
    case DataValue::Kind::number:
        return numberText(value.text());
    case DataValue::Kind::string:
        return stringText(value.text(), memo);
    case DataValue::Kind::array:
        return "[]";
    case DataValue::Kind::object:
        return "{}";
    case DataValue::Kind::null:
        break;
    }
    return "null";
}

bool isNonEmptyContainer(const DataValue& value) {
    return (value.isArray() && !value.items().empty()) || (value.isObject() && !value.members().empty());
}

void pad(std::string& out, int indent) {
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// Past this size the buffer is handed to the sink, at the end of a line.
constexpr std::size_t sinkChunk = 1 << 20;

// Writes into one buffer that a sink, when there is one, empties as it fills.
class LineWriter {
  public:
    explicit LineWriter(const Sink* sink) : sink_(sink) {}

    // The lines of a non-empty collection at an indentation level, each ending with a line feed. The
    // first line goes without its padding when it follows an item's dash.
    void appendLines(const DataValue& value, int indent, bool padFirst) {
        bool first = true;
        auto startLine = [&] {
            if (padFirst || !first)
                pad(out_, indent);
            first = false;
        };
        if (value.isObject()) {
            for (const auto& [key, member] : value.members()) {
                startLine();
                out_ += keyText(key, memo_);
                if (isNonEmptyContainer(member)) {
                    out_ += ":\n";
                    appendLines(member, indent + 1, true);
                    continue;
                }
                out_ += ": ";
                out_ += scalar(member, memo_);
                out_ += '\n';
                drain();
            }
            return;
        }
        for (const DataValue& item : value.items()) {
            startLine();
            out_ += "- ";
            if (isNonEmptyContainer(item)) {
                appendLines(item, indent + 1, false);
                continue;
            }
            out_ += scalar(item, memo_);
            out_ += '\n';
            drain();
        }
    }

    std::string& text() { return out_; }
    QuoteMemo& memo() { return memo_; }

  private:
    void drain() {
        if (sink_ && out_.size() >= sinkChunk) {
            (*sink_)(out_);
            out_.clear();
        }
    }

    const Sink* sink_;
    std::string out_;
    QuoteMemo memo_;
};

void writeInto(LineWriter& writer, const DataValue& value) {
    if (!isNonEmptyContainer(value)) {
        writer.text() += scalar(value, writer.memo());
        writer.text() += '\n';
        return;
    }
    writer.appendLines(value, 0, true);
}

} // namespace

std::string write(const DataValue& value) {
    LineWriter writer(nullptr);
    writeInto(writer, value);
    return std::move(writer.text());
}

void write(const DataValue& value, const Sink& sink) {
    LineWriter writer(&sink);
    writeInto(writer, value);
    if (!writer.text().empty())
        sink(writer.text());
}

} // namespace KilnhouseCore::YAMLText
