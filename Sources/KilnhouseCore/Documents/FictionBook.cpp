/*
 * Builds an HTML page from FictionBook XML in a single pass. Three callbacks on a Mapper append to
 * one body string while flags and a section depth, captured by reference, record where the parser
 * stands. The start and end callbacks must make the same choices for an element, or tags would be
 * left unbalanced. The book title is gathered apart from the body and put in front of it once
 * parsing has succeeded.
 */
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Text.h"
#include "Platform/XMLText.h"

// FictionBook 2: bodies with sections, titles, poems, epigraphs and tables; the description block
// gives only the book title, and embedded pictures (Base64 binaries) are left out.
namespace KilnhouseCore::MoreDocuments {

namespace {

// The HTML element for a FictionBook one, or an empty view for a name not in the table. Callers
// then write no tag, but the text inside still reaches the page.
std::string_view htmlName(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> map{{
        {"p", "p"},           {"emphasis", "i"},     {"strong", "b"},       {"strikethrough", "s"},
        {"sub", "sub"},       {"sup", "sup"},        {"code", "code"},      {"subtitle", "h3"},
        {"epigraph", "blockquote"}, {"cite", "blockquote"}, {"poem", "blockquote"}, {"v", "p"},
        {"text-author", "p"}, {"table", "table"},    {"tr", "tr"},          {"td", "td"},
        {"th", "th"},
    }};
    for (const auto& [from, to] : map)
        if (from == name)
            return to;
    return {};
}

} // namespace

std::string fictionBook(const XMLInput& data, std::string_view name) {
    std::string body, bookTitle;
    bool inBody = false, inBinary = false, inBookTitle = false, inTitle = false;
    long depth = 0;
    // Heading level from the section depth, held within h1 to h6: a title directly in the body is
    // h1, one in a first-level section h2, and one seven sections deep still h6. Opening and
    // closing tags agree because only section tags and a new body change the depth.
    const auto level = [&] { return std::to_string(std::clamp<long>(depth + 1, 1, 6)); };

    Mapper mapper;
    mapper.onStart = [&](std::string_view element, const Platform::XMLEvents::Attributes&) {
        if (element == "body") {
            inBody = true;
            // A file may hold several bodies; each starts its headings again from the top level.
            depth = 0;
        } else if (element == "binary") {
            inBinary = true;
        } else if (element == "book-title") {
            inBookTitle = true;
        } else if (element == "section" && inBody) {
            ++depth;
        } else if (element == "title" && inBody) {
            inTitle = true;
            body += "<h" + level() + ">";
        } else if (element == "empty-line" && inBody) {
            // Has no closing tag in HTML. The end event for this element finds no entry in
            // htmlName and so writes nothing.
            body += "<br>";
        } else if (inBody) {
            const std::string_view mapped = htmlName(element);
            // A title's paragraphs get no p of their own, as a heading can't contain one. The end
            // callback writes a space instead, so a title of "Part" and "One" in a first-level
            // section becomes "<h2>Part One </h2>".
            if (!mapped.empty() && !(inTitle && mapped == "p")) {
                body += '<';
                body += mapped;
                body += '>';
            }
        }
    };
    mapper.onText = [&](std::string_view text) {
        if (inBookTitle)
            bookTitle += text;
        // Base64 data would otherwise be printed as text if a binary element stood inside a body.
        if (inBody && !inBinary)
            Platform::appendHTMLEscaped(body, text);
    };
    mapper.onEnd = [&](std::string_view element) {
        if (element == "body") {
            inBody = false;
        } else if (element == "binary") {
            inBinary = false;
        } else if (element == "book-title") {
            inBookTitle = false;
        } else if (element == "section" && inBody) {
            --depth;
        } else if (element == "title" && inBody) {
            inTitle = false;
            body += "</h" + level() + ">\n";
        } else if (inBody) {
            const std::string_view mapped = htmlName(element);
            if (mapped.empty())
                return;
            if (inTitle && mapped == "p") {
                body += ' ';
            } else {
                body += "</";
                body += mapped;
                body += ">\n";
            }
        }
    };

    if (!mapper.parse(data))
        throw BakeError::document(std::string(name) + " isn't valid FictionBook.");
    if (Platform::trimmedWithBreaks(body).empty())
        throw BakeError::document(std::string(name) + " has no book text.");

    // The page is built around the body in place: a second copy of a large book's text isn't needed.
    std::string head(pageOpening);
    // A view into bookTitle, which has to stay unchanged until the title is escaped into the head.
    // A blank title adds no heading.
    const std::string_view title = Platform::trimmedWithBreaks(bookTitle);
    if (!title.empty()) {
        head += "<h1>";
        Platform::appendHTMLEscaped(head, title);
        head += "</h1>\n";
    }
    body.insert(0, head);
    body += "</body></html>";
    return body;
}

} // namespace KilnhouseCore::MoreDocuments
