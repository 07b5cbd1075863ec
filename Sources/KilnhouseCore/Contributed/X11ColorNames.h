#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// The colour names of the X Window System, which X pixmaps written by X-era tools use ("gray100",
// "LightSteelBlue"). Looked up without case and without blanks, as X does ("Light Blue" is "lightblue").
namespace KilnhouseCore::X11ColorNames {

std::optional<std::array<std::uint8_t, 3>> find(std::string_view name);

} // namespace KilnhouseCore::X11ColorNames
