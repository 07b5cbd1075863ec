#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/DataValue.h"

// The readers and writers that the data converter hub reaches, each implemented in its own file.
// Until a format's file exists, DataFormatsPending.cpp holds a definition that refuses the format;
// whoever adds a format deletes its definition there. Readers check their limits before parsing;
// failures are BakeError::document sentences unless noted.
namespace KilnhouseCore {

class BakeJob;

namespace YAMLText {
// The YAML document of the value, ending with a line feed.
std::string write(const DataValue& value);
} // namespace YAMLText

namespace YAMLReader {
// One value from YAML text; `name` is the file's name for the failure sentences.
DataValue read(std::string_view text, std::string_view name);
} // namespace YAMLReader

namespace StructuredText {
// An object from TOML text; `name` is the file's name for the failure sentences.
DataValue readTOML(std::string_view text, std::string_view name);
// The TOML text of the value; throws when the value has no TOML form.
std::string writeTOML(const DataValue& value);
// An object holding the document element under its name; `bytes` is the whole document.
DataValue readXML(std::span<const std::uint8_t> bytes, std::string_view name);
// The XML text of the value.
std::string writeXML(const DataValue& value);
// An object from INI or .env text; never fails.
DataValue readINI(std::string_view text);
// The INI text of the value, or the .env text when `env` is true.
std::string writeINI(const DataValue& value, bool env);
// The Markdown table of the value; throws what Table::grid throws.
std::string markdownTable(const DataValue& value);
} // namespace StructuredText

namespace PropertyList {
// A value from a property list in XML, binary or old text form; `name` is the file's name for the
// failure sentences (" isn't a valid property list.", nesting deeper than 199).
DataValue read(std::span<const std::uint8_t> bytes, std::string_view name);
// The XML property list (version 1.0) of the value; refuses null values with their path.
std::string write(const DataValue& value);
} // namespace PropertyList

namespace BinaryData {
// A value from MessagePack bytes; throws an exception whose what() is the reader's description.
DataValue messagePack(std::span<const std::uint8_t> bytes);
// A value from CBOR bytes; throws like messagePack.
DataValue cbor(std::span<const std::uint8_t> bytes);
// A value from BSON bytes; throws like messagePack.
DataValue bson(std::span<const std::uint8_t> bytes);
// An object from Java properties text; never fails.
DataValue properties(std::string_view text);
// An object from a Windows registry export's text; never fails.
DataValue registry(std::string_view text);
// The entries of a parsed HAR document; never fails.
DataValue har(const DataValue& document);
} // namespace BinaryData

namespace MoreRecords {
// A table from a record format known by the file's extension; none for other files.
std::optional<DataValue> read(const std::filesystem::path& url, std::span<const std::uint8_t> bytes);
} // namespace MoreRecords

namespace StatsData {
// A value from a statistics format known by the file's extension; none for other files.
std::optional<DataValue> read(const std::filesystem::path& url, std::span<const std::uint8_t> bytes);
} // namespace StatsData

namespace DocumentConverter {
// The whole file as text, decoded by its detected encoding, else UTF-8, else Windows-1252.
std::string plainText(const std::filesystem::path& url);
// The HTML page imported (relative references against `base`, file references confined to it)
// and printed as a new PDF file at `url`.
void printHTML(std::string_view html, const std::filesystem::path& base, const std::filesystem::path& url);
} // namespace DocumentConverter

namespace XLSX {
// A one-sheet workbook (header in bold in row 1, data from row 2), created at `url`.
void write(const std::vector<std::string>& header, const std::vector<std::vector<DataValue>>& rows,
           const std::filesystem::path& url, BakeJob* job);
} // namespace XLSX

} // namespace KilnhouseCore
