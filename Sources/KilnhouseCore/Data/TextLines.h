#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// Line and character rules shared by the line-oriented settings and data readers. Texts are valid
// UTF-8; line breaks and white space are those of Platform::isLineBreak and Platform::isWhiteSpace.
namespace KilnhouseCore::TextLines {

// The non-empty lines of the text, split at every line break (CR LF gives an empty line between).
std::vector<std::string_view> nonEmptyLines(std::string_view text);

// Whether the byte at `at` is the ASCII character `c` standing as a character of its own: a mark
// joining it (as in a quote followed by a combining accent) makes it another character.
bool isCharacter(std::string_view text, std::size_t at, char c);
// Whether the text starts with these ASCII characters, each a character of its own.
bool startsWithCharacters(std::string_view text, std::string_view characters);

// The byte length of the first user-perceived character: one scalar and the marks joining it.
std::size_t firstCharacterLength(std::string_view text);
// The byte offset where the last user-perceived character starts (0 for an empty text).
std::size_t lastCharacterStart(std::string_view text);

} // namespace KilnhouseCore::TextLines
