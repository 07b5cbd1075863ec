#pragma once

#include "KilnhouseCore/Engine/ContributedReader.h"
#include "KilnhouseCore/Geo/Geo.h"

namespace KilnhouseCore {

// The size-limited loader of text map files (NMEA logs, OpenStreetMap XML).
namespace TextMapInput {
inline constexpr std::size_t maxBytes = 33'554'432;
// The whole file; more than 32 MiB fails with "Text maps larger than 32 MB aren't supported.".
std::string load(const std::filesystem::path& path);
} // namespace TextMapInput

// GPS receiver logs of NMEA 0183 sentences: checksummed GGA and RMC fixes become one track.
class NMEAReader final : public ContributedReader {
  public:
    bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls, const ConversionContext& context) const override;

    // Always one feature, named after the file's stem.
    static Geo::Features read(const std::filesystem::path& path, const BakeJob* job);
    // The same on text already loaded; `name` is the file name.
    static Geo::Features readText(std::string_view text, std::string_view name, const BakeJob* job);

    static const NMEAReader shared;
};

} // namespace KilnhouseCore
