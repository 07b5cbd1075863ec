#include "KilnhouseCore/Documents/HTMLTree.h"
#include "Platform/Text.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace KilnhouseCore {
namespace {

// The HTML5 tree builder scans its stack of open elements for many tags, so its time grows with
// the square of the nesting; browsers stop nesting at a few hundred levels too.
constexpr std::size_t maxTreeDepth = 512;
// End tags and closing start tags look this far down the stack, keeping the pass linear.
constexpr std::size_t closingReach = 16;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isVoid(std::string_view name) {
    return Platform::isOneOf(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                        "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}
// Elements whose content the tokenizer reads as text up to their own end tag.
bool isRawText(std::string_view name) {
    return Platform::isOneOf(name, {"script", "style", "xmp", "iframe", "noembed", "noframes", "noscript", "textarea", "title",
                        "plaintext"});
}
// Where the parser's searches for an element in scope stop.
bool isBoundary(std::string_view name) {
    return Platform::isOneOf(name, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "select",
                        "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"});
}
// Elements that separate the formatting elements of a cell or an object from those outside it.
bool isMarker(std::string_view name) {
    return Platform::isOneOf(name, {"applet", "object", "marquee", "template", "td", "th", "caption"});
}
constexpr std::string_view formattingNames[] = {"a",      "b",      "big",    "code", "em", "font", "i",
                                                "nobr",   "s",      "small",  "strike", "strong", "tt", "u"};
constexpr std::size_t notFormatting = std::size(formattingNames);

std::size_t formattingIndex(std::string_view name) {
    return static_cast<std::size_t>(std::find(std::begin(formattingNames), std::end(formattingNames), name) -
                                    std::begin(formattingNames));
}
bool isFormatting(std::string_view name) { return formattingIndex(name) != notFormatting; }
bool isSpecial(std::string_view name) {
    return Platform::isOneOf(name, {"address", "applet",  "area",     "article",  "aside",    "base",     "basefont", "bgsound",
                        "blockquote", "body", "br",       "button",   "caption",  "center",   "col",      "colgroup",
                        "dd",      "details", "dir",      "div",      "dl",       "dt",       "embed",    "fieldset",
                        "figcaption", "figure", "footer", "form",     "frame",    "frameset", "h1",       "h2",
                        "h3",      "h4",      "h5",       "h6",       "head",     "header",   "hgroup",   "hr",
                        "html",    "iframe",  "img",      "input",    "keygen",   "li",       "link",     "listing",
                        "main",    "marquee", "menu",     "meta",     "nav",      "noembed",  "noframes", "noscript",
                        "object",  "ol",      "p",        "param",    "plaintext", "pre",     "script",   "search",
                        "section", "select",  "source",   "style",    "summary",  "table",    "tbody",    "td",
                        "template", "textarea", "tfoot",  "th",       "thead",    "title",    "tr",       "track",
                        "ul",      "wbr",     "xmp"});
}
// Start tags that first close an open paragraph.
bool closesParagraph(std::string_view name) {
    return Platform::isOneOf(name, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                        "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol",
                        "p", "search", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
                        "listing", "form", "plaintext", "xmp", "hr", "li", "dd", "dt"});
}

// Where a tag whose name starts at `nameStart` ends (one past its ">", or the end of the text), following the
// tokenizer's attribute states so that a ">" inside a quoted value doesn't end it. Also returns the
// lower-case tag name.
std::size_t tagEnd(std::string_view text, std::size_t nameStart, std::string& name) {
    std::size_t i = nameStart;
    name.clear();
    while (i < text.size() && !isSpace(text[i]) && text[i] != '/' && text[i] != '>')
        name += Platform::asciiLower(text[i++]);
    enum class State { beforeName, name, afterName, beforeValue } state = State::beforeName;
    while (i < text.size()) {
        const char c = text[i];
        switch (state) {
        case State::beforeName:
            if (c == '>')
                return i + 1;
            if (!isSpace(c) && c != '/')
                state = State::name;
            ++i;
            break;
        case State::name:
            if (c == '>')
                return i + 1;
            if (isSpace(c) || c == '/')
                state = State::afterName;
            else if (c == '=')
                state = State::beforeValue;
            ++i;
            break;
        case State::afterName:
            if (c == '>')
                return i + 1;
            if (c == '=')
                state = State::beforeValue;
            else if (!isSpace(c) && c != '/')
                state = State::name;
            ++i;
            break;
        case State::beforeValue:
            if (isSpace(c)) {
                ++i;
            } else if (c == '"' || c == '\'') {
                const std::size_t close = text.find(c, i + 1);
                if (close == std::string_view::npos)
                    return text.size();
                i = close + 1;
                state = State::beforeName;
            } else if (c == '>') {
                return i + 1;
            } else {
                while (i < text.size() && !isSpace(text[i]) && text[i] != '>')
                    ++i;
                state = State::beforeName;
            }
            break;
        }
    }
    return text.size();
}

// Where the comment opened at `at` ends.
std::size_t commentEnd(std::string_view text, std::size_t at) {
    const std::size_t body = at + 4;
    if (text.substr(body).starts_with(">"))
        return body + 1;
    if (text.substr(body).starts_with("->"))
        return body + 2;
    const std::size_t dashes = text.find("-->", body), bang = text.find("--!>", body);
    if (dashes == std::string_view::npos && bang == std::string_view::npos)
        return text.size();
    return dashes <= bang ? dashes + 3 : bang + 4;
}

// The position of the end tag `</name` (followed by a delimiter) that ends raw text from `from`.
std::size_t rawTextEnd(std::string_view text, std::size_t from, std::string_view name) {
    for (std::size_t at = text.find("</", from); at != std::string_view::npos; at = text.find("</", at + 2)) {
        const std::size_t after = at + 2 + name.size();
        if (after > text.size())
            break;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = Platform::asciiLower(text[at + 2 + i]) == name[i];
        if (same && (after == text.size() || isSpace(text[after]) || text[after] == '/' || text[after] == '>'))
            return at;
    }
    return text.size();
}

// A conservative model of the parser's stack: it may keep elements the parser closes, never the
// other way round, so that holding its depth under the limit holds the parser's depth under it too.
class NestingModel {
  public:
    // Whether the start tag may stay: false when it would nest past the limit. `attributes` is the
    // tag's text after its name.
    bool start(const std::string& name, std::string_view attributes) {
        if (Platform::isOneOf(name, {"html", "head", "body"}))
            return true;
        closeBefore(name);
        if (isVoid(name))
            return true;
        if (open_.size() + formattingCount_ >= maxTreeDepth)
            return false;
        open_.push_back(name);
        if (const std::size_t index = formattingIndex(name); index != notFormatting)
            ++openFormatting_[index];
        if (isMarker(name))
            formatting_.emplace_back();
        if (isFormatting(name))
            addFormatting(name + '\x01' + std::string(attributes));
        return true;
    }

    void end(const std::string& name) {
        if (Platform::isOneOf(name, {"html", "head", "body"}))
            return;
        const bool formatting = isFormatting(name);
        const std::size_t reach = std::min(open_.size(), closingReach);
        for (std::size_t i = 0; i < reach; ++i) {
            const std::string& node = open_[open_.size() - 1 - i];
            if (node == name) {
                popTo(open_.size() - 1 - i);
                if (formatting)
                    removeFormatting(name);
                return;
            }
            // A formatting element with a block inside is rebuilt around the block, not closed.
            if (formatting ? isBoundary(node) || isSpecial(node) : isSpecial(name) ? isBoundary(node) : isSpecial(node))
                return;
        }
        // A formatting element that is no longer open only leaves the list.
        if (formatting && openFormatting_[formattingIndex(name)] == 0)
            removeFormatting(name);
    }

  private:
    // Pops from `index` up. Formatting elements stay listed: the parser reopens them later, unless
    // they belonged to a cell or object that closes.
    void popTo(std::size_t index) {
        while (open_.size() > index) {
            if (isMarker(open_.back()))
                clearToMarker();
            if (const std::size_t index = formattingIndex(open_.back()); index != notFormatting)
                --openFormatting_[index];
            open_.pop_back();
        }
    }

    void clearToMarker() {
        while (!formatting_.empty()) {
            const bool marker = formatting_.back().empty();
            if (!marker)
                --formattingCount_;
            formatting_.pop_back();
            if (marker)
                return;
        }
    }

    // Like the parser, at most three identical entries since the last marker; the oldest goes.
    void addFormatting(std::string key) {
        std::size_t identical = 0, oldest = formatting_.size();
        for (std::size_t i = formatting_.size(); i-- > 0 && !formatting_[i].empty();)
            if (formatting_[i] == key) {
                ++identical;
                oldest = i;
            }
        if (identical >= 3) {
            formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(oldest));
            --formattingCount_;
        }
        formatting_.push_back(std::move(key));
        ++formattingCount_;
    }

    void removeFormatting(const std::string& name) {
        for (std::size_t i = formatting_.size(); i-- > 0 && !formatting_[i].empty();)
            if (formatting_[i].size() > name.size() && formatting_[i].starts_with(name) &&
                formatting_[i][name.size()] == '\x01') {
                formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(i));
                --formattingCount_;
                return;
            }
    }

    // The nearest open element named in `targets`, searched no further than `stops` or the reach.
    std::optional<std::size_t> nearest(std::initializer_list<std::string_view> targets,
                                       bool (*stops)(std::string_view)) const {
        const std::size_t reach = std::min(open_.size(), closingReach);
        for (std::size_t i = 0; i < reach; ++i) {
            const std::string& node = open_[open_.size() - 1 - i];
            if (Platform::isOneOf(node, targets))
                return open_.size() - 1 - i;
            if (stops(node))
                return std::nullopt;
        }
        return std::nullopt;
    }

    // The elements a start tag closes before it opens.
    void closeBefore(const std::string& name) {
        static constexpr auto boundaryOrButton = [](std::string_view node) {
            return isBoundary(node) || node == "button";
        };
        static constexpr auto listStops = [](std::string_view node) {
            return isSpecial(node) && !Platform::isOneOf(node, {"address", "div", "p"});
        };
        static constexpr auto tableStops = [](std::string_view node) {
            return Platform::isOneOf(node, {"select", "template", "object", "applet", "marquee", "caption", "html"});
        };
        if (name == "li") {
            if (const auto found = nearest({"li"}, listStops))
                popTo(*found);
        } else if (name == "dd" || name == "dt") {
            if (const auto found = nearest({"dd", "dt"}, listStops))
                popTo(*found);
        } else if (name == "option" || name == "optgroup") {
            if (!open_.empty() && open_.back() == "option")
                popTo(open_.size() - 1);
        } else if (name == "tr") {
            if (const auto found = nearest({"tr", "table"}, tableStops); found && open_[*found] == "tr")
                popTo(*found);
        } else if (name == "td" || name == "th") {
            if (const auto found = nearest({"td", "th", "tr", "table"}, tableStops);
                found && (open_[*found] == "td" || open_[*found] == "th"))
                popTo(*found);
        } else if (name == "tbody" || name == "thead" || name == "tfoot") {
            if (const auto found = nearest({"table"}, tableStops))
                popTo(*found + 1);
        } else if (name == "button") {
            if (const auto found = nearest({"button"}, isBoundary))
                popTo(*found);
        } else if (name == "a") {
            end("a");
        }
        if (closesParagraph(name))
            if (const auto found = nearest({"p"}, boundaryOrButton))
                popTo(*found);
        if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6' && !open_.empty() &&
            open_.back().size() == 2 && open_.back()[0] == 'h' && open_.back()[1] >= '1' && open_.back()[1] <= '6')
            popTo(open_.size() - 1);
    }

    std::vector<std::string> open_;
    // The formatting elements the parser may reopen, as name and attribute text; an empty entry is
    // a marker.
    std::vector<std::string> formatting_;
    std::size_t formattingCount_ = 0;
    // How many of each formatting element are open.
    std::array<std::size_t, notFormatting> openFormatting_{};
};

// The page with start tags past the nesting limit left out, their text kept. Inside raw-text
// elements a "<" before a letter is written as a reference: the parser reads it as the same text
// there, and as text, not a tag, wherever it would not have entered that element's raw text.
std::string withinParserNesting(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    NestingModel model;
    std::string name;
    std::size_t at = 0;
    while (at < html.size()) {
        const std::size_t lt = html.find('<', at);
        if (lt == std::string_view::npos || lt + 1 >= html.size())
            break;
        out.append(html.substr(at, lt - at));
        const std::string_view rest = html.substr(lt);
        std::size_t end;
        if (rest.starts_with("<!--")) {
            end = commentEnd(html, lt);
        } else if (rest[1] == '!' || rest[1] == '?' || (rest[1] == '/' && rest.size() > 2 && !isLetter(rest[2]))) {
            end = std::min(html.find('>', lt), html.size() - 1) + 1;
            // CDATA sections, text only in SVG and MathML, which never stay, trip an assertion in the
            // parser's table handling: they go in as the comments they are everywhere else.
            if (rest.starts_with("<![")) {
                out.append("<?").append(html.substr(lt + 2, end - lt - 2));
                at = end;
                continue;
            }
        } else if (rest[1] == '/') {
            end = tagEnd(html, lt + 2, name);
            model.end(name);
        } else if (isLetter(rest[1])) {
            end = tagEnd(html, lt + 1, name);
            if (!model.start(name, html.substr(lt + 1 + name.size(), end - lt - 1 - name.size()))) {
                at = end;
                continue;
            }
            if (isRawText(name) && end < html.size()) {
                out.append(html.substr(lt, end - lt));
                const std::size_t close = name == "plaintext" ? html.size() : rawTextEnd(html, end, name);
                for (std::size_t i = end; i < close; ++i) {
                    if (html[i] == '<' && i + 1 < html.size() && isLetter(html[i + 1])) {
                        out += "&lt;";
                    } else if (html.substr(i).starts_with("<![")) {
                        out += "<?";
                        ++i;
                    } else {
                        out += html[i];
                    }
                }
                at = close;
                continue;
            }
        } else {
            end = lt + 1;
        }
        out.append(html.substr(lt, end - lt));
        at = end;
    }
    out.append(html.substr(std::min(at, html.size())));
    return out;
}

} // namespace

HTMLTree::HTMLTree(std::string_view html) : text_(withinParserNesting(html)) {
    GumboOptions options = kGumboDefaultOptions;
    // Parse errors are of no use here; recording them costs memory on hostile pages.
    options.max_errors = 0;
    output_ = gumbo_parse_with_options(&options, text_.data(), text_.size());
}

HTMLTree::~HTMLTree() { gumbo_destroy_output(&kGumboDefaultOptions, output_); }

const char* attributeValue(const GumboElement& element, const char* name) {
    const GumboAttribute* attribute = gumbo_get_attribute(&element.attributes, name);
    return attribute ? attribute->value : nullptr;
}

} // namespace KilnhouseCore
