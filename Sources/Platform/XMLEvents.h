#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A safe event reader for XML from outside: no external entities, no DTD loading, and by default
// documents that declare entities at all are refused (that closes both entity expansion attacks and
// XXE). Names arrive exactly as written: by default namespace processing is off, so "x:sheet" keeps
// its prefix.
namespace Platform::XMLEvents {

struct Attribute {
    std::string name;
    std::string value;
};
// In document order.
using Attributes = std::vector<Attribute>;

// The value of the attribute with exactly this name.
std::optional<std::string_view> attribute(const Attributes& attributes, std::string_view name);

// An element's name under namespace processing.
struct ElementName {
    std::string_view namespaceIRI; // empty when the element has none
    std::string_view local;
    std::string_view qualified; // as written, "rdf:Description"
};

struct Handlers {
    std::function<void(std::string_view name, const Attributes& attributes)> onStart;
    std::function<void(std::string_view name)> onEnd;
    // Adjacent character data is delivered in one piece, just before the next start or end tag.
    std::function<void(std::string_view text)> onText;
    // Readers that follow the office packages' convention ignore text inside CDATA sections.
    bool includeCDATA = true;

    // Namespace processing: names still arrive qualified as written ("rdf:about"), onStartElement
    // also gets the element's namespace IRI and local name, and xmlns attributes are not delivered.
    bool namespaces = false;
    std::function<void(const ElementName& name, const Attributes& attributes)> onStartElement;
    // Entities declared in the document itself are expanded, within expat's amplification limit (an
    // entity bomb fails the parse); a reference to an external entity fails it too, so nothing outside
    // the document is ever read.
    bool internalEntities = false;
};

// Parses the whole document, calling the handlers in document order. Returns false for a document
// over maxBytes (refused before any parsing), malformed XML, or one that declares entities (unless
// internalEntities allows them); events
// delivered before an error stand. An exception from a handler stops the parse and is rethrown.
bool parse(std::string_view document, const Handlers& handlers, std::size_t maxBytes);

// Puts up to `capacity` further bytes of a document into `buffer` and returns how many; 0 at its end.
using Reader = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// The same for a document read slice by slice straight into the parser's buffer, so it is never held
// whole; false too once the reader has delivered more than maxBytes. An exception from the reader
// stops the parse and passes through.
bool parse(const Reader& read, const Handlers& handlers, std::size_t maxBytes);

} // namespace Platform::XMLEvents
