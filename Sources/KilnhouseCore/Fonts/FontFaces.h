#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "KilnhouseCore/Fonts/FontConverter.h"

namespace KilnhouseCore {

class BakeJob;

// One sfnt face inside a larger buffer (an EOT's font data, a collection's face): strict validation,
// then a standalone font with fresh checksums. Nothing is repaired; the first fault names itself.
namespace FontFaces {

// A half-open byte range of the buffer.
struct Range {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool overlaps(const Range& other) const { return start < other.end && other.start < end; }
    bool empty() const { return start == end; }
};

struct Record {
    std::uint32_t tag = 0;
    Range range;
};

struct Face {
    std::uint32_t flavor = 0;
    Range directory;             // offset table and table records
    std::vector<Record> records; // directory order, DSIG left out
    std::int64_t size = 0;       // as a standalone font, DSIG and empty tables counted
};

inline constexpr std::int64_t maxFaceBytes = 67'108'864;

// count bytes (1 to 4) at offset, big-endian unless little.
std::uint32_t uint(std::span<const std::uint8_t> data, std::int64_t offset, int count, bool little = false);

// Validates the face whose offset table starts at offset; table offsets are absolute in data.
Face face(std::span<const std::uint8_t> data, std::int64_t offset);

// A standalone sfnt of the face: DSIG dropped, tables in tag order, fresh checksums and a whole-font
// checksum of 0xB1B0AFBA. Cancelled with the job between tables and every 16 KiB of a checksum.
FontConverter::Bytes rebuild(const Face& face, std::span<const std::uint8_t> bytes, const BakeJob* job);

} // namespace FontFaces

} // namespace KilnhouseCore
