#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Rich-text documents through the text system; what other subsystems use of it.
namespace KilnhouseCore::DocumentConverter {

// The whole file as text, decoded by its detected encoding, else UTF-8, else Windows-1252.
std::string plainText(const std::filesystem::path& url);

// The HTML page imported (relative references against `base`, file references confined to it)
// and printed as a new PDF file at `url`.
void printHTML(std::string_view html, const std::filesystem::path& base, const std::filesystem::path& url);

} // namespace KilnhouseCore::DocumentConverter
