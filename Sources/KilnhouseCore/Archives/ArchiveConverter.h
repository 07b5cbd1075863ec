#pragma once

#include <cstdint>
#include <filesystem>

#include "KilnhouseCore/Archives/ExtractionFolder.h"
#include "KilnhouseCore/Engine/BakeRecords.h"

namespace KilnhouseCore::ArchiveConverter {

inline constexpr std::int64_t maxItems = 100000;
inline constexpr std::int64_t maxExpandedBytes = 8589934592;

// Unpacks any archive-like source (archives, installer packages, compressed streams, WAD, WARC,
// SoundFont banks, font suitcases) into the folder, which is created. Nothing lands outside it: a
// ".." entry, a write through a link the archive made or a hard link to a file the archive didn't
// make fails the unpacking. Items and bytes are counted against the limits as they are made, after
// the declared sizes of a listing were found within them. With dropLinks, links are left out.
// Throws BakeError::archive sentences, BakeError::cancelled between entries. Entries keep their
// modification times; `modes` receives the permissions that the disk doesn't hold as the archive did.
void extract(const std::filesystem::path& source, const std::filesystem::path& folder,
             const ConversionContext& context, bool dropLinks, Archives::Limits limits = {},
             Archives::Modes* modes = nullptr);

// Unpacks the source and writes its contents as a zip, 7z, tar, tar.gz, tar.xz or tar.bz2 file.
void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
             const ConversionContext& context, Archives::Limits limits = {});

// Writes the folder's top-level entries (sorted, ".DS_Store" left out) as an archive of one of the six
// formats. Links are stored as links, never followed. Entries keep their times and permissions (those
// in `modes` first), never set-id bits. Throws "Couldn't create …" on failure.
void pack(const std::filesystem::path& folder, const std::vector<std::string>& names,
          const std::filesystem::path& target, OutputFormat format, const BakeJob* job,
          const Archives::Modes* modes = nullptr);

} // namespace KilnhouseCore::ArchiveConverter
