// RDF/XML and OWL documents in the striped syntax: node elements, property elements, typed nodes and
// property attributes become statements. Parse types, datatypes, languages and bases are not read.

#include <optional>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "Platform/Text.h"
#include "Platform/XMLEvents.h"

namespace KilnhouseCore::MoreRecords {
namespace {

namespace XML = Platform::XMLEvents;


// Turns element events into statements with a stack of open elements. An entry with no subject is
// the rdf:RDF wrapper, one with a subject alone is a node, and one that also has a predicate is a
// property; the kind on top decides how the next element is read. Every path through start()
// pushes one entry, so end() can pop one.
class RDFXML {
  public:
    std::vector<Statement> triples;

    void start(const XML::ElementName& element, const XML::Attributes& attributes) {
        std::string iri = std::string(element.namespaceIRI) + std::string(element.local);
        if (element.qualified == "rdf:RDF" || iri.ends_with("#RDF")) {
            stack_.push_back({});
            return;
        }
        // Points into the stack, so it is read before the push_back calls below, which may move
        // the entries.
        Entry* top = stack_.empty() ? nullptr : &stack_.back();
        if (top && top->subject && !top->predicate) {
            // Directly inside a node, an element is a property. A literal or rdf:resource
            // statement waits until end(), when the text is complete.
            Entry property{top->subject, std::move(iri), {}, std::nullopt};
            if (const auto resource = XML::attribute(attributes, "rdf:resource"))
                property.resource = std::string(*resource);
            stack_.push_back(std::move(property));
            return;
        }
        // Counted for named nodes too: if the first node has rdf:about and the second has no name,
        // the second is _:n2.
        ++blank_;
        std::string subject;
        if (const auto about = XML::attribute(attributes, "rdf:about"))
            subject = *about;
        else if (const auto id = XML::attribute(attributes, "rdf:ID"))
            subject = "#" + std::string(*id);
        else
            subject = "_:n" + std::to_string(blank_);
        // A node inside a property is that property's object, so the link is made here and comes
        // before the node's own statements.
        if (top && top->subject && top->predicate)
            triples.push_back({*top->subject, *top->predicate, subject});
        if (!element.local.ends_with("Description"))
            triples.push_back({subject, std::string(rdfType), iri});
        for (const XML::Attribute& attribute : attributes)
            if (!attribute.name.starts_with("rdf:") && !attribute.name.starts_with("xmlns"))
                triples.push_back({subject, attribute.name, "\"" + attribute.value + "\""});
        stack_.push_back({std::move(subject), std::nullopt, {}, std::nullopt});
    }

    void text(std::string_view characters) {
        // Text can come in several pieces, so it is gathered on the innermost open element.
        if (!stack_.empty())
            stack_.back().text += characters;
    }

    void end() {
        if (stack_.empty())
            return;
        Entry entry = std::move(stack_.back());
        stack_.pop_back();
        if (entry.predicate && entry.subject) {
            // rdf:resource wins over text. With neither, a property makes no statement here: it is
            // either empty or its nested node already made one in start().
            if (entry.resource) {
                triples.push_back({std::move(*entry.subject), std::move(*entry.predicate), std::move(*entry.resource)});
                return;
            }
            const std::string_view trimmed = Platform::trimmedWithBreaks(entry.text);
            if (!trimmed.empty())
                triples.push_back(
                    {std::move(*entry.subject), std::move(*entry.predicate), "\"" + std::string(trimmed) + "\""});
            return;
        }
        // The white space around a nested node is no literal of the property that holds it.
        if (!stack_.empty() && stack_.back().predicate)
            stack_.back().text.clear();
    }

  private:
    struct Entry {
        std::optional<std::string> subject;
        std::optional<std::string> predicate;
        std::string text;
        std::optional<std::string> resource;
    };
    std::vector<Entry> stack_;
    std::int64_t blank_ = 0;
};

} // namespace

std::vector<Statement> rdfXMLTriples(Bytes bytes, std::string_view name) {
    RDFXML reader;
    XML::Handlers handlers;
    handlers.namespaces = true;
    handlers.internalEntities = true;
    handlers.onStartElement = [&](const XML::ElementName& element, const XML::Attributes& attributes) {
        reader.start(element, attributes);
    };
    handlers.onText = [&](std::string_view text) { reader.text(text); };
    handlers.onEnd = [&](std::string_view) { reader.end(); };
    const std::string_view document(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The data hub has already bounded the file's size.
    if (!XML::parse(document, handlers, document.size()))
        throw BakeError::document(std::string(name) + " isn't valid RDF/XML.");
    if (reader.triples.empty())
        throw BakeError::document(std::string(name) + " has no statements.");
    // A member isn't moved on return by itself; without the move the whole list would be copied.
    return std::move(reader.triples);
}

} // namespace KilnhouseCore::MoreRecords
