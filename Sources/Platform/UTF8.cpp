/*
 * Checks, repairs and decodes byte strings into UTF-8. The ASCII and validity checks pass plain
 * runs eight bytes at a time and look closer only at the rest. The validity check also decides
 * when repair can copy its input, when text of unknown encoding counts as UTF-8, and whether
 * percent-decoded text is accepted.
 */
#include "Platform/UTF8.h"

#include <cstdint>
#include <cstring>

#include "Platform/HexDigits.h"
#include "Platform/Scalars.h"

#include <unicode/utf8.h>

namespace Platform {

namespace {

// Whether the eight bytes at `data` are all ASCII. Most text is, and inspection checks every head of
// a batch more than once, so such runs are passed a word at a time.
bool eightASCII(const std::uint8_t* data) {
    std::uint64_t word;
    // Copying avoids an unaligned read, as callers pass addresses at any offset. The mask keeps
    // the top bit of each byte, so byte order doesn't matter.
    std::memcpy(&word, data, sizeof word);
    return (word & 0x8080808080808080ull) == 0;
}

} // namespace

bool isASCII(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t i = 0;
    while (i + 8 <= bytes.size() && eightASCII(data + i))
        i += 8;
    for (; i < bytes.size(); ++i)
        if (data[i] >= 0x80)
            return false;
    return true;
}

bool isValidUTF8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        // Tried again after each multi-byte character, so a long ASCII run is passed quickly
        // wherever it starts.
        if (i + 8 <= length && eightASCII(data + i)) {
            i += 8;
            continue;
        }
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

std::string lossyUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes))
        return std::string(bytes);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    std::string out;
    out.reserve(bytes.size() + 16);
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        // i moves on even when the bytes are ill-formed, so reading resumes after them: a, 0xFF, b
        // becomes a, U+FFFD, b.
        U8_NEXT(data, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::optional<std::string> decodedText(std::string bytes) {
    const std::string_view data = bytes;
    // The marks are tested before validity: a UTF-8 mark is itself valid and would stay in the
    // text, while a UTF-16 mark is not and would fall through to Windows-1252.
    if (data.starts_with("\xEF\xBB\xBF"))
        return isValidUTF8(data.substr(3)) ? bytes.substr(3) : lossyUTF8(data.substr(3));
    if (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF"))
        return utf16ToUTF8(data.substr(2), data[0] == '\xFF');
    if (isValidUTF8(data))
        return bytes;
    // Windows-1252's characters for 0x80-0x9F; the five unassigned bytes keep their C1 code.
    static const char16_t high[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    std::string out;
    out.reserve(data.size() * 2);
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        // 0x80 looks up high[0], U+20AC; 0xE9 lies outside the table and is its own code, U+00E9.
        appendUTF8(out, byte >= 0x80 && byte < 0xA0 ? high[byte - 0x80] : byte);
    }
    return out;
}

std::optional<std::string> percentDecodedBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexDigitValue(text[i + 1]), low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter A. Output isn't scanned again, so "%2541" gives
        // "%41".
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    auto out = percentDecodedBytes(text);
    // Checked on the whole result, since one character can span several escapes, as in "%C3%A9".
    if (out && !isValidUTF8(*out))
        return std::nullopt;
    return out;
}

} // namespace Platform
