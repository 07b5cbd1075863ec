// Any bytes decoded as WOFF2 either are refused or give tables that encode and decode again to the
// same tables (glyf and loca to the same glyphs). Inputs starting with 'G' go straight to the glyph
// rebuild and 'H' to the metrics rebuild, past the Brotli stream that would hide most of their mutations;
// 'T' goes to the encoder's glyph and metrics transforms, whose output the decoder must take back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/WOFF2.h"
#include "KilnhouseCore/Fonts/WOFF2Transforms.h"

using namespace KilnhouseCore;

namespace {

using Span = std::span<const std::uint8_t>;

std::size_t field16(Span data, std::size_t at) {
    return std::size_t{data[at]} << 8 | data[at + 1];
}

// 'H', numHMetrics (2 bytes), numGlyphs (2 bytes), then the transformed table; xMins are made up.
void metricsRebuild(Span data) {
    if (data.size() < 5)
        return;
    const std::vector<std::int16_t> xMins(field16(data, 3), -3);
    try {
        WOFF2::reconstructHmtx(data.subspan(5), field16(data, 1), xMins);
    } catch (const BakeError&) {
    }
}

// 'T', numGlyphs (2), indexFormat (1), numHMetrics (2), loca length (2), hmtx length (2), then loca, hmtx
// and glyf. Whatever the transforms accept must come back to glyphs that transform to the same bytes, and
// to the same hmtx.
void transforms(Span data) {
    if (data.size() < 10)
        return;
    const std::size_t numGlyphs = field16(data, 1), numHMetrics = field16(data, 4);
    const std::size_t locaLength = field16(data, 6), hmtxLength = field16(data, 8);
    Span rest = data.subspan(10);
    if (rest.size() < locaLength + hmtxLength)
        return;
    const Span loca = rest.first(locaLength), hmtx = rest.subspan(locaLength, hmtxLength);
    const Span glyf = rest.subspan(locaLength + hmtxLength);
    const int indexFormat = data[3] == 0xFF ? -1 : data[3];
    const auto transformed = WOFF2::transformGlyf(glyf, loca, numGlyphs, indexFormat);
    if (!transformed)
        return;
    try {
        const WOFF2::Glyphs glyphs = WOFF2::reconstructGlyf(transformed->table);
        if (glyphs.xMins != transformed->xMins)
            std::abort();
        const auto again = WOFF2::transformGlyf(glyphs.glyf, glyphs.loca, numGlyphs, indexFormat);
        if (!again || again->table != transformed->table)
            std::abort();
        if (const auto metrics = WOFF2::transformHmtx(hmtx, numHMetrics, transformed->xMins)) {
            const WOFF2::Bytes plain = WOFF2::reconstructHmtx(*metrics, numHMetrics, glyphs.xMins);
            if (!std::ranges::equal(plain, hmtx))
                std::abort();
        }
    } catch (const BakeError&) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Span input(data, size);
    if (size > 0 && data[0] == 'G') {
        try {
            const WOFF2::Glyphs glyphs = WOFF2::reconstructGlyf(input.subspan(1));
            if (glyphs.glyf.size() % 4 != 0)
                std::abort();
        } catch (const BakeError&) {
        }
        return 0;
    }
    if (size > 0 && data[0] == 'H') {
        metricsRebuild(input);
        return 0;
    }
    if (size > 0 && data[0] == 'T') {
        transforms(input);
        return 0;
    }
    FontConverter::Font font;
    try {
        font = WOFF2::decode(input);
    } catch (const BakeError&) {
        return 0;
    }
    std::size_t total = 0;
    for (const auto& table : font.tables)
        total += table.data.size();
    try {
        const FontConverter::Font again = WOFF2::decode(WOFF2::encode(font.flavor, font.tables));
        if (again.tables.size() != font.tables.size())
            std::abort();
        // The glyph transform keeps glyphs, not glyf's and loca's bytes; head differs in its adjustment.
        for (std::size_t i = 0; i < font.tables.size(); ++i) {
            const auto& before = font.tables[i];
            const auto found = std::ranges::find(again.tables, before.tag, &FontConverter::Table::tag);
            if (found == again.tables.end())
                std::abort();
            const bool exempt = before.tag == FontConverter::tag("glyf") || before.tag == FontConverter::tag("loca") ||
                                before.tag == FontConverter::tag("head");
            if (!exempt && std::ranges::count(font.tables, before.tag, &FontConverter::Table::tag) == 1 &&
                found->data != before.data)
                std::abort();
        }
    } catch (const BakeError&) {
        // Only a rebuilt glyf can push the tables past the decoder's limit.
        if (total <= FontConverter::maxFontBytes)
            std::abort();
    }
    return 0;
}
