#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/DataValue.h"

// The text formats of settings and documents: TOML, XML, INI and .env, and Markdown tables. Readers
// check their limits before parsing; failures are BakeError::document sentences unless noted.
namespace KilnhouseCore::StructuredText {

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

} // namespace KilnhouseCore::StructuredText
