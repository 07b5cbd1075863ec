#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Fonts/FontConverter.h"

namespace KilnhouseCore {

// The WOFF 2.0 codec. Decoding takes single fonts with null-transformed tables or a transformed
// glyf/loca pair; encoding always uses the null transform and one Brotli stream.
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
};
// The plain glyf and loca tables of a transformed glyf table.
Glyphs reconstructGlyf(std::span<const std::uint8_t> table);

namespace testing {
Bytes base128(std::uint64_t value);
} // namespace testing

} // namespace WOFF2

} // namespace KilnhouseCore
