/*
 * Turns Markdown source into one HTML page, a line at a time. The main loop classifies each
 * trimmed line and hands it to a Page, which holds the output so far, the paragraph still being
 * collected and the list still open. Blocks that aren't part of a running paragraph or list first
 * flush the one and close the other, so tags never overlap. Inline forms are replaced only when a
 * block's text is complete, so a span may run across the lines of one paragraph. Lines inside a
 * fence are escaped and otherwise copied.
 */
#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Documents/MarkupText.h"
#include "KilnhouseCore/Documents/OtherTextDocuments.h"

#include <unicode/uchar.h>

#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/XMLText.h"

// Markdown to one HTML page. The inline forms are seven replacements run one after another over the
// whole text, each equal to a global regular-expression replacement ("`([^`]+)`", "\*\*([^*]+)\*\*",
// "__([^_]+)__", "\*([^*]+)\*", "(?<![A-Za-z0-9])_([^_]+)_(?![A-Za-z0-9])", "!\[([^\]]*)\]\(([^)]+)\)",
// "\[([^\]]+)\]\(([^)]+)\)"). A backtracking engine rescans to the end of the line from every opening
// that never closes ("[a](" a hundred thousand times takes seconds); here each pass is one scan, with
// the next closing character looked up once and remembered.
namespace KilnhouseCore::Markdown {

namespace {

// The next occurrence of one character at or after a position, for positions that only grow: each
// stretch of text is searched once however many openings ask about it.
class NextOf {
  public:
    NextOf(std::string_view text, char c) : text_(text), c_(c) {}
    std::size_t operator()(std::size_t from) {
        // The remembered answer holds for a position between the last search's start and its hit,
        // or anywhere after the start if nothing was found. A smaller position or one past the hit
        // needs a new search: for "a]b]", asking from 0 finds 1, asking from 1 reuses it, asking
        // from 2 searches again and finds 3.
        if (searched_ && from >= from_ && (found_ == std::string_view::npos || from <= found_))
            return found_;
        searched_ = true;
        from_ = from;
        found_ = from < text_.size() ? text_.find(c_, from) : std::string_view::npos;
        return found_;
    }

  private:
    std::string_view text_;
    char c_;
    bool searched_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = std::string_view::npos;
};

constexpr auto npos = std::string_view::npos;

// "dd([^d]+)dd".
std::string doubled(std::string_view s, char d, std::string_view open, std::string_view close) {
    // Text is copied only when a match is written: `copied` marks the end of the last match, and
    // everything from there to the next opening goes out unchanged. The other replacement passes
    // below work the same way.
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while ((i = s.find(d, i)) != npos) {
        if (i + 1 >= s.size() || s[i + 1] != d) {
            ++i;
            continue;
        }
        // The text between the pairs can't hold the delimiter, so the first one after the opening
        // has to begin the closing pair. If there is none, no later opening can close either, and
        // the pass ends.
        const std::size_t j = s.find(d, i + 2);
        if (j == npos)
            break;
        // Fails on an empty span or a lone delimiter. In "***a**" the opening at 0 finds its
        // closing candidate at 2 with nothing between; the opening at 1 then finds the pair at 4,
        // which gives "*<strong>a</strong>".
        if (j == i + 2 || j + 1 >= s.size() || s[j + 1] != d) {
            ++i; // nothing but the opening's second delimiter may start a match before j
            continue;
        }
        out.append(s, copied, i - copied).append(open).append(s, i + 2, j - i - 2).append(close);
        copied = j + 2;
        i = j + 2;
    }
    out.append(s, copied);
    return out;
}

// Bytes of non-ASCII letters don't count, so an underscore right after an accented letter can
// still open emphasis.
bool isASCIIWordCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "(?<![A-Za-z0-9])_([^_]+)_(?![A-Za-z0-9])": snake_case names stay as they are.
std::string underscoreEmphasis(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while ((i = s.find('_', i)) != npos) {
        // An underscore after a letter or digit can't open: in "snake_case_name" both are passed
        // over here. It may still close a span that was opened earlier.
        if (i > 0 && isASCIIWordCharacter(s[i - 1])) {
            ++i;
            continue;
        }
        const std::size_t j = s.find('_', i + 1);
        if (j == npos)
            break;
        // In "_a_b" the candidate at 2 is followed by "b" and can't close. The scan moves on to it
        // as an opening, where the "a" before it rules it out too, so the text stays as it is.
        if (j == i + 1 || (j + 1 < s.size() && isASCIIWordCharacter(s[j + 1]))) {
            i = j; // the closing underscore is the next candidate
            continue;
        }
        out.append(s, copied, i - copied).append("<em>").append(s, i + 1, j - i - 1).append("</em>");
        copied = j + 1;
        i = j + 1;
    }
    out.append(s, copied);
    return out;
}

// "!\[([^\]]*)\]\(([^)]+)\)" when `image`, else "\[([^\]]+)\]\(([^)]+)\)".
std::string references(std::string_view s, bool image) {
    std::string out;
    out.reserve(s.size());
    NextOf closeBracket(s, ']'), closeParenthesis(s, ')');
    std::size_t copied = 0;
    const std::size_t lead = image ? 1 : 0;
    std::size_t i = 0;
    while ((i = s.find('[', i)) != npos) {
        // The scan looks for "[" in both modes; for pictures the "!" before it is checked here and
        // then counted into the match through `lead`.
        if (image && (i == 0 || s[i - 1] != '!')) {
            ++i;
            continue;
        }
        const std::size_t start = i - lead;
        if (start < copied) { // the "!" belongs to the previous match
            ++i;
            continue;
        }
        // The label runs to the first "]" and may itself hold "[": "[a[b](c)" becomes one link
        // with the text "a[b". Both closers are asked with positions that never shrink, which
        // NextOf relies on to stay linear.
        const std::size_t j = closeBracket(i + 1);
        if (j == npos)
            break;
        // The "(" must follow the "]" directly. The address ends at the first ")", so "[x](a(b))"
        // links to "a(b" and leaves a ")" as text.
        const std::size_t k = j + 1 < s.size() && s[j + 1] == '(' ? closeParenthesis(j + 2) : npos;
        // An empty label is allowed for a picture but not for a link; an empty address is refused
        // for both. The scan goes on instead of stopping, since a later "[" may still have an
        // address.
        if ((!image && j == i + 1) || k == npos || k == j + 2) {
            ++i;
            continue;
        }
        const std::string_view text = s.substr(i + 1, j - i - 1), address = s.substr(j + 2, k - j - 2);
        out.append(s, copied, start - copied);
        if (image)
            out.append("<img alt=\"").append(text).append("\" src=\"").append(address).append("\">");
        else
            out.append("<a href=\"").append(address).append("\">").append(text).append("</a>");
        copied = k + 1;
        i = k + 1;
    }
    out.append(s, copied);
    return out;
}

// The order matters. Escaping comes first, or it would destroy the tags the later passes add.
// Double delimiters go before single ones, as the single form would take the inner "*a*" out of
// "**a**". Pictures go before links, as the link form would match the "[a](b)" in "![a](b)" and
// leave the "!" behind.
std::string inlineForms(std::string_view text) {
    std::string s = Platform::htmlEscaped(text);
    s = MarkupText::delimitedSpans(s, '`', std::string("<code>"), std::string("</code>"));
    s = doubled(s, '*', "<strong>", "</strong>");
    s = doubled(s, '_', "<strong>", "</strong>");
    s = MarkupText::delimitedSpans(s, '*', std::string("<em>"), std::string("</em>"));
    s = underscoreEmphasis(s);
    s = references(s, true);
    return references(s, false);
}

// Gives the level, 1 to 6, and needs a blank after the marks: "## a" is 2, while "#tag", seven
// marks or a bare "#" are no heading. The caller cuts off that many characters and trims the rest.
std::optional<int> heading(std::string_view line) {
    std::size_t count = 0;
    while (count < line.size() && line[count] == '#')
        ++count;
    if (count == 0 || count > 6 || count >= line.size() || line[count] != ' ')
        return std::nullopt;
    return static_cast<int>(count);
}

// Both are views: `text` points into the source line, and `tag` is a string literal, so Page can
// go on holding it after the item is gone.
struct Item {
    std::string_view tag;
    std::string_view text;
};

std::optional<Item> bullet(std::string_view line) {
    if (line.size() < 2 || (line[0] != '-' && line[0] != '*' && line[0] != '+') || line[1] != ' ')
        return std::nullopt;
    return Item{"ul", line.substr(2)};
}

// Digits of any script, fractions and the like count as the number.
std::optional<Item> numbered(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        const auto [scalar, length] = Platform::scalarAt(line, at);
        if (u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) == U_NT_NONE)
            break;
        at += length;
    }
    // "12. x" stops at 2, finds ". " and gives "x"; "1.5 x" has no blank after the dot and stays a
    // paragraph. The number itself is dropped, so a list starting at "3." is written as a plain
    // "ol".
    if (at == 0 || line.substr(at, 2) != ". ")
        return std::nullopt;
    return Item{"ol", line.substr(at + 2)};
}

// The page as it grows, with the paragraph and list still open.
class Page {
  public:
    explicit Page(std::size_t sizeHint) {
        out_.reserve(sizeHint + sizeHint / 4 + 64);
        out_ = MoreDocuments::pageOpening;
    }

    void line(std::string_view text) { out_.append("\n").append(text); }
    // Starts a new output line and returns the buffer, so callers append pieces or escaped text
    // straight to it.
    std::string& openLine() { return out_.append("\n"); }

    // Inline forms are applied to the joined paragraph here, not line by line, so "**a" and "b**"
    // on neighbouring lines become one strong span.
    void flush() {
        if (paragraph_.empty())
            return;
        openLine().append("<p>").append(inlineForms(paragraph_)).append("</p>");
        paragraph_.clear();
        pendingLines_ = 0;
    }
    void addToParagraph(std::string_view trimmed) {
        if (pendingLines_++ > 0)
            paragraph_ += ' ';
        paragraph_.append(trimmed);
    }
    void closeList() {
        if (list_.empty())
            return;
        openLine().append("</").append(list_).append(">");
        list_ = {};
    }
    // An item of the other kind ends the open list first: "- a" followed by "1. b" closes the "ul"
    // and opens an "ol". The paragraph is flushed before that, or its text would land after the
    // list's opening tag.
    void item(const Item& item) {
        flush();
        if (list_ != item.tag) {
            closeList();
            openLine().append("<").append(item.tag).append(">");
            list_ = item.tag;
        }
        openLine().append("<li>").append(inlineForms(item.text)).append("</li>");
    }
    // Closes whatever the source left open, including a fence without its end. It moves the text
    // out, so it has to be the last call on the page.
    std::string finish(bool codeOpen) {
        flush();
        closeList();
        if (codeOpen)
            line("</code></pre>");
        line("</body></html>");
        return std::move(out_);
    }

  private:
    std::string out_;
    std::string paragraph_;
    std::size_t pendingLines_ = 0;
    std::string_view list_;
};

} // namespace

std::string html(std::string_view markdown) {
    Page page(markdown.size());
    bool code = false;
    std::size_t start = 0;
    // The comparison includes the end, so a last line without a line break, or an empty source,
    // still gets its turn; `start` then becomes size + 1 and ends the loop.
    while (start <= markdown.size()) {
        std::size_t end = markdown.find('\n', start);
        if (end == npos)
            end = markdown.size();
        std::string_view line = markdown.substr(start, end - start);
        // "\r\n" ends a line like "\n"; a lone carriage return is text.
        if (end < markdown.size() && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        start = end + 1;
        const std::string_view trimmed = Platform::trimmed(line);

        // Tested before the code branch, or a fence could never close. Whatever follows the three
        // backticks on the line, such as a language name, is dropped.
        if (trimmed.starts_with("```")) {
            page.flush();
            page.closeList();
            page.line(code ? "</code></pre>" : "<pre><code>");
            code = !code;
        } else if (code) {
            // Uses the untrimmed line, so indentation in code survives, and applies no inline
            // forms.
            Platform::appendHTMLEscaped(page.openLine(), line);
        } else if (trimmed.empty()) {
            page.flush();
            page.closeList();
        } else if (const auto level = heading(trimmed)) {
            page.flush();
            page.closeList();
            const std::string tag = std::to_string(*level);
            page.openLine()
                .append("<h" + tag + ">")
                .append(inlineForms(Platform::trimmed(trimmed.substr(static_cast<std::size_t>(*level)))))
                .append("</h" + tag + ">");
        } else if (trimmed == "---" || trimmed == "***" || trimmed == "___") {
            // A "---" below a text line is a rule after that paragraph; it doesn't turn the
            // paragraph into a heading.
            page.flush();
            page.closeList();
            page.line("<hr>");
        } else if (trimmed.front() == '>') {
            // Each quoted line becomes its own blockquote. The test sees the raw ">", as escaping
            // happens only in inlineForms.
            page.flush();
            page.closeList();
            page.openLine()
                .append("<blockquote>")
                .append(inlineForms(Platform::trimmed(trimmed.substr(1))))
                .append("</blockquote>");
        } else if (auto item = bullet(trimmed) ? bullet(trimmed) : numbered(trimmed)) {
            page.item(*item);
        } else {
            // A plain line after an item ends the list and starts a paragraph; items are one line
            // long.
            page.closeList();
            page.addToParagraph(trimmed);
        }
    }
    return page.finish(code);
}

} // namespace KilnhouseCore::Markdown
