#pragma once

#include <filesystem>

#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Engine/BakeRecords.h"

// BitTorrent metainfo files (bencoding) as structured data.
namespace KilnhouseCore::Torrent {

// Files above this many bytes are refused.
inline constexpr std::uintmax_t maxBytes = 67108864;

// The file's first value: dictionaries as objects in file order, integers as their text, byte strings
// as text when UTF-8, else as lower-case hex; "pieces" becomes a count of its SHA-1 hashes.
// Throws BakeError::document sentences.
DataValue read(const std::filesystem::path& path);

// The file written in a data format (JSON, YAML …).
void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
             const ConversionContext& context);

} // namespace KilnhouseCore::Torrent
