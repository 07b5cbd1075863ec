#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Fonts/FontConverter.h"

namespace KilnhouseCore {

// The WOFF 2.0 codec. Decoding takes single fonts with null-transformed tables, a transformed glyf/loca
// pair and a transformed hmtx; encoding transforms glyf, loca and hmtx where that can be undone exactly,
// and compresses everything as one Brotli stream.
namespace WOFF2 {

using Bytes = std::vector<std::uint8_t>;

// Tables in directory order with fresh checksums and a fitted head checkSumAdjustment.
FontConverter::Font decode(std::span<const std::uint8_t> data);
Bytes encode(std::uint32_t flavor, std::vector<FontConverter::Table> tables);

// The 63 table tags a flags byte can name by index.
const std::vector<std::uint32_t>& knownTags();
std::uint32_t tagValue(std::string_view text);

struct Glyphs {
    Bytes glyf;
    Bytes loca;
    std::vector<std::int16_t> xMins; // one per glyph, 0 for an empty one
};
// The plain glyf and loca tables of a transformed glyf table.
Glyphs reconstructGlyf(std::span<const std::uint8_t> table);
// The plain hmtx table of a transformed one; omitted side bearings are the glyphs' xMin values.
Bytes reconstructHmtx(std::span<const std::uint8_t> table, std::size_t numHMetrics,
                      std::span<const std::int16_t> xMins);

namespace testing {
Bytes base128(std::uint64_t value);
} // namespace testing

} // namespace WOFF2

} // namespace KilnhouseCore
