/*
 * Flattens data into a grid of columns and rows, writes it as delimited text or a SQL script,
 * builds HTML tables and reads delimited text back into records. write and sqlScript both start
 * from grid, which settles the columns and refuses nested values before any output exists. On the
 * way in, eachRow splits the text and calls back once per row; eachRecord takes the first row as
 * the header and passes on one object per later row, which read gathers. Column names are compared
 * through nameKey in both directions, so two spellings of one name share a column.
 */
#include "KilnhouseCore/Data/Table.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Graphemes.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/XMLText.h"

namespace KilnhouseCore::Table {

namespace {

const char* const gridSentence =
    "Tables need a list of flat records. This data has nested lists or objects, which would be lost.";

// The attribute tells the compiler that grid doesn't carry on past a refused value, so its later
// code can rely on the kinds already checked.
[[noreturn]] void refuseNested() {
    throw BakeError::document(gridSentence);
}

// The length in bytes of the user-perceived character at `at`: one scalar and the marks that
// join it. Line breaks and tabs are controls and never take marks.
std::size_t clusterLength(std::string_view text, std::size_t at) {
    // `at` must lie inside the text and at the start of a scalar.
    auto [scalar, length] = Platform::scalarAt(text, at);
    if (scalar == '\n' || scalar == '\r' || scalar == '\t')
        return length;
    std::size_t end = at + length;
    // An ASCII byte can't be a joining mark, so plain text stops here without decoding the next
    // scalar. "e" followed by U+0301 gives 1 + 2 = 3 bytes.
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) {
        const auto [next, nextLength] = Platform::scalarAt(text, end);
        if (!Platform::extendsGrapheme(next))
            break;
        end += nextLength;
    }
    return end - at;
}

// The form in which names are compared, not the one shown. Composing makes "é" as one scalar equal
// to "e" with a combining accent; a pure ASCII name is already composed and returns unchanged.
std::string nameKey(std::string_view name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x80)
            return Platform::composed(name);
    return std::string(name);
}

bool needsQuotes(std::string_view text, std::string_view separator) {
    // One pass for the usual one-character separator: find_first_of looks each character up in turn.
    if (separator.size() == 1)
        return std::any_of(text.begin(), text.end(), [s = separator[0]](char c) {
            return c == s || c == '"' || c == '\n' || c == '\r';
        });
    // A longer separator, such as one non-ASCII character in UTF-8, has to match as a whole
    // sequence, so it is searched for apart from the quote and line breaks.
    return text.find(separator) != std::string_view::npos ||
           text.find_first_of("\"\n\r") != std::string_view::npos;
}

// Quotes the cell only where a reader would otherwise split or misread it, and doubles the quotes
// inside: say "hi" becomes "say ""hi""". eachRow undoes this.
void appendCSVCell(std::string& out, std::string_view text, std::string_view separator) {
    if (!needsQuotes(text, separator)) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// Doubling the inner quotes keeps a name holding one from ending the identifier early.
std::string sqlIdentifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// The same doubling with single quotes: O'Brien becomes 'O''Brien'.
std::string sqlString(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    return out + "'";
}

// Picks the narrowest type that fits each cell present in the column. Booleans count as integers
// because sqlValue writes them as 1 and 0, but they rule out REAL. So 1 and true give INTEGER, 1
// and 2.5 give REAL, and true with 2.5 gives TEXT. One null or string also makes it TEXT, as does
// a column without cells.
const char* columnType(const std::vector<std::vector<DataValue>>& rows, std::size_t column) {
    bool any = false, integers = true, numbers = true;
    for (const auto& row : rows) {
        // Rows made from arrays can be shorter than the header; a cell that isn't there has no say
        // in the type.
        if (column >= row.size())
            continue;
        const DataValue& cell = row[column];
        any = true;
        if (!cell.isNumber())
            numbers = false;
        if (!cell.isBool() && !(cell.isNumber() && NumberText::int64Value(cell.text())))
            integers = false;
    }
    if (any && integers)
        return "INTEGER";
    if (any && numbers)
        return "REAL";
    return "TEXT";
}

std::string sqlValue(const DataValue& cell) {
    switch (cell.kind()) {
    case DataValue::Kind::string:
        return sqlString(cell.text());
    case DataValue::Kind::number: {
        // A number goes out in its own text, so no digits are lost by converting it; one without a
        // finite value is written as a quoted string instead.
        return NumberText::finiteStrtodValue(cell.text()) ? std::string(cell.text()) : sqlString(cell.text());
    }
    case DataValue::Kind::boolean:
        return cell.boolValue() ? "1" : "0";
    default:
        return "NULL";
    }
}

} // namespace

// Works in two passes: the first collects the columns of all records, the second builds the rows,
// because a late record can still add a column that earlier rows need. [{"a":1},{"b":2}] gives the
// header a, b and the rows 1, "" and "", 2.
Grid grid(const DataValue& value) {
    if (!value.isContainer())
        refuseNested();
    // A lone object is treated as a list of one record. The wrapper is a local of the whole
    // function because `records` may refer to it until the end.
    const DataValue::Array single = value.isObject() ? DataValue::Array{value} : DataValue::Array{};
    const DataValue::Array& records = value.isObject() ? single : value.items();

    Grid grid;
    // Holds the nameKey of each column, while the header keeps the spelling that came first.
    std::unordered_set<std::string> seen;
    // Records with the same keys as the one before (the usual case) add no column, so they are passed over.
    auto sameKeys = [](const DataValue& left, const DataValue& right) {
        const auto& a = left.members();
        const auto& b = right.members();
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].first.view() != b[i].first.view())
                return false;
        return true;
    };
    const DataValue* previous = nullptr;
    for (const DataValue& record : records) {
        if (record.isObject()) {
            if (previous && sameKeys(*previous, record))
                continue;
            previous = &record;
            for (const auto& member : record.members())
                if (seen.insert(nameKey(member.first)).second)
                    grid.header.push_back(member.first.str());
        } else if (record.isArray()) {
            // Arrays name columns only while there are none: [10, 20] as the first record gives
            // column1 and column2, and later arrays add nothing.
            if (!grid.header.empty())
                continue;
            for (std::size_t i = 1; i <= record.items().size(); ++i) {
                grid.header.push_back("column" + std::to_string(i));
                seen.insert(grid.header.back());
            }
        } else {
            refuseNested();
        }
    }

    // The header is final from here on, and every record is known to be an object or an array,
    // since the first pass refused the rest.
    grid.rows.reserve(records.size());
    for (const DataValue& record : records) {
        if (record.isArray()) {
            for (const DataValue& cell : record.items())
                if (cell.isContainer())
                    refuseNested();
            // An array keeps its own length, so its row may not match the header's width; users of
            // the grid must check before indexing.
            grid.rows.emplace_back(record.items().begin(), record.items().end());
            continue;
        }
        // Keys exactly the header's, in its order: the cells are the values as they stand.
        const auto& members = record.members();
        // A nested value also clears the flag, which sends the record to the slower path below,
        // where it is refused.
        bool inOrder = members.size() == grid.header.size();
        for (std::size_t i = 0; inOrder && i < members.size(); ++i)
            inOrder = members[i].first.view() == grid.header[i] && !members[i].second.isContainer();
        if (inOrder) {
            std::vector<DataValue> row;
            row.reserve(members.size());
            for (const auto& member : members)
                row.push_back(member.second);
            grid.rows.push_back(std::move(row));
            continue;
        }
        // First occurrence of each key, found once per record rather than once per column.
        std::unordered_map<std::string, const DataValue*> first;
        // try_emplace leaves an existing entry alone, so of {"a":1,"a":2} the row gets 1. The
        // pointers refer into the record, which outlives the map.
        for (const auto& member : record.members())
            first.try_emplace(nameKey(member.first), &member.second);
        std::vector<DataValue> row;
        row.reserve(grid.header.size());
        for (const std::string& name : grid.header) {
            const auto found = first.find(nameKey(name));
            if (found == first.end()) {
                // A missing key becomes an empty string rather than null, so sqlScript writes ''
                // for it and types the column TEXT.
                row.push_back(DataValue::string(""));
                continue;
            }
            if (found->second->isContainer())
                refuseNested();
            row.push_back(*found->second);
        }
        grid.rows.push_back(std::move(row));
    }
    return grid;
}

namespace {

// Hands each row to `take` as soon as it ends, so that callers never hold the whole text's cells twice.
// Rows made of one empty cell (blank lines) are skipped.
template <class Take> void eachRow(std::string_view text, std::string_view separator, Take take) {
    // The separator must be a single user-perceived character, because it is compared with one
    // cluster at a time. A quote or comma that carries a combining mark is a different cluster and
    // counts as plain text.
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    auto endField = [&] {
        row.push_back(std::move(field));
        // A moved-from string has no specified content, so it is cleared before the next field is
        // added to it.
        field.clear();
    };
    auto endRow = [&] {
        endField();
        // Only a single empty cell counts as blank: a line holding just "," has two empty cells
        // and is passed on.
        if (!(row.size() == 1 && row[0].empty()))
            take(row);
        // `take` may have moved the cells away; clearing puts the row back into a known state.
        row.clear();
    };

    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = clusterLength(text, i);
        std::string_view cluster = text.substr(i, length);
        // A carriage return before a line feed is dropped: the pair is one line break.
        if (cluster == "\r" && i + 1 < text.size() && text[i + 1] == '\n') {
            // This runs before the quote check, so a pair inside a quoted field is also stored as
            // one line feed.
            ++i;
            continue;
        }
        i += length;
        if (quoted) {
            if (cluster != "\"") {
                field += cluster;
                continue;
            }
            // A quote that ends the text can only be the closing one, and there is no next byte to
            // look at.
            if (i == text.size()) {
                quoted = false;
                continue;
            }
            // A doubled quote inside quotes stands for one. The length check keeps a quote with a
            // joined mark from counting as the second half.
            if (text[i] == '"' && clusterLength(text, i) == 1) {
                field += '"';
                ++i;
                continue;
            }
            quoted = false;
            // The character after the closing quote is handled below as unquoted text.
            const std::size_t skipCR = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 1 : 0;
            i += skipCR;
            // The next character is read here because the field may go on after its closing quote:
            // "a"b gives ab, while a separator or line break ends the field as usual.
            length = clusterLength(text, i);
            cluster = text.substr(i, length);
            i += length;
        }
        if (cluster == "\"" && field.empty()) {
            // A quote opens a quoted field only at its start; in 5" pipe it stays an ordinary
            // character.
            quoted = true;
        } else if (cluster == separator) {
            endField();
        } else if (cluster == "\n" || cluster == "\r") {
            endRow();
        } else {
            field += cluster;
        }
    }
    // Ends a last row that has no line break. After "a,b\n" both are empty and nothing is added,
    // while "a," still has its first cell waiting and gets an empty second one.
    if (!field.empty() || !row.empty())
        endRow();
}

} // namespace

std::vector<std::vector<std::string>> rows(std::string_view text, std::string_view separator) {
    std::vector<std::vector<std::string>> result;
    // Moving the row out is allowed because eachRow clears it after the call.
    eachRow(text, separator, [&](std::vector<std::string>& row) { result.push_back(std::move(row)); });
    return result;
}

// Counts the candidates in the first line and takes the most frequent: "a;b;c,d" has two
// semicolons and one comma, so ";" wins.
std::string guessSeparator(std::string_view text) {
    std::string_view sample = text.substr(0, text.find('\n'));
    if (sample.size() < text.size() && sample.ends_with('\r'))
        sample.remove_suffix(1);
    std::size_t counts[3] = {0, 0, 0};
    for (std::size_t i = 0; i < sample.size();) {
        const std::size_t length = clusterLength(sample, i);
        // A candidate with a joined mark is longer than one byte and is not counted, just as
        // eachRow would not split at it.
        if (length == 1) {
            const char c = sample[i];
            counts[0] += c == ',';
            counts[1] += c == ';';
            counts[2] += c == '\t';
        }
        i += length;
    }
    const char* candidates[3] = {",", ";", "\t"};
    std::size_t choice = 0;
    // The strict comparison settles ties for the earlier candidate, so a line with none of the
    // three gives a comma.
    for (std::size_t k = 1; k < 3; ++k)
        if (counts[k] > counts[choice])
            choice = k;
    return candidates[choice];
}

void eachRecord(std::string_view text, std::string_view separator, const std::function<void(DataValue&&)>& take) {
    // A byte order mark left in place would become part of the first column's name.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);

    std::vector<std::string> header;
    bool haveHeader = false;
    std::size_t records = 0;
    eachRow(text, separator, [&](std::vector<std::string>& cells) {
        if (!haveHeader) {
            haveHeader = true;
            std::unordered_set<std::string> assigned;
            // Names only ever join the assigned set, so the smallest free number for a base never goes
            // down: each base resumes where it stopped, which keeps a header of one repeated name linear.
            std::unordered_map<std::string, std::size_t> nextNumber;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                const std::string& cell = cells[i];
                // An unnamed column is called after its position, counted from 1, and then goes
                // through the same check for duplicates.
                const std::string base = cell.empty() ? "column" + std::to_string(i + 1) : cell;
                std::string name = base;
                if (assigned.contains(nameKey(name))) {
                    // The header a, a, a_2, a becomes a, a_2, a_2_2, a_3: the third name is
                    // already taken by the renamed second, and the fourth resumes at 3.
                    std::size_t& n = nextNumber.try_emplace(base, 2).first->second;
                    for (name = base + "_" + std::to_string(n); assigned.contains(nameKey(name));)
                        name = base + "_" + std::to_string(++n);
                    ++n;
                }
                assigned.insert(nameKey(name));
                header.push_back(std::move(name));
            }
            return;
        }
        // Dividing the limit avoids an overflow in records times columns. With a limit of 10 and 3
        // columns, 10 / 3 = 3, so the fourth record throws. Records before it have already reached
        // `take`.
        if (!header.empty() && ++records > maxCells / header.size())
            throw TooManyCells();
        DataValue::Object record;
        record.reserve(header.size());
        // The header sets the shape of each record: short rows are filled with empty strings, and
        // cells beyond the last column are left out.
        for (std::size_t c = 0; c < header.size(); ++c)
            record.emplace_back(header[c], DataValue::string(c < cells.size() ? std::move(cells[c]) : std::string()));
        take(DataValue::object(std::move(record)));
    });
}

// Holds all records at once, unlike eachRecord; text with only a header gives an empty array.
DataValue read(std::string_view text, std::string_view separator) {
    DataValue::Array records;
    eachRecord(text, separator, [&records](DataValue&& record) { records.push_back(std::move(record)); });
    return DataValue::array(std::move(records));
}

// Null and containers have no text and come out as an empty cell.
std::string cellText(const DataValue& value) {
    switch (value.kind()) {
    case DataValue::Kind::boolean:
        return value.boolValue() ? "true" : "false";
    case DataValue::Kind::number:
    case DataValue::Kind::string:
        return std::string(value.text());
    default:
        return "";
    }
}

void appendCell(std::string& out, std::string_view text, std::string_view separator) {
    appendCSVCell(out, text, separator);
}

std::string write(const DataValue& value, std::string_view separator) {
    const Grid table = grid(value);
    std::string out;
    auto line = [&](const auto& cells, auto text) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0)
                out += separator;
            // The string that cellText returns lives until this call ends, so the view passed on
            // stays valid.
            appendCSVCell(out, text(cells[i]), separator);
        }
        out += "\r\n";
    };
    line(table.header, [](const std::string& name) -> std::string_view { return name; });
    for (const auto& row : table.rows)
        line(row, [](const DataValue& cell) { return cellText(cell); });
    return out;
}

// The first row is taken as the header and gets th cells. Title and cells are escaped, so markup
// in the data shows as text.
std::string html(const std::vector<std::vector<DataValue>>& rows, std::string_view title) {
    std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
    Platform::appendHTMLEscaped(out, title);
    out += "</title>\n<style>body{font:13px -apple-system,sans-serif}table{border-collapse:collapse}"
           "th,td{border:1px solid #ccc;padding:4px 8px;text-align:left}th{background:#f2f2f2}</style>\n"
           "</head><body><table>\n";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r > 0)
            out += '\n';
        const char* tag = r == 0 ? "th" : "td";
        out += "<tr>";
        for (const DataValue& cell : rows[r]) {
            out.append("<").append(tag).append(">");
            Platform::appendHTMLEscaped(out, cellText(cell));
            out.append("</").append(tag).append(">");
        }
        out += "</tr>";
    }
    out += "\n</table></body></html>\n";
    return out;
}

} // namespace KilnhouseCore::Table

namespace KilnhouseCore::DataConverter {

std::string sqlScript(const DataValue& value, std::string_view table) {
    const Table::Grid grid = Table::grid(value);
    // A table needs at least one column, so an empty list or a list of empty records ends here.
    if (grid.header.empty())
        throw BakeError::document("There are no columns to write as SQL.");
    const std::string name = Table::sqlIdentifier(table);
    std::string out = "BEGIN TRANSACTION;\nCREATE TABLE " + name + " (";
    for (std::size_t c = 0; c < grid.header.size(); ++c) {
        if (c > 0)
            out += ", ";
        out.append(Table::sqlIdentifier(grid.header[c])).append(" ").append(Table::columnType(grid.rows, c));
    }
    out += ");";
    for (const auto& row : grid.rows) {
        // The INSERT names no columns, so its values must follow the order of CREATE TABLE; both
        // loops run over the header.
        out.append("\nINSERT INTO ").append(name).append(" VALUES (");
        for (std::size_t c = 0; c < grid.header.size(); ++c) {
            if (c > 0)
                out += ", ";
            // Fills a short array row with NULL, so that the number of values matches the number
            // of columns.
            out += c < row.size() ? Table::sqlValue(row[c]) : "NULL";
        }
        out += ");";
    }
    out += "\nCOMMIT;\n";
    return out;
}

} // namespace KilnhouseCore::DataConverter
