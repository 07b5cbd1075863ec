#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading single members of ZIP packages (office documents, e-books, archives) in-process.
namespace KilnhouseCore {
class BakeJob;
}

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

// One walk over a package for readers that take several members at once.
struct Walk {
    // The most bytes of member names in all (a listing bigger than this isn't a package we read).
    std::size_t nameBytes = 33'554'432;
    // Cancels between blocks (BakeError::cancelled is thrown); without a job the walk stops at the
    // time limit and the members not yet read count as absent.
    const BakeJob* job = nullptr;
    std::chrono::milliseconds timeLimit = std::chrono::seconds(15);
};

// Walks the package once, in its directory's order: `cap(name)` is asked for every member and gives
// the most bytes to read of it (0 leaves it unread); `take(name, bytes)` receives each member read,
// with none when it failed to inflate or grew past its cap (a member absent). Only the first of
// duplicate names is read. Returns the member names in order, or none when the file isn't a readable
// ZIP package or its names outgrow `nameBytes`. Throws BakeError::cancelled when the job is cancelled,
// and whatever `take` throws.
std::optional<std::vector<std::string>>
walk(const std::filesystem::path& zip, const std::function<std::size_t(std::string_view name)>& cap,
     const std::function<void(std::string_view name, std::optional<std::string> bytes)>& take,
     const Walk& limits = {});

} // namespace KilnhouseCore::ZipMembers
