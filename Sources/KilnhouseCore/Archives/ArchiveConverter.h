#pragma once

#include <cstdint>
#include <filesystem>

#include "KilnhouseCore/Engine/BakeRecords.h"

namespace KilnhouseCore::ArchiveConverter {

// Both limits are counted while extracting; declared sizes are never trusted.
inline constexpr std::int64_t maxItems = 100000;
inline constexpr std::int64_t maxExpandedBytes = 8589934592;

// Unpacks the archive into the folder (created), its members readable and writable by their owner,
// never outside the folder. With dropLinks, symbolic and hard links are left out. Throws
// BakeError::archive with the archive's sentences, BakeError::cancelled between members.
void extract(const std::filesystem::path& archive, const std::filesystem::path& folder,
             const ConversionContext& context, bool dropLinks);

} // namespace KilnhouseCore::ArchiveConverter
