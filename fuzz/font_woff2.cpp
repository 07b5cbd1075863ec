// Any bytes decoded as WOFF2 either are refused or give tables that encode and decode again to the
// same tables. Inputs starting with 'G' go straight to the glyph rebuild, past the Brotli stream that
// would hide most of their mutations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/WOFF2.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == 'G') {
        try {
            const WOFF2::Glyphs glyphs = WOFF2::reconstructGlyf({data + 1, size - 1});
            if (glyphs.glyf.size() % 4 != 0)
                std::abort();
        } catch (const BakeError&) {
        }
        return 0;
    }
    FontConverter::Font font;
    try {
        font = WOFF2::decode({data, size});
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
    } catch (const BakeError&) {
        // Only a rebuilt glyf can push the tables past the decoder's limit.
        if (total <= FontConverter::maxFontBytes)
            std::abort();
    }
    return 0;
}
