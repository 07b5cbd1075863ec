// Variant calls (VCF) and sequence alignments (SAM): tab-separated lines, every field kept as text.

#include <algorithm>

#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/RecordFormats.h"

namespace KilnhouseCore::MoreRecords {
namespace {

// The length of the line break at `i` (LF, VT, FF, CR, U+0085, U+2028, U+2029), or 0.
std::size_t breakAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x0A && c <= 0x0D)
        return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
        return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
        return 3;
    return 0;
}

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

} // namespace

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
        const std::size_t width = i < text.size() ? breakAt(text, i) : 1;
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
