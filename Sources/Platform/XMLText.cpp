/*
 * Escapes UTF-8 text for XML and for HTML. The XML side goes scalar by scalar: ASCII is handled on
 * the spot, the rest passes through decode, and isXMLCharacter decides what may stay. The HTML
 * side goes byte by byte and never decodes.
 */
#include "Platform/XMLText.h"

#include <cstdint>

namespace Platform {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The scalar at `at` and its length, or length 0 for an invalid sequence (overlong forms,
// surrogates and values past U+10FFFF included).
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    std::size_t length = 0;
    char32_t scalar = 0;
    char32_t minimum = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and bytes from 0x80 to 0xBF only continue a
    // sequence, so neither counts as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        minimum = 0x10000;
    } else {
        return {0, 0};
    }
    // `at` must lie inside the text, or this subtraction would wrap around.
    if (text.size() - at < length)
        return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<std::uint8_t>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return {0, 0};
        // E2 82 AC goes 0x2, 0x82, 0x20AC: the euro sign.
        scalar = scalar << 6 | (next & 0x3F);
    }
    // The minimum catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
    // 0x800.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
        return {0, 0};
    return {scalar, length};
}

} // namespace

bool isXMLCharacter(char32_t scalar) {
    if (scalar < 0x20)
        return scalar == 0x09 || scalar == 0x0A || scalar == 0x0D;
    if (scalar <= 0xD7FF)
        return true;
    if (scalar >= 0xE000 && scalar <= 0xFFFD)
        return true;
    return scalar >= 0x10000 && scalar <= 0x10FFFF;
}

void appendXMLEscaped(std::string& out, std::string_view text, bool keepCarriageReturns) {
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (static_cast<std::uint8_t>(c) < 0x80) {
            ++i;
            if (c == '&')
                out += "&amp;";
            else if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else if (c == '"')
                out += "&quot;";
            else if (c == '\r' && keepCarriageReturns)
                out += "&#13;";
            else if (isXMLCharacter(static_cast<char32_t>(c)))
                out += c;
            else
                out += replacement;
            continue;
        }
        const auto [scalar, length] = decode(text, i);
        if (length == 0) {
            out += replacement;
            // Only one byte is skipped, so nothing valid after it is lost: E2 82 41 becomes two
            // replacements and "A".
            ++i;
            continue;
        }
        // U+FFFE and U+FFFF decode properly but aren't allowed; each gives one replacement for its
        // three bytes.
        if (isXMLCharacter(scalar))
            out.append(text.substr(i, length));
        else
            out += replacement;
        i += length;
    }
}

std::string xmlEscaped(std::string_view text) {
    std::string out;
    appendXMLEscaped(out, text);
    return out;
}

void appendHTMLEscaped(std::string& out, std::string_view text, bool quotes) {
    // Bytewise is enough, since every byte of a multi-byte UTF-8 character is 0x80 or above and
    // can't match a case.
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += quotes ? "&quot;" : "\"";
            break;
        default:
            out += c;
        }
    }
}

std::string htmlEscaped(std::string_view text) {
    std::string out;
    // An eighth more than the text leaves room for some entities before the string has to grow.
    out.reserve(text.size() + text.size() / 8);
    appendHTMLEscaped(out, text);
    return out;
}

} // namespace Platform
