#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace KilnhouseCore::GameAndWebArchives {

// Doom-engine lump archives: extension wad and an IWAD or PWAD signature.
bool isWAD(std::span<const std::uint8_t> head, std::string_view ext);
// Web archives begin with their version line.
bool isWARC(std::span<const std::uint8_t> head);

} // namespace KilnhouseCore::GameAndWebArchives
