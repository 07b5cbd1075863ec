#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KilnhouseCore/Data/DataValue.h"

// vCard files to tables of contacts, and tables to vCard 3.0 files.
namespace KilnhouseCore::Contacts {

// One row per card, in file order; throws BakeError.
DataValue read(const std::filesystem::path& path);
// The same from text already decoded; `name` begins the failure sentence.
DataValue readText(std::string_view text, std::string_view name);
// The cards of a table's rows that have a name or an e-mail address, as a new file; throws BakeError.
void write(const DataValue& value, const std::filesystem::path& path);
// The file's text.
std::string text(const DataValue& value);
// One card's properties (upper-case name to its values in file order) as a contact row.
DataValue record(const std::map<std::string, std::vector<std::string>>& properties);

} // namespace KilnhouseCore::Contacts
