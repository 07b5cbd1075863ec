#pragma once

#include "KilnhouseCore/Contributed/Contributed.h"

namespace KilnhouseCore {

// ASCII DXF: a two-dimensional drawing (SVG, PDF, PNG) or a polygon mesh (OBJ and the 3D formats).
class DXFReader final : public ContributedReader {
  public:
    bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) const override;
    std::vector<OutputFormat> extraRoutes(const SourceInfo& info) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls,
                 const ConversionContext& context) const override;

    static const DXFReader shared;
};

} // namespace KilnhouseCore
