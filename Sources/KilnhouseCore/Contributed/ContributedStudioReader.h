/*
 * Declares the reader that claims 3DS files, describes them as models and converts them. Its
 * methods are const and it has no data members of its own, so the one shared instance carries
 * nothing between conversions.
 */
#pragma once

#include "KilnhouseCore/Contributed/Contributed.h"

namespace KilnhouseCore {

// 3D Studio static triangle meshes.
class ContributedStudioReader final : public ContributedReader {
  public:
    bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls,
                 const ConversionContext& context) const override;

    static const ContributedStudioReader shared;
};

} // namespace KilnhouseCore
