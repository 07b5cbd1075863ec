#include "KilnhouseCore/Documents/NoteExports.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <unicode/datefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/CivilDates.h"
#include "Platform/Text.h"
#include "Platform/XMLText.h"

namespace KilnhouseCore::MoreDocuments {
namespace {

struct Note {
    std::string title;
    std::string content;
    std::string created;
};

// Every tag that `find` finds, from its start to the first ">" after it, replaced by what
// `replacement` gives for it (none leaves it): the matches, left to right, of a pattern like
// `<en-todo[^>]*>`. Scanned as bytes, since the patterns are ASCII and expat hands over valid UTF-8.
// `replacement` must refuse every tag that starts inside one it refused, so the scan stays linear.
template <typename Find, typename Replacement>
void replaceTags(std::string& text, Find find, Replacement replacement) {
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t start = find(std::string_view(text), from);
        if (start == std::string::npos)
            break;
        const std::size_t end = text.find('>', start + 1);
        // No later tag can close either.
        if (end == std::string::npos)
            break;
        if (const auto with = replacement(std::string_view(text).substr(start, end + 1 - start))) {
            out.append(text, copied, start - copied).append(*with);
            copied = from = end + 1;
        } else {
            from = end + 1;
        }
    }
    if (copied == 0)
        return;
    out.append(text, copied);
    text = std::move(out);
}

auto literal(std::string_view prefix) {
    return [prefix](std::string_view text, std::size_t from) { return text.find(prefix, from); };
}

// "<!DOCTYPE" in any ASCII case; no other character folds to one of its letters.
std::size_t doctypeAt(std::string_view text, std::size_t from) {
    constexpr std::string_view name = "doctype";
    for (std::size_t at = text.find("<!", from); at != std::string_view::npos; at = text.find("<!", at + 1)) {
        const std::string_view rest = text.substr(at + 2, name.size());
        if (std::equal(rest.begin(), rest.end(), name.begin(), name.end(),
                       [](char c, char lower) { return (c | 0x20) == lower; }))
            return at;
    }
    return std::string_view::npos;
}

// "<en-note" or "</en-note".
std::size_t noteTagAt(std::string_view text, std::size_t from) {
    for (std::size_t name = text.find("en-note", from + 1); name != std::string_view::npos;
         name = text.find("en-note", name + 1)) {
        if (text[name - 1] == '<')
            return name - 1;
        if (name >= from + 2 && text[name - 1] == '/' && text[name - 2] == '<')
            return name - 2;
    }
    return std::string_view::npos;
}

// ENML is XHTML: the export's own declarations go, to-do boxes and media become text, the note
// element a div. The hub's import sanitises the rest. One pass per kind of tag, in this order, since
// what one removes can join the text around it into a tag for the next.
std::string rewrittenContent(std::string text) {
    using Replacement = std::optional<std::string_view>;
    replaceTags(text, literal("<?xml"), [](std::string_view tag) -> Replacement {
        // The "?" closing it comes after "<?xml".
        if (tag.size() >= 7 && tag[tag.size() - 2] == '?')
            return "";
        return std::nullopt;
    });
    replaceTags(text, doctypeAt, [](std::string_view) -> Replacement { return ""; });
    replaceTags(text, literal("<en-todo"), [](std::string_view tag) -> Replacement {
        if (tag.find(R"(checked="true")", 8) != std::string_view::npos)
            return "\u2611 ";
        return std::nullopt;
    });
    replaceTags(text, literal("<en-todo"), [](std::string_view) -> Replacement { return "\u2610 "; });
    replaceTags(text, literal("<en-media"), [](std::string_view) -> Replacement { return "<i>[attachment]</i>"; });
    replaceTags(text, noteTagAt,
                [](std::string_view tag) -> Replacement { return tag[1] == '/' ? "</div>" : "<div>"; });
    return text;
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The digits at `at` as a number; none when any isn't an ASCII digit.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
    unsigned value = 0;
    for (const char c : text.substr(at, count)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// The instant of a stamp in the form exports write, worked out here: ICU's strict parser clones its
// number format for every field, which costs more than the rest of a note. Anything else (other
// digits, out-of-range fields, years before 1900) is left to ICU.
std::optional<UDate> usualStamp(std::string_view stamp) {
    if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z')
        return std::nullopt;
    const auto year = digits(stamp, 0, 4), month = digits(stamp, 4, 2), day = digits(stamp, 6, 2);
    const auto hour = digits(stamp, 9, 2), minute = digits(stamp, 11, 2), second = digits(stamp, 13, 2);
    if (!year || !month || !day || !hour || !minute || !second || *year < 1900 || *month < 1 || *month > 12 ||
        *day < 1 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    const std::int64_t days = Platform::daysFromCivil(*year, *month, *day);
    if (Platform::civilFromDays(days).day != *day) // the 30th of February
        return std::nullopt;
    return static_cast<UDate>((days * 86400 + *hour * 3600 + *minute * 60 + *second) * std::int64_t{1000});
}

// Creation times as the user reads them; the formats are made once for all of an export's notes.
class NoteDates {
  public:
    std::optional<std::string> shown(std::string_view stamp) {
        const std::string_view trimmed = Platform::trimmedWithBreaks(stamp);
        // ICU reports an empty text as parsed to its end.
        if (trimmed.empty())
            return std::nullopt;
        auto instant = usualStamp(trimmed);
        if (!instant)
            instant = parsed(trimmed);
        if (!instant)
            return std::nullopt;
        if (!display_)
            display_.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kLong, icu::DateFormat::kShort));
        if (!display_)
            return std::nullopt;
        icu::UnicodeString shown;
        display_->format(*instant, shown);
        return toUTF8(shown);
    }

  private:
    std::optional<UDate> parsed(std::string_view trimmed) {
        if (!parser_) {
            UErrorCode status = U_ZERO_ERROR;
            auto parser = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("yyyyMMdd'T'HHmmss'Z'"),
                                                                  icu::Locale("en_US_POSIX"), status);
            if (U_FAILURE(status))
                return std::nullopt;
            parser->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
            parser->setLenient(false);
            parser_ = std::move(parser);
        }
        const icu::UnicodeString text =
            icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
        icu::ParsePosition position(0);
        const UDate instant = parser_->parse(text, position);
        if (position.getErrorIndex() >= 0 || position.getIndex() != text.length())
            return std::nullopt;
        return instant;
    }

    std::unique_ptr<icu::SimpleDateFormat> parser_;
    std::unique_ptr<icu::DateFormat> display_;
};

} // namespace

std::optional<std::string> noteDate(std::string_view stamp) {
    return NoteDates().shown(stamp);
}

std::string evernote(const XMLInput& data, std::string_view name) {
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

    NoteDates dates;
    std::string page(pageOpening);
    page += '\n';
    for (std::size_t index = 0; index < notes.size(); ++index) {
        Note& note = notes[index];
        if (index > 0)
            page += "<hr>\n";
        page += "<h1>";
        Platform::appendHTMLEscaped(page, note.title.empty() ? std::string_view("Untitled note")
                                                             : std::string_view(note.title));
        page += "</h1>\n";
        if (const auto date = dates.shown(note.created)) {
            page += "<p><small>";
            Platform::appendHTMLEscaped(page, *date);
            page += "</small></p>\n";
        }
        page += rewrittenContent(std::move(note.content));
        page += '\n';
    }
    page += "</body></html>";
    return page;
}

} // namespace KilnhouseCore::MoreDocuments
