/*
 * Builds one HTML page from screenplay elements, walking them once in the order given. The title
 * goes into the head, then each element's kind picks the tags that wrap its text, and the style
 * block's classes give those tags their script layout. Element text other than a page break's
 * passes through the same inline step, which escapes it before turning emphasis marks and line
 * breaks into tags. An empty element list still gives a complete page with an empty body.
 */
#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Documents/Screenplays.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"
#include "Platform/XMLText.h"

namespace KilnhouseCore::MoreDocuments {
namespace {

using Kind = Element::Kind;

// Starts by closing the title element that screenplay() leaves open, so it has to follow the
// escaped title directly. The class names here must match the ones written in the switch below.
constexpr std::string_view styleBlock = "</title><style>\n"
                                        "body { font-family: Courier, monospace; font-size: 12pt; }\n"
                                        "p { margin: 0 0 12pt 0; }\n"
                                        ".scene { margin-top: 18pt; }\n"
                                        ".character { margin: 12pt 0 0 2.2in; }\n"
                                        ".paren { margin: 0 0 0 1.6in; }\n"
                                        ".dialogue { margin: 0 1.5in 12pt 1in; }\n"
                                        ".transition { text-align: right; }\n"
                                        ".center, .title { text-align: center; }\n"
                                        "</style></head><body>\n";

// Escaped, then ***bold italic***, **bold**, *italic* and _underline_, then line breaks.
void appendInline(std::string& out, std::string_view text) {
    // The patterns are static, so they are built once, on the first call, and shared by later
    // ones.
    static const Platform::Regex boldItalic(R"(\*\*\*(.+?)\*\*\*)");
    static const Platform::Regex bold(R"(\*\*(.+?)\*\*)");
    static const Platform::Regex italic(R"(\*(.+?)\*)");
    static const Platform::Regex underline(R"(_(.+?)_)");
    // Escaping comes first: done after the replacements, it would turn the inserted tags into
    // visible text.
    std::string formatted = Platform::htmlEscaped(text);
    if (formatted.find('*') != std::string::npos) {
        // The longest marker must go first. If bold ran first on "***a***", it would take "**",
        // "*a" and "**", giving "<b>*a</b>*", and italic would then produce tags that cross each
        // other.
        formatted = boldItalic.replaceAll(formatted, "<b><i>$1</i></b>");
        formatted = bold.replaceAll(formatted, "<b>$1</b>");
        formatted = italic.replaceAll(formatted, "<i>$1</i>");
    }
    if (formatted.find('_') != std::string::npos)
        formatted = underline.replaceAll(formatted, "<u>$1</u>");
    // Line breaks are replaced last, in a single copy into the page, so the patterns above see the
    // text with its own newlines.
    for (const char c : formatted) {
        if (c == '\n')
            out += "<br>";
        else
            out += c;
    }
}

// The open and close strings are written as they are and must be finished HTML; only the text
// between them is escaped and formatted.
void appendLine(std::string& out, std::string_view open, std::string_view text, std::string_view close) {
    out += open;
    appendInline(out, text);
    out += close;
}

} // namespace

std::string screenplay(const std::vector<Element>& elements, std::string_view title) {
    std::string page = R"(<html><head><meta charset="utf-8"><title>)";
    Platform::appendHTMLEscaped(page, title);
    page += styleBlock;
    for (const Element& element : elements) {
        // There is no default case, so a kind added to the enum writes nothing until it gets a
        // case here.
        switch (element.kind) {
        case Kind::titleField:
            // The key is compared without regard to case, so "Title" and "TITLE" both give the
            // heading. Other title page fields share the centred paragraph style.
            if (Platform::lowercased(element.key) == "title")
                appendLine(page, R"(<h1 class="title">)", element.text, "</h1>\n");
            else
                appendLine(page, R"(<p class="center">)", element.text, "</p>\n");
            break;
        case Kind::scene:
            // Capitals are made from the raw text, before escaping and formatting, so entities and
            // tags keep their lower case: "Tom & Jo" becomes "TOM & JO" and only then "TOM &amp;
            // JO".
            appendLine(page, R"(<p class="scene"><b>)", Platform::uppercased(element.text), "</b></p>\n");
            break;
        case Kind::action:
            appendLine(page, "<p>", element.text, "</p>\n");
            break;
        case Kind::character:
            appendLine(page, R"(<p class="character">)", Platform::uppercased(element.text), "</p>\n");
            break;
        case Kind::parenthetical:
            appendLine(page, R"(<p class="paren">)", element.text, "</p>\n");
            break;
        case Kind::dialogue:
            appendLine(page, R"(<p class="dialogue">)", element.text, "</p>\n");
            break;
        case Kind::transition:
            appendLine(page, R"(<p class="transition">)", Platform::uppercased(element.text), "</p>\n");
            break;
        case Kind::centered:
            appendLine(page, R"(<p class="center">)", element.text, "</p>\n");
            break;
        case Kind::lyric:
            // Lyrics borrow the margins of dialogue and differ only in being italic throughout.
            appendLine(page, R"(<p class="dialogue"><i>)", element.text, "</i></p>\n");
            break;
        case Kind::section:
            appendLine(page, "<h2>", element.text, "</h2>\n");
            break;
        case Kind::pageBreak:
            page += "<hr>\n";
            break;
        }
    }
    page += "</body></html>";
    return page;
}

} // namespace KilnhouseCore::MoreDocuments
