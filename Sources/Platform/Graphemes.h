#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

// User-perceived characters (extended grapheme clusters) of UTF-8 text.
namespace Platform {

// Whether the scalar joins the character before it (grapheme break property Extend, ZWJ or
// SpacingMark), so that a delimiter followed by it is no delimiter.
bool extendsGrapheme(char32_t scalar);

// The first `count` user-perceived characters of the text (all of it when it holds fewer).
std::string_view graphemePrefix(std::string_view text, std::size_t count);

// Calls `each(start, end)` with the byte range of every user-perceived character, in order.
void forEachGrapheme(std::string_view text, const std::function<void(std::size_t, std::size_t)>& each);

// The number of user-perceived characters of the text.
std::size_t graphemeCount(std::string_view text);

} // namespace Platform
