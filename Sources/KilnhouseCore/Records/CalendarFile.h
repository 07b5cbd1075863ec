#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "KilnhouseCore/Data/DataValue.h"

// iCalendar files to tables of events, and tables to iCalendar files; only events are read and written.
namespace KilnhouseCore::CalendarFile {

// One row per event, in file order; throws BakeError.
DataValue read(const std::filesystem::path& path);
// The same from text already decoded; `name` begins the failure sentence.
DataValue readText(std::string_view text, std::string_view name);
// The events of a table's rows that have a usable start, as a new file; throws BakeError.
void write(const DataValue& value, const std::filesystem::path& path);
// The file's text, every event stamped with `stamp` (such as 20240301T093000Z).
std::string text(const DataValue& value, std::string_view stamp);
// An iCalendar DATE or DATE-TIME in readable form, such as 2024-03-01T09:30:00Z.
std::string date(std::string_view text);
// A table's date as iCalendar text and whether it is a whole day; none when it names no real day
// and time. An explicit offset is turned into UTC.
std::optional<std::pair<std::string, bool>> stamp(std::string_view text);

} // namespace KilnhouseCore::CalendarFile
