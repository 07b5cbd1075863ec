#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Data/DataValue.h"
#include "Platform/Text.h"

// The line syntax vCard and iCalendar share: folded lines, backslash escapes and table columns
// found by name.
namespace KilnhouseCore::CardLines {

// The text with CR LF turned into LF and folded lines joined (a line break followed by a blank or a
// tab goes, with that blank or tab), cut into its non-empty lines.
inline std::vector<std::string> unfoldedLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool lineFeed = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if (!lineFeed) {
            line += c;
            continue;
        }
        if (c == '\r')
            ++i;
        if (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
            ++i;
            continue;
        }
        if (!line.empty())
            lines.push_back(std::move(line));
        line.clear();
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

// Backslash escapes read in one pass, so that an escaped backslash before an n stays a backslash.
inline std::string unescaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[i + 1];
        if (next == 'n' || next == 'N')
            out += '\n';
        else if (next == ',' || next == ';' || next == '\\')
            out += next;
        else {
            out += '\\';
            continue;
        }
        ++i;
    }
    return out;
}

// Every line break (CR LF, CR or LF) as backslash n, so that no cell can start a property line of its own.
inline std::string breaksEscaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r' || value[i] == '\n') {
            if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n')
                ++i;
            out += "\\n";
        } else {
            out += value[i];
        }
    }
    return out;
}

// A text value escaped for a property line.
inline std::string escaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\' || c == ',' || c == ';')
            out += '\\';
        out += c;
    }
    return breaksEscaped(out);
}

// The value of the first column named like one of the aliases (letter case aside) whose cell gives a
// text: non-empty strings, and numbers (any number when `anyNumber`, else a non-empty one).
inline std::string field(const std::vector<std::string>& header, const std::vector<DataValue>& row,
                         std::initializer_list<std::string_view> aliases, bool anyNumber) {
    for (const std::string_view alias : aliases) {
        const std::string wanted = Platform::asciiLowercased(alias);
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (Platform::asciiLowercased(header[i]) != wanted)
                continue;
            if (i < row.size()) {
                const DataValue& cell = row[i];
                if (cell.kind() == DataValue::Kind::string && !cell.text().empty())
                    return std::string(cell.text());
                if (cell.kind() == DataValue::Kind::number && (anyNumber || !cell.text().empty()))
                    return std::string(cell.text());
            }
            break; // only the first column of that name is looked at
        }
    }
    return {};
}

// The property name of a line's name part: its first non-empty ";" piece in upper case.
inline std::string propertyName(std::string_view namePart) {
    std::size_t start = 0;
    while (start <= namePart.size()) {
        std::size_t end = namePart.find(';', start);
        if (end == std::string_view::npos)
            end = namePart.size();
        if (end > start)
            return Platform::asciiUppercased(namePart.substr(start, end - start));
        start = end + 1;
    }
    return {};
}

} // namespace KilnhouseCore::CardLines
