/*
 * Passes XML parser events on to a reader's callbacks with the prefix cut from each element name,
 * and leaves unset the handlers for which the reader gave no callback.
 */
#include "KilnhouseCore/Documents/MoreDocumentsXML.h"

namespace KilnhouseCore::MoreDocuments {

std::string_view localName(std::string_view name) {
    // Trailing colons are skipped before the search: in "a:b:" the end moves to 3, the last colon
    // before it is at 1, and "b" remains.
    std::size_t end = name.size();
    while (end > 0 && name[end - 1] == ':')
        --end;
    if (end == 0)
        return name;
    const std::size_t colon = name.rfind(':', end - 1);
    return colon == std::string_view::npos ? name.substr(0, end) : name.substr(colon + 1, end - colon - 1);
}

bool XMLMapper::parse(std::string_view document) const {
    Platform::XMLEvents::Handlers handlers;
    if (onStart)
        handlers.onStart = [this](std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
            onStart(localName(name), attributes);
        };
    if (onText)
        handlers.onText = onText;
    if (onEnd)
        handlers.onEnd = [this](std::string_view name) { onEnd(localName(name)); };
    // The callers have checked the file's size already.
    return Platform::XMLEvents::parse(document, handlers, document.size());
}

} // namespace KilnhouseCore::MoreDocuments
