#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Saved web pages: one MIME message holding the page and its resources.
namespace KilnhouseCore::MHTML {

// A saved web page: extension mht or mhtml and a MIME header in the first 2048 bytes.
bool isMHTML(std::span<const std::uint8_t> head, std::string_view ext);

} // namespace KilnhouseCore::MHTML
