// Record-style text read into the data tree: Java properties, registry exports and HAR logs.
// None of them fails; every text gives a value.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/BinaryData.h"
#include "KilnhouseCore/Data/TextLines.h"
#include "Platform/HexDigits.h"
#include "Platform/Text.h"

namespace KilnhouseCore {

namespace {

using TextLines::isCharacter;
using TextLines::startsWithCharacters;

// Calls `line` with every line, trimmed, split at each line break; a carriage return and line feed
// end one line, so continuations join the same way across both line ends. A text that ends with a
// break has an empty last line.
template <class Line> void forEachLine(std::string_view text, Line line) {
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Platform::lineBreakLength(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        line(Platform::trimmed(text.substr(start, at - start)));
        at += length;
        start = at;
    }
    line(Platform::trimmed(text.substr(start)));
}

// The first "=" or ":" that stands as a character of its own.
std::size_t separator(std::string_view line, std::string_view marks) {
    for (std::size_t at = line.find_first_of(marks); at != std::string_view::npos;
         at = line.find_first_of(marks, at + 1))
        if (isCharacter(line, at, line[at]))
            return at;
    return std::string_view::npos;
}

// Only backslash n and backslash t are escapes in a properties value.
std::string propertyValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == 'n' || text[at + 1] == 't')) {
            out += text[at + 1] == 'n' ? '\n' : '\t';
            ++at;
        } else {
            out += text[at];
        }
    }
    return out;
}

void addProperty(DataValue::Object& pairs, std::string_view line) {
    const std::size_t mark = separator(line, "=:");
    if (mark == std::string_view::npos) {
        pairs.emplace_back(std::string(Platform::trimmed(line)), DataValue::string(""));
        return;
    }
    pairs.emplace_back(std::string(Platform::trimmed(line.substr(0, mark))),
                       DataValue::string(propertyValue(Platform::trimmed(line.substr(mark + 1)))));
}

// The decimal text of an unsigned 32-bit hexadecimal number; none for anything else.
std::optional<std::string> dword(std::string_view digits) {
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int digit = Platform::hexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return std::to_string(value);
}

bool startsWithDword(std::string_view raw) {
    static constexpr std::string_view prefix = "dword:";
    if (raw.size() < prefix.size() || !isCharacter(raw, prefix.size() - 1, ':'))
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if ((raw[i] | 0x20) != prefix[i] && raw[i] != prefix[i])
            return false;
    return true;
}

DataValue registryValue(std::string_view raw) {
    if (startsWithCharacters(raw, "\"")) {
        // Without the first and the last character; doubled backslashes are the only escape.
        const std::size_t end = TextLines::lastCharacterStart(raw);
        const std::string_view inner = end > 1 ? raw.substr(1, end - 1) : std::string_view();
        std::string out;
        out.reserve(inner.size());
        for (std::size_t at = 0; at < inner.size(); ++at) {
            out += inner[at];
            if (inner[at] == '\\' && at + 1 < inner.size() && inner[at + 1] == '\\')
                ++at;
        }
        return DataValue::string(std::move(out));
    }
    if (startsWithDword(raw))
        if (auto decimal = dword(raw.substr(6)))
            return DataValue::number(std::move(*decimal));
    return DataValue::string(std::string(raw));
}

std::string registryName(std::string_view name) {
    if (name == "@")
        return "(Default)";
    const std::size_t start = name.find_first_not_of('"');
    if (start == std::string_view::npos)
        return "";
    return std::string(name.substr(start, name.find_last_not_of('"') - start + 1));
}

// Follows the keys through nested objects; none where the path breaks off.
const DataValue* field(const DataValue& value, std::initializer_list<std::string_view> path) {
    const DataValue* current = &value;
    for (const std::string_view key : path) {
        current = current->find(key);
        if (!current)
            return nullptr;
    }
    return current;
}

} // namespace

DataValue BinaryData::properties(std::string_view text) {
    DataValue::Object pairs;
    std::string pending;
    forEachLine(text, [&](std::string_view line) {
        if (pending.empty() &&
            (line.empty() || startsWithCharacters(line, "#") || startsWithCharacters(line, "!")))
            return;
        if (line.ends_with('\\') && !line.ends_with("\\\\")) {
            pending += line.substr(0, line.size() - 1);
            return;
        }
        if (pending.empty()) {
            addProperty(pairs, line);
            return;
        }
        pending += line;
        addProperty(pairs, pending);
        pending.clear();
    });
    // A last line that still asks for a continuation keeps what it has rather than losing it.
    if (!pending.empty())
        addProperty(pairs, pending);
    return DataValue::object(std::move(pairs));
}

DataValue BinaryData::registry(std::string_view text) {
    DataValue::Object keys;
    std::optional<std::string> key;
    DataValue::Object values;
    auto closeKey = [&] {
        if (key)
            keys.emplace_back(std::move(*key), DataValue::object(std::move(values)));
        values.clear();
    };
    auto take = [&](std::string_view line) {
        if (startsWithCharacters(line, "[") && line.size() >= 2 && line.back() == ']') {
            closeKey();
            key = std::string(line.substr(1, line.size() - 2));
            return;
        }
        const std::size_t equals = separator(line, "=");
        // Lines without "=" (the editor's version line) and values before the first key are dropped.
        if (equals == std::string_view::npos || !key)
            return;
        values.emplace_back(registryName(line.substr(0, equals)), registryValue(line.substr(equals + 1)));
    };
    std::string pending;
    forEachLine(text, [&](std::string_view line) {
        // Long hex values go on over lines ending in a backslash.
        if (line.ends_with('\\')) {
            pending += line.substr(0, line.size() - 1);
            return;
        }
        if (pending.empty()) {
            take(line);
            return;
        }
        pending += line;
        take(pending);
        pending.clear();
    });
    if (!pending.empty())
        take(pending);
    closeKey();
    return DataValue::object(std::move(keys));
}

DataValue BinaryData::har(const DataValue& document) {
    const DataValue* entries = field(document, {"log", "entries"});
    // A JSON file that is no HAR log still converts as the JSON it is.
    if (!entries || !entries->isArray())
        return document;
    DataValue::Array records;
    records.reserve(entries->items().size());
    for (const DataValue& entry : entries->items()) {
        auto member = [&](std::initializer_list<std::string_view> path) {
            const DataValue* found = field(entry, path);
            return found ? *found : DataValue::null();
        };
        records.push_back(DataValue::object({
            {"started", member({"startedDateTime"})},
            {"method", member({"request", "method"})},
            {"url", member({"request", "url"})},
            {"status", member({"response", "status"})},
            {"type", member({"response", "content", "mimeType"})},
            {"bytes", member({"response", "content", "size"})},
            {"time_ms", member({"time"})},
        }));
    }
    return DataValue::array(std::move(records));
}

} // namespace KilnhouseCore
