#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/DataValue.h"

namespace KilnhouseCore::PropertyList {

// A value from a property list in XML, binary or old text form; `name` is the file's name for the
// failure sentences (" isn't a valid property list.", nesting deeper than 199).
DataValue read(std::span<const std::uint8_t> bytes, std::string_view name);
// The XML property list (version 1.0) of the value; refuses null values with their path.
std::string write(const DataValue& value);

} // namespace KilnhouseCore::PropertyList
