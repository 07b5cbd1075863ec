/*
 * Turns expat's C callbacks into the caller's handler events, from a document in memory or from a
 * reader. Each parse call keeps a State on its own stack, has makeParser tie an expat parser to
 * it, feeds that parser up to 1 MiB at a time and lets finish settle the result. Character data
 * piles up in the State until the next tag flushes it. An exception from a handler is parked there
 * too, stops expat and is rethrown once expat has returned. For encodings expat lacks,
 * unknownEncoding fills its byte table with the help of ICU.
 */
#include "Platform/XMLEvents.h"

// Debian's expat is built with DTD support; the header declares the entity limits only when told so.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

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

// What the callbacks of one parse share. Expat holds its address as user data, so it must neither
// move nor die before the parser does.
struct State {
    XML_Parser parser = nullptr;
    const Handlers* handlers = nullptr;
    // Character data gathered since the last tag; expat may deliver one run in several calls.
    std::string text;
    bool inCDATA = false;
    bool refused = false;
    std::exception_ptr failure;
    // Kept between elements to reuse its storage; a handler's reference shows the current element
    // only until the next start tag.
    Attributes attributes;
    // Backs ElementName::qualified, so that view too is overwritten by the next start tag.
    std::string qualified;
};

// The parts of a name "IRI<sep>local<sep>prefix" (or "IRI<sep>local", or "local") and the name as
// written, kept in `qualified`.
ElementName splitName(std::string_view name, std::string& qualified) {
    const std::size_t first = name.find(namespaceSeparator);
    // No separator means no namespace: the whole name is both local and qualified.
    if (first == std::string_view::npos) {
        qualified.assign(name);
        return {{}, name, qualified};
    }
    const std::string_view iri = name.substr(0, first);
    std::string_view local = name.substr(first + 1);
    const std::size_t second = local.find(namespaceSeparator);
    // An IRI without a prefix comes from a default namespace, so the name as written is the local
    // part alone.
    if (second == std::string_view::npos) {
        qualified.assign(local);
        return {iri, local, qualified};
    }
    // With "|" for the separator, "urn:a|item|x" gives the IRI "urn:a", the local name "item" and
    // the qualified name "x:item".
    const std::string_view prefix = local.substr(second + 1);
    local = local.substr(0, second);
    qualified.assign(prefix).append(":").append(local);
    return {iri, local, qualified};
}

// Returns an owned string, because the views splitName returns end with their sources. Attribute
// names and end tags need no more than this.
std::string qualifiedName(std::string_view name) {
    std::string qualified;
    splitName(name, qualified);
    return qualified;
}

// XML_FALSE makes the stop final rather than a pause, and the running parse call then returns an
// error.
void stop(State& state) {
    XML_StopParser(state.parser, XML_FALSE);
}

// Handlers run inside expat's C frames, so exceptions are caught here and rethrown after the parse.
template <typename Body> void guarded(State& state, Body body) {
    // Expat may still make a few callbacks after a stop; they must not reach the handlers or
    // replace the first exception.
    if (state.failure)
        return;
    try {
        body();
    } catch (...) {
        state.failure = std::current_exception();
        stop(state);
    }
}

// Both tag callbacks run this first, so text reaches onText ahead of the tag that ends it. An
// empty run makes no event.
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
        // Checked only after the flush, so text before this tag isn't joined to the text after it
        // when nobody listens for start tags.
        if (!handlers.onStart && !handlers.onStartElement)
            return;
        state.attributes.clear();
        // Expat passes names and values alternately, ended by a null: {"id", "7", null} becomes
        // one attribute.
        for (const XML_Char** pair = atts; pair[0] != nullptr; pair += 2)
            state.attributes.push_back({handlers.namespaces ? qualifiedName(pair[0]) : pair[0], pair[1]});
        if (!handlers.namespaces) {
            if (handlers.onStart)
                handlers.onStart(name, state.attributes);
            return;
        }
        // The element's views point into expat's name and into state.qualified, so a handler must
        // copy what it wants to keep.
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
    // Skipped CDATA leaves no gap: with includeCDATA off, "a<![CDATA[b]]>c" reaches onText as
    // "ac".
    if (!state.handlers->onText || (state.inCDATA && !state.handlers->includeCDATA))
        return;
    // Guarded although no handler is called, since the append can throw when memory runs out.
    guarded(state, [&] { state.text.append(text, static_cast<std::size_t>(length)); });
}

// Only the flag changes and nothing is flushed, so included CDATA text joins the characters around
// it in one piece.
void XMLCALL startCDATA(void* data) {
    static_cast<State*>(data)->inCDATA = true;
}
void XMLCALL endCDATA(void* data) {
    static_cast<State*>(data)->inCDATA = false;
}

// Expat reports a declaration as it reads it, so the document is refused even if nothing refers to
// the entity.
void XMLCALL entityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                               const XML_Char*, const XML_Char*, const XML_Char*) {
    auto& state = *static_cast<State*>(data);
    state.refused = true;
    stop(state);
}

int XMLCALL refuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                 const XML_Char*) {
    // This status is zero, which expat takes as a failed handler and ends the parse. With no
    // handler set it would pass over the reference and carry on.
    return XML_STATUS_ERROR;
}

// Encodings expat doesn't know itself (windows-1251, KOI8-R, Shift_JIS, GBK, Big5 ...) through an ICU
// converter: single bytes by a table, two-byte characters through expat's conversion callback.
// Encodings with longer or stateful sequences aren't offered, so such documents stay unreadable.
struct ForeignEncoding {
    UConverter* converter = nullptr;
};

// Called by expat for each two-byte sequence whose lead byte the table marks -2. Gives the scalar,
// or -1 when the bytes make no character.
int convertPair(void* data, const char* bytes) {
    auto* foreign = static_cast<ForeignEncoding*>(data);
    UChar units[4];
    UErrorCode status = U_ZERO_ERROR;
    // The converter serves many calls; a failed sequence must not leave state behind for the next.
    ucnv_reset(foreign->converter);
    const int32_t length = ucnv_toUChars(foreign->converter, units, 4, bytes, 2, &status);
    if (U_FAILURE(status) || length < 1)
        return -1;
    UChar32 scalar = units[0];
    // A character past U+FFFF arrives as two UTF-16 units: D840 DC0B becomes U+2000B.
    if (U16_IS_LEAD(units[0]) && length == 2 && U16_IS_TRAIL(units[1]))
        scalar = U16_GET_SUPPLEMENTARY(units[0], units[1]);
    else if (length != 1)
        return -1;
    return scalar == 0xFFFD || scalar == 0x1A ? -1 : scalar;
}

// Expat calls this when it is done with the encoding; the converter and its holder end together.
void releaseForeign(void* data) {
    auto* foreign = static_cast<ForeignEncoding*>(data);
    ucnv_close(foreign->converter);
    delete foreign;
}

// The one character the bytes make, or none.
std::optional<UChar32> single(UConverter* converter, const char* bytes, int32_t count) {
    UChar units[4];
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(converter);
    const int32_t length = ucnv_toUChars(converter, units, 4, bytes, count, &status);
    // A lone lead byte fails here as a truncated character, which sends unknownEncoding on to try
    // it with trail bytes.
    if (U_FAILURE(status) || length != 1 || units[0] == 0xFFFD || U16_IS_SURROGATE(units[0]))
        return std::nullopt;
    return units[0];
}

// Fills expat's table of 256 entries: a scalar for a byte that stands alone, -1 for an invalid
// one, -2 for the lead of a pair. In windows-1251 byte 0xC0 gets 0x0410. The converter is closed
// on every return except the last, which hands it to expat.
int XMLCALL unknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    if (U_FAILURE(status) || !converter)
        return XML_STATUS_ERROR;
    const UConverterType type = ucnv_getType(converter);
    const bool plain = type == UCNV_SBCS || type == UCNV_DBCS || type == UCNV_MBCS || type == UCNV_LATIN_1 ||
                       type == UCNV_US_ASCII;
    // GB18030, for one, is turned away here, since its characters take up to four bytes.
    if (!plain || ucnv_getMinCharSize(converter) != 1 || ucnv_getMaxCharSize(converter) > 2) {
        ucnv_close(converter);
        return XML_STATUS_ERROR;
    }
    // Makes bad bytes an error; by default ICU would put a substitute character in their place and
    // they would look valid.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    bool pairs = false;
    for (int byte = 0; byte < 256; ++byte) {
        const char one = static_cast<char>(byte);
        if (auto scalar = single(converter, &one, 1)) {
            info->map[byte] = *scalar == 0x1A && byte != 0x1A ? -1 : *scalar;
            continue;
        }
        info->map[byte] = -1;
        if (ucnv_getMaxCharSize(converter) < 2)
            continue;
        // A lead byte when some trail byte completes a character with it.
        for (int trail = 0x40; trail < 0x100; ++trail) {
            // In Shift_JIS, 0x83 fails alone, but 0x83 0x40 makes U+30A1, so 0x83 is marked -2 at
            // the first trail tried.
            const char two[2] = {one, static_cast<char>(trail)};
            if (single(converter, two, 2)) {
                info->map[byte] = -2;
                pairs = true;
                break;
            }
        }
    }
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    // Without pairs the table says everything, so the converter isn't needed during the parse.
    if (!pairs) {
        ucnv_close(converter);
        return XML_STATUS_OK;
    }
    // From here expat owns the holder and gives it back through releaseForeign.
    info->data = new ForeignEncoding{converter};
    info->convert = convertPair;
    info->release = releaseForeign;
    return XML_STATUS_OK;
}

struct ParserFree {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

} // namespace

// The first exact match; the view points into the vector's own string and lasts no longer than it.
// Prefixes count as part of the name.
std::optional<std::string_view> attribute(const Attributes& attributes, std::string_view name) {
    const auto found = std::find_if(attributes.begin(), attributes.end(),
                                    [&](const Attribute& attribute) { return attribute.name == name; });
    if (found == attributes.end())
        return std::nullopt;
    return found->value;
}

namespace {

using Parser = std::unique_ptr<XML_ParserStruct, ParserFree>;

// A parser with the safe settings and the handlers' callbacks; none when expat refuses one.
Parser makeParser(const Handlers& handlers, State& state) {
    Parser parser(handlers.namespaces ? XML_ParserCreateNS(nullptr, namespaceSeparator)
                                      : XML_ParserCreate(nullptr));
    if (!parser)
        return nullptr;
    // Adds the prefix as the third part of a name, which splitName needs to rebuild the name as
    // written.
    if (handlers.namespaces)
        XML_SetReturnNSTriplet(parser.get(), XML_TRUE);

    state.parser = parser.get();
    state.handlers = &handlers;
    XML_SetUserData(parser.get(), &state);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    if (handlers.internalEntities) {
        XML_SetExternalEntityRefHandler(parser.get(), refuseExternalEntity);
        // Expat applies the factor only once its activation threshold, left at the default here,
        // has been reached.
        if (!XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), maxAmplification))
            return nullptr;
    } else {
        XML_SetEntityDeclHandler(parser.get(), entityDeclaration);
    }
    XML_SetElementHandler(parser.get(), startElement, endElement);
    XML_SetCharacterDataHandler(parser.get(), characterData);
    XML_SetCdataSectionHandler(parser.get(), startCDATA, endCDATA);
    XML_SetUnknownEncodingHandler(parser.get(), unknownEncoding, nullptr);
    return parser;
}

// A handler's exception takes precedence over a plain false, and is rethrown here with no C frames
// left to cross.
bool finish(const State& state, bool parsed) {
    if (state.failure)
        std::rethrow_exception(state.failure);
    return parsed && !state.refused;
}

} // namespace

bool parse(std::string_view document, const Handlers& handlers, std::size_t maxBytes) {
    if (document.size() > maxBytes)
        return false;
    // Declared before the parser, so it is destroyed after it.
    State state;
    const Parser parser = makeParser(handlers, state);
    if (!parser)
        return false;

    bool parsed = true;
    std::size_t offset = 0;
    // Runs once even for an empty document, so expat gets its final call and reports the missing
    // root element.
    do {
        const std::size_t length = std::min(sliceBytes, document.size() - offset);
        // A document of 2,621,440 bytes goes in as two slices of 1,048,576 and one of 524,288;
        // only the third is marked last.
        const bool last = offset + length == document.size();
        if (XML_Parse(parser.get(), document.data() + offset, static_cast<int>(length), last) !=
            XML_STATUS_OK) {
            parsed = false;
            break;
        }
        offset += length;
    } while (offset < document.size());
    return finish(state, parsed);
}

bool parse(const Reader& read, const Handlers& handlers, std::size_t maxBytes) {
    State state;
    const Parser parser = makeParser(handlers, state);
    if (!parser)
        return false;

    bool parsed = true;
    std::size_t total = 0;
    for (;;) {
        void* buffer = XML_GetBuffer(parser.get(), static_cast<int>(sliceBytes));
        if (!buffer)
            return false;
        // The reader's count is capped at the buffer's size, so a larger answer can't make expat
        // read past it.
        const std::size_t length = std::min(read(static_cast<char*>(buffer), sliceBytes), sliceBytes);
        total += length;
        // Checked before the slice is parsed. With a limit of 1,500,000 and full slices, the first
        // is parsed and the second, reaching 2,097,152, ends the call.
        if (total > maxBytes)
            return false;
        // Only a read of zero ends the document; a short read is just a smaller slice. The closing
        // call therefore carries no bytes.
        const bool last = length == 0;
        if (XML_ParseBuffer(parser.get(), static_cast<int>(length), last) != XML_STATUS_OK) {
            parsed = false;
            break;
        }
        if (last)
            break;
    }
    return finish(state, parsed);
}

} // namespace Platform::XMLEvents
