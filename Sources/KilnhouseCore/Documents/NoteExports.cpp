#include "KilnhouseCore/Documents/NoteExports.h"

#include <memory>
#include <vector>

#include <unicode/datefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"

namespace KilnhouseCore::MoreDocuments {
namespace {

struct Note {
    std::string title;
    std::string content;
    std::string created;
};

// ENML is XHTML: the export's own declarations go, to-do boxes and media become text, the note
// element a div. The hub's import sanitises the rest.
std::string rewrittenContent(std::string_view content) {
    static const Platform::Regex declaration(R"(<\?xml[^>]*\?>)");
    static const Platform::Regex doctype("<!DOCTYPE[^>]*>", Platform::Regex::caseInsensitive);
    static const Platform::Regex checked(R"(<en-todo[^>]*checked="true"[^>]*/?>)");
    static const Platform::Regex todo("<en-todo[^>]*/?>");
    static const Platform::Regex media("<en-media[^>]*/?>");
    static const Platform::Regex note("<(/?)en-note[^>]*>");
    std::string text = declaration.replaceAll(content, "");
    text = doctype.replaceAll(text, "");
    text = checked.replaceAll(text, "\u2611 ");
    text = todo.replaceAll(text, "\u2610 ");
    text = media.replaceAll(text, "<i>[attachment]</i>");
    return note.replaceAll(text, "<$1div>");
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace

std::optional<std::string> noteDate(std::string_view stamp) {
    const std::string_view trimmed = Platform::trimmedWithBreaks(stamp);
    // ICU reports an empty text as parsed to its end.
    if (trimmed.empty())
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat parser(icu::UnicodeString("yyyyMMdd'T'HHmmss'Z'"), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status))
        return std::nullopt;
    parser.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    parser.setLenient(false);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
    icu::ParsePosition position(0);
    const UDate instant = parser.parse(text, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != text.length())
        return std::nullopt;
    const std::unique_ptr<icu::DateFormat> display(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kLong, icu::DateFormat::kShort));
    if (!display)
        return std::nullopt;
    icu::UnicodeString shown;
    display->format(instant, shown);
    return toUTF8(shown);
}

std::string evernote(std::string_view data, std::string_view name) {
    std::vector<Note> notes;
    Note current;
    bool inNote = false;
    bool inResource = false;
    std::string element;

    Mapper mapper;
    mapper.onStart = [&](std::string_view local, const Platform::XMLEvents::Attributes&) {
        if (local == "note") {
            inNote = true;
            current = {};
        }
        if (local == "resource")
            inResource = true;
        element = inNote && !inResource ? std::string(local) : std::string();
    };
    mapper.onText = [&](std::string_view text) {
        if (element == "title")
            current.title += text;
        else if (element == "content")
            current.content += text;
        else if (element == "created")
            current.created += text;
    };
    mapper.onEnd = [&](std::string_view local) {
        if (local == "resource")
            inResource = false;
        if (local == "note") {
            inNote = false;
            notes.push_back(std::move(current));
            current = {};
        }
        element.clear();
    };
    if (!mapper.parse(data))
        throw BakeError::document(std::string(name) + " isn't a valid Evernote export.");
    if (notes.empty())
        throw BakeError::document(std::string(name) + " has no notes.");

    std::string page(pageOpening);
    page += '\n';
    for (std::size_t index = 0; index < notes.size(); ++index) {
        const Note& note = notes[index];
        if (index > 0)
            page += "<hr>\n";
        page += "<h1>";
        appendEscaped(page, note.title.empty() ? std::string_view("Untitled note") : std::string_view(note.title));
        page += "</h1>\n";
        if (const auto date = noteDate(note.created)) {
            page += "<p><small>";
            appendEscaped(page, *date);
            page += "</small></p>\n";
        }
        page += rewrittenContent(note.content);
        page += '\n';
    }
    page += "</body></html>";
    return page;
}

} // namespace KilnhouseCore::MoreDocuments
