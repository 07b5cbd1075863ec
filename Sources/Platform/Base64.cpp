#include "Platform/Base64.h"

#include <array>
#include <cstdint>
#include <utility>

namespace Platform {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The value 0 to 63 of each alphabet character, `base64Padding` for "=", more for any other byte.
constexpr std::uint8_t base64Padding = 64;
constexpr std::array<std::uint8_t, 256> base64Values = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(base64Padding + 1);
    for (std::uint8_t i = 0; i < 26; ++i) {
        values['A' + i] = i;
        values['a' + i] = 26 + i;
    }
    for (std::uint8_t i = 0; i < 10; ++i)
        values['0' + i] = 52 + i;
    values['+'] = 62;
    values['/'] = 63;
    values['='] = base64Padding;
    return values;
}();

// The bytes with those of a last group of fewer than four digits; none for a single dangling digit.
std::optional<std::string> withLastGroup(std::string out, std::uint32_t group, int digits) {
    if (digits == 1)
        return std::nullopt;
    if (digits == 2)
        out += static_cast<char>(group >> 4);
    if (digits == 3) {
        out += static_cast<char>(group >> 10);
        out += static_cast<char>(group >> 2);
    }
    return out;
}

} // namespace

int base64DigitValue(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

std::string base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                    static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                    static_cast<std::uint8_t>(bytes[i + 2]);
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0)
        return out;
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2)
        group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
    out += '=';
    return out;
}

std::optional<std::string> fromBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int digits = 0;
    bool padded = false;
    for (const char c : text) {
        if (isSpace(c))
            continue;
        if (c == '=') {
            padded = true;
            continue;
        }
        const int value = base64DigitValue(c);
        if (value < 0 || padded)
            return std::nullopt;
        group = group << 6 | static_cast<std::uint32_t>(value);
        if (++digits == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            digits = 0;
        }
    }
    return withLastGroup(std::move(out), group, digits);
}

std::optional<std::string> fromLenientBase64(std::string_view text) {
    // One pass over what may be a 256 MB body: characters outside the alphabet are skipped, "=" ends
    // the data, and a digit after it or a lone last digit means the text doesn't decode. Whole groups
    // of four digits, the bulk of any body, are decoded at once; line breaks and padding go one by
    // one. The bytes collect in a small buffer, so the output is never zero-filled first.
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    char chunk[3 * 4096];
    std::size_t filled = 0;
    std::uint32_t group = 0;
    int digits = 0;
    bool padded = false;
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = at + text.size();
    while (at != end) {
        if (filled == sizeof chunk) {
            out.append(chunk, filled);
            filled = 0;
        }
        if (digits == 0 && !padded) {
            while (end - at >= 4 && filled < sizeof chunk) {
                const std::uint32_t a = base64Values[at[0]], b = base64Values[at[1]], c = base64Values[at[2]],
                                    d = base64Values[at[3]];
                if ((a | b | c | d) >= 64)
                    break;
                const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
                chunk[filled] = static_cast<char>(bits >> 16);
                chunk[filled + 1] = static_cast<char>(bits >> 8);
                chunk[filled + 2] = static_cast<char>(bits);
                filled += 3;
                at += 4;
            }
            if (at == end || filled == sizeof chunk)
                continue;
        }
        const std::uint8_t value = base64Values[*at++];
        if (value == base64Padding) {
            padded = true;
            continue;
        }
        if (value > base64Padding)
            continue;
        if (padded)
            return std::nullopt;
        group = group << 6 | value;
        if (++digits == 4) {
            chunk[filled] = static_cast<char>(group >> 16);
            chunk[filled + 1] = static_cast<char>(group >> 8);
            chunk[filled + 2] = static_cast<char>(group);
            filled += 3;
            group = 0;
            digits = 0;
        }
    }
    out.append(chunk, filled);
    return withLastGroup(std::move(out), group, digits);
}

} // namespace Platform
