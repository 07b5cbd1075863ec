/*
 * Recognises PCX files and reads their pixel size from the header without decoding. Decoding is
 * left to LegacyRaster: image returns a bitmap and convert writes the outputs, both passing the
 * same pcx decoder. No state is kept between calls.
 */
#include "KilnhouseCore/Contributed/ContributedPCXReader.h"

#include "KilnhouseCore/Contributed/LegacyRaster.h"

namespace KilnhouseCore {

namespace fs = std::filesystem;

const ContributedPCXReader ContributedPCXReader::shared;

bool ContributedPCXReader::claims(std::string_view ext, std::span<const std::uint8_t> head,
                                  const fs::path&) const {
    return ext == "pcx" && head.size() >= 128 && head[0] == 0x0A;
}

void ContributedPCXReader::describe(SourceInfo& info, std::string_view,
                                    std::span<const std::uint8_t> head) const {
    info.family = FileFamily::image;
    info.detail = "PCX raster";
    // The window corners end at byte 11, so a shorter head keeps its description but gets no size.
    if (head.size() < 12)
        return;
    // Low byte first: 0x7F 0x02 reads as 639.
    const auto word = [&head](std::size_t at) { return std::int64_t(head[at] | head[at + 1] << 8); };
    const std::int64_t xmin = word(4), ymin = word(6), xmax = word(8), ymax = word(10);
    if (xmax >= xmin && ymax >= ymin) {
        // Both corners are inside the picture, so 0 to 639 is 640 pixels wide.
        info.pixelWidth = xmax - xmin + 1;
        info.pixelHeight = ymax - ymin + 1;
    }
}

std::optional<Platform::Bitmap> ContributedPCXReader::image(const fs::path& path,
                                                            const std::shared_ptr<BakeJob>& job) const {
    return LegacyRaster::decodeFile(path, job, LegacyRaster::pcx);
}

bool ContributedPCXReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                                   std::span<const fs::path> urls, const ConversionContext& context) const {
    return LegacyRaster::convertFile(source, urls, context, LegacyRaster::pcx);
}

} // namespace KilnhouseCore
