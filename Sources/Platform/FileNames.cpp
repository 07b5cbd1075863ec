/*
 * Makes file names and paths readable as UTF-8 text. Lengths are counted in code points, by
 * skipping UTF-8 continuation bytes, so limits are neither bytes nor user-perceived characters.
 */
#include "Platform/FileNames.h"

#include <cstdint>

#include "Platform/Scalars.h"
#include "Platform/UTF8.h"

namespace Platform {

namespace {

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

} // namespace

std::string nameAsUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes))
        return std::string(bytes);
    std::string out;
    // A byte read as ISO 8859-1 takes at most two bytes in UTF-8.
    out.reserve(bytes.size() * 2);
    for (const char c : bytes)
        appendUTF8(out, static_cast<std::uint8_t>(c));
    return out;
}

std::string pathForSentence(std::string_view path, std::size_t limit) {
    const std::string text = lossyUTF8(path);
    if (characters(text) <= limit)
        return text;
    // Whole parts from the end while they fit.
    std::size_t start = text.size();
    std::size_t kept = 0;
    while (start > 0) {
        const std::size_t slash = text.rfind('/', start - 1);
        const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
        // The added one is the slash before the part. With limit 7, "aaa/bb/cc" keeps "/cc" (3)
        // and "/bb" (6); "aaa" would make 10, so the result is "…/bb/cc".
        const std::size_t length = characters(std::string_view(text).substr(from, start - from)) + 1;
        if (kept + length > limit)
            break;
        kept += length;
        start = slash == std::string::npos ? 0 : slash;
    }
    if (kept > 0)
        return "…" + text.substr(start);
    // The last part alone is too long: its last characters.
    std::size_t cut = text.size();
    // Each round backs up over continuation bytes to a lead byte, so the cut doesn't split a
    // character.
    for (std::size_t count = 0; cut > 0 && count < limit; ++count)
        do
            --cut;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80);
    return "…" + text.substr(cut);
}

} // namespace Platform
