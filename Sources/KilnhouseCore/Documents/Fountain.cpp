/*
 * Parses Fountain screenplay text into elements. Line endings are normalised and comments and
 * notes removed before the text is cut into lines, since a span may cross several of them. An
 * optional title page is taken from the top, and each remaining line is then classified by its
 * first characters and by whether its neighbours are blank. The one state carried between body
 * lines, apart from the elements already made, is whether a character's dialogue is running.
 */
#include <algorithm>
#include <cctype>
#include <span>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "KilnhouseCore/Documents/Screenplays.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"

namespace KilnhouseCore::MoreDocuments {
namespace {

using Kind = Element::Kind;

// Removes every span from `open` to the first `close` after it, left to right. Once an opening has
// no closing after it, no later one has either, so the rest stays as written: one linear scan.
std::string withoutSpans(std::string_view text, std::string_view open, std::string_view close) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        const std::size_t start = text.find(open, at);
        if (start == std::string_view::npos)
            break;
        const std::size_t end = text.find(close, start + open.size());
        if (end == std::string_view::npos)
            break;
        out.append(text.substr(at, start - at));
        at = end + close.size();
    }
    out.append(text.substr(at));
    return out;
}

// Decodes UTF-8 so that letters outside ASCII count too. Malformed bytes give a negative code
// point and are passed over.
bool hasLetter(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_isalpha(c))
            return true;
    }
    return false;
}

// True also for text without any letters, such as "123", which is why a character name must pass
// hasLetter as well.
bool isUppercase(std::string_view text) {
    return Platform::uppercased(text) == text;
}

// True when ASCII letters and spaces, beginning with a letter, lead up to a colon, as in "Draft
// date: May". "INT. HOUSE" fails at its full stop.
bool startsTitlePage(std::string_view line) {
    if (line.empty() || !std::isalpha(static_cast<unsigned char>(line[0])))
        return false;
    for (std::size_t i = 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ':')
            return true;
        if (c != ' ' && !std::isalpha(static_cast<unsigned char>(c)))
            return false;
    }
    return false;
}

// The prefix must be followed by a full stop or a blank, in any case: "int. house" matches,
// "INTERIOR" doesn't. "INT./EXT. CAR" already matches through "INT".
bool isSceneHeading(std::string_view t) {
    const std::string upper = Platform::uppercased(t);
    for (std::string_view prefix : {"INT", "EXT", "EST", "INT./EXT", "INT/EXT", "I/E"})
        if (upper.size() > prefix.size() && upper.starts_with(prefix) &&
            (upper[prefix.size()] == '.' || upper[prefix.size()] == ' '))
            return true;
    return false;
}

} // namespace

std::vector<Element> fountain(std::string_view source) {
    // Cuts a trailing scene number: "INT. HOUSE - DAY #12#" becomes "INT. HOUSE - DAY".
    static const Platform::Regex sceneNumber(R"(\s*#[^#]+#$)");
    // Cuts the mark at the end of a character name: "BOB ^" becomes "BOB".
    static const Platform::Regex caret(R"(\s*\^$)");

    std::string text;
    text.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i)
        if (!(source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n'))
            text += source[i];
    text = withoutSpans(withoutSpans(text, "/*", "*/"), "[[", "]]");

    // These are views into text, which must not be changed from here on. Even an empty source
    // gives one empty line, so taking the front line is valid.
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }

    std::vector<Element> elements;
    std::size_t first = 0;
    if (startsTitlePage(lines.front())) {
        std::string key;
        for (; first < lines.size() && !Platform::trimmed(lines[first]).empty(); ++first) {
            const std::string_view line = lines[first];
            const std::size_t colon = line.find(':');
            // An indented line, or one without a colon, continues the last key and becomes a
            // further field under it. Reading the first character is fine because the loop stops
            // at blank lines.
            if (line[0] == ' ' || line[0] == '\t' || colon == std::string_view::npos) {
                if (!key.empty())
                    elements.push_back({Kind::titleField, std::string(Platform::trimmed(line)), key});
                continue;
            }
            key = std::string(line.substr(0, colon));
            const std::string_view value = Platform::trimmed(line.substr(colon + 1));
            if (!value.empty())
                elements.push_back({Kind::titleField, std::string(value), key});
        }
        // A title page that gave no values adds no page break either.
        if (!elements.empty())
            elements.push_back({Kind::pageBreak, {}, {}});
    }

    const std::span<const std::string_view> body(lines.data() + first, lines.size() - first);
    // Positions before the first and after the last line count as blank, so a heading on the very
    // first line is still recognised. The index is signed to allow -1.
    const auto blank = [&](std::ptrdiff_t index) {
        return index < 0 || static_cast<std::size_t>(index) >= body.size() ||
               Platform::trimmed(body[static_cast<std::size_t>(index)]).empty();
    };
    bool dialogue = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const std::string_view line = body[i];
        const std::string_view t = Platform::trimmed(line);
        const auto index = static_cast<std::ptrdiff_t>(i);
        if (t.empty()) {
            dialogue = false;
            continue;
        }
        // Until the next blank line everything belongs to the speaker, so a line starting with ">"
        // or "#" stays dialogue here.
        if (dialogue) {
            const bool paren = t.starts_with('(') && t.ends_with(')');
            elements.push_back({paren ? Kind::parenthetical : Kind::dialogue, std::string(t), {}});
            continue;
        }
        // Has to come before the test for a single "=", which would swallow page breaks as
        // synopses.
        if (t.starts_with("===")) {
            elements.push_back({Kind::pageBreak, {}, {}});
        } else if (t.starts_with('=')) {
            // A synopsis isn't part of the page.
        } else if (t.starts_with('#')) {
            // For a line made up of "#" alone the search finds nothing, and the minimum turns that
            // into the line's length, giving an empty section name.
            const std::size_t hashes = std::min(t.find_first_not_of('#'), t.size());
            elements.push_back({Kind::section, std::string(Platform::trimmed(t.substr(hashes))), {}});
        } else if (t.starts_with('~')) {
            elements.push_back({Kind::lyric, std::string(Platform::trimmed(t.substr(1))), {}});
        } else if (t.size() >= 2 && t.starts_with('>') && t.ends_with('<')) {
            elements.push_back({Kind::centered, std::string(Platform::trimmed(t.substr(1, t.size() - 2))), {}});
        } else if (t.starts_with('>')) {
            // Reached after the centred test, so ">THE END<" has already been taken and what is
            // left is a forced transition.
            elements.push_back({Kind::transition, std::string(Platform::trimmed(t.substr(1))), {}});
        } else if (t.starts_with('!')) {
            elements.push_back({Kind::action, std::string(t.substr(1)), {}});
        } else if (blank(index - 1) && ((t.starts_with('.') && !t.starts_with("..")) || isSceneHeading(t))) {
            // A single leading dot forces a heading and is dropped: ".FLASHBACK #3#" gives
            // "FLASHBACK". Two or more dots don't, so a line opening with an ellipsis can remain
            // action.
            const std::string_view heading = t.starts_with('.') ? t.substr(1) : t;
            elements.push_back({Kind::scene, sceneNumber.replaceAll(heading, ""), {}});
        } else if (blank(index - 1) && blank(index + 1) && isUppercase(t) && t.ends_with("TO:")) {
            elements.push_back({Kind::transition, std::string(t), {}});
        } else {
            const bool forced = t.starts_with('@');
            const std::string_view name = forced ? t.substr(1) : t;
            // A character name needs a blank line before it and text right after it; capitals with
            // nothing below them are action. A leading "@" admits names such as "McCLANE" that
            // aren't all capitals.
            if (blank(index - 1) && !blank(index + 1) && (forced || (isUppercase(name) && hasLetter(name)))) {
                elements.push_back({Kind::character, caret.replaceAll(name, ""), {}});
                dialogue = true;
                // Skips the reset at the end of the loop, which would end the dialogue before its
                // first line.
                continue;
            }
            // Adjacent action lines become one element joined by line breaks. The untrimmed line
            // is used, so indentation survives.
            if (!elements.empty() && elements.back().kind == Kind::action && !blank(index - 1)) {
                elements.back().text += '\n';
                elements.back().text += line;
            } else {
                elements.push_back({Kind::action, std::string(line), {}});
            }
        }
        dialogue = false;
    }
    return elements;
}

} // namespace KilnhouseCore::MoreDocuments
