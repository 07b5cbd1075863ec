#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// Pages, Numbers and Keynote don't exist on Linux: their documents are recognised, never converted.
namespace KilnhouseCore::IWorkBridge {

enum class App : std::uint8_t { pages, numbers, keynote };

std::string_view rawValue(App app); // "Pages", "Numbers", "Keynote"
const std::array<App, 3>& allCases();
// pages, numbers, key and keynote, in any letter case.
std::optional<App> app(std::string_view extension);
// The extension of the application's own documents: "pages", "numbers", "key".
std::string_view fileExtension(App app);
// Always false here.
bool installed(App app);

} // namespace KilnhouseCore::IWorkBridge

namespace KilnhouseCore {
class OutputFormat;
struct ConversionContext;
} // namespace KilnhouseCore

namespace KilnhouseCore::IWorkBridge {
// Fails with "<App> isn't installed on this computer.": the applications don't exist here.
[[noreturn]] void convert(const std::filesystem::path& source, App app, OutputFormat format,
                          const std::filesystem::path& destination, const ConversionContext& context);
} // namespace KilnhouseCore::IWorkBridge
