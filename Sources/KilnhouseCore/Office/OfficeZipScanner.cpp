/*
 * Lists the members of a ZIP package and turns its XML into start and end events with text. A
 * reader sets onStart and onEnd before calling run; the handlers share the scanner's text buffer,
 * which a start tag empties and an end tag hands over without clearing.
 */
#include "KilnhouseCore/Office/OfficeZip.h"

#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Engine/BakeError.h"

namespace KilnhouseCore::OfficeZip {

std::vector<std::string> entries(const std::filesystem::path& path, const BakeJob* job) {
    try {
        auto names = ZipMembers::walk(
            path, [](std::string_view) { return std::size_t{0}; }, [](std::string_view, auto) {},
            {.job = job});
        return names ? std::move(*names) : std::vector<std::string>{};
    } catch (...) {
        return {}; // a cancelled listing is an empty one; the caller's own check reports the cancel
    }
}

bool Scanner::run(std::string_view document) {
    Platform::XMLEvents::Handlers handlers;
    handlers.includeCDATA = false;
    handlers.onStart = [this](std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
        text.clear();
        if (onStart)
            onStart(name, attributes);
    };
    // Appends because a parser may deliver one stretch of text in several pieces.
    handlers.onText = [this](std::string_view characters) { text += characters; };
    handlers.onEnd = [this](std::string_view name) {
        if (onEnd)
            onEnd(name, text);
    };
    return Platform::XMLEvents::parse(document, handlers, document.size());
}

// Cuts after the last colon; a name without one comes back whole. The result is a view into the
// argument and must not outlive it.
std::string_view localName(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

} // namespace KilnhouseCore::OfficeZip
