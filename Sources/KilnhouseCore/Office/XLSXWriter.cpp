// The one-sheet workbook of a table: a bold header row, texts as inline strings, numbers and
// Booleans as native values.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Archives/Packaging.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Office/XLSX.h"
#include "Platform/XMLText.h"

namespace KilnhouseCore::XLSX {

namespace {

// Each XML part begins with this through part(), and mainNamespace is shared by the worksheet,
// workbook and styles parts.
constexpr std::string_view declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view mainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Column letters and the row number: A1, Z1, AA1, AAA1.
std::string reference(std::size_t column, std::size_t row) {
    // Letters come out last first, in a base 26 without a zero digit, hence the n - 1. Column 25
    // has n = 26, giving Z and then n = 0; column 26 has n = 27, giving A, then n = 1 and another
    // A, so AA.
    std::string letters;
    for (std::size_t n = column + 1; n > 0; n = (n - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    // The column counts from 0 but the row is written as passed, so callers hand in rows that
    // already count from 1.
    return letters + std::to_string(row);
}

// XML 1.0 has no place for the C0 controls other than tab, line feed and carriage return: they are
// dropped, not replaced.
void appendEscaped(std::string& out, std::string_view text) {
    // The filter works byte by byte. The cast to unsigned char matters: where char is signed, the
    // bytes of a multi-byte UTF-8 character are negative and would be dropped as controls without
    // it.
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 32 || c == '\t' || c == '\n' || c == '\r')
            kept += c;
    Platform::appendXMLEscaped(out, kept);
}

// Opens a cell and leaves it open, so the caller must add the content and the closing c tag. A
// null type leaves out the t attribute, which SpreadsheetML reads as a number.
void appendCellStart(std::string& out, std::size_t column, std::size_t row, const char* type, bool bold) {
    out += "<c r=\"" + reference(column, row) + "\"";
    if (type)
        out += std::string(" t=\"") + type + "\"";
    // Style 1 is the second xf of cellXfs in xl/styles.xml below, the one that takes the bold
    // font. Reordering those entries changes what this index picks.
    if (bold)
        out += " s=\"1\"";
    out += ">";
}

void appendTextCell(std::string& out, std::string_view text, std::size_t column, std::size_t row, bool bold) {
    // An empty text writes no cell at all. The cells after it keep their places because each one
    // carries its own reference.
    if (text.empty())
        return;
    appendCellStart(out, column, row, "inlineStr", bold);
    // Without xml:space="preserve" a reader may strip the spaces at either end of the text.
    out += "<is><t xml:space=\"preserve\">";
    appendEscaped(out, text);
    out += "</t></is></c>";
}

void appendCell(std::string& out, const DataValue& value, std::size_t column, std::size_t row, bool bold) {
    switch (value.kind()) {
    case DataValue::Kind::boolean:
        appendCellStart(out, column, row, "b", bold);
        out += value.boolValue() ? "<v>1</v></c>" : "<v>0</v></c>";
        return;
    case DataValue::Kind::number: {
        // A value cell needs the number in XML Schema's form, which JSON's is: "+5" or "0x1F" from other
        // readers would make the workbook unreadable, so they are written in that form.
        if (!NumberText::finiteStrtodValue(value.text()))
            return appendTextCell(out, value.text(), column, row, bold);
        // Only text that finiteStrtodValue accepts gets here; other numbers have gone out as text
        // cells above, so their characters are kept instead of breaking the sheet.
        appendCellStart(out, column, row, nullptr, bold);
        out += "<v>" + NumberText::jsonLiteral(value.text()) + "</v></c>";
        return;
    }
    case DataValue::Kind::string:
        return appendTextCell(out, value.text(), column, row, bold);
    // Nested values and nulls leave a gap, just as empty texts do.
    case DataValue::Kind::array:
    case DataValue::Kind::object:
    case DataValue::Kind::null:
        return;
    }
}

// The declaration must be the very first bytes of a part, so it is put in front here and the
// callers pass only the root element.
std::string part(std::string_view root) {
    return std::string(declaration) + std::string(root);
}

} // namespace

// Checks the limits, builds the whole sheet in memory, then packs it with the fixed parts around
// it. Rows may be shorter or longer than the header; each is written at its own length.
void write(const std::vector<std::string>& header, const std::vector<std::vector<DataValue>>& rows,
           const std::filesystem::path& path, BakeJob* job) {
    // Past these a workbook is one Excel refuses to open.
    constexpr std::size_t maxRows = 1'048'576, maxColumns = 16'384;
    const bool tooWide = header.size() > maxColumns ||
                         std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.size() > maxColumns; });
    // The added 1 is the header row: 1,048,575 data rows just fit, while 1,048,576 make 1,048,577
    // and are refused before any XML is built.
    if (rows.size() + 1 > maxRows || tooWide)
        throw BakeError::document("An Excel sheet holds at most 1,048,576 rows and 16,384 columns.");
    std::string sheet = part(std::string("<worksheet xmlns=\"") + std::string(mainNamespace) + "\"><sheetData>");
    sheet += "<row r=\"1\">";
    for (std::size_t i = 0; i < header.size(); ++i)
        appendTextCell(sheet, header[i], i, 1, true);
    sheet += "</row>";
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Sheet rows count from 1 and the header holds the first, so rows[0] becomes row 2.
        const std::size_t row = k + 2;
        sheet += "<row r=\"" + std::to_string(row) + "\">";
        for (std::size_t j = 0; j < rows[k].size(); ++j)
            appendCell(sheet, rows[k][j], j, row, false);
        sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";

    const std::string relationships = "http://schemas.openxmlformats.org/package/2006/relationships";
    const std::string officeRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    // These parts find each other by name and id. The root relationships lead to xl/workbook.xml,
    // whose sheet names rId1, and the workbook's relationships turn rId1 into
    // worksheets/sheet1.xml. Renaming a part means changing its entry name, its Override and its
    // Target together.
    const std::vector<Packaging::Entry> entries = {
        {"[Content_Types].xml",
         part("<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
              "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Override PartName=\"/xl/workbook.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
              "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
              "<Override PartName=\"/xl/styles.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
              "</Types>")},
        {"_rels/.rels", part("<Relationships xmlns=\"" + relationships + "\"><Relationship Id=\"rId1\" Type=\"" +
                             officeRelationships + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>")},
        {"xl/workbook.xml", part("<workbook xmlns=\"" + std::string(mainNamespace) + "\" xmlns:r=\"" +
                                 officeRelationships +
                                 "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>")},
        {"xl/_rels/workbook.xml.rels",
         part("<Relationships xmlns=\"" + relationships + "\"><Relationship Id=\"rId1\" Type=\"" + officeRelationships +
              "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + officeRelationships +
              "/styles\" Target=\"styles.xml\"/></Relationships>")},
        {"xl/styles.xml",
         part("<styleSheet xmlns=\"" + std::string(mainNamespace) +
              "\"><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><b/><sz val=\"11\"/>"
              "<name val=\"Calibri\"/></font></fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/>"
              "</fill><fill><patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border/>"
              "</borders><cellStyleXfs count=\"1\"><xf/></cellStyleXfs><cellXfs count=\"2\"><xf/>"
              "<xf fontId=\"1\" applyFont=\"1\"/></cellXfs></styleSheet>")},
        {"xl/worksheets/sheet1.xml", std::move(sheet)},
    };
    // The sheet text was moved into the entries, so the variable must not be read from here on.
    Packaging::zip(entries, path, job);
}

} // namespace KilnhouseCore::XLSX
