/*
 * Converts between Unicode scalars and their encoded bytes: writing UTF-8, reading it forwards or
 * backwards, and turning UTF-16 into UTF-8. The UTF-8 readers answer a sequence that doesn't fit
 * with U+FFFD for a single byte, so a caller can keep stepping, while the UTF-16 conversion
 * rejects the whole input.
 */
#include "Platform/Scalars.h"

namespace Platform {

void appendUTF8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

// Needs at below text.size() and on the first byte of a sequence. The second value is the number
// of bytes to advance.
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return {lead, 1};
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (at + length > text.size())
        return {0xFFFD, 1};
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes.
    char32_t scalar = lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; ++i)
        scalar = (scalar << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {scalar, length};
}

std::optional<std::string> utf16ToUTF8(std::string_view bytes, bool littleEndian) {
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    auto unit = [&](std::size_t at) {
        const auto a = static_cast<unsigned char>(bytes[at]);
        const auto b = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char32_t>(littleEndian ? (b << 8 | a) : (a << 8 | b));
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t scalar = unit(i);
        // A low half is consumed together with its high half below, so one met here stands alone.
        if (scalar >= 0xDC00 && scalar <= 0xDFFF)
            return std::nullopt;
        if (scalar >= 0xD800 && scalar <= 0xDBFF) {
            if (i + 3 >= bytes.size())
                return std::nullopt;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            // D83D DE00 gives 0xF400 + 0x200 + 0x10000 = U+1F600.
            scalar = ((scalar - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
            i += 2;
        }
        appendUTF8(out, scalar);
    }
    return out;
}

// Needs end between 1 and text.size(). The second value is where the scalar starts, not its
// length: for the bytes E2 82 AC and end 3 it steps back to 0 and returns U+20AC with 0.
std::pair<char32_t, std::size_t> scalarBefore(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    const auto [scalar, length] = Platform::scalarAt(text, start);
    // The sequence found must end exactly at end; otherwise the last byte alone counts as U+FFFD.
    if (start + length != end)
        return {0xFFFD, end - 1};
    return {scalar, start};
}

} // namespace Platform
