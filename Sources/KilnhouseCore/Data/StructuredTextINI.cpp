// INI and .env settings text both ways, and the Markdown pipe table.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Data/StructuredText.h"
#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Data/TextLines.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"

namespace KilnhouseCore {

namespace {

using TextLines::isCharacter;
using TextLines::startsWithCharacters;

// Also used for objects below the one level that sections allow, not only for lists.
const char* const nestedSentence = "Settings files can't hold nested lists; those values would be lost.";

// Settings readers split lines at every line break, so a break inside a key or value would start a
// new key or section when the file is read back: each is written as a backslash escape instead.
std::string escapedBreaks(std::string_view text) {
    // A value with a line feed between a and b comes out as the four characters a, backslash, n,
    // b. readINI doesn't undo this, so what comes back is the escape, not the break.
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // Goes by whole scalars because three of the breaks, U+0085, U+2028 and U+2029, take two
        // or three bytes in UTF-8.
        const auto [scalar, length] = Platform::scalarAt(text, at);
        switch (scalar) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\v':
            out += "\\v";
            break;
        case '\f':
            out += "\\f";
            break;
        case 0x85:
            out += "\\u0085";
            break;
        case 0x2028:
            out += "\\u2028";
            break;
        case 0x2029:
            out += "\\u2029";
            break;
        default:
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

bool hasBreak(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto [scalar, length] = Platform::scalarAt(text, at);
        if (Platform::isLineBreak(scalar))
            return true;
        at += length;
    }
    return false;
}

// The text after the equals sign. The type isn't recorded: readINI gives strings throughout, so
// true comes back as "true" and null as an empty string.
std::string iniValue(const DataValue& value) {
    switch (value.kind()) {
    case DataValue::Kind::string:
    case DataValue::Kind::number:
        return escapedBreaks(value.text());
    case DataValue::Kind::boolean:
        return value.boolValue() ? "true" : "false";
    case DataValue::Kind::null:
        return "";
    case DataValue::Kind::array:
    case DataValue::Kind::object:
        break;
    }
    throw BakeError::document(nestedSentence);
}

// Only strings can need quotes; other kinds take the INI form, which also throws for lists and
// objects.
std::string envValue(const DataValue& value) {
    if (!value.isString())
        return iniValue(value);
    const std::string_view text = value.text();
    // A space, a "#" or a line break calls for quotes; text without them is written bare.
    if (text.find_first_of(" #") == std::string_view::npos && !hasBreak(text))
        return std::string(text);
    std::string out = "\"";
    // Going byte by byte is fine here, as a quote's byte never occurs inside a longer UTF-8
    // sequence.
    for (const char c : text) {
        if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    // Breaks are escaped after the quotes, which is harmless since escapedBreaks leaves quotes and
    // backslashes as they are. The text say "hi" ends up as "say \"hi\"".
    return escapedBreaks(out) + "\"";
}

// A raw line feed or carriage return would end the table row: each becomes "<br>", a carriage
// return and line feed pair once.
std::string markdownCell(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [scalar, length] = Platform::scalarAt(text, at);
        // A bare pipe would start a new cell and shift the rest of the row.
        if (scalar == '|') {
            out += "\\|";
        } else if (scalar == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
            // The pair has to be recognised before the single characters, or it would give two
            // "<br>". Both bytes are passed here, and continue skips the usual step.
            out += "<br>";
            at += 2;
            continue;
        } else if (scalar == '\n' || scalar == '\r') {
            out += "<br>";
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

// The cells "a|b" and "c" give | a\|b | c |. The number of cells is taken as it is, with no
// padding to the header's width.
std::string markdownRow(const std::vector<std::string>& cells) {
    std::string out = "| ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i)
            out += " | ";
        out += markdownCell(cells[i]);
    }
    return out + " |";
}

} // namespace

DataValue StructuredText::readINI(std::string_view text) {
    DataValue::Object result;
    DataValue::Object current;
    std::optional<std::string> section;
    // Files the pairs gathered so far: under the section's name, or straight at the top level when
    // no header has come yet. It runs at each new header and once more at the end.
    auto closeSection = [&] {
        if (section) {
            result.emplace_back(std::move(*section), DataValue::object(std::move(current)));
        } else {
            for (auto& pair : current)
                result.push_back(std::move(pair));
        }
        // A vector that was moved from has no promised content, so it is emptied explicitly before
        // the next section fills it.
        current.clear();
    };
    for (std::string_view line : TextLines::nonEmptyLines(text)) {
        line = Platform::trimmed(line);
        if (line.empty() || startsWithCharacters(line, ";") || startsWithCharacters(line, "#"))
            continue;
        // A header needs both brackets: "[]" opens a section with an empty name, while "[a" falls
        // through and is searched for a separator like other lines.
        if (startsWithCharacters(line, "[") && line.size() >= 2 && line.back() == ']') {
            closeSection();
            section = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        // Shell-style lines are accepted as well: "export A=1" is read as "A=1". Further spaces
        // before the key go when it is trimmed.
        if (line.starts_with("export ")) {
            line.remove_prefix(7);
            if (line.empty())
                continue;
        }
        std::size_t mark = std::string_view::npos;
        // The first usable mark wins and later ones belong to the value: "path=C:\x" splits at "="
        // and keeps the colon. A mark that isn't a character of its own is passed over.
        for (std::size_t i = line.find_first_of("=:"); i != std::string_view::npos;
             i = line.find_first_of("=:", i + 1)) {
            if (isCharacter(line, i, line[i])) {
                mark = i;
                break;
            }
        }
        // A line without a separator is dropped rather than reported, which is how reading gets by
        // without failing.
        if (mark == std::string_view::npos)
            continue;
        const std::string_view key = Platform::trimmed(line.substr(0, mark));
        // Trimming comes before the quotes are looked at, so spaces inside them survive. A lone
        // quote is too short to be a pair and stays in the value.
        std::string_view value = Platform::trimmed(line.substr(mark + 1));
        // Matching outer quotes go; escapes inside stay as written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front() && isCharacter(value, 0, value.front()))
            value = value.substr(1, value.size() - 2);
        current.emplace_back(std::string(key), DataValue::string(std::string(value)));
    }
    // The last section has no header after it to close it.
    closeSection();
    return DataValue::object(std::move(result));
}

std::string StructuredText::writeINI(const DataValue& value, bool env) {
    if (!value.isObject())
        throw BakeError::document("Settings files need named values at the top level.");
    // Plain keys and sections are gathered apart and the plain ones written first, whatever their
    // order in the value: a plain key placed after a header would be read back as part of that
    // section.
    std::vector<std::string> lines;
    std::vector<std::string> sections;
    for (const auto& [key, member] : value.members()) {
        if (!member.isObject()) {
            lines.push_back(escapedBreaks(key) + (env ? "=" + envValue(member) : " = " + iniValue(member)));
            continue;
        }
        // A .env file has no sections, so the outer key becomes a prefix: host inside db gives
        // DB_HOST. Only these joined names are uppercased; plain top-level keys keep their case.
        if (env) {
            const std::string prefix = escapedBreaks(Platform::uppercased(key)) + "_";
            for (const auto& [innerKey, inner] : member.members()) {
                if (inner.isObject())
                    throw BakeError::document(nestedSentence);
                lines.push_back(prefix + escapedBreaks(Platform::uppercased(innerKey)) + "=" +
                                envValue(inner));
            }
            continue;
        }
        std::vector<std::string> innerLines;
        for (const auto& [innerKey, inner] : member.members())
            innerLines.push_back(escapedBreaks(innerKey) + " = " + iniValue(inner));
        // An empty object still writes its header, so the section exists when the text is read
        // back.
        sections.push_back("[" + escapedBreaks(key) + "]\n" + Platform::joined(innerLines, "\n"));
    }
    std::vector<std::string> parts;
    // Left out when empty, so that a file of sections alone doesn't start with blank lines.
    if (!lines.empty())
        parts.push_back(Platform::joined(lines, "\n"));
    for (std::string& section : sections)
        if (!section.empty())
            parts.push_back(std::move(section));
    return Platform::joined(parts, "\n\n") + "\n";
}

// Writes the header row, the dashes row that makes it a table, then one line for each row of the
// grid.
std::string StructuredText::markdownTable(const DataValue& value) {
    const Table::Grid grid = Table::grid(value);
    std::vector<std::string> lines;
    lines.reserve(grid.rows.size() + 2);
    lines.push_back(markdownRow(grid.header));
    std::string separator = "| ";
    // One group of dashes for each header cell: two columns give | --- | --- |.
    for (std::size_t i = 0; i < grid.header.size(); ++i)
        separator += i ? " | ---" : "---";
    lines.push_back(separator + " |");
    for (const auto& row : grid.rows) {
        std::vector<std::string> cells;
        cells.reserve(row.size());
        // A nested list or object has no single-cell form here, so its cell is left blank and the
        // columns after it stay in place.
        for (const DataValue& cell : row)
            cells.push_back(cell.isContainer() ? std::string() : Table::cellText(cell));
        lines.push_back(markdownRow(cells));
    }
    return Platform::joined(lines, "\n") + "\n";
}

} // namespace KilnhouseCore
