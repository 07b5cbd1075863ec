/*
 * Turns attributed text into one RTF string. The blocks are walked twice: first to collect the
 * fonts, colours and lists they use, then to render paragraphs and tables into a body. The body
 * refers to those collections by number, so the header tables that declare them are assembled
 * around the finished body, with the title between tables and body. Entries are appended and never
 * moved, which keeps a number handed out early valid in the final header. Both walks must see the
 * same blocks, because rendering looks up list numbers that the first walk assigned.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "Platform/HexDigits.h"
#include "Platform/Scalars.h"

// Attributed text as RTF that word processors and RTF readers take in: fonts, colours, lists, tables,
// pictures, links and the title.
namespace KilnhouseCore::DocumentConverter {

namespace {

using namespace Platform;

constexpr int textWidth = 9360; // twips: a Letter page less 1-inch margins; the cells share it

// Text as RTF: ASCII as it is, the rest as \u with a question mark for readers without Unicode.
void appendEscaped(std::string& out, std::string_view utf8) {
    // No increment of its own: progress depends on the length scalarAt returns being at least 1.
    for (std::size_t i = 0; i < utf8.size();) {
        const auto [c, length] = scalarAt(utf8, i);
        i += length;
        switch (c) {
        case '\\':
            out += "\\\\";
            continue;
        case '{':
            out += "\\{";
            continue;
        case '}':
            out += "\\}";
            continue;
        case '\t':
            // The space ends the control word and is swallowed by the reader; without it,
            // following letters would join the word.
            out += "\\tab ";
            continue;
        case '\n':
        case 0x2028:
            out += "\\line ";
            continue;
        case 0xA0:
            out += "\\~";
            continue;
        // The object replacement character marks an embedded object's place in text; it has no
        // visible form, so it is dropped.
        case 0xFFFC:
            continue;
        default:
            break;
        }
        // Tab and newline were handled above, so this drops the remaining control characters,
        // carriage return included.
        if (c < 0x20)
            continue;
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        auto unit = [&](char32_t u) { out += "\\u" + std::to_string(static_cast<std::int16_t>(u)) + "?"; };
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
}

std::string hexBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2 + bytes.size() / 64);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // This also fires at index 0, and writeRun relies on it: the newline separates the first
        // hex digit from the number of the control word before it.
        if (i % 64 == 0)
            out += '\n';
        // Where char is signed, a byte above 0x7F would otherwise shift to a negative index.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out += Platform::lowerHexDigits[byte >> 4];
        out += Platform::lowerHexDigits[byte & 15];
    }
    return out;
}

// Holds the numbering shared by header and body. Use one Writer for one write call with the blocks
// given to the constructor: the list counters are never reset, and an unregistered list id makes
// overrideOf_.at throw.
class Writer {
  public:
    explicit Writer(const std::vector<Block>& blocks) { collect(blocks); }

    std::string write(const std::vector<Block>& blocks, std::string_view title) {
        std::string body;
        // Rendered before the tables, so a font or colour first registered during rendering would
        // still be declared.
        writeBlocks(body, blocks, false);
        std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n{\\fonttbl";
        for (std::size_t i = 0; i < fonts_.size(); ++i) {
            out += "{\\f" + std::to_string(i) + (fontIsMono_[i] ? "\\fmodern" : "\\fswiss") + "\\fcharset0 ";
            appendEscaped(out, fonts_[i]);
            out += ";}";
        }
        // The lone semicolon is entry 0, the reader's automatic colour, which is why colourIndex
        // counts from 1.
        out += "}\n{\\colortbl;";
        // Colours are read as 0xRRGGBB with nothing above the red byte: 0xFF8000 gives
        // \red255\green128\blue0.
        for (const auto colour : colours_)
            out += "\\red" + std::to_string(colour >> 16) + "\\green" + std::to_string(colour >> 8 & 0xff) +
                   "\\blue" + std::to_string(colour & 0xff) + ";";
        out += "}\n{\\stylesheet{\\s0 Normal;}";
        // Style numbers run from 1 but outline levels from 0, the same pairing writeParagraph uses
        // for headings.
        for (int level = 1; level <= 6; ++level)
            out += "{\\s" + std::to_string(level) + "\\outlinelevel" + std::to_string(level - 1) +
                   " heading " + std::to_string(level) + ";}";
        out += "}\n";
        if (!lists_.empty()) {
            out += "{\\*\\listtable";
            for (const auto& [id, kind] : lists_) {
                out += "{\\list\\listtemplateid" + std::to_string(1000 + id);
                // Nine levels, matching the 0 to 8 that writeParagraph clamps to.
                for (int level = 0; level < 9; ++level) {
                    const std::string indent = "\\fi-360\\li" + std::to_string(720 * (level + 1));
                    // The level text starts with its length: two characters for a number, namely
                    // the placeholder for this level's own counter and a full stop, or one for a
                    // bullet. \levelnumbers gives the placeholder's position, 1.
                    if (kind == ListKind::numbered)
                        out += "{\\listlevel\\levelnfc0\\levelnfcn0\\leveljc0\\levelfollow0\\levelstartat1"
                               "{\\leveltext\\'02\\'0" +
                               std::to_string(level) + ".;}{\\levelnumbers\\'01;}" + indent + "}";
                    else
                        out += "{\\listlevel\\levelnfc23\\levelnfcn23\\leveljc0\\levelfollow0\\levelstartat1"
                               "{\\leveltext\\'01\\u8226 ?;}{\\levelnumbers;}" +
                               indent + "}";
                }
                out += "\\listid" + std::to_string(1000 + id) + "}";
            }
            // Paragraphs name a list by its \ls number, and this table ties that number to the
            // \listid declared above.
            out += "}\n{\\*\\listoverridetable";
            for (const auto& [id, kind] : lists_)
                out += "{\\listoverride\\listid" + std::to_string(1000 + id) + "\\listoverridecount0\\ls" +
                       std::to_string(overrideOf_.at(id)) + "}";
            out += "}\n";
        }
        if (!title.empty()) {
            out += "{\\info{\\title ";
            appendEscaped(out, title);
            out += "}}\n";
        }
        out += body;
        out += "}\n";
        return out;
    }

  private:
    // Entry 0 is the \deff0 default and the family used for runs that name none. fontIsMono_ runs
    // parallel, so both must grow together.
    std::vector<std::string> fonts_{"Sans Serif"};
    std::vector<bool> fontIsMono_{false};
    std::vector<std::uint32_t> colours_;
    std::map<int, ListKind> lists_; // by list id
    std::map<int, int> overrideOf_; // list id → \ls number
    // Keyed by list id and zero-based level; holds the last number given out there.
    std::map<std::pair<int, int>, int> counters_;

    // Finds or adds a font. Name and monospace flag both count, so one family can hold two
    // entries, one \fmodern and one \fswiss.
    int fontIndex(const CharacterStyle& style) {
        const std::string& family = style.family.empty() ? fonts_.front() : style.family;
        for (std::size_t i = 0; i < fonts_.size(); ++i)
            if (fonts_[i] == family && fontIsMono_[i] == style.monospace)
                return static_cast<int>(i);
        // family may refer to the vector's own first element; push_back allows that, but the
        // reference must not be used afterwards.
        fonts_.push_back(family);
        fontIsMono_.push_back(style.monospace);
        return static_cast<int>(fonts_.size() - 1);
    }

    int colourIndex(std::uint32_t colour) {
        for (std::size_t i = 0; i < colours_.size(); ++i)
            if (colours_[i] == colour)
                return static_cast<int>(i + 1);
        colours_.push_back(colour);
        return static_cast<int>(colours_.size());
    }

    void collect(const std::vector<Block>& blocks) {
        for (const auto& block : blocks) {
            if (block.kind == Block::Kind::table) {
                for (const auto& cell : block.table->cells)
                    collect(cell.blocks);
                continue;
            }
            const auto& style = block.paragraph.style;
            // The first paragraph seen with a list id fixes the kind declared for the whole list.
            if (style.list && !lists_.contains(style.listId)) {
                lists_[style.listId] = *style.list;
                // The right side is evaluated before the new key is inserted, so the first list
                // gets 1, the next 2, in order of appearance rather than of id.
                overrideOf_[style.listId] = static_cast<int>(overrideOf_.size()) + 1;
            }
            for (const auto& run : block.paragraph.runs) {
                fontIndex(run.style);
                if (run.style.colour)
                    colourIndex(*run.style.colour);
            }
        }
    }

    std::string characterWords(const CharacterStyle& style) {
        std::string words = "\\f" + std::to_string(fontIndex(style));
        // \fs counts half-points: 10.5 points becomes \fs21.
        words += "\\fs" + std::to_string(std::lround(std::clamp(style.pointSize, 1.0, 1638.0) * 2));
        if (style.bold)
            words += "\\b";
        if (style.italic)
            words += "\\i";
        if (style.underline)
            words += "\\ul";
        if (style.strikethrough)
            words += "\\strike";
        if (style.colour)
            words += "\\cf" + std::to_string(colourIndex(*style.colour));
        if (style.position == CharacterStyle::Position::superscript)
            words += "\\super";
        else if (style.position == CharacterStyle::Position::subscript)
            words += "\\sub";
        return words;
    }

    // Each run sits in its own group, so its formatting ends with the closing brace and needs no
    // switching off.
    void writeRun(std::string& out, const Run& run) {
        out += "{" + characterWords(run.style);
        if (run.picture && (run.picture->format == "png" || run.picture->format == "jpeg")) {
            const auto& picture = *run.picture;
            // Goal sizes are in twips, 20 to the point: a width of 72 becomes 1440, one inch. The
            // run's text is not written when a picture is.
            out += "{\\pict" + std::string(picture.format == "png" ? "\\pngblip" : "\\jpegblip") + "\\picw" +
                   std::to_string(picture.pixelWidth) + "\\pich" + std::to_string(picture.pixelHeight) +
                   "\\picwgoal" + std::to_string(std::lround(picture.width * 20)) + "\\pichgoal" +
                   std::to_string(std::lround(picture.height * 20)) + hexBytes(picture.bytes) + "}}";
            return;
        }
        // Without this space, text starting with a digit would extend the last number: \fs24
        // followed by "7" would read as \fs247.
        out += " ";
        appendEscaped(out, run.text);
        out += "}";
    }

    void writeParagraph(std::string& out, const Paragraph& paragraph, bool inTable) {
        const auto& style = paragraph.style;
        // Clears what the previous paragraph set, so \intbl and the other words have to come after
        // it.
        out += "\\pard\\plain";
        if (inTable)
            out += "\\intbl";
        switch (style.alignment) {
        case Alignment::natural:
            break;
        case Alignment::left:
            out += "\\ql";
            break;
        case Alignment::centre:
            out += "\\qc";
            break;
        case Alignment::right:
            out += "\\qr";
            break;
        case Alignment::justified:
            out += "\\qj";
            break;
        }
        if (style.pageBreakBefore)
            out += "\\pagebb";
        // In a list paragraph the list wins and the heading level is ignored.
        if (style.headingLevel > 0 && !style.list) {
            const int level = std::clamp(style.headingLevel, 1, 6);
            out += "\\s" + std::to_string(level) + "\\outlinelevel" + std::to_string(level - 1);
        }
        if (style.list) {
            // List levels count from 1 here and from 0 in RTF: level 2 gives \ilvl1 and \li1440,
            // the indent the list table declares for it.
            const int level = std::clamp(style.listLevel, 1, 9) - 1;
            out += "\\ls" + std::to_string(overrideOf_.at(style.listId)) + "\\ilvl" + std::to_string(level) +
                   "\\fi-360\\li" + std::to_string(720 * (level + 1));
            // The marker as text, for readers that don't know lists.
            const int number = ++counters_[{style.listId, level}];
            out += "{\\listtext ";
            out += *style.list == ListKind::numbered ? std::to_string(number) + "." : "\\u8226 ?";
            out += "\\tab}";
        }
        for (std::size_t i = 0; i < paragraph.runs.size();) {
            const std::string& link = paragraph.runs[i].style.link;
            if (link.empty()) {
                writeRun(out, paragraph.runs[i++]);
                continue;
            }
            out += "{\\field{\\*\\fldinst HYPERLINK \"";
            // A quote would end the field's argument early, and backslashes or braces would be
            // read as RTF, so they are left out along with control characters.
            for (const char c : link)
                if (c != '"' && c != '\\' && c != '{' && c != '}' && static_cast<unsigned char>(c) >= 0x20)
                    out += c;
            out += "\"}{\\fldrslt ";
            // Neighbouring runs with the same link share one field, so a change of style inside a
            // link doesn't split it.
            for (; i < paragraph.runs.size() && paragraph.runs[i].style.link == link; ++i)
                writeRun(out, paragraph.runs[i]);
            out += "}}";
        }
    }

    void writeBlocks(std::string& out, const std::vector<Block>& blocks, bool inTable) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto& block = blocks[i];
            if (block.kind == Block::Kind::table) {
                if (inTable)
                    flattened(out, *block.table);
                else
                    writeTable(out, *block.table);
                continue;
            }
            writeParagraph(out, block.paragraph, inTable);
            // In a cell, \cell ends the last paragraph; a \par there would add an empty one.
            if (!inTable || i + 1 < blocks.size())
                out += "\\par\n";
        }
    }

    // Tables inside cells become their cells' paragraphs.
    void flattened(std::string& out, const Table& table) {
        // Cells are taken in stored order, without the grid, so the inner rows and columns are not
        // kept.
        for (const auto& cell : table.cells)
            for (const auto& block : cell.blocks) {
                if (block.kind == Block::Kind::table) {
                    flattened(out, *block.table);
                    continue;
                }
                writeParagraph(out, block.paragraph, true);
                out += "\\par\n";
            }
    }

    void writeTable(std::string& out, const Table& table) {
        // Also guards the division by the column count below.
        if (table.rows <= 0 || table.columns <= 0)
            return;
        // Row by row, one slot per column. A spanning cell is found in each slot it covers, and a
        // slot may be null.
        const auto grid = tableGrid(table);
        const int width = textWidth / table.columns;
        for (int r = 0; r < table.rows; ++r) {
            out += "\\trowd\\trgaph108\\trleft0";
            for (int c = 0; c < table.columns; ++c) {
                if (const TableCell* cell = grid[static_cast<std::size_t>(r) * table.columns + c]) {
                    // The slot in the cell's first row or column opens the merge and the others
                    // continue it. For a 2 by 2 cell the top right slot gets \clvmgf\clmrg, the
                    // bottom left \clvmrg\clmgf.
                    if (cell->rowSpan > 1)
                        out += cell->row == r ? "\\clvmgf" : "\\clvmrg";
                    if (cell->columnSpan > 1)
                        out += cell->column == c ? "\\clmgf" : "\\clmrg";
                }
                // \cellx gives the right edge, not the width, and closes the cell's definition, so
                // it comes last. Three columns end at 3120, 6240 and 9360.
                out += "\\clbrdrt\\brdrs\\brdrw10\\clbrdrl\\brdrs\\brdrw10\\clbrdrb\\brdrs\\brdrw10"
                       "\\clbrdrr\\brdrs\\brdrw10\\cellx" +
                       std::to_string(width * (c + 1));
            }
            out += "\n";
            for (int c = 0; c < table.columns; ++c) {
                const TableCell* cell = grid[static_cast<std::size_t>(r) * table.columns + c];
                // Content is written just at a cell's top left slot. Covered and null slots still
                // get an empty \cell, since a row needs as many as it has \cellx.
                if (cell && cell->row == r && cell->column == c && !cell->blocks.empty())
                    writeBlocks(out, cell->blocks, true);
                else
                    out += "\\pard\\plain\\intbl ";
                out += "\\cell\n";
            }
            out += "\\row\n";
        }
        // Leaves table mode, so what follows isn't taken as part of the last row.
        out += "\\pard\\plain\n";
    }
};

} // namespace

// The blocks are kept in a local so that collecting and writing work on the same sequence.
std::string rtf(const Platform::AttributedText& text, std::string_view title) {
    const auto blocks = text.blocks();
    return Writer(blocks).write(blocks, title);
}

} // namespace KilnhouseCore::DocumentConverter
