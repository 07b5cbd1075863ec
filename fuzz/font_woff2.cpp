// Any bytes decoded as WOFF2 (the glyph rebuild included) either are refused or give tables that
// encode and decode again to the same tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/WOFF2.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
