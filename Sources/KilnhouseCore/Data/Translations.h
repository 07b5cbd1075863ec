#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Data/DataValue.h"

// Translation files: the string tables applications ship per language. Apple .strings and
// .xcstrings, gettext .po and .pot, .arb, XLIFF 1.2 and 2.0, .resx and Android string resources are
// read into one shape; .strings, Android strings and .po are written back; any of them becomes a
// table for the data outputs, and a table becomes entries again.
namespace KilnhouseCore {

class OutputFormat;
struct ConversionContext;
struct SourceInfo;

namespace Localization {

// One translatable string.
struct Entry {
    std::string key;
    // Language code to text; codes are taken from the file as they are, never normalised.
    std::map<std::string, std::string> values;
    std::optional<std::string> comment;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// What a file holds: its entries in file order (keys may repeat) and every language met, in order
// of first appearance with one entry's languages taken in ascending order.
struct Catalog {
    std::vector<Entry> entries;
    std::vector<std::string> languages;
};

// The extensions that mark a translation file; Android resources are .xml files known by content.
inline constexpr std::array<std::string_view, 8> extensions = {"strings", "xcstrings", "po",  "pot",
                                                               "arb",     "xliff",     "xlf", "resx"};

// Whether the file is a translation file, from its extension and `head`, the text of its first bytes.
// Never fails.
bool detect(const std::filesystem::path& path, std::string_view head);

// The file's entries and languages; throws BakeError::document sentences that name the file.
Catalog read(const std::filesystem::path& path);

// The entries of a translation file's text. `ext` (lower-cased) picks the format, anything not in
// `extensions` reading as Android resources; `name` is the file's name for the sentences and
// `language` the language the file's location implies.
Catalog parse(std::string_view text, std::string_view ext, std::string_view name, std::string_view language);

// The text of the entries as .strings, Android strings or .po, each entry giving its text in
// `language` (or in another of its languages when it has none in that one). Throws
// BakeError::document for any other format.
std::string text(const std::vector<Entry>& entries, const std::optional<std::string>& language,
                 OutputFormat format);

// text() written to a new file at `path`; an existing file makes the write fail.
void write(const std::vector<Entry>& entries, const std::optional<std::string>& language, OutputFormat format,
           const std::filesystem::path& path);

// One record per entry: "key", one member per language (empty when the entry lacks it) and
// "comment" (empty when absent). Never fails.
DataValue table(const std::vector<Entry>& entries, const std::vector<std::string>& languages);

// Entries from flat records with a key column, an optional comment column and the text in the first
// other column, the language always "value". Throws what Table::grid throws and the key and text
// column sentences.
std::vector<Entry> entries(const DataValue& fromTable);

// The translation file written in `format`: a translation format for the file's first language,
// else its table through the data writers.
void convert(const SourceInfo& source, const std::filesystem::path& path, OutputFormat format,
             const ConversionContext& context);

} // namespace Localization

} // namespace KilnhouseCore
