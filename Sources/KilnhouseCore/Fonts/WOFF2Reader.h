#pragma once

#include <span>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/WOFF2.h"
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

// Big-endian writes shared by the encoder and the rebuilds.
inline void put16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void put32(Bytes& out, std::uint32_t value) {
    put16(out, value >> 16);
    put16(out, value);
}

inline void append(Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The flags of a composite glyph's component that the glyph transform needs.
enum : std::uint16_t {
    argsAreWords = 0x0001,
    haveScale = 0x0008,
    moreComponents = 0x0020,
    haveXYScale = 0x0040,
    haveTwoByTwo = 0x0080,
    haveInstructions = 0x0100,
};

// The bytes of a component record after its flags: glyph index, arguments and transform.
inline std::size_t componentRest(std::uint16_t flags) {
    const std::size_t rest = 2 + (flags & argsAreWords ? 4 : 2);
    if (flags & haveScale)
        return rest + 2;
    if (flags & haveXYScale)
        return rest + 4;
    if (flags & haveTwoByTwo)
        return rest + 8;
    return rest;
}

} // namespace KilnhouseCore::WOFF2
