/*
 * Recognises MagicaVoxel files by extension and signature and labels them as models. The
 * description is fixed text and doesn't look at the voxels; reading them is left to
 * VoxelStudio::convert, which gets the voxel format as its last argument.
 */
#include "KilnhouseCore/Contributed/ContributedVoxelReader.h"

#include "KilnhouseCore/Contributed/VoxelStudio.h"

namespace KilnhouseCore {

const ContributedVoxelReader ContributedVoxelReader::shared;

bool ContributedVoxelReader::claims(std::string_view ext, std::span<const std::uint8_t> head,
                                    const std::filesystem::path&) const {
    // The signature includes the trailing space, and the next four bytes hold the version, which
    // isn't checked here.
    return ext == "vox" && head.size() >= 8 && head[0] == 'V' && head[1] == 'O' && head[2] == 'X' &&
           head[3] == ' ';
}

void ContributedVoxelReader::describe(SourceInfo& info, std::string_view,
                                      std::span<const std::uint8_t>) const {
    info.family = FileFamily::model3D;
    info.detail = "MagicaVoxel · first model only; scene placement and materials omitted";
}

bool ContributedVoxelReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                                     std::span<const std::filesystem::path> urls,
                                     const ConversionContext& context) const {
    return VoxelStudio::convert(source, urls, context, VoxelStudio::voxel);
}

} // namespace KilnhouseCore
