#pragma once

#include "KilnhouseCore/Engine/ContributedReader.h"
#include "KilnhouseCore/Geo/Geo.h"

namespace KilnhouseCore {

// OpenStreetMap XML extracts: tagged nodes become places and ways paths. Hard limits on depth, counts
// and sizes refuse hostile or oversized documents with one sentence.
class OSMXMLReader final : public ContributedReader {
  public:
    bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls, const ConversionContext& context) const override;

    static Geo::Features read(const std::filesystem::path& path, const BakeJob* job);
    // The same on text already loaded; `name` is the file name.
    static Geo::Features readText(std::string_view text, std::string_view name, const BakeJob* job);

    static const OSMXMLReader shared;
};

} // namespace KilnhouseCore
