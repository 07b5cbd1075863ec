#include "Platform/XMLEvents.h"

#include <expat.h>

#include <algorithm>
#include <exception>
#include <memory>

namespace Platform::XMLEvents {
namespace {

// Expat takes lengths as int; large documents go in slices.
constexpr std::size_t sliceBytes = 1 << 20;

struct State {
    XML_Parser parser = nullptr;
    const Handlers* handlers = nullptr;
    std::string text;
    bool inCDATA = false;
    bool refused = false;
    std::exception_ptr failure;
    Attributes attributes;
};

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
        if (!state.handlers->onStart)
            return;
        state.attributes.clear();
        for (const XML_Char** pair = atts; pair[0] != nullptr; pair += 2)
            state.attributes.push_back({pair[0], pair[1]});
        state.handlers->onStart(name, state.attributes);
    });
}

void XMLCALL endElement(void* data, const XML_Char* name) {
    auto& state = *static_cast<State*>(data);
    guarded(state, [&] {
        flushText(state);
        if (state.handlers->onEnd)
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
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser)
        return false;

    State state;
    state.parser = parser.get();
    state.handlers = &handlers;
    XML_SetUserData(parser.get(), &state);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetEntityDeclHandler(parser.get(), entityDeclaration);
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
