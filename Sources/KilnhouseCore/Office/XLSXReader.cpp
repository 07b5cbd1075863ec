/*
 * Reads workbooks straight from their zip package, either listing the worksheets or turning one
 * worksheet part into a grid of typed cells. Both paths pull the parts they need into memory in
 * one pass, then parse them with event handlers that fill local state. Reading a sheet takes its
 * part path from the listing. It needs the date system, shared strings and date styles ready
 * before the sheet is parsed, since cells refer to strings and styles by index. Listing turns
 * failures into an empty list, while reading reports them as errors.
 */
#include "KilnhouseCore/Office/XLSX.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Office/OfficeZip.h"
#include "Platform/CivilDates.h"
#include "Platform/Text.h"

namespace fs = std::filesystem;
using KilnhouseCore::OfficeZip::localName;
using Platform::XMLEvents::Attributes;

namespace KilnhouseCore::XLSX {
namespace {

// The workbook part and its relationships are small; anything larger isn't a workbook we list.
constexpr std::size_t workbookLimit = 16'777'216;
// Sheets, shared strings and styles.
constexpr std::size_t partLimit = 268'435'456;
// Columns A to XFD, indexes 0 to 16,383. The value itself is one past the last index, so
// columnIndex also returns it for a reference it can't use.
constexpr std::size_t columnLimit = 16'384;
// Checked before the grid is resized to a row's number, so a huge number in the file can't trigger
// a huge allocation.
constexpr std::int64_t rowLimit = 1'048'576;

constexpr std::string_view workbookPart = "xl/workbook.xml";
constexpr std::string_view relationshipsPart = "xl/_rels/workbook.xml.rels";
constexpr std::string_view sharedStringsPart = "xl/sharedStrings.xml";
constexpr std::string_view stylesPart = "xl/styles.xml";

using Parts = std::map<std::string, std::string, std::less<>>;

// The view points into `parts`, so it holds only while that entry is neither moved from nor
// erased. A part that wasn't read gives an empty view.
std::string_view member(const Parts& parts, std::string_view name) {
    const auto found = parts.find(name);
    return found == parts.end() ? std::string_view() : std::string_view(found->second);
}

// The wanted parts of the package in one pass; a part that fails or passes its cap is left out.
Parts readParts(const fs::path& path, const std::map<std::string, std::size_t, std::less<>>& caps,
                const BakeJob* job) {
    Parts parts;
    const auto names = ZipMembers::walk(
        path,
        [&](std::string_view name) {
            // The map of caps is also the list of wanted parts: a name outside it gets a cap of 0.
            const auto found = caps.find(name);
            return found == caps.end() ? std::size_t{0} : found->second;
        },
        [&](std::string_view name, std::optional<std::string> bytes) {
            // An empty part is treated like an absent one. If a name occurs twice, emplace keeps
            // the first.
            if (bytes && !bytes->empty())
                parts.emplace(std::string(name), std::move(*bytes));
        },
        {.job = job});
    return parts;
}

// Accepts one leading plus sign, which is stripped before the number parser sees the text.
std::optional<std::int64_t> integer(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return NumberText::int64Value(text);
}

// Relationship id to package path. Targets are relative to the workbook's folder unless they start
// with "/"; ".." is left as written.
std::map<std::string, std::string, std::less<>> relationships(std::string_view rels) {
    std::map<std::string, std::string, std::less<>> paths;
    OfficeZip::Scanner scanner;
    scanner.onStart = [&](std::string_view name, const Attributes& attributes) {
        // The suffix test allows a namespace prefix and still passes over the enclosing
        // Relationships element, which ends in "s".
        if (!name.ends_with("Relationship") || attributes.empty())
            return;
        const auto id = Platform::XMLEvents::attribute(attributes, "Id");
        const auto target = Platform::XMLEvents::attribute(attributes, "Target");
        if (!id || !target)
            return;
        // "worksheets/sheet1.xml" and "/xl/worksheets/sheet1.xml" both give
        // "xl/worksheets/sheet1.xml", the form in which package members are looked up. A repeated
        // id takes its last target.
        paths.insert_or_assign(std::string(*id), target->starts_with('/') ? std::string(target->substr(1))
                                                                          : "xl/" + std::string(*target));
    };
    scanner.run(rels); // entries before an error stand
    return paths;
}

// "r:id", else the first attribute whose name ends with ":id" (producers pick their own prefixes).
std::string_view relationshipId(const Attributes& attributes) {
    if (const auto id = Platform::XMLEvents::attribute(attributes, "r:id"))
        return *id;
    for (const auto& attribute : attributes)
        if (attribute.name.ends_with(":id"))
            return attribute.value;
    return {};
}

struct Workbook {
    std::vector<Sheet> sheets;
    bool date1904 = false;
};

// Joins the sheet entries to their parts through the relationship ids. Empty `rels` is allowed:
// read() passes none because it wants only the date system, and the paths are then fallbacks.
Workbook workbook(std::string_view xml, std::string_view rels) {
    Workbook result;
    if (xml.empty())
        return result;
    const auto paths = relationships(rels);
    OfficeZip::Scanner scanner;
    scanner.onStart = [&](std::string_view name, const Attributes& attributes) {
        const std::string_view local = localName(name);
        if (local == "workbookPr") {
            const auto flag = Platform::XMLEvents::attribute(attributes, "date1904");
            result.date1904 = flag && (*flag == "1" || *flag == "true");
            return;
        }
        if (local != "sheet" || attributes.empty())
            return;
        const auto sheetName = Platform::XMLEvents::attribute(attributes, "name");
        if (!sheetName)
            return;
        const auto found = paths.find(relationshipId(attributes));
        // Without a matching relationship the path is guessed from the position among the sheets
        // listed so far: the third one gets "xl/worksheets/sheet3.xml". If that part doesn't
        // exist, read() reports the sheet as missing.
        std::string path = found != paths.end()
                               ? found->second
                               : "xl/worksheets/sheet" + std::to_string(result.sheets.size() + 1) + ".xml";
        result.sheets.push_back({std::string(*sheetName), std::move(path)});
    };
    scanner.run(xml); // sheets before an error stand
    return result;
}

// The table that cells of type "s" index by position. Rich text splits one item into several runs,
// each with its own "t", so the pieces are joined until the item ends.
std::vector<std::string> sharedStrings(std::string_view xml) {
    std::vector<std::string> strings;
    std::string buffer;
    bool inItem = false;
    int phonetic = 0; // inside rPh: reading guides, not the cell's text
    OfficeZip::Scanner scanner;
    scanner.onStart = [&](std::string_view name, const Attributes&) {
        const std::string_view local = localName(name);
        if (local == "si") {
            buffer.clear();
            inItem = true;
        } else if (local == "rPh") {
            ++phonetic;
        }
    };
    scanner.onEnd = [&](std::string_view name, const std::string& text) {
        const std::string_view local = localName(name);
        // Scanner hands over an element's text when it closes, so `phonetic` must still be above
        // zero while a "t" inside rPh ends.
        if (local == "t" && inItem && phonetic == 0)
            buffer += text;
        else if (local == "rPh" && phonetic > 0)
            --phonetic;
        else if (local == "si") {
            // An item without text is pushed too. Skipping it would shift each later index and
            // give cells the wrong strings.
            strings.push_back(std::move(buffer));
            buffer.clear();
            inItem = false;
        }
    };
    scanner.run(xml);
    return strings;
}

} // namespace

// Whether a number format shows a date or time: after quoted literals, escaped characters and
// bracketed sections (colours, conditions, currencies, locales) are gone, it holds y, d, or h and m.
// Elapsed-time sections ([h], [mm], [ss]) are times in themselves.
bool isDateFormat(std::string_view code) {
    std::string kept;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
        if (c == '"') {
            const auto close = code.find('"', i + 1);
            // With no closing quote the rest can't be told from a literal, so only the characters
            // kept so far are judged.
            if (close == std::string_view::npos)
                break;
            i = close;
        } else if (c == '\\') {
            // The escaped character is skipped as well: 0\d keeps just "0" and is no date.
            ++i;
        } else if (c == '[') {
            const auto close = code.find(']', i + 1);
            if (close == std::string_view::npos)
                break;
            const std::string inside = Platform::asciiLowercased(code.substr(i + 1, close - i - 1));
            // True when the section repeats a single letter, as [hh] does. [Red] mixes letters, so
            // it is dropped and the scan goes on.
            if (!inside.empty() && inside.find_first_not_of(inside[0]) == std::string::npos &&
                (inside[0] == 'h' || inside[0] == 'm' || inside[0] == 's'))
                return true;
            i = close;
        } else {
            kept += c;
        }
    }
    // The letter m alone is not enough; it needs an h beside it. For example, [$-409]d-mmm keeps
    // "d-mmm" and passes on its d, while [Red]0.00 keeps "0.00" and fails.
    return kept.find('y') != std::string::npos || kept.find('d') != std::string::npos ||
           (kept.find('h') != std::string::npos && kept.find('m') != std::string::npos);
}

namespace {

// The positions within cellXfs whose number format is a date or time. A cell's "s" attribute is
// such a position, so read() can test it directly.
std::unordered_set<std::int64_t> dateStyleIndexes(std::string_view xml) {
    std::unordered_set<std::int64_t> result;
    if (xml.empty())
        return result;
    std::map<std::int64_t, std::string> codes;
    std::vector<std::int64_t> formats;
    // Other lists in the styles part, such as cellStyleXfs, hold "xf" elements too. Counting those
    // would shift the positions that cells refer to.
    bool inCellXfs = false;
    OfficeZip::Scanner scanner;
    scanner.onStart = [&](std::string_view name, const Attributes& attributes) {
        const std::string_view local = localName(name);
        if (local == "numFmt") {
            const auto id = Platform::XMLEvents::attribute(attributes, "numFmtId");
            const auto code = Platform::XMLEvents::attribute(attributes, "formatCode");
            if (const auto number = id ? integer(*id) : std::nullopt; number && code)
                codes.insert_or_assign(*number, std::string(*code));
        } else if (local == "cellXfs") {
            inCellXfs = true;
        } else if (local == "xf" && inCellXfs) {
            const auto id = Platform::XMLEvents::attribute(attributes, "numFmtId");
            // An entry with no usable id still takes its place, as format 0, to keep the positions
            // in step.
            formats.push_back(id ? integer(*id).value_or(0) : 0);
        }
    };
    scanner.onEnd = [&](std::string_view name, const std::string&) {
        if (localName(name) == "cellXfs")
            inCellXfs = false;
    };
    scanner.run(xml);
    // These ids are dates and times predefined by the file format, so a workbook can use them
    // without a numFmt entry of its own.
    static const std::unordered_set<std::int64_t> builtIn = {14, 15, 16, 17, 18, 19, 20, 21, 22, 45, 46, 47};
    // Formats are resolved only after the whole part is parsed, so it doesn't matter whether the
    // codes come before or after the entries that use them.
    for (std::size_t i = 0; i < formats.size(); ++i) {
        const auto code = codes.find(formats[i]);
        if (builtIn.contains(formats[i]) || (code != codes.end() && isDateFormat(code->second)))
            result.insert(static_cast<std::int64_t>(i));
    }
    return result;
}

} // namespace

// A serial date (days from 1899-12-30, or from 1904-01-01 in the 1904 system) as ISO 8601 text,
// the time of day to the nearest second; none outside the years 1 to 9999.
std::optional<std::string> isoDate(double serial, bool date1904) {
    if (!std::isfinite(serial))
        return std::nullopt;
    // Brings both date systems onto the 1899-12-30 base. Serial 0 in the 1904 system becomes 1462,
    // which is 1904-01-01.
    const double days = serial + (date1904 ? 1462 : 0);
    // 0001-01-01 and 9999-12-31 as serials.
    if (days < -693593 || days >= 2958466)
        return std::nullopt;
    // Whole seconds since 1970-01-01, which is serial 25569. Serial 45292.5 gives day 19723 and
    // 43200 seconds, so the text is 2024-01-01T12:00:00. The range check above keeps the product
    // well within 64 bits.
    const auto seconds = static_cast<std::int64_t>(std::llround(days * 86400.0)) - 25569LL * 86400;
    // Rounds down for times before 1970 too, where plain division would round towards zero. For -1
    // second this gives day -1 and second 86399, so the time of day stays between 0 and 86399.
    std::int64_t dayNumber = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const std::int64_t second = seconds - dayNumber * 86400;
    const auto [year, month, day] = Platform::civilFromDays(dayNumber);
    // Still needed after the range check: a time in the last half second of 9999-12-31 rounds up
    // into the year 10000.
    if (year < 1 || year > 9999)
        return std::nullopt;
    char text[64];
    // The serial decides the form, not the rounded time. A whole serial gives a bare date, while a
    // fraction that rounds to midnight still gets T00:00:00.
    if (serial == std::trunc(serial))
        std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
    else
        std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                      static_cast<long long>(year), month, day, static_cast<long long>(second / 3600),
                      static_cast<long long>(second / 60 % 60), static_cast<long long>(second % 60));
    return std::string(text);
}

// "B7" gives 1; references without usable letters give 16,384.
std::size_t columnIndex(std::string_view reference) {
    std::size_t letters = 0;
    while (letters < reference.size() && std::isalpha(static_cast<unsigned char>(reference[letters])))
        ++letters;
    // A letter of another script is no column letter either.
    if (letters < reference.size() && static_cast<unsigned char>(reference[letters]) >= 0x80)
        return columnLimit;
    // Three letters are enough for XFD, and the limit also keeps the sum below small. Three
    // letters past XFD still give an index at or above columnLimit, which read() refuses.
    if (letters == 0 || letters > 3)
        return columnLimit;
    // Base 26 with digits 1 to 26 and no zero, hence the final minus one. AA is 1 * 26 + 1 = 27,
    // index 26; XFD is 24 * 676 + 6 * 26 + 4 = 16,384, index 16,383.
    std::size_t n = 0;
    for (std::size_t i = 0; i < letters; ++i)
        n = n * 26 +
            static_cast<std::size_t>(std::toupper(static_cast<unsigned char>(reference[i])) - 'A' + 1);
    return n - 1;
}

// Hands out the part paths that read() expects. It runs without a job, so it can't be cancelled.
std::vector<Sheet> sheets(const fs::path& path) {
    try {
        const Parts parts = readParts(
            path,
            {{std::string(workbookPart), workbookLimit}, {std::string(relationshipsPart), workbookLimit}},
            nullptr);
        return workbook(member(parts, workbookPart), member(parts, relationshipsPart)).sheets;
    } catch (const std::exception&) {
        return {}; // only allocation can throw here; inspection never fails on a workbook
    }
}

std::vector<std::string> sheetNames(const fs::path& path) {
    std::vector<std::string> names;
    for (auto& sheet : sheets(path))
        names.push_back(std::move(sheet.name));
    return names;
}

Grid read(const fs::path& path, const std::string& sheet, const BakeJob* job) {
    const std::string name = path.filename().string();
    // Relationships aren't fetched, since the caller already has the sheet's path. Missing strings
    // or styles are no error: string cells then stay empty, and dates with a style defined there
    // come out as plain numbers.
    Parts parts = readParts(path,
                            {{std::string(workbookPart), workbookLimit},
                             {std::string(sharedStringsPart), partLimit},
                             {std::string(stylesPart), partLimit},
                             {sheet, partLimit}},
                            job);
    const bool date1904 = workbook(member(parts, workbookPart), {}).date1904;
    const std::vector<std::string> strings = sharedStrings(member(parts, sharedStringsPart));
    const std::unordered_set<std::int64_t> dateStyles = dateStyleIndexes(member(parts, stylesPart));
    const auto found = parts.find(sheet);
    if (found == parts.end())
        throw BakeError::document("A sheet in " + name + " is missing.");
    // Takes the sheet's text out of the map and frees the other parts before the grid grows. This
    // must come after the strings and date styles are built, because they are parsed from views
    // into those parts.
    const std::string xml = std::move(found->second);
    parts.clear();

    // Thrown out of a handler to stop the parse at once, then turned into the proper error after
    // it. The other limits only set `overflow` and let the parse run on.
    struct TooManyCells {};
    Grid grid;
    std::vector<Cell> row;
    // Counts the cells stored so far, padding within rows included. It never exceeds maxCells, so
    // the subtraction in the check below can't wrap.
    std::size_t cells = 0;
    bool overflow = false;
    std::size_t column = 0;
    std::string type, value, inlineText;
    std::int64_t style = 0;
    int phonetic = 0;

    // The sheet is the large part: its events go straight to this state, and only the text of values
    // and inline strings is kept.
    std::string text;
    // True only between the start and end of a "v" or "t" element, so whitespace between elements
    // and text such as formulas is not gathered.
    bool collecting = false;
    Platform::XMLEvents::Handlers handlers;
    handlers.includeCDATA = false;
    handlers.onText = [&](std::string_view characters) {
        if (collecting)
            text += characters;
    };
    handlers.onStart = [&](std::string_view element, const Attributes& attributes) {
        const std::string_view local = localName(element);
        text.clear();
        collecting = local == "v" || local == "t";
        if (local == "row") {
            row.clear();
            // A row stands at its number: the blank rows before it are kept. One numbered at or before
            // the rows already read goes after them.
            if (const auto r = Platform::XMLEvents::attribute(attributes, "r")) {
                // With 2 rows read, a row numbered 5 resizes the grid to 4, leaving rows 3 and 4
                // blank, and is then appended at index 4. A missing or unreadable number means the
                // row simply comes next.
                const auto number = integer(*r);
                if (number && *number > rowLimit)
                    overflow = true;
                else if (number && *number > 1 && static_cast<std::size_t>(*number - 1) > grid.size())
                    grid.resize(static_cast<std::size_t>(*number - 1));
            }
        } else if (local == "c") {
            const auto reference = Platform::XMLEvents::attribute(attributes, "r");
            // A cell without a reference follows the previous one. The reference matters because
            // files leave out blank cells: A1 may be followed directly by D1.
            column = reference ? columnIndex(*reference) : row.size();
            const auto t = Platform::XMLEvents::attribute(attributes, "t");
            // A cell without a type is numeric, which sends it to the last branch when it ends.
            type = t ? std::string(*t) : "n";
            const auto s = Platform::XMLEvents::attribute(attributes, "s");
            style = s ? integer(*s).value_or(0) : 0;
            // Cleared for each cell, so that one without a value doesn't inherit its neighbour's.
            value.clear();
            inlineText.clear();
        } else if (local == "rPh") {
            ++phonetic;
        }
    };
    handlers.onEnd = [&](std::string_view element) {
        const std::string_view local = localName(element);
        collecting = false;
        if (local == "v") {
            value = std::move(text);
            text.clear();
        } else if (local == "t") {
            if (phonetic == 0)
                inlineText += text;
        } else if (local == "rPh") {
            if (phonetic > 0)
                --phonetic;
        } else if (local == "c") {
            Cell cell;
            if (type == "s") {
                // The value is a position in the shared strings. One that is unreadable or out of
                // range leaves the cell empty rather than failing the sheet. The string is copied,
                // since many cells may share it.
                const auto index = integer(value);
                if (index && *index >= 0 && static_cast<std::size_t>(*index) < strings.size())
                    cell = Cell::text(strings[static_cast<std::size_t>(*index)]);
            } else if (type == "inlineStr") {
                cell = Cell::text(std::move(inlineText));
            } else if (type == "str" || type == "e") {
                cell = Cell::text(std::move(value));
            } else if (type == "b") {
                cell = Cell::boolean(value == "1");
            } else if (!value.empty()) {
                // Only numbers go out as numbers: anything else would break the data outputs.
                if (!NumberText::isDecimal(value))
                    cell = Cell::text(std::move(value));
                else if (dateStyles.contains(style)) {
                    // Out of the calendar's range the number stays as stored.
                    const auto date = isoDate(NumberText::strtodValue(value).value_or(NAN), date1904);
                    // isoDate gives nothing for NAN as well, so a value that can't be converted to
                    // a double also falls back to its stored text.
                    cell = date ? Cell::text(*date) : Cell::number(std::move(value));
                } else {
                    cell = Cell::number(std::move(value));
                }
            }
            // Covers both columns past XFD and references columnIndex couldn't use. The cell is
            // dropped here, and the sheet is refused once parsing ends.
            if (column >= columnLimit) {
                overflow = true;
                return;
            }
            // The first cell at a position wins; positions already filled or padded are not
            // changed.
            if (row.size() > column)
                return; // a reference that goes backwards or repeats
            // Counts the gap as well as the cell. With only A filled, a cell in D has column 3 and
            // row size 1, so it adds 3: blanks for B and C, then D itself.
            const std::size_t adding = column - row.size() + 1;
            if (adding > maxCells - cells)
                throw TooManyCells{};
            cells += adding;
            // Pads with empty cells up to the column, so that the cell pushed next lands exactly
            // at index `column`.
            row.resize(column);
            row.push_back(std::move(cell));
        } else if (local == "row") {
            // A row without cells is appended too, which keeps index i at sheet row i + 1. The
            // clear() then makes the moved-from row definitely empty again.
            grid.push_back(std::move(row));
            row.clear();
        }
    };
    bool parsed = false;
    try {
        parsed = Platform::XMLEvents::parse(xml, handlers, xml.size());
    } catch (const TooManyCells&) {
        throw BakeError::document(name + " has more than 16,777,216 table cells.");
    }
    // A sheet cut short by an XML error is refused as a whole, whereas the workbook list keeps the
    // entries found before one.
    if (!parsed || overflow)
        throw BakeError::document(name + " is damaged or uses columns beyond XFD.");
    // Formatted but blank rows at the end would otherwise become empty records in the output.
    // Blank rows between filled ones stay, and so does a row holding an empty text cell, because
    // its kind is text. A sheet with no content gives an empty grid.
    while (!grid.empty() && std::all_of(grid.back().begin(), grid.back().end(),
                                        [](const Cell& cell) { return cell.kind == Cell::Kind::empty; }))
        grid.pop_back();
    return grid;
}

} // namespace KilnhouseCore::XLSX
