#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A safe event reader for XML from outside: no external entities, no DTD loading, and documents that
// declare entities at all are refused (that closes both entity expansion attacks and XXE).
// Names arrive exactly as written: namespace processing is off, so "x:sheet" keeps its prefix.
namespace Platform::XMLEvents {

struct Attribute {
    std::string name;
    std::string value;
};
// In document order.
using Attributes = std::vector<Attribute>;

// The value of the attribute with exactly this name.
std::optional<std::string_view> attribute(const Attributes& attributes, std::string_view name);

struct Handlers {
    std::function<void(std::string_view name, const Attributes& attributes)> onStart;
    std::function<void(std::string_view name)> onEnd;
    // Adjacent character data is delivered in one piece, just before the next start or end tag.
    std::function<void(std::string_view text)> onText;
    // Readers that follow the office packages' convention ignore text inside CDATA sections.
    bool includeCDATA = true;
};

// Parses the whole document, calling the handlers in document order. Returns false for a document
// over maxBytes (refused before any parsing), malformed XML, or one that declares entities; events
// delivered before an error stand. An exception from a handler stops the parse and is rethrown.
bool parse(std::string_view document, const Handlers& handlers, std::size_t maxBytes);

} // namespace Platform::XMLEvents
