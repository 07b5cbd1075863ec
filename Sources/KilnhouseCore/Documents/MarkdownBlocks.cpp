/*
 * Reduces attributed text to a flat list of blocks and writes such blocks as Markdown or as the
 * lines of an XHTML body. Paragraphs are first gathered from the whole text, since the body size
 * has to be known before any of them can be judged a heading. Each then becomes one block with a
 * kind and its runs, and both writers join equal neighbouring runs before adding marks or tags.
 * The writers also follow the change from one block to the next, to number items and to end lists.
 */
#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Documents/MarkupText.h"

#include <cctype>
#include <map>

#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/XMLText.h"

// Attributed text reduced to blocks, and the blocks written as Markdown and as an XHTML body.
namespace KilnhouseCore::Markdown {

namespace {

// Paragraphs in document order, those of table cells included.
void collectParagraphs(const std::vector<Platform::Block>& blocks,
                       std::vector<const Platform::Paragraph*>& out) {
    // The result points into `blocks`, which must outlive it. A cell's blocks are walked in the
    // same way, so tables inside tables are covered too.
    for (const auto& block : blocks) {
        if (block.kind == Platform::Block::Kind::paragraph) {
            out.push_back(&block.paragraph);
            continue;
        }
        if (block.table)
            for (const auto& cell : block.table->cells)
                collectParagraphs(cell.blocks, out);
    }
}

// The size most characters have; the smaller size wins a tie, so the answer never depends on order.
double bodySize(const std::vector<const Platform::Paragraph*>& paragraphs) {
    // The map runs from the smallest size up and only a strictly larger total replaces the choice:
    // 100 units at 11 points and 100 at 14 give 11. Length is counted in UTF-16 units, and runs
    // without a size count as 12 points. Text without any characters gives 12.
    std::map<double, std::size_t> totals;
    for (const auto* paragraph : paragraphs)
        for (const auto& run : paragraph->runs)
            totals[run.style.pointSize > 0 ? run.style.pointSize : 12] += run.utf16Length;
    double body = 12;
    std::size_t most = 0;
    for (const auto& [size, total] : totals)
        if (total > most) {
            most = total;
            body = size;
        }
    return body;
}

// An address that runs script when followed ("javascript:", "vbscript:", "data:") is left out, as
// browsers read it: blanks and controls before it and tabs and line breaks inside ignored.
std::string keptLink(const std::string& link) {
    std::string scheme;
    for (const char c : link) {
        // Needed unsigned: as plain char, the bytes of non-ASCII letters could be negative, would
        // pass the control test below and aren't valid input for std::tolower.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 && (scheme.empty() || c == '\t' || c == '\n' || c == '\r'))
            continue;
        // The longest scheme looked for, "javascript", has 10 letters. With 11 collected none can
        // match, so long addresses aren't read to their end.
        if (c == ':' || scheme.size() > 10)
            break;
        scheme += static_cast<char>(std::tolower(byte));
    }
    // Only the comparison uses the lowered, stripped scheme; a link that is kept comes back
    // unchanged.
    return scheme == "javascript" || scheme == "vbscript" || scheme == "data" ? std::string() : link;
}

// Builds one block. The largest run decides the size, so a single big word can make a heading of
// level 1 or 2, while level 3 also needs every run with visible text to be bold.
Block block(const Platform::Paragraph& paragraph, double body) {
    Block result;
    double size = 0;
    bool allBold = true;
    for (const auto& run : paragraph.runs) {
        // A run without a size takes the body size and so can't make a heading by itself.
        const double runSize = run.style.pointSize > 0 ? run.style.pointSize : body;
        size = std::max(size, runSize);
        // Runs of blanks alone are skipped, so an unformatted space between two bold words doesn't
        // stop the paragraph from counting as bold.
        if (!Platform::trimmed(run.text).empty())
            allBold = allBold && run.style.bold;
        result.runs.push_back({run.text, run.style.bold, run.style.italic, keptLink(run.style.link)});
    }
    // Qt keeps list markers out of the text, so there is no marker to strip from the first run. Lists
    // numbered with letters or roman numerals count as numbered too.
    if (paragraph.style.list) {
        result.kind = *paragraph.style.list == Platform::ListKind::numbered ? Block::Kind::numbered()
                                                                            : Block::Kind::bullet();
        // Leaves before the size tests: a list item in large type stays an item and keeps its bold
        // runs.
        return result;
    }
    // Sizes such as 19.2 points are 1.6 times 12 only up to rounding.
    const auto atLeast = [&](double factor) { return size >= factor * body * (1 - 1e-9); };
    const auto above = [&](double factor) { return size > factor * body * (1 + 1e-9); };
    // Largest first, as each test would also accept the sizes above it. With a body of 12 points,
    // 19.2 gives level 1, 15.6 level 2, and 13 in bold level 3; 12.6 in bold stays a paragraph,
    // since the last limit must be exceeded.
    if (atLeast(1.6))
        result.kind = Block::Kind::heading(1);
    else if (atLeast(1.3))
        result.kind = Block::Kind::heading(2);
    else if (above(1.05) && allBold)
        result.kind = Block::Kind::heading(3);
    if (result.kind.value == Block::Kind::Case::heading)
        for (auto& run : result.runs)
            run.bold = false;
    return result;
}

bool isListItem(const Block& block) {
    return block.kind == Block::Kind::bullet() || block.kind == Block::Kind::numbered();
}

std::string markdownText(const std::vector<Block::Run>& runs) {
    std::string text;
    const std::vector<Block::Run> joined = joinedRuns(runs);
    // Each stretch shares one link, so a link whose words differ in style is written as one pair
    // of brackets with the marks inside: "[a **b**](address)".
    MarkupText::eachLinkStretch(joined, [&](std::size_t first, std::size_t last) {
        const std::string& link = joined[first].link;
        std::string inner;
        for (std::size_t i = first; i < last; ++i) {
            const Block::Run& run = joined[i];
            const char* marker = run.bold && run.italic ? "***" : run.bold ? "**" : run.italic ? "*" : "";
            // Brackets and backslashes are escaped only inside a link, where a bare "]" would end
            // its text early.
            MarkupText::appendDecorated(inner, link.empty() ? run.text : MarkupText::backslashed(run.text, "[]\\"),
                                        marker, marker);
        }
        // A link around nothing but blanks would have no visible text, so only the blanks are
        // kept.
        if (link.empty() || Platform::trimmed(inner).empty())
            text += inner;
        else
            text += "[" + inner + "](" + MarkupText::encodedAddress(link, "()<>\\") + ")";
    });
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // U+2028 takes three bytes in UTF-8, and its first byte never occurs inside another
        // character, so a scan by bytes can't hit the middle of one.
        if (text.compare(at, 3, "\u2028") == 0) {
            result += "  \n"; // a hard break
            at += 3;
            continue;
        }
        result += text[at++];
    }
    return result;
}

// The run's characters escaped for XML, with those XML 1.0 forbids (form feeds of licence texts, other
// controls) left out so that chapters stay well-formed.
void appendXHTML(std::string& out, std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [scalar, length] = Platform::scalarAt(text, at);
        if (Platform::isXMLCharacter(scalar))
            kept.append(text, at, length);
        at += length;
    }
    // Escaping comes after the filter, which has to judge the text's own characters and not the
    // entities made from them.
    Platform::appendXMLEscaped(out, kept);
}

} // namespace

// Without joining, two bold neighbours "a" and "b" would be written "**a****b**". Empty runs are
// dropped first, so one of another style between two equal runs doesn't keep them apart.
std::vector<Block::Run> joinedRuns(const std::vector<Block::Run>& runs) {
    std::vector<Block::Run> joined;
    for (const auto& run : runs) {
        if (run.text.empty())
            continue;
        if (!joined.empty() && joined.back().bold == run.bold && joined.back().italic == run.italic &&
            joined.back().link == run.link)
            joined.back().text += run.text;
        else
            joined.push_back(run);
    }
    return joined;
}

std::vector<Block> blocks(const Platform::AttributedText& text) {
    // Held in a local because `paragraphs` points into it until the last block is built.
    const std::vector<Platform::Block> source = text.blocks();
    std::vector<const Platform::Paragraph*> paragraphs;
    collectParagraphs(source, paragraphs);
    const double body = bodySize(paragraphs);
    std::vector<Block> result;
    result.reserve(paragraphs.size());
    for (const auto* paragraph : paragraphs) {
        std::size_t length = 0;
        for (const auto& run : paragraph->runs)
            length += run.utf16Length;
        // Paragraphs without characters give no block, but one of blanks alone does.
        if (length > 0)
            result.push_back(block(*paragraph, body));
    }
    return result;
}

std::string markdown(const Platform::AttributedText& text) {
    return markdown(blocks(text));
}

std::string markdown(const std::vector<Block>& blocks) {
    MarkupText::Lines lines;
    // Numbers are counted here, not taken from the text. Any block that isn't numbered resets the
    // count: two numbered items, a bullet and another numbered item give 1, 2, "-", 1.
    int counter = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        const std::string text = markdownText(block.runs);
        switch (block.kind.value) {
        case Block::Kind::Case::heading:
            // After a paragraph this is a second empty line in a row. The loop adds such pairs
            // freely and leaves it to `lines` to keep them out of the result.
            lines.add("");
            lines.add(std::string(static_cast<std::size_t>(block.kind.level), '#') + " " + text);
            lines.add("");
            counter = 0;
            break;
        case Block::Kind::Case::paragraph:
            lines.add(text);
            lines.add("");
            counter = 0;
            break;
        case Block::Kind::Case::bullet:
            lines.add("- " + text);
            counter = 0;
            break;
        case Block::Kind::Case::numbered:
            lines.add(std::to_string(++counter) + ". " + text);
            break;
        }
        // A line right after the last item would continue it; an empty line ends the list.
        if (isListItem(block) && (i + 1 == blocks.size() || !isListItem(blocks[i + 1])))
            lines.add("");
    }
    return lines.text(true);
}

std::string xhtmlBody(const Platform::AttributedText& text) {
    return xhtmlBody(blocks(text));
}

std::string xhtmlBody(const std::vector<Block>& blocks) {
    std::string out;
    std::string_view open;
    // Puts the line break before each line except the first, so the body neither starts nor ends
    // with one.
    const auto line = [&out]() -> std::string& {
        if (!out.empty())
            out += '\n';
        return out;
    };
    for (const Block& block : blocks) {
        const std::string_view tag = block.kind == Block::Kind::bullet()     ? "ul"
                                     : block.kind == Block::Kind::numbered() ? "ol"
                                                                             : "";
        // Closing comes before opening: when a bullet is followed by a numbered item, this ends
        // the "ul" and the next test opens the "ol". For a heading or paragraph the tag is empty,
        // so the list just ends.
        if (!open.empty() && tag != open) {
            line().append("</").append(open).append(">");
            open = {};
        }
        if (open.empty() && !tag.empty()) {
            line().append("<").append(tag).append(">");
            open = tag;
        }
        std::string inner;
        for (const auto& run : joinedRuns(block.runs)) {
            std::string piece;
            appendXHTML(piece, run.text);
            // Italic is wrapped first, so a run with both styles is always nested as strong around
            // em and its tags close in the right order.
            if (run.italic)
                piece = "<em>" + piece + "</em>";
            if (run.bold)
                piece = "<strong>" + piece + "</strong>";
            inner += piece;
        }
        if (!tag.empty()) {
            line().append("<li>").append(inner).append("</li>");
        } else if (block.kind.value == Block::Kind::Case::heading) {
            const std::string level = std::to_string(block.kind.level);
            line().append("<h" + level + ">").append(inner).append("</h" + level + ">");
        } else {
            line().append("<p>").append(inner).append("</p>");
        }
    }
    // The loop closes a list only when a different block follows, so one that ends the text is
    // closed here.
    if (!open.empty())
        line().append("</").append(open).append(">");
    return out;
}

} // namespace KilnhouseCore::Markdown
