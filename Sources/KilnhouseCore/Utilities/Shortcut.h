#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KilnhouseCore/Engine/OutputFormat.h"

// Web-link files: the address one holds, and an address written as a link file.
namespace KilnhouseCore::Shortcut {

// Files of this many bytes or more are never parsed.
inline constexpr std::size_t maxLinkBytes = 1048576;

// The address of a property-list, JSON, Internet-shortcut, desktop-entry or HTML-redirect file; none
// when there is none, when it holds control characters, or when the file can't be read. Never throws.
std::optional<std::string> link(const std::filesystem::path& path);

// Writes the address as an html, txt, webloc, urlShortcut or desktopEntry file at the new `target`.
void write(std::string_view address, std::string_view title, OutputFormat format,
           const std::filesystem::path& target);

// The value escaped for a desktop entry's string key: backslash, tab, line feed, carriage return.
std::string desktopEscaped(std::string_view value);

} // namespace KilnhouseCore::Shortcut
