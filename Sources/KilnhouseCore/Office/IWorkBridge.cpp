#include "KilnhouseCore/Office/IWorkBridge.h"

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "Platform/Text.h"

namespace KilnhouseCore::IWorkBridge {

std::string_view rawValue(App app) {
    switch (app) {
    case App::pages:
        return "Pages";
    case App::numbers:
        return "Numbers";
    case App::keynote:
        return "Keynote";
    }
    return "Pages";
}

const std::array<App, 3>& allCases() {
    static constexpr std::array<App, 3> cases = {App::pages, App::numbers, App::keynote};
    return cases;
}

std::optional<App> app(std::string_view extension) {
    const std::string ext = Platform::asciiLowercased(extension);
    if (ext == "pages")
        return App::pages;
    if (ext == "numbers")
        return App::numbers;
    if (ext == "key" || ext == "keynote")
        return App::keynote;
    return std::nullopt;
}

std::string_view fileExtension(App app) {
    switch (app) {
    case App::pages:
        return "pages";
    case App::numbers:
        return "numbers";
    case App::keynote:
        return "key";
    }
    return "pages";
}

bool installed(App) { return false; }

void convert(const std::filesystem::path&, App app, OutputFormat, const std::filesystem::path&,
             const ConversionContext&) {
    throw BakeError::document(std::string(rawValue(app)) + " isn't installed on this computer.");
}

} // namespace KilnhouseCore::IWorkBridge
