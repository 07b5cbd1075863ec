#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// Pages, Numbers and Keynote don't exist on Linux: their documents are recognised, never converted.
namespace KilnhouseCore::IWorkBridge {

enum class App : std::uint8_t { pages, numbers, keynote };

std::string_view rawValue(App app); // "Pages", "Numbers", "Keynote"
const std::array<App, 3>& allCases();
// pages, numbers, key and keynote, in any letter case.
std::optional<App> app(std::string_view extension);
// Always false here.
bool installed(App app);

} // namespace KilnhouseCore::IWorkBridge
