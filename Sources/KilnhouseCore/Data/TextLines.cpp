#include "KilnhouseCore/Data/TextLines.h"

#include "Platform/Graphemes.h"
#include "Platform/Scalars.h"

namespace KilnhouseCore::TextLines {

namespace {

bool isContinuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The scalar ending just before `end` and where it starts.
std::pair<char32_t, std::size_t> scalarBefore(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && isContinuation(text[start]))
        --start;
    const auto [scalar, length] = Platform::scalarAt(text, start);
    if (start + length != end)
        return {0xFFFD, end - 1};
    return {scalar, start};
}

template <class Test> std::string_view trimmedBy(std::string_view text, Test test) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto [scalar, length] = Platform::scalarAt(text, start);
        if (!test(scalar))
            break;
        start += length;
    }
    std::size_t end = text.size();
    while (end > start) {
        const auto [scalar, at] = scalarBefore(text, end);
        if (!test(scalar))
            break;
        end = at;
    }
    return text.substr(start, end - start);
}

} // namespace

bool isWhiteSpace(char32_t c) {
    // Tab and the space separators (general category Zs).
    return c == '\t' || c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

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
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x0A && byte <= 0x0D) {
            cut(at, at + 1);
        } else if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
            cut(at, at + 2);
        } else if (byte == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
            cut(at, at + 3);
        } else {
            ++at;
        }
    }
    cut(text.size(), text.size());
    return lines;
}

std::string_view trimmed(std::string_view text) {
    return trimmedBy(text, isWhiteSpace);
}

std::string_view trimmedWithBreaks(std::string_view text) {
    return trimmedBy(text, [](char32_t c) { return isWhiteSpace(c) || isLineBreak(c); });
}

bool isCharacter(std::string_view text, std::size_t at, char c) {
    if (at >= text.size() || text[at] != c)
        return false;
    if (at + 1 >= text.size() || static_cast<unsigned char>(text[at + 1]) < 0x80)
        return true;
    return !Platform::extendsGrapheme(Platform::scalarAt(text, at + 1).first);
}

bool startsWithCharacters(std::string_view text, std::string_view characters) {
    if (!text.starts_with(characters))
        return false;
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
        const auto [scalar, at] = scalarBefore(text, end);
        if (at == 0 || !Platform::extendsGrapheme(scalar))
            return at;
        end = at;
    }
    return 0;
}

} // namespace KilnhouseCore::TextLines
