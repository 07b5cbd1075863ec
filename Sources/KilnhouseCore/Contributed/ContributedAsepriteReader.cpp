/*
 * Recognises Aseprite files and fills in their size from the header alone, while both preview and
 * conversion pass the same decoder to LegacyRaster, so they show the same picture.
 */
#include "KilnhouseCore/Contributed/ContributedAsepriteReader.h"

#include "KilnhouseCore/Contributed/LegacyRaster.h"

namespace KilnhouseCore {

namespace fs = std::filesystem;

const ContributedAsepriteReader ContributedAsepriteReader::shared;

bool ContributedAsepriteReader::claims(std::string_view ext, std::span<const std::uint8_t> head,
                                       const fs::path&) const {
    // The length test comes first, so the two signature bytes can be indexed without a further
    // check.
    return (ext == "ase" || ext == "aseprite") && head.size() >= 128 && head[4] == 0xE0 && head[5] == 0xA5;
}

void ContributedAsepriteReader::describe(SourceInfo& info, std::string_view,
                                         std::span<const std::uint8_t> head) const {
    info.family = FileFamily::image;
    info.detail = "Aseprite · first frame; normal raster layers";
    if (head.size() < 12)
        return;
    // Width and height are little-endian 16-bit values: bytes 0x40 0x01 give 64 + 256 = 320.
    // Nothing is decoded here.
    info.pixelWidth = head[8] | head[9] << 8;
    info.pixelHeight = head[10] | head[11] << 8;
}

std::optional<Platform::Bitmap> ContributedAsepriteReader::image(const fs::path& path,
                                                                 const std::shared_ptr<BakeJob>& job) const {
    return LegacyRaster::decodeFile(path, job, LegacyRaster::aseprite);
}

bool ContributedAsepriteReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                                        std::span<const fs::path> urls,
                                        const ConversionContext& context) const {
    return LegacyRaster::convertFile(source, urls, context, LegacyRaster::aseprite);
}

} // namespace KilnhouseCore
