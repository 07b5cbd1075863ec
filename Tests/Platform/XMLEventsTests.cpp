/*
 * Feeds small XML documents to Platform::XMLEvents::parse and checks its verdict together with the
 * events it reported before ending. A trace helper appends start, end and text events to one
 * string, so a single comparison shows their order, their nesting and how text was split. The
 * helper passes the document whole or through a reader that hands it out in pieces. Tests of
 * exceptions, long text and namespaces set up their own handlers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "Platform/XMLEvents.h"

namespace XMLEventsTestsFile {

namespace {

using Platform::XMLEvents::Attributes;
using Platform::XMLEvents::Handlers;

struct Trace {
    std::string events;
    // Events reported before a failure stay in the trace, so false can come with a non-empty
    // string.
    bool parsed = false;
};

// Events as one line: <name a="v">, "text", </name>. With `piece`, the document comes through a
// reader handing out at most that many bytes at a time.
Trace trace(std::string_view document, bool includeCDATA = true, std::size_t maxBytes = 1 << 20,
            std::size_t piece = 0) {
    Trace result;
    Handlers handlers;
    handlers.onStart = [&](std::string_view name, const Attributes& attributes) {
        result.events += "<" + std::string(name);
        // Values are written without quotes, which mark text only: t="&lt;&#65;" shows as t=<A>.
        for (const auto& attribute : attributes)
            result.events += " " + attribute.name + "=" + attribute.value;
        result.events += ">";
    };
    handlers.onEnd = [&](std::string_view name) { result.events += "</" + std::string(name) + ">"; };
    // Each call gets its own pair of quotes, so text split over two calls would not compare equal
    // to the same text in one.
    handlers.onText = [&](std::string_view text) { result.events += "\"" + std::string(text) + "\""; };
    handlers.includeCDATA = includeCDATA;
    if (piece == 0) {
        result.parsed = Platform::XMLEvents::parse(document, handlers, maxBytes);
        return result;
    }
    std::size_t offset = 0;
    const Platform::XMLEvents::Reader read = [&](char* buffer, std::size_t capacity) {
        // The three bounds keep the copy within the buffer, the piece and the document. With
        // pieces of 3, seven bytes go out as 3, 3 and 1, then 0 once nothing is left.
        const std::size_t length = std::min({capacity, piece, document.size() - offset});
        std::copy_n(document.data() + offset, length, buffer);
        offset += length;
        return length;
    };
    result.parsed = Platform::XMLEvents::parse(read, handlers, maxBytes);
    return result;
}

// Each entity names the one before it ten times, so lol1 stands for 10 copies of "lol" and lol9
// for a billion, about 3 GB of text from a document of under 1 KB.
std::string billionLaughs() {
    std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        doc += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            doc += "&lol" + std::to_string(i - 1) + ";";
        doc += "\">";
    }
    return doc + "]><lolz>&lol9;</lolz>";
}

} // namespace

TEST(XMLEventsTests, EventsAndRefusals) {
    struct Case {
        const char* name;
        std::string document;
        bool parsed;
        std::string events;
    };
    // For a failing document the expected events show where parsing stopped. Refused entity
    // declarations leave them empty because the root never starts, while an undeclared reference
    // fails inside it, after <r>. In the document cut short, the trailing "2" is not reported.
    const Case cases[] = {
        {"prefixes and attribute order stay as written",
         R"(<x:book xmlns:x="urn:x"><x:sheet name="One" r:id="rId1"/></x:book>)", true,
         "<x:book xmlns:x=urn:x><x:sheet name=One r:id=rId1></x:sheet></x:book>"},
        {"text around a child arrives in pieces between tags", "<a>x<b>y</b>z</a>", true,
         "<a>\"x\"<b>\"y\"</b>\"z\"</a>"},
        {"predefined and character references are decoded", "<a t=\"&lt;&#65;\">&amp;&#x42;</a>", true,
         "<a t=<A>\"&B\"</a>"},
        {"cut off after a complete child keeps the events so far", "<a><b>1</b><b>2", false,
         "<a><b>\"1\"</b><b>"},
        {"empty document", "", false, ""},
        {"two roots", "<a/><b/>", false, "<a></a>"},
        {"external entity pointing at a local file is never resolved",
         "<!DOCTYPE r [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]><r>&xxe;</r>", false, ""},
        {"external parameter entity is refused",
         "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><r/>", false, ""},
        {"external DTD is not loaded", "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r>ok</r>", true,
         "<r>\"ok\"</r>"},
        {"internal entity declarations are refused too", "<!DOCTYPE r [<!ENTITY a \"x\">]><r>&a;</r>", false,
         ""},
        {"a doctype without entities is fine", "<!DOCTYPE r [<!ELEMENT r ANY>]><r/>", true, "<r></r>"},
        {"undeclared entity reference", "<r>&nope;</r>", false, "<r>"},
        {"billion laughs", billionLaughs(), false, ""},
    };
    // Piece 0 parses from memory; 1 and 3 split tags, references and declarations across reads,
    // and the last exceeds every document here. All four must give the same trace.
    for (const auto& c : cases)
        for (const std::size_t piece : {0, 1, 3, 1 << 20}) {
            const Trace result = trace(c.document, true, 1 << 20, piece);
            EXPECT_EQ(result.parsed, c.parsed) << c.name << ", read in pieces of " << piece;
            EXPECT_EQ(result.events, c.events) << c.name << ", read in pieces of " << piece;
            // The usual first entry of /etc/passwd starts with "root:", so finding it would mean
            // that the file's content reached the handlers.
            EXPECT_EQ(result.events.find("root:"), std::string::npos) << c.name;
        }
}

TEST(XMLEventsTests, CDATAIsTextUnlessExcluded) {
    // One pair of quotes: the CDATA section and the text on either side of it arrive in a single
    // call, with the markup inside left as characters.
    EXPECT_EQ(trace("<t>a<![CDATA[<b>]]>c</t>").events, "<t>\"a<b>c\"</t>");
    // An excluded section makes no text call at all; even an empty one would leave a pair of
    // quotes.
    EXPECT_EQ(trace("<t><![CDATA[abc]]></t>", false).events, "<t></t>");
}

TEST(XMLEventsTests, ByteLimitIsCheckedBeforeParsing) {
    const std::string doc = "<a>12345</a>";
    EXPECT_TRUE(trace(doc, true, doc.size()).parsed);
    // The document is 12 bytes, so a limit of 12 passes and 11 fails. No events may appear, not
    // even for <a>, which lies well within the limit.
    const Trace over = trace(doc, true, doc.size() - 1);
    EXPECT_FALSE(over.parsed);
    EXPECT_EQ(over.events, "");
}

// A document read in pieces is refused once it passes the limit, even though its size wasn't known.
TEST(XMLEventsTests, ByteLimitOfAReadDocument) {
    const std::string doc = "<a>12345</a>";
    // The reads bring 4 bytes each, so a limit of 11 is passed only on the third.
    EXPECT_TRUE(trace(doc, true, doc.size(), 4).parsed);
    EXPECT_FALSE(trace(doc, true, doc.size() - 1, 4).parsed);
}

TEST(XMLEventsTests, ReaderExceptionPassesThrough) {
    int calls = 0;
    const Platform::XMLEvents::Reader read = [&](char* buffer, std::size_t) -> std::size_t {
        // The second read fails, when the parser already has a well-formed but unfinished
        // document.
        if (++calls > 1)
            throw std::runtime_error("read failed");
        std::copy_n("<a><b/>", 7, buffer);
        return 7;
    };
    std::string events;
    Handlers handlers;
    handlers.onStart = [&](std::string_view name, const Attributes&) { events += name; };
    EXPECT_THROW(Platform::XMLEvents::parse(read, handlers, 1024), std::runtime_error);
    // Both starts from the first piece were reported before the failing read, and the exception
    // came out of parse instead of turning into false.
    EXPECT_EQ(events, "ab");
}

TEST(XMLEventsTests, TextLargerThanOneSliceArrivesWhole) {
    // Just over 3 MiB; the odd 7 bytes keep the length from being a whole number of mebibytes.
    const std::string body(3 * (1 << 20) + 7, 'x');
    std::size_t longest = 0;
    Handlers handlers;
    handlers.onText = [&](std::string_view text) { longest = std::max(longest, text.size()); };
    EXPECT_TRUE(Platform::XMLEvents::parse("<a>" + body + "</a>", handlers, 16 << 20));
    // The longest single call must equal the body, so text handed over in parts would fail here
    // even if nothing were lost.
    EXPECT_EQ(longest, body.size());
}

TEST(XMLEventsTests, HandlerExceptionStopsAndPassesThrough) {
    int starts = 0;
    Handlers handlers;
    handlers.onStart = [&](std::string_view name, const Attributes&) {
        ++starts;
        if (name == "b")
            throw std::runtime_error("stop");
    };
    EXPECT_THROW(Platform::XMLEvents::parse("<a><b/><c/><d/></a>", handlers, 1024), std::runtime_error);
    // Only a and b were started: c and d, though already in memory, are not reported after the
    // throw.
    EXPECT_EQ(starts, 2);
}

namespace {

TEST(XMLEvents, NamespacesAndInternalEntitiesWhenAsked) {
    const std::string document = "<!DOCTYPE r [<!ENTITY e \"http://e/\">]>"
                                 "<r xmlns=\"&e;\" xmlns:p=\"http://p/\" p:a=\"&e;x\" b=\"1\"><p:c/></r>";
    Handlers strict;
    EXPECT_FALSE(Platform::XMLEvents::parse(document, strict, 1 << 20)) << "entities stay refused by default";

    std::string events;
    Handlers handlers;
    // With namespaces on, starts come through onStartElement with the name split into namespace,
    // local and qualified parts, while onEnd still gets the qualified name.
    handlers.namespaces = true;
    handlers.internalEntities = true;
    handlers.onStartElement = [&](const Platform::XMLEvents::ElementName& name,
                                  const Attributes& attributes) {
        events += "<" + std::string(name.namespaceIRI) + "|" + std::string(name.local) + "|" +
                  std::string(name.qualified);
        for (const auto& attribute : attributes)
            events += " " + attribute.name + "=" + attribute.value;
        events += ">";
    };
    handlers.onEnd = [&](std::string_view name) { events += "</" + std::string(name) + ">"; };
    ASSERT_TRUE(Platform::XMLEvents::parse(document, handlers, 1 << 20));
    EXPECT_EQ(events, "<http://e/|r|r p:a=http://e/x b=1><http://p/|c|p:c></p:c></r>");

    // An external entity is never read: referring to one fails the parse.
    const std::string external = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><r>&x;</r>";
    // These handlers still have internalEntities set, so that permission must not extend to
    // external ones.
    EXPECT_FALSE(Platform::XMLEvents::parse(external, handlers, 1 << 20));
}

} // namespace

} // namespace XMLEventsTestsFile
