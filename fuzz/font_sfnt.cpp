// Any bytes read as plain sfnt or WOFF 1.0 either are refused or give tables that lay out as an sfnt
// and a WOFF which read back to the same tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/FontConverter.h"

using namespace KilnhouseCore;
namespace Converter = FontConverter::testing;

namespace {

bool sameTables(const FontConverter::Font& a, const FontConverter::Font& b) {
    if (a.flavor != b.flavor || a.tables.size() != b.tables.size())
        return false;
    for (std::size_t i = 0; i < a.tables.size(); ++i)
        if (a.tables[i].tag != b.tables[i].tag || a.tables[i].data != b.tables[i].data)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    FontConverter::Font font;
    try {
        font = data[0] & 1 ? Converter::readWOFF(bytes) : Converter::readSFNT(bytes);
    } catch (const BakeError&) {
        return 0;
    }
    FontConverter::fitHeadAdjustment(font.flavor, font.tables);
    const auto sfnt = FontConverter::sfntData(font.flavor, font.tables);
    const auto woff = Converter::writeWOFF(font.flavor, font.tables);
    const auto fromSFNT = Converter::readSFNT(sfnt);
    const auto fromWOFF = Converter::readWOFF(woff);
    if (!sameTables(fromSFNT, fromWOFF))
        std::abort();
    return 0;
}
