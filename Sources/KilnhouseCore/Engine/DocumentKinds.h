#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// The kinds of office and iWork documents as inspection, planning and the services name them; the
// programs that open them are Office's, reached through the office services.
namespace KilnhouseCore::OfficeEngine {

// How the office suite opens a document.
enum class Kind : std::uint8_t { text, sheet, slides, drawing };

std::string_view rawValue(Kind kind);
std::optional<Kind> kindFromRawValue(std::string_view raw);

// Lower-case input extension (without the dot) to the kind the suite opens it as.
const std::unordered_map<std::string, Kind>& extensions();

} // namespace KilnhouseCore::OfficeEngine

// Pages, Numbers and Keynote don't exist on Linux: their documents are recognised, never converted.
namespace KilnhouseCore::IWorkBridge {

enum class App : std::uint8_t { pages, numbers, keynote };

std::string_view rawValue(App app); // "Pages", "Numbers", "Keynote"
const std::array<App, 3>& allCases();
// pages, numbers, key and keynote, in any letter case.
std::optional<App> app(std::string_view extension);
// The extension of the application's own documents: "pages", "numbers", "key".
std::string_view fileExtension(App app);

} // namespace KilnhouseCore::IWorkBridge
