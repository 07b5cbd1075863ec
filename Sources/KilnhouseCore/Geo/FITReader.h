#pragma once

#include "KilnhouseCore/Engine/ContributedReader.h"
#include "KilnhouseCore/Geo/Geo.h"

namespace KilnhouseCore {

// The GPS track of a FIT activity file: every message is checked for structure, record messages give
// the positions with their time and elevation. Claimed by ".FIT" at bytes 8 to 11, whatever the name.
class FITReader final : public ContributedReader {
  public:
    bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls, const ConversionContext& context) const override;

    // Always one feature, named after the file's stem.
    static Geo::Features read(const std::filesystem::path& path, const BakeJob* job);
    // The same on bytes in memory; `name` is the file name.
    static Geo::Features readBytes(std::string_view bytes, std::string_view name, const BakeJob* job);
    // CRC-16 of the FIT protocol (CRC-16/ARC).
    static std::uint16_t crc(std::string_view bytes, std::uint16_t start = 0);

    static const FITReader shared;
};

} // namespace KilnhouseCore
