#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Documents of design and 3D applications that have no reader here, only a preview picture.
namespace KilnhouseCore::QuickLookPreview {

// Lower-case extension to the name of the application that makes such files.
const std::map<std::string, std::string, std::less<>>& apps();

// The application's name when ext (lower case) is one of apps() and the leading bytes (or, for a
// folder, the package rule) fit that application's files; none otherwise.
std::optional<std::string> app(std::string_view ext, std::span<const std::uint8_t> head, bool isDirectory);

} // namespace KilnhouseCore::QuickLookPreview
