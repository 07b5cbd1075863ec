#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Contributed/Contributed.h"
#include "KilnhouseCore/Models/ContributedMesh.h"

namespace KilnhouseCore {

// OFF polygon meshes and PCD and LAS point clouds; compressed LAS is recognised and refused.
class PointModelReader final : public ContributedReader {
  public:
    bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) const override;
    std::optional<std::vector<OutputFormat>> allowedRoutes(const SourceInfo& info) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls,
                 const ConversionContext& context) const override;

    static const PointModelReader shared;

    // The parsers, on the file's whole bytes; failures throw BakeError.
    static ContributedMesh off(std::string_view bytes, const BakeJob* job);
    static ContributedMesh pcd(std::string_view bytes, const BakeJob* job);
    static ContributedMesh las(std::string_view bytes, const BakeJob* job);
};

} // namespace KilnhouseCore
