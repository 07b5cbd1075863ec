#pragma once

#include <cstdint>
#include <span>

#include "KilnhouseCore/Contributed/Contributed.h"

namespace KilnhouseCore {

// Four small raster formats: X bitmaps and pixmaps (C source text), QOI and type 0 WBMP.
class SmallRasterReader final : public ContributedReader {
  public:
    using ByteSpan = std::span<const std::uint8_t>;

    bool claims(std::string_view ext, ByteSpan head, const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, ByteSpan head) const override;
    std::optional<Platform::Bitmap> image(const std::filesystem::path& path,
                                          const std::shared_ptr<BakeJob>& job) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls,
                 const ConversionContext& context) const override;

    // The decoders, each over the whole file's bytes.
    static Platform::Bitmap qoi(ByteSpan data, const std::shared_ptr<BakeJob>& job);
    static Platform::Bitmap xbm(ByteSpan data, const std::shared_ptr<BakeJob>& job);
    static Platform::Bitmap xpm(ByteSpan data, const std::shared_ptr<BakeJob>& job);
    static Platform::Bitmap wbmp(ByteSpan data, const std::shared_ptr<BakeJob>& job);

    static const SmallRasterReader shared;
};

} // namespace KilnhouseCore
