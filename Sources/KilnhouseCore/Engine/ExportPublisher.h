#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"

// Copies staged results beside their sources under free names; never overwrites anything.
namespace KilnhouseCore::ExportPublisher {

using Path = std::filesystem::path;

struct TrackedCopy {
    Path url;
    // Identity of the copy (device and inode) when it could be read; rollback removes only what still
    // matches.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identifier;
    // Where the staged file was when it was moved rather than copied; rollback puts it back there.
    std::optional<Path> movedFrom;
};

// What becomes of the staged files. A staging folder that the caller removes anyway gives its files
// up: they are moved with one exclusive rename each, and copied only where the file system can't
// (another volume, no exclusive rename).
enum class Staged { copied, moved };

// Publishes every staged item beside its source among inputs; returns the copies in order. Items
// inside the result's staging folder are moved out of it; the staging folder itself stays.
std::vector<Path> publish(const BakeResult& result, std::span<const Path> inputs);
// The one publishing routine: at most 100 files into one folder.
std::vector<TrackedCopy> publishTracked(std::span<const Path> files, const Path& folder,
                                        Staged staged = Staged::copied);
// Takes the copies back, last first, each only while its identity still matches: a moved file goes
// back where it was staged (removed when that place is taken), a copy is removed. Never throws.
void rollback(std::span<const TrackedCopy> publication) noexcept;
// The names the planned outputs will get beside their sources. Never throws.
std::vector<std::string> predictedNames(const BakePlan& plan, std::span<const Path> inputs);

} // namespace KilnhouseCore::ExportPublisher
