#include "KilnhouseCore/Office/IWorkBridge.h"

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

bool installed(App) { return false; }

} // namespace KilnhouseCore::IWorkBridge
