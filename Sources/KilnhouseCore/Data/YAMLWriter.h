#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/DataValue.h"

namespace KilnhouseCore::YAMLText {

// Receives written YAML piece by piece.
using Sink = std::function<void(std::string_view)>;

// The YAML document of the value, ending with a line feed.
std::string write(const DataValue& value);
// The same text handed to the sink in pieces of about a megabyte, so large output is never held whole.
void write(const DataValue& value, const Sink& sink);

} // namespace KilnhouseCore::YAMLText
