#include "KilnhouseCore/Documents/OtherTextDocuments.h"

// The XML event adapter the document readers share.
namespace KilnhouseCore::MoreDocuments {

bool Mapper::parse(std::string_view document, std::size_t maxBytes) const {
    Platform::XMLEvents::Handlers handlers;
    if (onStart)
        handlers.onStart = [this](std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
            onStart(local(name), attributes);
        };
    if (onEnd)
        handlers.onEnd = [this](std::string_view name) { onEnd(local(name)); };
    if (onText)
        handlers.onText = onText;
    handlers.includeCDATA = true;
    return Platform::XMLEvents::parse(document, handlers, maxBytes);
}

std::string_view Mapper::local(std::string_view name) {
    std::string_view rest = name;
    while (!rest.empty() && rest.back() == ':')
        rest.remove_suffix(1);
    if (rest.empty())
        return name;
    const auto colon = rest.rfind(':');
    return colon == std::string_view::npos ? rest : rest.substr(colon + 1);
}

} // namespace KilnhouseCore::MoreDocuments
