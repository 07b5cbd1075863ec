#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "KilnhouseCore/Fonts/WOFF2.h"

// The encoder's side of the glyf/loca and hmtx transforms; the decoder's side is in WOFF2Glyphs.cpp.
namespace KilnhouseCore::WOFF2 {

struct GlyfTransform {
    Bytes table;                     // glyf with transform version 0; loca is stored empty
    std::vector<std::int16_t> xMins; // each glyph's xMin as a decoder rebuilds it, 0 for an empty glyph
};

// The transformed glyf of a TrueType font, or nothing when a glyph or loca can't be read back exactly,
// or the rebuilt tables wouldn't fit their limits: the font then keeps the null transform.
std::optional<GlyfTransform> transformGlyf(std::span<const std::uint8_t> glyf,
                                           std::span<const std::uint8_t> loca, std::size_t numGlyphs,
                                           int indexFormat);

// The transformed hmtx (version 1), or nothing when no side-bearing array equals the glyphs' xMin values,
// the table isn't exactly as long as its counts say, or its last two advances are the same.
std::optional<Bytes> transformHmtx(std::span<const std::uint8_t> hmtx, std::size_t numHMetrics,
                                   std::span<const std::int16_t> xMins);

} // namespace KilnhouseCore::WOFF2
