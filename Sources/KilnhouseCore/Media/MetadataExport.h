#pragma once

// The `metadata` output: one JSON report about one source file.
#include <filesystem>

#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace KilnhouseCore::MetadataExport {

// Writes the report as a new file; an existing destination is never replaced.
void convert(const SourceInfo& source, const std::filesystem::path& destination,
             const ConversionContext& context);

// The report's text: keys sorted at every level, pretty-printed, one final line feed.
std::string serialise(DataValue report);

// At most 64 bytes as lower-case hexadecimal, longer blobs as "<N bytes>".
DataValue bytesValue(const void* data, std::size_t size);

} // namespace KilnhouseCore::MetadataExport
