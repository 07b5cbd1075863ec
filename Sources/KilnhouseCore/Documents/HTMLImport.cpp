#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"

namespace KilnhouseCore {

namespace {

// Qt's HTML parser takes time quadratic in the nesting; deeper tags are dropped, their text kept.
constexpr std::size_t maxNesting = 256;

// Elements that hold no content: they never nest.
bool holdsNoContent(std::string_view name) {
    return Platform::isOneOf(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                        "track", "wbr"});
}

// Elements whose end tag may be left out: a second one closes the first.
bool closesItsLike(std::string_view name) {
    return Platform::isOneOf(name, {"p", "li", "dt", "dd", "tr", "td", "th", "option"});
}

std::string lowerName(std::string_view tag, std::size_t from) {
    std::string name;
    for (std::size_t i = from; i < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[i])) || tag[i] == '-');
         ++i)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(tag[i])));
    return name;
}

} // namespace

std::string DocumentConverter::withinNesting(std::string_view html) {
    struct Open {
        std::string name;
        bool kept;
    };
    std::vector<Open> open;
    std::string out;
    out.reserve(html.size());
    std::size_t at = 0;
    while (at < html.size()) {
        const std::size_t lt = html.find('<', at);
        if (lt == std::string_view::npos)
            break;
        out.append(html.substr(at, lt - at));
        at = lt;
        if (html.substr(lt).starts_with("<!--")) {
            const std::size_t end = html.find("-->", lt + 4);
            const std::size_t stop = end == std::string_view::npos ? html.size() : end + 3;
            out.append(html.substr(lt, stop - lt));
            at = stop;
            continue;
        }
        const std::size_t gt = html.find('>', lt);
        if (gt == std::string_view::npos)
            break;
        const std::string_view tag = html.substr(lt, gt + 1 - lt);
        at = gt + 1;
        const bool closing = tag.size() > 1 && tag[1] == '/';
        const std::string name = lowerName(tag, closing ? 2 : 1);
        if (name.empty()) {
            out.append(tag);
            continue;
        }
        if (closing) {
            // Matched against the recent open elements only: a stray end tag costs no search through them all.
            const std::size_t reach = std::min<std::size_t>(open.size(), 16);
            std::size_t found = open.size();
            for (std::size_t i = 0; i < reach; ++i)
                if (open[open.size() - 1 - i].name == name) {
                    found = open.size() - 1 - i;
                    break;
                }
            if (found == open.size()) {
                out.append(tag);
                continue;
            }
            if (open[found].kept)
                out.append(tag);
            open.resize(found);
            continue;
        }
        if (name == "style") {
            // Its content is CSS, copied as is.
            const std::size_t end = html.find("</style", at);
            const std::size_t stop = end == std::string_view::npos ? html.size() : end;
            out.append(tag);
            out.append(html.substr(at, stop - at));
            at = stop;
            continue;
        }
        if (holdsNoContent(name) || tag.ends_with("/>")) {
            out.append(tag);
            continue;
        }
        if (closesItsLike(name) && !open.empty() && open.back().name == name)
            open.pop_back();
        const bool kept = open.size() < maxNesting;
        if (kept)
            out.append(tag);
        open.push_back({name, kept});
    }
    if (at < html.size())
        out.append(html.substr(at));
    return out;
}

// Qt's CSS takes lengths in px and em only: pt, pc, in, cm and mm inside tags and style blocks become
// px. Qt lays printed pages out at one px per point, so an inch is 72 px, not the screen's 96: a
// screenplay's cue set 2.2in from the left lands 2.2 inches in on paper. Text between tags is left alone.
std::string DocumentConverter::cssLengthsInPixels(std::string_view html) {
    static const Platform::Regex tokens(R"(<style[\s\S]*?</style>|<[^>]+>)", Platform::Regex::caseInsensitive);
    // CSS numbers are ASCII digits; other scripts' digits stay as they are.
    static const Platform::Regex length(R"((?<![\w.#-])([0-9]+(?:\.[0-9]+)?|\.[0-9]+)\s*(pt|pc|in|cm|mm)\b)",
                                        Platform::Regex::caseInsensitive);
    std::string out;
    out.reserve(html.size());
    std::size_t done = 0;
    for (const auto& token : tokens.allMatches(html)) {
        const auto range = *token.groups[0];
        out += html.substr(done, range.location - done);
        const std::string_view text = html.substr(range.location, range.length);
        std::size_t copied = 0;
        for (const auto& match : length.allMatches(text)) {
            const auto whole = *match.groups[0];
            const std::string_view digits = match.group(text, 1);
            double value = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (error != std::errc() || !std::isfinite(value))
                continue; // a number too long for a double is left as written
            out += text.substr(copied, whole.location - copied);
            std::string unit(match.group(text, 2));
            for (auto& c : unit)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const double perUnit = unit == "pt" ? 1 : unit == "pc" ? 12 : unit == "in" ? 72 : unit == "cm" ? 72 / 2.54 : 72 / 25.4;
            const double pixels = value * perUnit;
            char number[32];
            std::snprintf(number, sizeof number, "%.4g", pixels);
            out += number;
            out += "px";
            copied = whole.location + whole.length;
        }
        out += text.substr(copied);
        done = range.location + range.length;
    }
    out += html.substr(done);
    return out;
}

Platform::AttributedText DocumentConverter::html(std::string_view page, const std::filesystem::path& base, bool confined) {
    return Platform::AttributedText::fromHTML(cssLengthsInPixels(withinNesting(sanitize(page, confined))), base);
}

void DocumentConverter::printHTML(std::string_view page, const std::filesystem::path& base,
                                  const std::filesystem::path& path, bool tablePage) {
    printPDF(html(page, base, true), path, tablePage);
}

} // namespace KilnhouseCore
