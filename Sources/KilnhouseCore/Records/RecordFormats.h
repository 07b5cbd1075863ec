#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Data/DataValue.h"

// The small record formats (chess games, variant calls, alignments, photo edits, crash reports,
// provisioning profiles, shell links...), chosen by the file's extension. Every reader throws
// BakeError::document sentences that begin with the file's name.
namespace KilnhouseCore::MoreRecords {

inline constexpr std::string_view rdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";

using Bytes = std::span<const std::uint8_t>;

// A value from a record format known by the file's extension; none for other files.
std::optional<DataValue> read(const std::filesystem::path& path, Bytes bytes);

// The label inspection shows for a record file, from its lower-case extension and leading bytes;
// none when the extension has no label or the bytes don't fit it.
std::optional<std::string> detail(std::string_view ext, Bytes head);

// Chess games: one row per game, its tag pairs in file order and then "Moves". At most maxGames.
inline constexpr std::size_t maxGames = 200'000;
DataValue pgn(std::string_view text, std::string_view name);

// Tab-separated records (variant calls, alignments): lines starting with `skipping` are passed over;
// without fixed column names a "#" line names the columns. Refuses more than Table::maxCells cells.
DataValue tab(std::string_view text, std::string_view skipping, const std::vector<std::string>* header,
              std::string_view name);
// The same records written straight to CSV or TSV text as the table writer would write them, handed to
// `sink` in pieces, without holding the table; false (nothing written) for columns that need the
// general path (repeated, non-ASCII or "column…" names) or no records.
bool tabTable(std::string_view text, std::string_view skipping, const std::vector<std::string>* header,
              std::string_view name, std::string_view separator, const std::function<void(std::string_view)>& sink);
// A variant-call or alignment file converted to a new CSV or TSV file while it is read; false for
// other files and for those tabTable() leaves to the general path.
bool writeTable(const std::filesystem::path& path, Bytes bytes, std::string_view separator,
                const std::filesystem::path& target);
// The eleven fixed columns of an alignment.
const std::vector<std::string>& samColumns();

// A photo edit list (any property-list form) as a tree with sorted keys.
DataValue photoEdits(Bytes bytes, std::string_view name);
// A signed provisioning profile: the property list inside its CMS container, certificates counted.
DataValue provisioningProfile(Bytes bytes, std::string_view name);
// The most content a profile's container may carry.
inline constexpr std::size_t maxProfileContent = 8 << 20;
// A crash report: one JSON document, or a one-line JSON header and a JSON body.
DataValue crashReport(std::string_view text, std::string_view name);

// The one object describing a Windows shell link.
DataValue windowsShortcut(Bytes bytes, std::string_view name);

// Protein structures: one row per ATOM or HETATM record, with its model number.
DataValue protein(std::string_view text, std::string_view name);
// Molecule files (MOL, SDF): one row per molecule with its name, Hill formula, counts and data items.
DataValue molecules(std::string_view text, std::string_view name);

// One linked-data statement: subject, predicate and object as written out.
struct Statement {
    std::string subject, predicate, object;
};
// N-Triples, N-Quads and Turtle; at most 2 million statements from at most 5 million tokens.
std::vector<Statement> turtleTriples(std::string_view text, std::string_view name);
// The same statements made straight into rows (see statementRows).
DataValue turtleRows(std::string_view text, std::string_view name);
// The same statements written to a new CSV or TSV file as the table writer writes their rows, one by
// one, without holding rows. Valid UTF-8 text.
void writeStatementTable(std::string_view text, std::string_view name, std::string_view separator,
                         const std::filesystem::path& target);
// RDF/XML and OWL documents; internal entities are expanded, nothing outside the file is loaded.
std::vector<Statement> rdfXMLTriples(Bytes bytes, std::string_view name);
// The statements as rows with the keys "subject", "predicate" and "object".
DataValue statementRows(std::vector<Statement> statements);

// Helpers of the fixed-column readers. Whether every byte is ASCII (columns are then bytes).
bool isASCIIText(std::string_view line);
// The characters from `from` up to `to` (counted from 0, cut at the line's end), white space trimmed.
std::string_view fixedField(std::string_view line, bool ascii, std::size_t from, std::size_t to);
// An optional sign and decimal digits only, within the 64-bit range.
std::optional<std::int64_t> wholeNumber(std::string_view text);

} // namespace KilnhouseCore::MoreRecords
