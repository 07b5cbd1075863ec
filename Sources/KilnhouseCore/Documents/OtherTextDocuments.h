#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>

// Document formats the text system can't open (screenplays, notes, e-books, manual pages...), each read
// into one HTML page; for now the manual-page sniffing that inspection shares.
namespace KilnhouseCore::MoreDocuments {

// Lower-case extensions that name manual sections ("1" to "9", "1m", "3p", "n").
const std::unordered_set<std::string>& manSections();

// Whether the leading bytes look like roff manual source: a line among the first 40 of the first
// 512 bytes starts with a title or section macro.
bool isManual(std::span<const std::uint8_t> head);

} // namespace KilnhouseCore::MoreDocuments
