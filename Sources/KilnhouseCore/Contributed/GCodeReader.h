#pragma once

#include "KilnhouseCore/Contributed/Contributed.h"

namespace KilnhouseCore {

// G-code toolpaths of 3D-printer slicers: the XY path drawn as SVG, PDF or PNG, extruding moves solid
// and every other move faint. Commands whose effect on the path isn't modelled fail the conversion.
class GCodeReader final : public ContributedReader {
  public:
    bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) const override;
    std::vector<OutputFormat> extraRoutes(const SourceInfo& info) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls,
                 const ConversionContext& context) const override;

    static const GCodeReader shared;
};

} // namespace KilnhouseCore
