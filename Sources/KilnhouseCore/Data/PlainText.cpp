/*
 * Turns the bytes of a file into UTF-8 text by trying decoders in a fixed order and keeping the
 * first result. A decoder gives the whole text or none, so a failed attempt leaves nothing behind
 * and the next one starts again from the same bytes, mark included. Windows-1252 has to come last:
 * only five byte values stop it, so it would take most UTF-8 files as well and garble their
 * accented letters.
 */
#include "KilnhouseCore/Data/PlainText.h"

#include <array>
#include <cstdint>
#include <optional>

#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/FileSystem.h"
#include "Platform/Scalars.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

namespace {

// Puts the first byte of the result in the highest place whatever the order in the file: with
// little set, the index runs backwards from the unit's last byte. The bytes 3D D8 read as
// little-endian give 0xD83D. Callers make sure that at + width stays within data.
std::uint32_t codeUnit(std::string_view data, std::size_t at, std::size_t width, bool little) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // Without the cast a signed char such as 0xD8 would widen with its upper bits set and
        // spoil value.
        const auto byte = static_cast<unsigned char>(data[at + (little ? width - 1 - i : i)]);
        value = value << 8 | byte;
    }
    return value;
}

// Strict UTF-16: an odd length or an unpaired surrogate rejects the whole file.
std::optional<std::string> fromUTF16(std::string_view data, bool little) {
    if (data.size() % 2)
        return std::nullopt;
    std::string out;
    // Enough for the worst case: a two-byte unit takes at most three bytes in UTF-8, and a
    // four-byte pair takes four.
    out.reserve(data.size() * 3 / 2);
    for (std::size_t at = 0; at < data.size(); at += 2) {
        const std::uint32_t u = codeUnit(data, at, 2, little);
        // A low surrogate met here has no high one before it, since pairs are consumed together
        // below.
        if (u >= 0xDC00 && u < 0xE000)
            return std::nullopt;
        if (u >= 0xD800 && u < 0xDC00) {
            if (at + 4 > data.size())
                return std::nullopt;
            const std::uint32_t low = codeUnit(data, at + 2, 2, little);
            if (low < 0xDC00 || low >= 0xE000)
                return std::nullopt;
            // Each half carries ten bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            Platform::appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            at += 2;
        } else {
            Platform::appendUTF8(out, u);
        }
    }
    return out;
}

std::optional<std::string> fromUTF32(std::string_view data, bool little) {
    if (data.size() % 4)
        return std::nullopt;
    std::string out;
    out.reserve(data.size());
    for (std::size_t at = 0; at < data.size(); at += 4) {
        const std::uint32_t c = codeUnit(data, at, 4, little);
        // Surrogates are refused too: they are code points but not characters, and UTF-8 has no
        // valid form for them.
        if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
            return std::nullopt;
        Platform::appendUTF8(out, c);
    }
    return out;
}

// The encoding a byte-order mark names, the rest decoded strictly in it; none without a mark or when
// the rest doesn't decode. UTF-32 marks are tested first: UTF-32LE's begins with UTF-16LE's.
std::optional<std::string> byMark(std::string_view data) {
    // The length is spelled out because the mark holds zero bytes, which would end a plain
    // literal. A failure here doesn't return: the same four bytes also open a UTF-16LE text whose
    // first character is U+0000, so the UTF-16 test below gets its turn.
    if (data.starts_with(std::string_view("\xFF\xFE\0\0", 4)))
        if (auto text = fromUTF32(data.substr(4), true))
            return text;
    if (data.starts_with(std::string_view("\0\0\xFE\xFF", 4)))
        return fromUTF32(data.substr(4), false);
    if (data.starts_with("\xEF\xBB\xBF")) {
        if (!Platform::isValidUTF8(data.substr(3)))
            return std::nullopt;
        return std::string(data.substr(3));
    }
    if (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF"))
        return fromUTF16(data.substr(2), data[0] == '\xFF');
    return std::nullopt;
}

// Windows-1252; its five unassigned bytes reject the file.
std::optional<std::string> fromWindows1252(std::string_view data) {
    static constexpr std::array<char16_t, 32> high = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    out.reserve(data.size() * 2);
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        char32_t decoded = byte;
        // Outside 0x80 to 0x9F the byte is already its code point, so 0xE9 stays U+00E9, while
        // 0x80 becomes high[0], U+20AC.
        if (byte >= 0x80 && byte < 0xA0) {
            decoded = high[byte - 0x80];
            if (decoded == 0)
                return std::nullopt;
        }
        Platform::appendUTF8(out, decoded);
    }
    return out;
}

} // namespace

// One read; then the byte-order mark's encoding, strict UTF-8 and Windows-1252, the first that decodes.
std::string PlainText::read(const std::filesystem::path& path) {
    const std::string failure = path.filename().string() + " isn't readable text.";
    std::optional<std::string> bytes = Platform::regularFileBytes(path, maxBytes);
    if (!bytes)
        throw BakeError::document(failure);
    if (auto text = byMark(*bytes))
        return std::move(*text);
    if (Platform::isValidUTF8(*bytes))
        return std::move(*bytes);
    if (auto text = fromWindows1252(*bytes))
        return std::move(*text);
    throw BakeError::document(failure);
}

} // namespace KilnhouseCore
