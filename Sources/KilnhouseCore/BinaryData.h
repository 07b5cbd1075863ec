#pragma once

#include <string>
#include <unordered_set>

namespace KilnhouseCore::BinaryData {

// Extensions read as binary structured data.
const std::unordered_set<std::string>& binaryExtensions();
// Extensions read as record-style text data.
const std::unordered_set<std::string>& textExtensions();

} // namespace KilnhouseCore::BinaryData
