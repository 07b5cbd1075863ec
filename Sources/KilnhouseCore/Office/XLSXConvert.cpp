// Sheets of a workbook as data, HTML table pages or PDFs of those pages.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Office/XLSX.h"
#include "Platform/NewFile.h"
#include "Platform/XMLText.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::XLSX {
namespace {

// The display form of a cell, used for header names and for the HTML page. A number keeps the
// exact characters stored in the workbook, so no rounding or reformatting happens here.
std::string cellText(const Cell& cell) {
    switch (cell.kind) {
    case Cell::Kind::text:
    case Cell::Kind::number:
        return cell.value;
    case Cell::Kind::boolean:
        return cell.value == "1" ? "TRUE" : "FALSE";
    case Cell::Kind::empty:
        return {};
    }
    return {};
}

// The typed counterpart of cellText for the data formats: numbers and Booleans keep their type
// instead of turning into text.
DataValue dataValue(const Cell& cell) {
    switch (cell.kind) {
    case Cell::Kind::number:
        return DataValue::number(cell.value);
    case Cell::Kind::boolean:
        return DataValue::boolean(cell.value == "1");
    case Cell::Kind::text:
        return DataValue::string(cell.value);
    case Cell::Kind::empty:
        // An empty cell leaves the switch and becomes an empty string, the same value table()
        // gives to cells past the end of a short row.
        break;
    }
    return DataValue::string("");
}

} // namespace

// Takes the grid by value so that it can free rows as it goes; a caller that is done with its grid
// should move it in. A grid with only a header row gives an empty array.
DataValue table(Grid grid) {
    if (grid.empty())
        return DataValue::array();
    std::vector<std::string> names;
    std::unordered_set<std::string> taken;
    // A name's next free counter, so a thousand equal headers cost a thousand steps, not a million.
    std::unordered_map<std::string, std::size_t> nextCounter;
    for (std::size_t k = 1; k <= grid.front().size(); ++k) {
        const std::string text = cellText(grid.front()[k - 1]);
        std::string name = text.empty() ? "column" + std::to_string(k) : text;
        if (taken.contains(name)) {
            // The first repeat of a text starts at 2 and later repeats carry on from the stored
            // counter. Headers A, A, A become A, A_2, A_3. With A, A_2, A the loop finds A_2 taken
            // and moves on to A_3.
            std::size_t& counter = nextCounter.try_emplace(text, 2).first->second;
            do
                name = text + "_" + std::to_string(counter++);
            while (taken.contains(name));
        }
        taken.insert(name);
        names.push_back(std::move(name));
    }
    // Rows aren't padded, so a data row can be longer than the header row. The widest row sets the
    // number of keys: 3 headers and a row of 5 cells add column4 and column5.
    std::size_t width = names.size();
    for (const auto& row : grid)
        width = std::max(width, row.size());
    while (names.size() < width)
        names.push_back("column" + std::to_string(names.size() + 1));

    DataValue::Array rows;
    // The subtraction can't wrap, because an empty grid has already returned.
    rows.reserve(grid.size() - 1);
    for (std::size_t r = 1; r < grid.size(); ++r) {
        DataValue::Object members;
        members.reserve(names.size());
        for (std::size_t j = 0; j < names.size(); ++j)
            members.emplace_back(names[j], j < grid[r].size() ? dataValue(grid[r][j]) : DataValue::string(""));
        rows.push_back(DataValue::object(std::move(members)));
        // Swapping with a temporary releases the row's storage at once, whereas clear() would keep
        // its capacity.
        std::vector<Cell>().swap(grid[r]);
    }
    return DataValue::array(std::move(rows));
}

// Title and cell texts are escaped on their way into the page. Short rows stay short: no filler
// cells are written.
std::string html(const Grid& grid, std::string_view title) {
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
    Platform::appendXMLEscaped(page, title);
    page += "</title>\n<style>body{font:13px -apple-system,sans-serif}table{border-collapse:collapse}"
            "th,td{border:1px solid #ccc;padding:4px 8px}th{background:#f2f2f2}</style>\n</head><body><table>\n";
    for (std::size_t r = 0; r < grid.size(); ++r) {
        if (r > 0)
            page += '\n';
        const char* tag = r == 0 ? "th" : "td";
        page += "<tr>";
        for (const Cell& cell : grid[r]) {
            page += std::string("<") + tag + ">";
            Platform::appendXMLEscaped(page, cellText(cell));
            page += std::string("</") + tag + ">";
        }
        page += "</tr>";
    }
    page += "\n</table></body></html>";
    return page;
}

// The sheet list is read once, then each chosen sheet is read, written and dropped before the
// next, so one grid is held at a time. Outputs finished before an error or a cancellation are not
// removed here.
void convert(const SourceInfo& source, std::span<const std::int64_t> sheetNumbers, std::span<const fs::path> outputs,
             OutputFormat format, const ConversionContext& context) {
    const std::vector<Sheet> entries = sheets(source.url);
    const BakeJob* job = context.job.get();
    for (std::size_t k = 0; k < sheetNumbers.size() && k < outputs.size(); ++k) {
        if (job && job->isCancelled())
            throw BakeError::cancelled();
        // Sheet numbers start at 1, so 1 becomes index 0, while 0 becomes -1 and is refused below.
        // The sign is tested before the cast to an unsigned type.
        const std::int64_t index = sheetNumbers[k] - 1;
        if (index < 0 || static_cast<std::size_t>(index) >= entries.size())
            throw BakeError::document("A sheet is missing.");
        const Sheet& sheet = entries[static_cast<std::size_t>(index)];
        Grid grid = read(source.url, sheet.path, job);
        const fs::path& output = outputs[k];
        if (format == OutputFormat::pdf) {
            DocumentConverter::printHTML(html(grid, sheet.name), output.parent_path(), output, true);
        } else if (format == OutputFormat::html) {
            Platform::writeNewFile(output, html(grid, sheet.name));
        } else {
            // Moving the grid lets table() free its rows while the table grows; a copy would keep
            // the whole grid alive beside it.
            DataConverter::write(table(std::move(grid)), format, output, context.job.get());
        }
    }
}

} // namespace KilnhouseCore::XLSX
