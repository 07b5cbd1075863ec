#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

// Document formats the text system can't open (screenplays, notes, e-books, manual pages...), each read
// into one HTML page.
namespace KilnhouseCore::MoreDocuments {

// How every page of these readers starts, before any line feed of its own.
inline constexpr std::string_view pageOpening = R"(<html><head><meta charset="utf-8"></head><body>)";

// "&", "<", ">" and the double quote as "&amp;", "&lt;", "&gt;" and "&quot;"; nothing else.
std::string escaped(std::string_view text);
void appendEscaped(std::string& out, std::string_view text);

// Textile markup as one page: headings, paragraphs, quotes, code, footnotes, nested lists, pipe tables
// and inline phrases. Linear in the text's length; never fails.
std::string textile(std::string_view text);

// A roff manual page (man or mdoc) as one page: by mandoc when it is here and prints manual text, else
// by a small reader of our own. Throws "<name> has no manual text." when that finds next to nothing.
std::string manual(const std::filesystem::path& url);

// Lower-case extensions that name manual sections ("1" to "9", "1m", "3p", "n").
const std::unordered_set<std::string>& manSections();

// Whether the leading bytes look like roff manual source: a line among the first 40 of the first
// 512 bytes starts with a title or section macro.
bool isManual(std::span<const std::uint8_t> head);

} // namespace KilnhouseCore::MoreDocuments
