/*
 * Recognises 3D Studio files by extension and opening bytes and labels them as models. The mesh
 * work happens in VoxelStudio::convert, which is told by its last argument to read this format.
 */
#include "KilnhouseCore/Contributed/ContributedStudioReader.h"

#include "KilnhouseCore/Contributed/VoxelStudio.h"

namespace KilnhouseCore {

const ContributedStudioReader ContributedStudioReader::shared;

bool ContributedStudioReader::claims(std::string_view ext, std::span<const std::uint8_t> head,
                                     const std::filesystem::path&) const {
    // A 3DS file opens with chunk id 0x4D4D and a four-byte length, hence six bytes at least.
    return ext == "3ds" && head.size() >= 6 && head[0] == 0x4D && head[1] == 0x4D;
}

void ContributedStudioReader::describe(SourceInfo& info, std::string_view,
                                       std::span<const std::uint8_t>) const {
    info.family = FileFamily::model3D;
    info.detail = "3D Studio · static meshes; materials omitted";
}

bool ContributedStudioReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                                      std::span<const std::filesystem::path> urls,
                                      const ConversionContext& context) const {
    return VoxelStudio::convert(source, urls, context, VoxelStudio::studio);
}

} // namespace KilnhouseCore
