#include "Platform/XMLEvents.h"

// Debian's expat is built with DTD support; the header declares the entity limits only when told so.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include <algorithm>
#include <exception>
#include <memory>

namespace Platform::XMLEvents {
namespace {

// Expat takes lengths as int; large documents go in slices.
constexpr std::size_t sliceBytes = 1 << 20;
// Between the parts of a name under namespace processing; a character XML never allows in a name or IRI.
constexpr char namespaceSeparator = '\x01';
// Expanded entities may make the document at most this many times its size. Documents that abbreviate
// IRIs with entities stay far below; expat's own default (100) lets a 64 MB file grow to gigabytes.
constexpr float maxAmplification = 25.0F;

struct State {
    XML_Parser parser = nullptr;
    const Handlers* handlers = nullptr;
    std::string text;
    bool inCDATA = false;
    bool refused = false;
    std::exception_ptr failure;
    Attributes attributes;
    std::string qualified;
};

// The parts of a name "IRI<sep>local<sep>prefix" (or "IRI<sep>local", or "local") and the name as
// written, kept in `qualified`.
ElementName splitName(std::string_view name, std::string& qualified) {
    const std::size_t first = name.find(namespaceSeparator);
    if (first == std::string_view::npos) {
        qualified.assign(name);
        return {{}, name, qualified};
    }
    const std::string_view iri = name.substr(0, first);
    std::string_view local = name.substr(first + 1);
    const std::size_t second = local.find(namespaceSeparator);
    if (second == std::string_view::npos) {
        qualified.assign(local);
        return {iri, local, qualified};
    }
    const std::string_view prefix = local.substr(second + 1);
    local = local.substr(0, second);
    qualified.assign(prefix).append(":").append(local);
    return {iri, local, qualified};
}

std::string qualifiedName(std::string_view name) {
    std::string qualified;
    splitName(name, qualified);
    return qualified;
}

void stop(State& state) {
    XML_StopParser(state.parser, XML_FALSE);
}

// Handlers run inside expat's C frames, so exceptions are caught here and rethrown after the parse.
template <typename Body> void guarded(State& state, Body body) {
    if (state.failure)
        return;
    try {
        body();
    } catch (...) {
        state.failure = std::current_exception();
        stop(state);
    }
}

void flushText(State& state) {
    if (state.text.empty())
        return;
    if (state.handlers->onText)
        state.handlers->onText(state.text);
    state.text.clear();
}

void XMLCALL startElement(void* data, const XML_Char* name, const XML_Char** atts) {
    auto& state = *static_cast<State*>(data);
    guarded(state, [&] {
        flushText(state);
        const Handlers& handlers = *state.handlers;
        if (!handlers.onStart && !handlers.onStartElement)
            return;
        state.attributes.clear();
        for (const XML_Char** pair = atts; pair[0] != nullptr; pair += 2)
            state.attributes.push_back({handlers.namespaces ? qualifiedName(pair[0]) : pair[0], pair[1]});
        if (!handlers.namespaces) {
            if (handlers.onStart)
                handlers.onStart(name, state.attributes);
            return;
        }
        const ElementName element = splitName(name, state.qualified);
        if (handlers.onStartElement)
            handlers.onStartElement(element, state.attributes);
        if (handlers.onStart)
            handlers.onStart(element.qualified, state.attributes);
    });
}

void XMLCALL endElement(void* data, const XML_Char* name) {
    auto& state = *static_cast<State*>(data);
    guarded(state, [&] {
        flushText(state);
        if (!state.handlers->onEnd)
            return;
        if (state.handlers->namespaces)
            state.handlers->onEnd(qualifiedName(name));
        else
            state.handlers->onEnd(name);
    });
}

void XMLCALL characterData(void* data, const XML_Char* text, int length) {
    auto& state = *static_cast<State*>(data);
    if (state.inCDATA && !state.handlers->includeCDATA)
        return;
    guarded(state, [&] { state.text.append(text, static_cast<std::size_t>(length)); });
}

void XMLCALL startCDATA(void* data) {
    static_cast<State*>(data)->inCDATA = true;
}
void XMLCALL endCDATA(void* data) {
    static_cast<State*>(data)->inCDATA = false;
}

void XMLCALL entityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                               const XML_Char*, const XML_Char*, const XML_Char*) {
    auto& state = *static_cast<State*>(data);
    state.refused = true;
    stop(state);
}

int XMLCALL refuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}

struct ParserFree {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

} // namespace

std::optional<std::string_view> attribute(const Attributes& attributes, std::string_view name) {
    const auto found = std::find_if(attributes.begin(), attributes.end(),
                                    [&](const Attribute& attribute) { return attribute.name == name; });
    if (found == attributes.end())
        return std::nullopt;
    return found->value;
}

bool parse(std::string_view document, const Handlers& handlers, std::size_t maxBytes) {
    if (document.size() > maxBytes)
        return false;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(
        handlers.namespaces ? XML_ParserCreateNS(nullptr, namespaceSeparator) : XML_ParserCreate(nullptr));
    if (!parser)
        return false;
    if (handlers.namespaces)
        XML_SetReturnNSTriplet(parser.get(), XML_TRUE);

    State state;
    state.parser = parser.get();
    state.handlers = &handlers;
    XML_SetUserData(parser.get(), &state);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    if (handlers.internalEntities) {
        XML_SetExternalEntityRefHandler(parser.get(), refuseExternalEntity);
        if (!XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), maxAmplification))
            return false;
    } else {
        XML_SetEntityDeclHandler(parser.get(), entityDeclaration);
    }
    XML_SetElementHandler(parser.get(), startElement, endElement);
    XML_SetCharacterDataHandler(parser.get(), characterData);
    XML_SetCdataSectionHandler(parser.get(), startCDATA, endCDATA);

    bool parsed = true;
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min(sliceBytes, document.size() - offset);
        const bool last = offset + length == document.size();
        if (XML_Parse(parser.get(), document.data() + offset, static_cast<int>(length), last) !=
            XML_STATUS_OK) {
            parsed = false;
            break;
        }
        offset += length;
    } while (offset < document.size());

    if (state.failure)
        std::rethrow_exception(state.failure);
    return parsed && !state.refused;
}

} // namespace Platform::XMLEvents
