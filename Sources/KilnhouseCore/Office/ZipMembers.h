#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Reading single members of ZIP packages (office documents, e-books, archives) in-process.
namespace KilnhouseCore::ZipMembers {

// The bytes of the member named exactly `member`; none when it is absent, unreadable, or grows
// past maxBytes while it is being read. Never throws.
std::optional<std::string> read(const std::filesystem::path& zip, std::string_view member,
                                std::size_t maxBytes);

} // namespace KilnhouseCore::ZipMembers
