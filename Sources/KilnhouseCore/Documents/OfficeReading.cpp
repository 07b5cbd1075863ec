/*
 * Checks and text assembly beneath the document readers. Markup goes through parse, which throws
 * Refused when it is malformed or nested too deep; appendText merges characters into runs, and
 * layDown copies a paragraph's runs into the text. A reader's work runs inside guarded, which
 * turns Refused into the error its caller sees.
 */
#include "KilnhouseCore/Documents/OfficeReading.h"

#include <new>

namespace KilnhouseCore::DocumentConverter::OfficeReading {

void parse(std::string_view xml, Platform::XMLEvents::Handlers handlers) {
    int depth = 0;
    // Moved out before the wrappers below take their places, since those must still call the
    // caller's own handlers.
    auto start = std::move(handlers.onStart);
    auto end = std::move(handlers.onEnd);
    handlers.onStart = [&](std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
        // Counted before the caller's handler runs, so the 4,097th nested element is refused
        // unseen.
        if (++depth > OfficeLimits::elementDepth)
            throw Refused{};
        if (start)
            start(name, attributes);
    };
    handlers.onEnd = [&](std::string_view name) {
        if (end)
            end(name);
        --depth;
    };
    if (!Platform::XMLEvents::parse(xml, handlers, OfficeLimits::memberBytes))
        throw Refused{};
}

std::string title(std::string_view xml) {
    std::string found;
    bool inside = false;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view name, const Platform::XMLEvents::Attributes&) {
        // A child's start or end clears this too, so text after the first child of dc:title is
        // dropped.
        inside = name == "dc:title";
    };
    handlers.onEnd = [&](std::string_view) { inside = false; };
    handlers.onText = [&](std::string_view text) {
        if (inside)
            found += text;
    };
    parse(xml, handlers);
    return found;
}

bool isMonospace(std::string_view family) {
    for (const std::string_view mark :
         {"Mono", "mono", "Courier", "Consolas", "Menlo", "Monaco", "Typewriter", "Code"})
        if (family.find(mark) != std::string_view::npos)
            return true;
    return false;
}

void appendText(std::vector<Platform::Run>& runs, std::string_view characters,
                const Platform::CharacterStyle& style) {
    // Text never joins a picture's run: layDown writes only the picture of such a run, so the
    // characters would be lost.
    if (!runs.empty() && !runs.back().picture) {
        const auto& last = runs.back().style;
        // Monospace isn't compared because characterStyle derives it from the family.
        if (last.family == style.family && last.pointSize == style.pointSize && last.bold == style.bold &&
            last.italic == style.italic && last.underline == style.underline &&
            last.strikethrough == style.strikethrough && last.colour == style.colour &&
            last.link == style.link && last.position == style.position) {
            runs.back().text += characters;
            return;
        }
    }
    runs.push_back({std::string(characters), 0, style, {}});
}

void layDown(Platform::AttributedText& text, const Platform::ParagraphStyle& style,
             const std::vector<Platform::Run>& runs) {
    text.beginParagraph(style);
    for (const auto& run : runs) {
        if (run.picture)
            text.appendPicture(*run.picture, run.style);
        else
            text.appendText(run.text, run.style);
    }
}

Platform::AttributedText guarded(const std::filesystem::path& path,
                                 const std::function<Platform::AttributedText()>& read) {
    // Refused doesn't derive from std::exception, so it needs its own handler; both fall through
    // to the throw below.
    try {
        return read();
    } catch (const Refused&) {
    } catch (const std::exception&) {
        // allocation or a part the text couldn't take: as unreadable as a malformed document
    }
    throw unreadable(path);
}

} // namespace KilnhouseCore::DocumentConverter::OfficeReading
