#pragma once

#include <cstdint>
#include <filesystem>

#include "KilnhouseCore/Archives/ExtractionFolder.h"
#include "KilnhouseCore/Engine/BakeRecords.h"

// Disk images without mounting: Apple UDIF images (.dmg) read and written here, raw images (ISO,
// CD/DVD masters) as they are, contents through the archive library or 7-Zip.
namespace KilnhouseCore::DiskImages {

// A UDIF image's raw image (what a CD/DVD master holds) written to a new file at `target`. Chunks
// may be zero-filled, raw, zlib or bzip2. Throws " couldn't be opened. It may be encrypted or
// damaged." for anything it can't decode (encrypted, sparse, other compressions, broken tables).
void readUDIF(const std::filesystem::path& source, const std::filesystem::path& target,
              const ConversionContext& context, std::int64_t limit = 8589934592);

// A compressed read-only UDIF image (zlib and zero chunks, CRC32 checksums) of a raw image.
void writeUDZO(const std::filesystem::path& raw, const std::filesystem::path& target, const BakeJob* job);

// Whether the file ends in a UDIF trailer.
bool isUDIF(const std::filesystem::path& source);

// dmg from an ISO; iso (the raw image) or a ZIP of the contents from a dmg or another image.
void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
             const ConversionContext& context, Archives::Limits limits = {});

} // namespace KilnhouseCore::DiskImages
