#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "KilnhouseCore/Data/DataValue.h"

// Statistics files: SPSS, Stata, Avro and NetCDF.
namespace KilnhouseCore::StatsData {

// A value from a statistics format known by the file's extension; none for other files.
std::optional<DataValue> read(const std::filesystem::path& url, std::span<const std::uint8_t> bytes);

} // namespace KilnhouseCore::StatsData
