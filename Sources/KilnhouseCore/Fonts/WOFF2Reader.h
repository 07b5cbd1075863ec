#pragma once

#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/ByteCursor.h"

namespace KilnhouseCore::WOFF2 {

// Every read of a WOFF2 file or of its glyph streams fails with the one WOFF2 sentence.
struct Damaged {
    [[noreturn]] void operator()() const {
        throw BakeError::document("This WOFF2 font is damaged or uses a feature that isn't supported.");
    }
};

class Reader : public Platform::ByteCursor<Damaged> {
  public:
    using ByteCursor::ByteCursor;

    [[noreturn]] static void fail() { Damaged{}(); }

    // 255UInt16.
    std::uint16_t u255() {
        const std::uint8_t code = u8();
        if (code == 253)
            return u16be();
        if (code == 254)
            return static_cast<std::uint16_t>(506 + u8());
        if (code == 255)
            return static_cast<std::uint16_t>(253 + u8());
        return code;
    }
};

} // namespace KilnhouseCore::WOFF2
