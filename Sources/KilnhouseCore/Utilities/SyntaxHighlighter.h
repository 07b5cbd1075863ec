#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "Platform/StyledText.h"

namespace KilnhouseCore::SyntaxHighlighter {

// Lower-case extensions of the source-code files the system treats as code.
const std::unordered_set<std::string>& codeExtensions();

// The monospaced system font the coloured text is set in.
inline constexpr std::string_view monospacedFamily = "DejaVu Sans Mono";

// The text as styled runs in the 10-point monospaced font: keywords, strings, numbers and comments
// coloured in one left-to-right pass, the comment syntax chosen by the lower-case extension. The runs
// hold exactly the given text. Texts over 2,000,000 UTF-16 units stay uncoloured.
Platform::StyledText highlight(std::string_view text, std::string_view ext);

} // namespace KilnhouseCore::SyntaxHighlighter
