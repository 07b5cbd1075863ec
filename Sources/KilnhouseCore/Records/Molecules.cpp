// Molecule files of the MDL family (MOL, SDF): one row per molecule with its name, its formula in Hill
// order, its atom and bond counts and its SD data items. V2000 and V3000 connection tables.

#include <algorithm>
#include <unordered_map>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "Platform/Graphemes.h"
#include "Platform/Text.h"

namespace KilnhouseCore::MoreRecords {
namespace {

constexpr std::size_t maxMolecules = 500'000;
constexpr std::int64_t maxAtoms = 99'999;

// The pieces between runs of blanks (U+0020 only).
std::vector<std::string_view> blankPieces(std::string_view line) {
    // The pieces are views into `line` and are valid only as long as its text. Several blanks in a
    // row give no empty pieces, so positions in the result count words, not columns.
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        const std::size_t end = std::min(line.find(' ', at), line.size());
        pieces.push_back(line.substr(at, end - at));
        at = end;
    }
    return pieces;
}

// A blank or unreadable count becomes 0 and doesn't fail the molecule. Negative numbers can still
// come through, so the V2000 path checks for them.
std::int64_t countOrZero(std::string_view text) {
    return wholeNumber(Platform::trimmed(text)).value_or(0);
}

// Carbon first, then hydrogen, then every other symbol in scalar order (which UTF-8 byte order keeps).
bool hillOrder(const std::string& a, const std::string& b) {
    auto rank = [](const std::string& symbol) { return symbol == "C" ? 0 : symbol == "H" ? 1 : 2; };
    if (rank(a) != rank(b))
        return rank(a) < rank(b);
    return a < b;
}

// Sorting a separate list of symbols makes the result independent of the map's unspecified order.
// A count of 1 is left unwritten: C 2, H 6 and O 1 give "C2H6O". An empty map gives an empty
// formula.
std::string formula(const std::unordered_map<std::string, std::int64_t>& counts) {
    std::vector<std::string> symbols;
    symbols.reserve(counts.size());
    for (const auto& [symbol, count] : counts)
        symbols.push_back(symbol);
    std::sort(symbols.begin(), symbols.end(), hillOrder);
    std::string out;
    for (const std::string& symbol : symbols) {
        out += symbol;
        if (const std::int64_t count = counts.at(symbol); count >= 2)
            out += std::to_string(count);
    }
    return out;
}

// The text with every CR LF made a LF; a text without CR is left as it is.
std::string_view plainBreaks(std::string_view text, std::string& storage) {
    // The result is a view either of `text` or of `storage`, so both must outlive it. Only a CR
    // directly before a LF is dropped; a lone CR stays.
    if (text.find("\r\n") == std::string_view::npos)
        return text;
    storage.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            storage += text[i];
    return storage;
}

// One record of the file as a row; none when it has no counts line.
std::optional<DataValue> molecule(std::string_view record, std::string_view name) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= record.size()) {
        const std::size_t end = std::min(record.find('\n', start), record.size());
        // Empty lines before the first line with text are dropped. This removes the line break
        // left behind a "$$$$" separator, which would otherwise shift the line numbers. Later
        // empty lines are kept, because they end data items and hold places in the header.
        if (!lines.empty() || end > start)
            lines.push_back(record.substr(start, end - start));
        start = end + 1;
    }
    // The version mark identifies the counts line wherever it is, and the rest is located from
    // there: the name three lines above, and in V2000 the atoms directly below.
    const auto counts = std::find_if(lines.begin(), lines.end(), [](std::string_view line) {
        return Platform::contains(line, "V2000") || Platform::contains(line, "V3000");
    });
    if (counts == lines.end())
        return std::nullopt;
    const auto index = static_cast<std::size_t>(counts - lines.begin());
    const std::string_view countsLine = *counts;
    const bool countsASCII = isASCIIText(countsLine);

    std::unordered_map<std::string, std::int64_t> elements;
    auto addElement = [&](std::string_view symbol) {
        if (!symbol.empty())
            ++elements[std::string(symbol)];
    };
    std::int64_t atoms = 0;
    std::int64_t bonds = 0;
    if (Platform::contains(countsLine, "V2000")) {
        // V2000 counts sit in fixed columns of three and may touch, so they can't be split at
        // blanks. In "100101" the first field is 100 and the second 101.
        atoms = countOrZero(fixedField(countsLine, countsASCII, 0, 3));
        bonds = countOrZero(fixedField(countsLine, countsASCII, 3, 6));
        // A negative count is as damaged as one too large; both would misplace the atom block.
        if (atoms < 0 || atoms > maxAtoms || static_cast<std::size_t>(atoms) >= lines.size() - index)
            throw BakeError::document(std::string(name) + " has a damaged molecule.");
        for (std::size_t i = index + 1; i <= index + static_cast<std::size_t>(atoms); ++i) {
            const std::string_view line = lines[i];
            const bool ascii = isASCIIText(line);
            // Columns are counted in visible characters when a line isn't plain ASCII, since its
            // byte positions would be off. A line too short for the symbol's columns falls back to
            // its fourth word, after the three coordinates.
            const bool full = ascii ? line.size() >= 34 : Platform::graphemeCount(line) >= 34;
            if (full) {
                addElement(fixedField(line, ascii, 31, 34));
                continue;
            }
            const auto pieces = blankPieces(line);
            addElement(pieces.size() >= 4 ? pieces[3] : std::string_view());
        }
    } else {
        for (const std::string_view line : lines) {
            if (!line.starts_with("M  V30 COUNTS"))
                continue;
            // In "M  V30 COUNTS 2 1" the words before the numbers take positions 0 to 2, so the
            // atoms are piece 3 and the bonds piece 4.
            if (const auto pieces = blankPieces(line); pieces.size() >= 5) {
                atoms = countOrZero(pieces[3]);
                bonds = countOrZero(pieces[4]);
            }
        }
        // Only lines between the first BEGIN ATOM and the END ATOM after it are counted, which
        // keeps bond lines out of the formula. An atom line such as "M  V30 1 C 0 0 0 0" has its
        // symbol in piece 3.
        bool open = false;
        for (const std::string_view line : lines) {
            if (line.starts_with("M  V30 BEGIN ATOM")) {
                open = true;
                continue;
            }
            if (line.starts_with("M  V30 END ATOM"))
                break;
            if (!open)
                continue;
            if (const auto pieces = blankPieces(line); pieces.size() >= 4)
                addElement(pieces[3]);
        }
    }

    DataValue::Object row;
    // When fewer than three lines precede the counts line the name is empty. That is also what
    // happens to a blank name line at the start, because it was dropped while splitting.
    row.emplace_back(DataValue::Key("name"),
                     DataValue::string(index >= 3 ? Platform::trimmed(lines[index - 3]) : std::string_view()));
    row.emplace_back(DataValue::Key("formula"), DataValue::string(formula(elements)));
    row.emplace_back(DataValue::Key("atoms"), DataValue::number(std::to_string(atoms)));
    row.emplace_back(DataValue::Key("bonds"), DataValue::number(std::to_string(bonds)));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // A data item's header looks like "> <NAME>". Its name runs from the first "<" to the last
        // ">", so it may itself contain such signs. The leading ">" guarantees that `close` is a
        // real position.
        const std::size_t open = line.find('<');
        const std::size_t close = line.rfind('>');
        if (!line.starts_with('>') || open == std::string_view::npos || open >= close)
            continue;
        std::string value;
        std::size_t next = i + 1;
        for (; next < lines.size() && !Platform::trimmed(lines[next]).empty(); ++next) {
            if (next > i + 1)
                value += '\n';
            value += lines[next];
        }
        row.emplace_back(DataValue::Key(line.substr(open + 1, close - open - 1)), DataValue::string(value));
        // The loop's own increment then moves past that blank line, so value lines are never
        // examined as item headers.
        i = next; // the blank line that ended the value
    }
    return DataValue::object(std::move(row));
}

} // namespace

// Splits the text at "$$$$" and turns each piece into a row. Pieces without a counts line, such as
// the rest after the last separator, are skipped without an error; a text in which no piece has
// one is refused. `storage` must live through the whole loop because the pieces may be views into
// it.
DataValue molecules(std::string_view text, std::string_view name) {
    std::string storage;
    const std::string_view plain = plainBreaks(text, storage);
    DataValue::Array rows;
    std::size_t start = 0;
    while (start <= plain.size()) {
        const std::size_t end = std::min(plain.find("$$$$", start), plain.size());
        if (auto row = molecule(plain.substr(start, end - start), name)) {
            rows.push_back(std::move(*row));
            // Tested after adding, so exactly 500,000 molecules are accepted and the next one
            // fails.
            if (rows.size() > maxMolecules)
                throw BakeError::document(std::string(name) + " has more than 500,000 molecules.");
        }
        start = end + 4;
    }
    if (rows.empty())
        throw BakeError::document(std::string(name) + " has no molecules.");
    return DataValue::array(std::move(rows));
}

} // namespace KilnhouseCore::MoreRecords
