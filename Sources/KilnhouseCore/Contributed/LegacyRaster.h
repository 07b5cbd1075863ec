#pragma once

// The decoders of old raster formats no image library here reads: PCX, Windows cursors and animated
// cursors, and the first frame of Aseprite sprites. They share a bounded little-endian reader, one
// canvas-size rule and one reader shell (load, decode, export). Every failure is a BakeError::image
// with a complete sentence that names no file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Platform/Bitmap.h"

namespace KilnhouseCore::LegacyRaster {

using ByteSpan = std::span<const std::uint8_t>;

// Little-endian fields between `offset` and `end`, which may stop short of the data (one chunk).
// A read that doesn't fit throws "The image is truncated or has invalid lengths." and leaves
// `offset` where it was.
struct Bytes {
    ByteSpan data;
    std::int64_t offset = 0;
    std::int64_t end = 0;

    Bytes(ByteSpan data, std::int64_t offset, std::int64_t end) : data(data), offset(offset), end(end) {}
    explicit Bytes(ByteSpan data) : Bytes(data, 0, static_cast<std::int64_t>(data.size())) {}

    ByteSpan read(std::int64_t count);
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    void skip(std::int64_t count) { (void)read(count); }
    std::int64_t left() const { return end - offset; }
};

// Accepts 1 to 8192 per side and at most 16,000,000 pixels; else throws the dimensions sentence.
void dimensions(std::int64_t width, std::int64_t height);

Platform::Bitmap pcx(ByteSpan data, const std::shared_ptr<BakeJob>& job);

// The first entry of an icon or cursor directory, after every entry has been checked.
Platform::Bitmap cursor(ByteSpan data);
// Checks one entry's image data against its directory size: 32 for PNG data, else the bitmap's bits.
int validateIcon(ByteSpan data, std::int64_t width, std::int64_t height);
// A bitmap entry that validateIcon accepted.
Platform::Bitmap cursorBitmap(ByteSpan data, std::int64_t width, std::int64_t height);
// The bytes of the first icon frame of an animated cursor.
std::vector<std::uint8_t> ani(ByteSpan data, const std::shared_ptr<BakeJob>& job);

// The first frame of an Aseprite document, its normal layers composited.
Platform::Bitmap aseprite(ByteSpan data, const std::shared_ptr<BakeJob>& job);
// A zlib stream that must inflate to exactly `expected` bytes, its checksum verified.
std::vector<std::uint8_t> inflate(ByteSpan data, std::int64_t expected, const std::shared_ptr<BakeJob>& job);

// The reader shell shared by the PCX and Aseprite readers.
using Decoder = std::function<Platform::Bitmap(ByteSpan, const std::shared_ptr<BakeJob>&)>;
inline constexpr std::int64_t fileLimit = 67108864;
Platform::Bitmap decodeFile(const std::filesystem::path& path, const std::shared_ptr<BakeJob>& job,
                            const Decoder& decoder);
// False for a code format, so the engine's code writers take the file; otherwise every URL is written.
bool convertFile(const SourceInfo& info, std::span<const std::filesystem::path> urls,
                 const ConversionContext& context, const Decoder& decoder);

} // namespace KilnhouseCore::LegacyRaster
