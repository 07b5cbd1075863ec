#pragma once

#include <string>

#include "KilnhouseCore/Data/DataValue.h"

namespace KilnhouseCore::YAMLText {

// The YAML document of the value, ending with a line feed.
std::string write(const DataValue& value);

} // namespace KilnhouseCore::YAMLText
