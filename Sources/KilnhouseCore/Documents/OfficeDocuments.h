#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "Platform/AttributedText.h"

// Word-processing packages read into attributed text and written from it.
namespace KilnhouseCore::DocumentConverter {

// What a package may hold before it is refused, stated before anything is parsed.
namespace OfficeLimits {
inline constexpr std::size_t memberBytes = 256u << 20;   // one member, inflated
inline constexpr std::size_t packageBytes = 1024u << 20; // all members read, inflated
inline constexpr int tableDepth = 32;                    // tables inside tables
inline constexpr std::size_t tableCells = 200'000;       // rows times columns, all tables together
inline constexpr int elementDepth = 4096;                // XML elements inside one another
inline constexpr std::size_t paragraphs = 1'000'000;
inline constexpr std::size_t characters = 64u << 20;    // UTF-8 bytes of text
inline constexpr std::size_t pictures = 10'000;         // placed pictures, repeats counted
inline constexpr std::size_t pictureBytes = 512u << 20; // their bytes, repeats counted
} // namespace OfficeLimits

// An Office Open XML word-processing document: styles, numbering, tables, pictures, links and the
// title. Throws BakeError "<name> couldn't be read as a document." on anything unreadable or beyond
// the limits.
Platform::AttributedText readDOCX(const std::filesystem::path& path);

// An OpenDocument text: its common and automatic styles, headings, lists, tables, pictures, links and
// the title. Fails as readDOCX does.
Platform::AttributedText readODT(const std::filesystem::path& path);

// The text as a new Office Open XML document at `path`, titled `title` (the text's own title when empty).
// An existing file isn't replaced: that and any failed write throw "Couldn't create <name>.".
void writeDOCX(const Platform::AttributedText& text, const std::filesystem::path& path,
               std::string_view title);

} // namespace KilnhouseCore::DocumentConverter
