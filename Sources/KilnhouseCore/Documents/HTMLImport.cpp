#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/DocumentConverter.h"

namespace KilnhouseCore {

namespace {

// Qt's HTML parser takes time quadratic in the nesting; deeper tags are dropped, their text kept.
constexpr std::size_t maxNesting = 256;

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that hold no content: they never nest.
bool isVoid(std::string_view name) {
    return oneOf(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                        "track", "wbr"});
}

// Elements whose end tag may be left out: a second one closes the first.
bool closesItsLike(std::string_view name) {
    return oneOf(name, {"p", "li", "dt", "dd", "tr", "td", "th", "option"});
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
        if (isVoid(name) || tag.ends_with("/>")) {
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

Platform::AttributedText DocumentConverter::html(std::string_view page, const std::filesystem::path& base, bool confined) {
    return Platform::AttributedText::fromHTML(withinNesting(sanitize(page, confined)), base, confined);
}

void DocumentConverter::printHTML(std::string_view page, const std::filesystem::path& base,
                                  const std::filesystem::path& url) {
    printPDF(html(page, base, true), url);
}

} // namespace KilnhouseCore
