#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Text files of unknown encoding, as every reader of plain text takes them.
namespace KilnhouseCore::PlainText {

// As large as the RTF and XML documents the document readers take whole.
inline constexpr std::uint64_t maxBytes = 536870912;

// The whole file as text: by its byte-order mark, else as strict UTF-8, else as Windows-1252; the
// text exactly as decoded. A file past maxBytes fails as unreadable.
std::string read(const std::filesystem::path& path);

} // namespace KilnhouseCore::PlainText
