/*
 * Declares a reader without fields whose methods are all const, so the one `shared` instance can
 * serve every caller. Contributed.cpp lists that instance by address.
 */
#pragma once

#include "KilnhouseCore/Contributed/Contributed.h"

namespace KilnhouseCore {

// Aseprite sprites: the first frame with its normal layers composited.
class ContributedAsepriteReader final : public ContributedReader {
  public:
    bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) const override;
    std::optional<Platform::Bitmap> image(const std::filesystem::path& path,
                                          const std::shared_ptr<BakeJob>& job) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls,
                 const ConversionContext& context) const override;

    // Defined in the .cpp; a second instance would behave the same but wouldn't be in the reader
    // list.
    static const ContributedAsepriteReader shared;
};

} // namespace KilnhouseCore
