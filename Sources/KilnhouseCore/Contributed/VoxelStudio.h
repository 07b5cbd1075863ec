#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Models/ContributedMesh.h"

// What the voxel and 3D Studio readers share: the bounded file read, the little-endian chunk cursor and
// the hand-off of the decoded mesh to every destination.
namespace KilnhouseCore::VoxelStudio {

constexpr std::size_t fileLimit = 134'217'728;

// A regular file, never reached through a symbolic link, of at most 128 MiB.
std::string read(const std::filesystem::path& path);

// A read cursor over `data` that may not pass `end`.
struct Bytes {
    std::string_view data;
    std::size_t offset = 0;
    std::size_t end = 0;

    std::size_t remaining() const { return end - offset; }
    std::uint16_t u16();
    std::uint32_t u32();
    float f32() { return std::bit_cast<float>(u32()); }
};

using RGBA = std::array<std::uint8_t, 4>;
std::array<RGBA, 256> defaultPalette();

ContributedMesh voxel(const std::filesystem::path& path, const BakeJob* job);
ContributedMesh studio(const std::filesystem::path& path, const BakeJob* job);

// Runs `parser` and writes its mesh to every destination; false, reading nothing, for a format that
// isn't a mesh format.
bool convert(const SourceInfo& source, std::span<const std::filesystem::path> urls,
             const ConversionContext& context,
             ContributedMesh (*parser)(const std::filesystem::path&, const BakeJob*));

} // namespace KilnhouseCore::VoxelStudio
