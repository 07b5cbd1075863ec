#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "KilnhouseCore/Data/DataValue.h"

// The small record formats (chess games, variant calls, molecules, contacts, calendars...), chosen
// by the file's extension.
namespace KilnhouseCore::MoreRecords {

// A table from a record format known by the file's extension; none for other files.
std::optional<DataValue> read(const std::filesystem::path& url, std::span<const std::uint8_t> bytes);

} // namespace KilnhouseCore::MoreRecords
