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
};

// Publishes every staged item beside its source among inputs; returns the copies in order.
std::vector<Path> publish(const BakeResult& result, std::span<const Path> inputs);
// The one copying routine: at most 100 files into one folder.
std::vector<TrackedCopy> publishTracked(std::span<const Path> files, const Path& folder);
// Removes the copies, last first, each only while its identity still matches. Never throws.
void rollback(std::span<const TrackedCopy> publication) noexcept;
// The names the planned outputs will get beside their sources. Never throws.
std::vector<std::string> predictedNames(const BakePlan& plan, std::span<const Path> inputs);

} // namespace KilnhouseCore::ExportPublisher
