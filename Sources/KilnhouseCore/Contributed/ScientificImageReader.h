#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "KilnhouseCore/Contributed/Contributed.h"

namespace KilnhouseCore {

// FITS images (two-axis primary arrays) and single-file NIfTI-1 volumes, shown as 16-bit grey
// stretched between the smallest and largest finite sample; a NIfTI volume can also become a ZIP of
// every slice.
class ScientificImageReader final : public ContributedReader {
  public:
    using ByteSpan = std::span<const std::uint8_t>;

    // Slices of scaled samples in file order; a missing sample is NaN.
    struct Volume {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t depth = 1;
        std::vector<double> samples;

        // One slice as 16-bit grey; `range` gives the values shown black and white, none the volume's
        // own finite minimum and maximum.
        Platform::Bitmap image(std::int64_t slice, std::optional<std::pair<double, double>> range,
                               const std::shared_ptr<BakeJob>& job) const;
        // The smallest and largest finite sample.
        std::pair<double, double> finiteRange(const std::shared_ptr<BakeJob>& job) const;
    };

    bool claims(std::string_view ext, ByteSpan head, const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, ByteSpan head) const override;
    std::vector<OutputFormat> extraRoutes(const SourceInfo& info) const override;
    std::optional<Platform::Bitmap> image(const std::filesystem::path& path,
                                          const std::shared_ptr<BakeJob>& job) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls,
                 const ConversionContext& context) const override;

    static Volume read(const std::filesystem::path& path, const std::shared_ptr<BakeJob>& job);
    static Volume fits(ByteSpan bytes, const std::shared_ptr<BakeJob>& job);
    static Volume nifti(ByteSpan bytes, const std::shared_ptr<BakeJob>& job);

    static const ScientificImageReader shared;
};

} // namespace KilnhouseCore
