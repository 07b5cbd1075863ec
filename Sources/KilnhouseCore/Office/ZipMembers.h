#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Reading single members of ZIP packages (office documents, e-books, archives) in-process.
namespace KilnhouseCore::ZipMembers {

// The bytes of the member named exactly `member`; none when it is absent, unreadable, or grows
// past maxBytes while it is being read. Never throws.
std::optional<std::string> read(const std::filesystem::path& zip, std::string_view member,
                                std::size_t maxBytes);

// What the reads of one package may inflate in all, counted while the bytes arrive.
struct Budget {
    std::size_t memberBytes;
    std::size_t packageBytes;
    std::size_t spent = 0;
};

using Members = std::map<std::string, std::string, std::less<>>;

// Every member whose name `wanted` accepts, read in one pass over the package (the first of duplicate
// names). None when the file isn't a readable ZIP package, holds too many members, or a wanted member
// fails to inflate or crosses the budget. Only regular files are opened. Never throws.
std::optional<Members> readAll(const std::filesystem::path& zip,
                               const std::function<bool(std::string_view name)>& wanted, Budget& budget);

} // namespace KilnhouseCore::ZipMembers
