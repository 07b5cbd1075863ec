// Protein Data Bank coordinate files: one row per ATOM or HETATM record, cut at fixed columns.

#include <algorithm>
#include <charconv>
#include <optional>

#include "KilnhouseCore/Data/TextLines.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "Platform/Graphemes.h"
#include "Platform/Text.h"

namespace KilnhouseCore::MoreRecords {

bool isASCIIText(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The characters from `from` up to `to` (counted from 0, cut at the line's end), trimmed. Columns
// count characters, so a line holding any non-ASCII text is measured in characters, not bytes.
std::string_view fixedField(std::string_view line, bool ascii, std::size_t from, std::size_t to) {
    if (ascii) {
        if (from >= line.size())
            return {};
        return Platform::trimmed(line.substr(from, std::min(to, line.size()) - from));
    }
    const std::size_t start = Platform::graphemePrefix(line, from).size();
    const std::size_t end = Platform::graphemePrefix(line, to).size();
    return Platform::trimmed(line.substr(start, end - start));
}

// An optional sign and digits only, within the 64-bit range.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    const std::string_view digits = text.starts_with('+') || text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::int64_t value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}


DataValue protein(std::string_view text, std::string_view name) {
    // This many bounds the memory the table takes.
    constexpr std::size_t maxAtoms = 2'000'000;
    static const DataValue::Key keys[] = {"record", "serial", "atom",      "residue",  "chain",
                                          "residue_number", "x", "y", "z", "occupancy", "b_factor",
                                          "element", "model"};
    struct Column {
        std::size_t from, to;
        bool number;
    };
    static constexpr Column columns[] = {{0, 6, false},   {6, 11, true},  {12, 16, false}, {17, 20, false},
                                         {21, 22, false}, {22, 26, true}, {30, 38, true},  {38, 46, true},
                                         {46, 54, true},  {54, 60, true}, {60, 66, true},  {76, 78, false}};

    const std::vector<std::string_view> lines = TextLines::nonEmptyLines(text);
    auto isAtom = [](std::string_view line) { return line.starts_with("ATOM  ") || line.starts_with("HETATM"); };
    // Counted before any row is made, so a file over the ceiling is refused without being held.
    const auto atoms = static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), isAtom));
    if (atoms > maxAtoms)
        throw BakeError::document(std::string(name) + " has more than 2 million atoms.");
    if (atoms == 0)
        throw BakeError::document(std::string(name) + " has no atom records.");

    DataValue::Array rows;
    rows.reserve(atoms);
    std::int64_t model = 1;
    std::string modelText = "1";
    for (const std::string_view line : lines) {
        const bool ascii = isASCIIText(line);
        if (line.starts_with("MODEL ")) {
            if (const auto serial = wholeNumber(fixedField(line, ascii, 10, 14)); serial && *serial != model) {
                model = *serial;
                modelText = std::to_string(model);
            }
            continue;
        }
        if (!isAtom(line))
            continue;
        DataValue::Object row;
        row.reserve(std::size(keys));
        for (std::size_t c = 0; c < std::size(columns); ++c) {
            const std::string_view value = fixedField(line, ascii, columns[c].from, columns[c].to);
            row.emplace_back(keys[c], columns[c].number ? DataValue::number(value) : DataValue::string(value));
        }
        row.emplace_back(keys[12], DataValue::number(modelText));
        rows.push_back(DataValue::object(std::move(row)));
    }
    return DataValue::array(std::move(rows));
}

} // namespace KilnhouseCore::MoreRecords
