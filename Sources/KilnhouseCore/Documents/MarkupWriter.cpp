/*
 * Turns attributed text, or blocks already made from it, into one string of markup in the chosen
 * format. The main loop asks for each block's inline markup, then writes it as a heading, a list
 * item or a plain paragraph. Within a block, characters are escaped first, then wrapped in bold
 * and italic markers, then in their link, so no step escapes what another has added. Two things
 * carry over from block to block: the number of the current list item and, for LaTeX, the list
 * environment still open. Blank lines are added freely, since the line collector squeezes them
 * when the result is built.
 */
#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Documents/MarkupText.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "Platform/Scalars.h"
#include "Platform/Text.h"

// Attributed text as LaTeX, reStructuredText, AsciiDoc, MediaWiki or Org, by way of its blocks.
namespace KilnhouseCore::MarkupWriter {

namespace {

using Markdown::Block;
using Kind = Block::Kind;

// LaTeX's special characters. Characters pdflatex stops on go: controls, and the object replacement
// character that stands for a picture.
std::string latexEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t at = 0; at < text.size();) {
        const auto [scalar, length] = Platform::scalarAt(text, at);
        const std::string_view character = text.substr(at, length);
        // The position moves on before the switch, so that each continue below goes to the next
        // character instead of looping on this one.
        at += length;
        switch (scalar) {
        // A doubled backslash would be a line break in LaTeX, so a named command stands for it.
        // The empty braces end the command's name; without them a following letter would join the
        // name and a following space would vanish.
        case U'\\':
            out += "\\textbackslash{}";
            continue;
        case U'&':
        case U'%':
        case U'$':
        case U'#':
        case U'_':
        case U'{':
        case U'}':
            out += '\\';
            out += character;
            continue;
        // With a plain backslash, this character and the circumflex would be accent commands that
        // act on the next letter.
        case U'~':
            out += "\\textasciitilde{}";
            continue;
        case U'^':
            out += "\\textasciicircum{}";
            continue;
        case U'\uFFFC':
            continue;
        default:
            break;
        }
        // A tab is kept as white space; other control characters, a raw line feed among them, are
        // dropped.
        if (scalar != U'\t' && Platform::isControlCharacter(scalar))
            continue;
        out += character;
    }
    return out;
}

// Line separators as line feeds, never making a line of blanks: TeX ends the paragraph there, which a
// section title or a command's argument can't take.
std::string latexLines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Whether the output line being written holds anything but white space; a line feed may follow
    // only then.
    bool lineHasText = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto [scalar, length] = Platform::scalarAt(text, at);
        if (scalar == U'\u2028') {
            // For "a", two separators and "b", the first separator ends the line and the second
            // finds no text on the new one, so it becomes a space: "a", a line feed, " b". A
            // separator at the very start writes nothing.
            if (lineHasText)
                out += '\n';
            else if (!out.empty() && out.back() != ' ')
                out += ' ';
            lineHasText = false;
        } else {
            out.append(text, at, length);
            lineHasText = lineHasText || !Platform::isWhiteSpace(scalar);
        }
        at += length;
    }
    return out;
}

// The markers a format puts around bold and italic text. They stay empty for a format without
// markup, and the text is then written undecorated.
struct Decoration {
    std::string_view boldOpen, boldClose, italicOpen, italicClose;
    // False where inline markup can't nest; a run that is both bold and italic is then written as
    // bold alone.
    bool italicWhenBold = true;
};

Decoration decoration(OutputFormat format) {
    switch (format) {
    case OutputFormat::latex:
        return {"\\textbf{", "}", "\\emph{", "}"};
    case OutputFormat::rst:
        return {"**", "**", "*", "*", false};
    case OutputFormat::asciidoc:
        return {"*", "*", "_", "_"};
    case OutputFormat::mediawiki:
        return {"'''", "'''", "''", "''"};
    case OutputFormat::org:
        return {"*", "*", "/", "/"};
    default:
        return {};
    }
}

// The linked text in the format's own link syntax; `text` is already written in that format.
std::string linked(OutputFormat format, const std::string& text, const std::string& address) {
    using MarkupText::backslashed;
    using MarkupText::encodedAddress;
    switch (format) {
    // Percent-encoding comes first, since the percent signs it adds need a backslash too: a space
    // becomes %20 and then \%20. In the other order those new signs would start a LaTeX comment.
    case OutputFormat::latex:
        // Inside \href a percent sign or a hash still needs its backslash.
        return "\\href{" + backslashed(encodedAddress(address, "{}\\^~"), "%#") + "}{" + text + "}";
    case OutputFormat::rst:
        // Two underscores make the reference anonymous. With one, the link's text would become a
        // target name, and two links with the same text but different addresses would clash.
        return "`" + text + " <" + encodedAddress(address, "<>`") + ">`__";
    case OutputFormat::asciidoc: {
        // A text with an equals sign would be read as the macro's attributes unless quoted.
        const std::string shown = text.find('=') == std::string::npos ? text : "\"" + backslashed(text, "\"") + "\"";
        return "link:" + encodedAddress(address, "[]") + "[" + shown + "]";
    }
    case OutputFormat::mediawiki:
        // MediaWiki ends the address at the first space, which works because blanks inside the
        // address have been percent-encoded.
        return "[" + encodedAddress(address, "[]<>\"") + " " + text + "]";
    case OutputFormat::org:
        return "[[" + encodedAddress(address, "[]") + "][" + text + "]]";
    default:
        return text;
    }
}

// A linked run's characters as the link's text may hold them.
std::string linkText(OutputFormat format, const std::string& text) {
    switch (format) {
    case OutputFormat::rst:
        // An unescaped backtick would end the link and a "<" could start its address; the
        // backslash is doubled so that it doesn't escape what follows.
        return MarkupText::backslashed(text, "\\`<");
    case OutputFormat::asciidoc:
        return MarkupText::backslashed(text, "]");
    // Wikitext has no backslash escape, so a closing bracket becomes a character reference. Going
    // byte by byte can't split a character, since no byte of a longer UTF-8 sequence equals an
    // ASCII one.
    case OutputFormat::mediawiki: {
        std::string out;
        for (const char c : text)
            out += c == ']' ? std::string("&#93;") : std::string(1, c);
        return out;
    }
    case OutputFormat::org:
        return MarkupText::backslashed(text, "[]");
    default:
        return text;
    }
}

// A block's runs as one piece of inline markup. Neighbouring runs with the same address share one
// link, so a link that is partly bold stays a single link with the markers inside it.
std::string blockText(const Block& block, OutputFormat format) {
    const Decoration style = decoration(format);
    std::string text;
    const std::vector<Block::Run> runs = Markdown::joinedRuns(block.runs);
    MarkupText::eachLinkStretch(runs, [&](std::size_t first, std::size_t last) {
        const std::string& link = runs[first].link;
        std::string inner;
        for (std::size_t i = first; i < last; ++i) {
            const Block::Run& run = runs[i];
            // Escaping must come before the markers are added, or the braces of \textbf would be
            // escaped as well. Link characters are then escaped on top of that.
            std::string escaped = format == OutputFormat::latex ? latexEscaped(run.text) : run.text;
            if (!link.empty())
                escaped = linkText(format, escaped);
            // reStructuredText has no markup inside a link's text.
            if (!link.empty() && format == OutputFormat::rst) {
                inner += escaped;
                continue;
            }
            const bool italic = run.italic && (!run.bold || style.italicWhenBold);
            const std::string open =
                std::string(run.bold ? style.boldOpen : "") + std::string(italic ? style.italicOpen : "");
            // Closed in the reverse order of opening, so that the markers nest: a bold italic run
            // in AsciiDoc becomes *_text_*.
            const std::string close =
                std::string(italic ? style.italicClose : "") + std::string(run.bold ? style.boldClose : "");
            MarkupText::appendDecorated(inner, escaped, open, close);
        }
        // A link whose text is blank is written as that blank text, since nothing of it could be
        // seen or clicked.
        text += link.empty() || Platform::trimmed(inner).empty() ? inner : linked(format, inner, link);
    });
    // Done on the whole block, because a blank line can arise where two runs meet, which no single
    // run would show.
    return format == OutputFormat::latex ? latexLines(text) : text;
}

// Columns as docutils counts them: East Asian wide and full-width characters take two, combining
// marks none.
std::size_t columns(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto [scalar, length] = Platform::scalarAt(text, at);
        at += length;
        const auto c = static_cast<UChar32>(scalar);
        const auto east = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
        // The mark's decrement below can't go under zero, as one or two columns have just been
        // added. Two wide characters make 4, and an "e" followed by a combining accent makes 1.
        width += east == U_EA_WIDE || east == U_EA_FULLWIDTH ? 2 : 1;
        if (u_getCombiningClass(c) != 0)
            --width;
    }
    return width;
}

bool isListItem(const Block& block) {
    return block.kind == Kind::bullet() || block.kind == Kind::numbered();
}

void addHeading(MarkupText::Lines& lines, OutputFormat format, int level, const std::string& text) {
    // The level must not be negative, since the count is used as a string length.
    const auto count = static_cast<std::size_t>(level);
    switch (format) {
    case OutputFormat::latex: {
        static constexpr const char* commands[] = {"section", "subsection", "subsubsection"};
        // Levels below 1 count as 1 and those above 3 as 3, so a heading of level 5 becomes a
        // subsubsection.
        lines.add(std::string("\\") + commands[std::clamp(level, 1, 3) - 1] + "{" + text + "}");
        return;
    }
    case OutputFormat::rst:
        lines.add(text);
        // docutils wants the line beneath to be at least as wide as the title, hence display
        // columns and not bytes. "Hi" still gets three characters, and levels from 3 on share the
        // tilde.
        lines.add(std::string(std::max<std::size_t>(3, columns(text)), level == 1   ? '='
                                                                       : level == 2 ? '-'
                                                                                    : '~'));
        return;
    case OutputFormat::asciidoc:
        // A single equals sign would mark the document's own title, so headings start with two,
        // here and in MediaWiki.
        lines.add(std::string(count + 1, '=') + " " + text);
        return;
    case OutputFormat::mediawiki:
        lines.add(std::string(count + 1, '=') + " " + text + " " + std::string(count + 1, '='));
        return;
    case OutputFormat::org:
        lines.add(std::string(count, '*') + " " + text);
        return;
    default:
        lines.add(text);
    }
}

// The marker before an item's text. Only reStructuredText uses the counter; the other formats
// repeat the same marker and number the items themselves.
std::string itemPrefix(OutputFormat format, bool numbered, int counter) {
    switch (format) {
    case OutputFormat::latex:
        return "  \\item ";
    case OutputFormat::rst:
        // docutils reads "1." twice as a paragraph, not a list.
        return numbered ? std::to_string(counter) + ". " : "- ";
    case OutputFormat::asciidoc:
        return numbered ? ". " : "* ";
    case OutputFormat::mediawiki:
        return numbered ? "# " : "* ";
    case OutputFormat::org:
        return numbered ? "1. " : "- ";
    default:
        return "";
    }
}

} // namespace

std::string write(const Platform::AttributedText& text, OutputFormat format, std::string_view title) {
    return write(Markdown::blocks(text), format, title);
}

// The title is used for LaTeX alone; the other formats leave it out.
std::string write(const std::vector<Block>& blocks, OutputFormat format, std::string_view title) {
    const bool latex = format == OutputFormat::latex;
    MarkupText::Lines lines;
    if (latex) {
        lines.add("\\documentclass{article}");
        lines.add("\\usepackage[utf8]{inputenc}");
        lines.add("\\usepackage[T1]{fontenc}");
        // \href is defined by hyperref, so the package is loaded as soon as one run has a link.
        const bool links = std::ranges::any_of(blocks, [](const Block& block) {
            return std::ranges::any_of(block.runs, [](const Block::Run& run) { return !run.link.empty(); });
        });
        if (links)
            lines.add("\\usepackage{hyperref}");
        lines.add("\\title{" + latexLines(latexEscaped(title)) + "}");
        lines.add("\\begin{document}");
        lines.add("");
    }
    std::string_view environment; // the LaTeX list that is open
    int counter = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        const std::string text = blockText(block, format);
        const bool numbered = block.kind == Kind::numbered();
        if (isListItem(block)) {
            const std::string_view wanted = numbered ? "enumerate" : "itemize";
            // A change of list kind closes the open environment before the next begins: a bullet
            // followed by a numbered item gives itemize, its item, the end of itemize, then
            // enumerate.
            if (latex && environment != wanted) {
                if (!environment.empty())
                    lines.add("\\end{" + std::string(environment) + "}");
                lines.add("\\begin{" + std::string(wanted) + "}");
                environment = wanted;
            }
            // A bullet sets the count back, so numbered items after it start at 1 again, as they
            // do after a heading or paragraph.
            counter = numbered ? counter + 1 : 0;
            // \item takes a leading "[" for its optional label.
            const bool bracket = latex && Platform::trimmed(text).starts_with("[");
            lines.add(itemPrefix(format, numbered, counter) + (bracket ? "{}" : "") + text);
            // A following line would join the last item; a list of the other kind straight after an
            // AsciiDoc list would nest in it without a comment line between.
            const bool last = i + 1 == blocks.size() || blocks[i + 1].kind != block.kind;
            if (last && !latex) {
                lines.add("");
                if (format == OutputFormat::asciidoc && i + 1 < blocks.size() && isListItem(blocks[i + 1])) {
                    lines.add("//");
                    lines.add("");
                }
            }
            continue;
        }
        counter = 0;
        // LaTeX lists stay open across items and are closed by the first block that isn't one, or
        // after the loop when the list is the last thing.
        if (!environment.empty()) {
            lines.add("\\end{" + std::string(environment) + "}");
            lines.add("");
            environment = {};
        }
        if (block.kind.value == Kind::Case::heading)
            addHeading(lines, format, block.kind.level, text);
        else
            lines.add(text);
        // The empty line ends the paragraph; without it the next block's text would join this one.
        lines.add("");
    }
    if (latex) {
        if (!environment.empty())
            lines.add("\\end{" + std::string(environment) + "}");
        lines.add("");
        lines.add("\\end{document}");
    }
    return lines.text(false);
}

} // namespace KilnhouseCore::MarkupWriter
