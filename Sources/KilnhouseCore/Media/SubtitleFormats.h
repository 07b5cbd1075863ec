#pragma once

#include <string>
#include <unordered_set>

namespace KilnhouseCore::SubtitleConverter {

// The subtitle formats kept as text.
const std::unordered_set<std::string>& textExtensions();

} // namespace KilnhouseCore::SubtitleConverter
