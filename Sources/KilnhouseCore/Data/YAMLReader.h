#pragma once

#include <string_view>

#include "KilnhouseCore/Data/DataValue.h"

namespace KilnhouseCore::YAMLReader {

// One value from YAML text; `name` is the file's name for the failure sentences, which are
// BakeError::document. Limits are checked before parsing.
DataValue read(std::string_view text, std::string_view name);

} // namespace KilnhouseCore::YAMLReader
