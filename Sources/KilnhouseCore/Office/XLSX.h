#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "KilnhouseCore/Data/DataValue.h"

// Office Open XML workbooks, read straight from the package and written as one-sheet packages.
namespace KilnhouseCore {

class BakeJob;
class OutputFormat;
struct ConversionContext;
struct SourceInfo;

namespace XLSX {

struct Sheet {
    std::string name; // as the workbook shows it
    std::string path; // the worksheet part, such as "xl/worksheets/sheet1.xml"
};

// The worksheets in workbook order, hidden ones too; empty when the workbook can't be read. Never throws.
std::vector<Sheet> sheets(const std::filesystem::path& path);

// The names of sheets(path), in the same order.
std::vector<std::string> sheetNames(const std::filesystem::path& path);

// One cell's value: formulas give the value cached in the file, dates come as ISO 8601 text.
struct Cell {
    enum class Kind : std::uint8_t { text, number, boolean, empty };
    Kind kind = Kind::empty;
    std::string value{}; // the text, or the number exactly as stored; "1" or "0" for a Boolean

    static Cell text(std::string value) { return {Kind::text, std::move(value)}; }
    static Cell number(std::string value) { return {Kind::number, std::move(value)}; }
    static Cell boolean(bool value) { return {Kind::boolean, value ? "1" : "0"}; }
    bool operator==(const Cell&) const = default;
};

// Row i is the sheet's row i + 1 and position j of a row is column j; rows aren't padded at their ends.
using Grid = std::vector<std::vector<Cell>>;

// The most cells a grid holds, padding included.
inline constexpr std::size_t maxCells = 16'777'216;

// The sheet part `sheet` (a path from sheets()) as a grid. Fails with "A sheet in NAME is missing.",
// "NAME is damaged or uses columns beyond XFD.", "NAME has more than 16,777,216 table cells." or,
// when the job is cancelled, BakeError::cancelled.
Grid read(const std::filesystem::path& path, const std::string& sheet, const BakeJob* job);

// Each chosen sheet (numbers from 1, one per output) into its output: data formats through the data
// hub, html as a table page, pdf as that page printed.
void convert(const SourceInfo& source, std::span<const std::int64_t> sheets,
             std::span<const std::filesystem::path> outputs, OutputFormat format, const ConversionContext& context);

// Rows after the first as objects keyed by the first row's texts (made unique). Each row of the grid
// is let go once it is in the table, so the two are never held whole at once.
DataValue table(Grid grid);

// A standalone HTML page of the grid, the first row as header cells.
std::string html(const Grid& grid, std::string_view title);

// Pieces of the reader, open for their tests.
bool isDateFormat(std::string_view code);
std::optional<std::string> isoDate(double serial, bool date1904);
std::size_t columnIndex(std::string_view reference);

// A one-sheet workbook (header in bold in row 1, data from row 2), created at `path`.
void write(const std::vector<std::string>& header, const std::vector<std::vector<DataValue>>& rows,
           const std::filesystem::path& path, BakeJob* job);

} // namespace XLSX

} // namespace KilnhouseCore
