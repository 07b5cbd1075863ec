// Variant calls (VCF) and sequence alignments (SAM): tab-separated lines, every field kept as text.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "Platform/Text.h"

namespace KilnhouseCore::MoreRecords {
namespace {

std::vector<std::string> headerNames(std::string_view line) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find('\t', start);
        if (end == std::string_view::npos)
            end = line.size();
        if (end > start)
            names.emplace_back(line.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

template <class Take> void eachLine(std::string_view text, Take take) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size();) {
        const std::size_t width = i < text.size() ? Platform::lineBreakCharacterLength(text, i) : 1;
        if (width == 0) {
            ++i;
            continue;
        }
        const std::string_view line = text.substr(start, i - start);
        i += width;
        start = i;
        if (!line.empty())
            take(line);
    }
}

// Names the direct writer can place by bytes alone: ASCII, distinct, and never like a generated key.
bool plainNames(const std::vector<std::string>& names) {
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : names) {
        if (name.starts_with("column") || !seen.insert(name).second)
            return false;
        if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return false;
    }
    return true;
}

std::size_t fieldCount(std::string_view line, const std::vector<std::string>* header, std::size_t columns) {
    const auto fields = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
    return header ? std::min(fields, columns + 1) : fields;
}

} // namespace

bool tabTable(std::string_view text, std::string_view skipping, const std::vector<std::string>* header,
              std::string_view name, std::string_view separator, const std::function<void(std::string_view)>& sink) {
    // The table's columns in first-seen order, as the table writer would find them.
    std::vector<std::string> names;
    std::unordered_map<std::string, std::size_t> index;
    auto key = [&](const std::vector<std::string>& columns, std::size_t i) -> std::string {
        return i < columns.size() ? columns[i] : header ? std::string("tags") : "column" + std::to_string(i + 1);
    };
    std::vector<std::string> columns = header ? *header : std::vector<std::string>{};
    bool plain = plainNames(columns);
    std::size_t cells = 0;
    std::size_t records = 0;
    std::size_t version = 0;
    std::size_t seenVersion = SIZE_MAX;
    std::size_t seenFields = 0;
    eachLine(text, [&](std::string_view line) {
        if (line.starts_with(skipping))
            return;
        if (!header && line.starts_with('#')) {
            columns = headerNames(line.substr(1));
            plain = plain && plainNames(columns);
            ++version;
            return;
        }
        const std::size_t fields = fieldCount(line, header, columns.size());
        cells += fields;
        if (cells > Table::maxCells)
            throw BakeError::document(std::string(name) + " " + Table::TooManyCells().what() + ".");
        ++records;
        if (version == seenVersion && fields <= seenFields)
            return; // keys already known
        if (version != seenVersion)
            seenFields = 0;
        for (std::size_t i = seenFields; i < fields; ++i) {
            std::string k = key(columns, i);
            if (index.try_emplace(k, names.size()).second)
                names.push_back(std::move(k));
        }
        seenVersion = version;
        seenFields = fields;
    });
    if (!plain || records == 0)
        return false;
    if (!sink)
        return true;

    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += separator;
        Table::appendCell(out, names[i], separator);
    }
    out += "\r\n";
    columns = header ? *header : std::vector<std::string>{};
    std::vector<std::size_t> place;
    auto placeColumns = [&] {
        place.clear();
        for (const std::string& column : columns) {
            const auto found = index.find(column);
            place.push_back(found == index.end() ? SIZE_MAX : found->second);
        }
    };
    placeColumns();
    std::vector<std::string_view> row(names.size());
    const std::string specials = std::string(separator) + "\"\n\r";
    std::string tags;
    eachLine(text, [&](std::string_view line) {
        if (line.starts_with(skipping))
            return;
        if (!header && line.starts_with('#')) {
            columns = headerNames(line.substr(1));
            placeColumns();
            return;
        }
        std::fill(row.begin(), row.end(), std::string_view());
        std::size_t start = 0;
        for (std::size_t i = 0;; ++i) {
            std::size_t end = line.find('\t', start);
            if (end == std::string_view::npos)
                end = line.size();
            if (i < columns.size()) {
                row[place[i]] = line.substr(start, end - start);
            } else if (header) {
                tags.assign(line.substr(start));
                std::replace(tags.begin(), tags.end(), '\t', ' ');
                row[index.at("tags")] = tags;
                break;
            } else {
                row[index.at("column" + std::to_string(i + 1))] = line.substr(start, end - start);
            }
            if (end == line.size())
                break;
            start = end + 1;
        }
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i)
                out += separator;
            // Most cells need no quotes; one scan tells.
            if (row[i].find_first_of(specials) == std::string_view::npos)
                out += row[i];
            else
                Table::appendCell(out, row[i], separator);
        }
        out += "\r\n";
        if (out.size() >= (1u << 20)) {
            sink(out);
            out.clear();
        }
    });
    sink(out);
    return true;
}

const std::vector<std::string>& samColumns() {
    static const std::vector<std::string> columns{"qname", "flag", "rname", "pos",  "mapq", "cigar",
                                                  "rnext", "pnext", "tlen",  "seq", "qual"};
    return columns;
}

DataValue tab(std::string_view text, std::string_view skipping, const std::vector<std::string>* header,
              std::string_view name) {
    std::vector<DataValue::Key> columns;
    if (header)
        columns.assign(header->begin(), header->end());
    DataValue::Array rows;
    std::size_t cells = 0;
    auto dataLine = [&](std::string_view line) {
        // Counted before the row is built, so that one enormous line is refused without being held.
        std::size_t fields = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
        if (header)
            fields = std::min(fields, columns.size() + 1);
        cells += fields;
        if (cells > Table::maxCells)
            throw BakeError::document(std::string(name) + " " + Table::TooManyCells().what() + ".");
        DataValue::Object row;
        row.reserve(fields); // exactly, so the object keeps no spare room to give back
        std::size_t start = 0;
        for (std::size_t i = 0;; ++i) {
            std::size_t end = line.find('\t', start);
            if (end == std::string_view::npos)
                end = line.size();
            if (i < columns.size()) {
                row.emplace_back(columns[i], DataValue::string(line.substr(start, end - start)));
            } else if (header) {
                // The optional fields of an alignment, tab-separated, become one blank-separated text.
                std::string tags(line.substr(start));
                for (char& c : tags)
                    if (c == '\t')
                        c = ' ';
                row.emplace_back(DataValue::Key("tags"), DataValue::string(tags));
                break;
            } else {
                row.emplace_back(DataValue::Key("column" + std::to_string(i + 1)),
                                 DataValue::string(line.substr(start, end - start)));
            }
            if (end == line.size())
                break;
            start = end + 1;
        }
        rows.push_back(DataValue::object(std::move(row)));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size();) {
        const std::size_t width = i < text.size() ? Platform::lineBreakCharacterLength(text, i) : 1;
        if (width == 0) {
            ++i;
            continue;
        }
        const std::string_view line = text.substr(start, i - start);
        i += width;
        start = i;
        if (line.empty() || line.starts_with(skipping))
            continue;
        if (!header && line.starts_with('#')) {
            const auto names = headerNames(line.substr(1));
            columns.assign(names.begin(), names.end());
            continue;
        }
        dataLine(line);
    }
    return DataValue::array(std::move(rows));
}

} // namespace KilnhouseCore::MoreRecords
