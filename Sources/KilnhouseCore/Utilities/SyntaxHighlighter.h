#pragma once

#include <string>
#include <unordered_set>

namespace KilnhouseCore::SyntaxHighlighter {

// Lower-case extensions of the source-code files the system treats as code.
const std::unordered_set<std::string>& codeExtensions();

} // namespace KilnhouseCore::SyntaxHighlighter
