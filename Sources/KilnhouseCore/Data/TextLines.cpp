/*
 * Cuts text into non-empty lines and finds where characters start and end, keeping joining marks
 * with the scalar before them. The lines are views, so the caller's text must outlive them.
 */
#include "KilnhouseCore/Data/TextLines.h"

#include "Platform/Graphemes.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"

namespace KilnhouseCore::TextLines {

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t at = 0;
    auto cut = [&](std::size_t end, std::size_t next) {
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = at = next;
    };
    while (at < text.size()) {
        if (const std::size_t length = Platform::lineBreakCharacterLength(text, at))
            cut(at, at + length);
        else
            ++at;
    }
    // The last line may have no break after it, so what remains is cut here.
    cut(text.size(), text.size());
    return lines;
}

bool isCharacter(std::string_view text, std::size_t at, char c) {
    if (at >= text.size() || text[at] != c)
        return false;
    // A following ASCII byte is taken as not joining, which saves decoding it.
    if (at + 1 >= text.size() || static_cast<unsigned char>(text[at + 1]) < 0x80)
        return true;
    return !Platform::extendsGrapheme(Platform::scalarAt(text, at + 1).first);
}

bool startsWithCharacters(std::string_view text, std::string_view characters) {
    if (!text.starts_with(characters))
        return false;
    // Each earlier character is followed by an ASCII one, so only the last can be joined by a
    // mark. The empty test keeps back() off an empty view.
    return characters.empty() || isCharacter(text, characters.size() - 1, characters.back());
}

std::size_t firstCharacterLength(std::string_view text) {
    if (text.empty())
        return 0;
    std::size_t end = Platform::scalarAt(text, 0).second;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) {
        const auto [next, length] = Platform::scalarAt(text, end);
        if (!Platform::extendsGrapheme(next))
            break;
        end += length;
    }
    return end;
}

std::size_t lastCharacterStart(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const auto [scalar, at] = Platform::scalarBefore(text, end);
        // For "ae" plus U+0301, the mark at 2 is stepped over and 1 is returned. A mark at offset
        // 0 has no base, so it starts the character.
        if (at == 0 || !Platform::extendsGrapheme(scalar))
            return at;
        end = at;
    }
    return 0;
}

} // namespace KilnhouseCore::TextLines
