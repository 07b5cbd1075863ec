/*
 * Turns Textile markup into an HTML page in two layers. The outer layer normalises line ends, cuts
 * the text at blank lines and writes each block as a list, a table or a block chosen by its
 * leading signature. The inner layer handles the text within a block: it escapes it, then runs
 * links and the phrase markers as successive passes over code points, each taking the output of
 * the one before. Blocks and lines are views into the normalised text, which must outlive them.
 * Preformatted blocks skip the inner layer and are only escaped.
 */
#include "KilnhouseCore/Documents/MarkupText.h"
#include "KilnhouseCore/Documents/OtherTextDocuments.h"

#include <optional>
#include <vector>

#include <unicode/uchar.h>

#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/XMLText.h"

// Textile markup as one HTML page. The inline phrases equal global regular-expression replacements run
// in order ("&quot;([^&]+?)&quot;:(\S+[^\s.,;:!?)])", "(^|[\s(])\*(\S(?:.*?\S)?)\*(?=$|[\s.,;:!?)])" and
// its kin for _, - and +, then "@([^@]+)@", "\^([^^]+)\^", "~([^~]+)~"). A backtracking engine
// rescans the rest of the line from every opening whose closings all fail; here each pass is one scan
// over code points, with the next closing looked up once and remembered.
namespace KilnhouseCore::MoreDocuments {

namespace {

using Text = std::u32string;
constexpr auto npos = Text::npos;

// White space as ICU's \s: the White_Space property.
bool isSpace(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Used for two purposes: these characters may follow a closing phrase marker, and they are cut
// from the end of a link's address.
bool isClosingPunctuation(char32_t c) {
    return c == U'.' || c == U',' || c == U';' || c == U':' || c == U'!' || c == U'?' || c == U')';
}

// One element per code point lets the passes look at neighbouring characters by index, which UTF-8
// bytes wouldn't allow.
Text decoded(std::string_view text) {
    Text out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [scalar, length] = Platform::scalarAt(text, at);
        out += scalar;
        at += length;
    }
    return out;
}

std::string encoded(const Text& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (char32_t c : text)
        Platform::appendUTF8(out, c);
    return out;
}

// The first position at or after `from` where the test holds, for positions that only grow.
template <class Test> class NextWhere {
  public:
    // Keeps a reference to the text, not a copy, so the text must outlive this object and stay
    // unchanged. The test receives a position rather than a character, so it can look at
    // neighbours.
    NextWhere(const Text& text, Test test) : text_(text), test_(test) {}
    std::size_t operator()(std::size_t from) {
        // The remembered answer holds for any start between the last search's start and its find.
        // After a search from 3 that found 10, asking from 5 gives 10 at once, while 11 searches
        // anew. A find of npos holds for every later start, which is what keeps repeated failures
        // cheap. A start before from_ is still answered correctly, but by a new scan.
        if (searched_ && from >= from_ && (found_ == npos || from <= found_))
            return found_;
        searched_ = true;
        from_ = from;
        found_ = npos;
        for (std::size_t at = from; at < text_.size(); ++at)
            if (test_(at)) {
                found_ = at;
                break;
            }
        return found_;
    }

  private:
    const Text& text_;
    Test test_;
    bool searched_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = npos;
};

// Character references in the text ("&#45;", "&#x2d;", "&amp;", "&copy;") stay references, as Textile
// passes them through; the length of the one starting at `at`, else 0.
std::size_t referenceLength(std::string_view s, std::size_t at) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // Counts from after the "&", and the result includes both "&" and ";": for "&#45;" i stops at
    // 4 on the semicolon and the length is 5.
    std::size_t i = at + 1;
    std::size_t count = 0;
    if (i < s.size() && s[i] == '#') {
        ++i;
        const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
        if (hex)
            ++i;
        // Reads up to nine digits, one more than allowed, so that the test below can tell too many
        // from exactly eight.
        while (i < s.size() && count <= 8 && (hex ? isHex(s[i]) : isDigit(s[i])))
            ++i, ++count;
        if (count == 0 || count > 8)
            return 0;
    } else {
        if (i >= s.size() || !isLetter(s[i]))
            return 0;
        // Names are judged by form only: a letter, then letters or digits, 32 at most in all. They
        // aren't looked up, so "&foo;" counts as a reference, while the "&" in "AT&T" has no
        // semicolon after it and gets escaped.
        while (i < s.size() && count <= 32 && (isLetter(s[i]) || isDigit(s[i])))
            ++i, ++count;
        if (count > 32)
            return 0;
    }
    return i < s.size() && s[i] == ';' ? i + 1 - at : 0;
}

std::string escapedKeepingReferences(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '&') {
            if (const std::size_t length = referenceLength(text, at)) {
                out.append(text, at, length);
                // One less than the length, because the loop's own step adds the last character.
                at += length - 1;
                continue;
            }
        }
        Platform::appendHTMLEscaped(out, text.substr(at, 1));
    }
    return out;
}

// links() runs on escaped text, so it has to look for the quotation mark in its escaped form.
const Text quote = U"&quot;";

// "&quot;([^&]+?)&quot;:(\S+[^\s.,;:!?)])": the phrase runs to the next "&" only, and the address is
// the run of non-space characters after the colon up to its last character that isn't punctuation.
Text links(const Text& s) {
    Text out;
    out.reserve(s.size());
    const auto space = [&s](std::size_t at) { return isSpace(s[at]); };
    const auto ampersand = [&s](std::size_t at) { return s[at] == U'&'; };
    NextWhere nextSpace(s, space);
    NextWhere nextAmpersand(s, ampersand);
    // Everything before this position is already in the output. Failed candidates leave it alone,
    // so their text is copied unchanged with the next link or at the end.
    std::size_t copied = 0;
    std::size_t i = 0;
    while ((i = s.find(quote, i)) != npos) {
        const std::size_t phrase = i + quote.size();
        const std::size_t j = nextAmpersand(phrase);
        // With no "&" left there can be no closing quote here and no further opening either, so
        // the search is over.
        if (j == npos)
            break;
        // The address starts after the closing quote and its colon. It may lie past the end of the
        // text, so the condition below checks it against the size before reading the colon.
        const std::size_t address = j + quote.size() + 1;
        if (j == phrase || s.compare(j, quote.size(), quote) != 0 || address > s.size() ||
            s[address - 1] != U':') {
            // Moving by one lets the next search find this candidate's closing quote and try it as
            // an opening.
            ++i;
            continue;
        }
        const std::size_t runEnd = std::min(nextSpace(address), s.size());
        std::size_t last = runEnd;
        // Cuts punctuation from the end but not from inside: "/a/b.)," loses ",", ")" and "." in
        // turn and leaves "/a/b".
        while (last > address + 1 && isClosingPunctuation(s[last - 1]))
            --last;
        // The address needs two characters at least, the last of them not punctuation. A shorter
        // one makes no link, and its text stays as it was.
        if (last <= address + 1 || runEnd == address) {
            ++i;
            continue;
        }
        out.append(s, copied, i - copied)
            .append(U"<a href=\"")
            .append(s, address, last - address)
            .append(U"\">")
            .append(s, phrase, j - phrase)
            .append(U"</a>");
        // Copying resumes at the cut punctuation, so it appears as ordinary text after the link.
        copied = last;
        i = last;
    }
    out.append(s, copied);
    return out;
}

// "(^|[\s(])m(\S(?:.*?\S)?)m(?=$|[\s.,;:!?)])" for the marker m. The lazy middle tries the closings
// two or more characters after the opening first, nearest first, within the line; one right after
// the phrase's first character is tried last.
Text phrases(const Text& s, char32_t marker, const Text& open, const Text& close) {
    Text out;
    out.reserve(s.size());
    const std::size_t n = s.size();
    // A closing marker has a non-space before it and the end, white space or closing punctuation
    // after it. Hence the second "*" in "2*3*4" closes nothing.
    const auto closes = [&s, n, marker](std::size_t c) {
        return s[c] == marker && c > 0 && !isSpace(s[c - 1]) &&
               (c + 1 == n || isSpace(s[c + 1]) || isClosingPunctuation(s[c + 1]));
    };
    // The line breaks are what ICU's "." refuses.
    const auto terminates = [&s](std::size_t at) { return Platform::isLineBreak(s[at]); };
    NextWhere nextClosing(s, closes);
    NextWhere nextTerminator(s, terminates);
    std::size_t copied = 0;
    for (std::size_t p = 0; p < n; ++p) {
        std::size_t o;
        // An opening stands at the very start or after white space or "(", so a hyphen inside a
        // word such as "well-known" opens nothing.
        if (p == 0 && s[0] == marker)
            o = 0;
        else if ((isSpace(s[p]) || s[p] == U'(') && p + 1 < n && s[p + 1] == marker)
            o = p + 1;
        else
            continue;
        if (o + 1 >= n || isSpace(s[o + 1]))
            continue;
        // The first character is at o + 1 and a second at o + 2 or later, so the earliest closing
        // tried here is o + 3. In "*a* b*" that search finds the last marker, and the result is
        // "<b>a* b</b>".
        std::size_t c = o + 3 <= n ? nextClosing(o + 3) : npos;
        // A phrase can't cross a line break: if one comes before the closing found, that closing
        // is dropped. With no break left the lookup gives npos, the largest value, so the
        // comparison is false.
        if (c != npos && nextTerminator(o + 2) < c)
            c = npos;
        // The one-character phrase: for "*a*" the search from 3 finds nothing, position 2 closes,
        // and the result is "<b>a</b>".
        if (c == npos && o + 2 < n && closes(o + 2))
            c = o + 2;
        if (c == npos)
            continue;
        out.append(s, copied, o - copied).append(open).append(s, o + 1, c - o - 1).append(close);
        copied = c + 1;
        // The character after the closing isn't consumed, so a space there can still introduce the
        // next opening.
        p = c; // the loop moves on past the closing
    }
    out.append(s, copied);
    return out;
}

std::string inlinePhrases(std::string_view text) {
    // Escaping must come before any pass, both because links() expects escaped quotes and because
    // it would otherwise destroy the tags the passes insert.
    Text s = decoded(escapedKeepingReferences(text));
    s = links(s);
    s = phrases(s, U'*', U"<b>", U"</b>");
    s = phrases(s, U'_', U"<i>", U"</i>");
    s = phrases(s, U'-', U"<s>", U"</s>");
    s = phrases(s, U'+', U"<u>", U"</u>");
    s = MarkupText::delimitedSpans(s, U'@', Text(U"<code>"), Text(U"</code>"));
    s = MarkupText::delimitedSpans(s, U'^', Text(U"<sup>"), Text(U"</sup>"));
    s = MarkupText::delimitedSpans(s, U'~', Text(U"<sub>"), Text(U"</sub>"));
    Text out;
    out.reserve(s.size());
    // Newlines become tags only now, since the link and phrase passes need the real characters to
    // see where a line or an address ends.
    for (char32_t c : s) {
        if (c == U'\n')
            out += U"<br>";
        else
            out += c;
    }
    return encoded(out);
}

// Empty pieces are kept and there is always at least one, so callers may use back() on the result:
// "a||b" split at "|" gives "a", "" and "b". The pieces are views into the text.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos;
         start = at + separator.size())
        pieces.push_back(text.substr(start, at - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

// Removes line breaks only and keeps other white space. Three newlines in a row leave one at the
// start of the next piece, which would otherwise hide that block's signature or add an empty line.
std::string_view trimmedBreaks(std::string_view text) {
    std::size_t start = 0, end = text.size();
    while (start < end) {
        const auto [scalar, length] = Platform::scalarAt(text, start);
        if (!Platform::isLineBreak(scalar))
            break;
        start += length;
    }
    while (end > start) {
        const auto [scalar, at] = Platform::scalarBefore(text, end);
        if (!Platform::isLineBreak(scalar))
            break;
        end = at;
    }
    return text.substr(start, end - start);
}

std::size_t markerLength(std::string_view line) {
    std::size_t length = 0;
    while (length < line.size() && (line[length] == '*' || line[length] == '#'))
        ++length;
    return length;
}

// White space after the markers tells a list item from a phrase: "* item" is one, "*bold* text"
// isn't. Markers alone on a line aren't an item either.
bool isListLine(std::string_view line) {
    const std::size_t marker = markerLength(line);
    return marker > 0 && marker < line.size() &&
           Platform::isWhiteSpace(Platform::scalarAt(line, marker).first);
}

// Each line must have passed isListLine, so the depth is at least 1 and reading the last marker is
// valid. `open` holds the tags of the lists not yet closed, outermost first. Lines "* a", "** b",
// "* c" give <ul><li>a</li><ul><li>b</li></ul><li>c</li></ul>.
void appendList(std::string& page, const std::vector<std::string_view>& lines) {
    std::vector<std::string_view> open;
    for (std::string_view line : lines) {
        const std::size_t depth = markerLength(line);
        // The last marker decides, so "*#" asks for a numbered list. The kind is used only when a
        // list is opened; a line at a depth already open joins that list.
        const std::string_view kind = line[depth - 1] == '#' ? "ol" : "ul";
        while (open.size() > depth) {
            page.append("</").append(open.back()).append(">");
            open.pop_back();
        }
        while (open.size() < depth) {
            page.append("<").append(kind).append(">");
            open.push_back(kind);
        }
        page.append("<li>").append(inlinePhrases(Platform::trimmed(line.substr(depth)))).append("</li>");
    }
    // Closes from the innermost list outwards, whatever depth the last line had.
    while (!open.empty()) {
        page.append("</").append(open.back()).append(">");
        open.pop_back();
    }
    page += '\n';
}

void appendTable(std::string& page, const std::vector<std::string_view>& lines) {
    page += "<table border=\"1\">";
    for (std::string_view line : lines) {
        // The caller has checked that each line starts with "|", so there is a first character to
        // drop. "|_. Name|Age|" then splits into "_. Name", "Age" and an empty piece, which is
        // removed, leaving a heading cell and a plain one.
        const std::string_view row = Platform::trimmed(line).substr(1);
        std::vector<std::string_view> cells = split(row, "|");
        // The text after the last bar is no cell; a row whose closing bar is missing keeps its last one.
        if (Platform::trimmed(cells.back()).empty())
            cells.pop_back();
        page += "<tr>";
        for (std::string_view cell : cells) {
            if (cell.starts_with("_."))
                page.append("<th>").append(inlinePhrases(Platform::trimmed(cell.substr(2)))).append("</th>");
            else
                page.append("<td>").append(inlinePhrases(Platform::trimmed(cell))).append("</td>");
        }
        page += "</tr>";
    }
    page += "</table>\n";
}

// Both members are views into the block passed to signature() and are valid only as long as its
// text.
struct Signature {
    std::string_view tag;
    std::string_view content;
};

// "^(h[1-6]|p|bq|bc|pre|fn\d+)(\([^)]*\)|\{[^}]*\}|[<>=])*\.\s": a tag, attributes in parentheses or
// braces and alignment marks, a full stop and one white-space character. Each part has one way to
// match, so a single pass decides.
std::optional<Signature> signature(std::string_view block) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t at = 0;
    if (block.size() >= 2 && block[0] == 'h' && block[1] >= '1' && block[1] <= '6') {
        at = 2;
    } else if (block.starts_with("pre")) {
        // "pre" has to be tested before "p", which would match its first letter and then fail on
        // the "r".
        at = 3;
    } else if (block.starts_with("bq") || block.starts_with("bc")) {
        at = 2;
    } else if (block.starts_with("fn") && block.size() > 2 && isDigit(block[2])) {
        at = 2;
        while (at < block.size() && isDigit(block[at]))
            ++at;
    } else if (block.starts_with("p")) {
        at = 1;
    } else {
        return std::nullopt;
    }
    // The tag is fixed before the attributes are read, so they are recognised but never reach the
    // page. For "h2(intro)=. Plans" the tag is "h2" and the content "Plans".
    const std::string_view tag = block.substr(0, at);
    while (at < block.size()) {
        const char c = block[at];
        if (c == '<' || c == '>' || c == '=') {
            ++at;
        } else if (c == '(' || c == '{') {
            const std::size_t end = block.find(c == '(' ? ')' : '}', at + 1);
            // An unclosed bracket means there is no signature, and the block becomes an ordinary
            // paragraph with its text intact.
            if (end == std::string_view::npos)
                return std::nullopt;
            at = end + 1;
        } else {
            break;
        }
    }
    if (at >= block.size() || block[at] != '.' || at + 1 >= block.size())
        return std::nullopt;
    const auto [scalar, length] = Platform::scalarAt(block, at + 1);
    // A full stop must be followed by white space, so "p.m. today" remains a plain paragraph.
    // Exactly one such character is dropped, and a newline counts too.
    if (!isSpace(scalar))
        return std::nullopt;
    return Signature{tag, block.substr(at + 1 + length)};
}

void appendSignatureBlock(std::string& page, std::string_view block) {
    const auto found = signature(block);
    if (!found) {
        page.append("<p>").append(inlinePhrases(block)).append("</p>\n");
        return;
    }
    const std::string_view tag = found->tag;
    if (tag == "bq") {
        page.append("<blockquote><p>").append(inlinePhrases(found->content)).append("</p></blockquote>\n");
    } else if (tag == "bc" || tag == "pre") {
        page.append("<pre><code>");
        // Code is escaped in full, references included, so "&amp;" shows as typed; markers and
        // newlines are left as they are.
        Platform::appendHTMLEscaped(page, found->content);
        page.append("</code></pre>\n");
    } else if (tag == "p") {
        page.append("<p>").append(inlinePhrases(found->content)).append("</p>\n");
    } else if (tag.starts_with("fn")) {
        page.append("<p><sup>").append(tag.substr(2)).append("</sup> ").append(inlinePhrases(found->content));
        page.append("</p>\n");
    } else {
        // Only h1 to h6 are left at this point, so the tag can serve directly as the element's
        // name. A new signature needs its own branch above.
        page.append("<").append(tag).append(">").append(inlinePhrases(found->content));
        page.append("</").append(tag).append(">\n");
    }
}

} // namespace

std::string textile(std::string_view text) {
    std::string unified;
    unified.reserve(text.size());
    // Drops a carriage return only before a newline, so that blank lines in files with Windows
    // line ends are found as "\n\n". A lone carriage return is kept.
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
            continue;
        unified += text[at];
    }
    std::string page(pageOpening);
    page.reserve(unified.size() * 2 + 64);
    page += '\n';
    for (std::string_view piece : split(unified, "\n\n")) {
        const std::string_view block = trimmedBreaks(piece);
        if (Platform::trimmed(block).empty())
            continue;
        const std::vector<std::string_view> lines = split(block, "\n");
        // Every line has to qualify: a single line without a marker or bar sends the whole block
        // to the signature step. split() returns at least one line, so neither flag stays true for
        // want of lines.
        bool list = true, table = true;
        for (std::string_view line : lines) {
            list = list && isListLine(line);
            table = table && line.starts_with("|");
        }
        if (list)
            appendList(page, lines);
        else if (table)
            appendTable(page, lines);
        else
            appendSignatureBlock(page, block);
    }
    page += "</body></html>";
    return page;
}

} // namespace KilnhouseCore::MoreDocuments
