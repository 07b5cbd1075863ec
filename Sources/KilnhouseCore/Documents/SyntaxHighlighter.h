#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/StyledText.h"

namespace KilnhouseCore::SyntaxHighlighter {

// Lower-case extensions of the source-code files the system treats as code.
const std::unordered_set<std::string>& codeExtensions();

// The monospaced system font the coloured text is set in.
inline constexpr std::string_view monospacedFamily = "DejaVu Sans Mono";

enum class Role : std::uint8_t { plain, keyword, string, number, comment };

// One coloured stretch, counted in UTF-16 code units as the text systems that draw it count.
struct Range {
    std::size_t location = 0;
    std::size_t length = 0;
    Role role = Role::plain;
    std::uint32_t colour = 0; // 0xRRGGBB
    bool italic = false;
};

// 0xRRGGBB of the role; plain is the colour of the whole text.
std::uint32_t colour(Role role);

// The keywords, strings, numbers and comments of the text in one left-to-right pass, in order and
// apart; the rest of the text is plain. None past 2,000,000 UTF-16 units.
std::vector<Range> ranges(std::string_view text, std::string_view ext);

// The text as styled runs in the 10-point monospaced font: keywords, strings, numbers and comments
// coloured in one left-to-right pass, the comment syntax chosen by the lower-case extension. The runs
// hold exactly the given text. Texts over 2,000,000 UTF-16 units stay uncoloured.
Platform::StyledText highlight(std::string_view text, std::string_view ext);

} // namespace KilnhouseCore::SyntaxHighlighter
