#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Data/DataValue.h"

// Table helpers over DataValue: records to a header and rows, CSV and TSV text both ways, and the
// HTML table page.
namespace KilnhouseCore::Table {

struct Grid {
    std::vector<std::string> header;
    // A row made from an array record keeps that array's length.
    std::vector<std::vector<DataValue>> rows;
};

// Flat records (an object, or an array of objects or of arrays of scalars) to a header in
// first-seen key order and rows; throws BakeError::document for anything nested.
Grid grid(const DataValue& value);

// The most cells read() makes. Short rows are padded to the header's width, so a wide header over
// many short lines would otherwise turn a small file into billions of cells.
inline constexpr std::size_t maxCells = 16'777'216;

// Thrown by read() when the records would hold more than maxCells cells.
struct TooManyCells : std::exception {
    // The reason, without a file name.
    const char* what() const noexcept override { return "has more than 16,777,216 table cells"; }
};

// An array of objects from CSV or TSV text, every cell a string; throws TooManyCells only.
DataValue read(std::string_view text, std::string_view separator);

// The same records handed over one at a time as they are read, so a large table need not be held
// whole; throws TooManyCells only.
void eachRecord(std::string_view text, std::string_view separator, const std::function<void(DataValue&&)>& take);

// The rows of CSV text, each a list of cells; never fails.
std::vector<std::vector<std::string>> rows(std::string_view text, std::string_view separator);

// Comma, semicolon or tab, whichever the first line holds most of (ties to the earlier).
std::string guessSeparator(std::string_view text);

// CSV or TSV text with CRLF line ends; throws what grid throws.
std::string write(const DataValue& value, std::string_view separator);

// One CSV or TSV cell appended as write() writes it, quoted when it must be.
void appendCell(std::string& out, std::string_view text, std::string_view separator);

// The HTML page of a table whose first row is the header.
std::string html(const std::vector<std::vector<DataValue>>& rows, std::string_view title);

// The text a table cell shows: true/false, number and string texts, empty for null.
std::string cellText(const DataValue& value);

} // namespace KilnhouseCore::Table
