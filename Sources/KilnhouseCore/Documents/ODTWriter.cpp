/*
 * Turns an attributed text into an OpenDocument text package held in a string. One pass over the
 * blocks builds the body and, as a side effect, gathers the automatic styles and the pictures that
 * body refers to, so content.xml has to be put together before the pictures and the manifest.
 * Style names are the link between the parts: the paragraph styles made during the pass name
 * parents that the fixed styles.xml defines. The parts then go into a zip as a list of named
 * members, and a failed zip gives an empty string.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/ZipPackage.h"
#include "Platform/XMLText.h"

// OpenDocument text written from the text's blocks, with the title in meta.xml.
namespace KilnhouseCore::DocumentConverter {

namespace {

using ZipPackage::Member;
using ZipPackage::zip;

// The title is free text, so it goes through the escaper before it joins the fixed markup. An
// empty title still gives a dc:title element, just with nothing in it.
std::string metaXML(std::string_view title) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<office:document-meta xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" office:version=\"1.2\">"
        "<office:meta><meta:generator>Calyxa</meta:generator><dc:title>";
    Platform::appendXMLEscaped(xml, title);
    return xml + "</dc:title></office:meta></office:document-meta>\n";
}

// content.xml from the text's blocks. Qt's own OpenDocument writer leaves a table that follows a
// list inside the list and scatters its rows, which LibreOffice then drops with their text.
class Content {
  public:
    // Filled in reading order while write() runs, and complete only once it returns. The caller
    // packs these members under the same names that the body's image links use.
    std::vector<Member> pictures;

    // The body is built into its own string first, because writing it is what fills styles_. The
    // document needs the styles ahead of the body, so they can only be placed once the body is
    // done. Styles and pictures pile up in the object, so a second call would carry those of the
    // first as well.
    std::string write(const std::vector<Platform::Block>& blocks) {
        std::string body;
        writeBlocks(body, blocks);
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
            "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
            "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
            "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
            "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
            "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
            "xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
            "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\">"
            "<office:automatic-styles>"
            "<style:style style:name=\"Table\" style:family=\"table\"><style:table-properties "
            "style:width=\"6.5in\" table:align=\"margins\"/></style:style>"
            "<style:style style:name=\"Cell\" style:family=\"table-cell\"><style:table-cell-properties "
            "fo:padding=\"0.04in\" fo:border=\"0.5pt solid #000000\"/></style:style>";
        xml += styles_;
        xml += "</office:automatic-styles><office:body><office:text>";
        xml += body;
        xml += "</office:text></office:body></office:document-content>\n";
        return xml;
    }

  private:
    // The finished XML of the generated styles, in the order they were first needed. The maps
    // below remember which properties already have a name there, and the counters number the lists
    // and tables across the whole document, cells included.
    std::string styles_;
    std::map<std::string, std::string> textStyles_, paragraphStyles_;
    int lists_ = 0, tables_ = 0;

    // Gives equal formatting one shared style. The parent is part of the key, so a centred heading
    // and a centred body paragraph get separate styles though their properties match. The name
    // comes from the map's size before the insert: the first text style is T1, the next new one
    // T2. Properties are pasted in as attributes, so any free text in them has to be escaped by
    // the caller.
    std::string styleName(std::map<std::string, std::string>& known, const std::string& properties,
                          std::string_view prefix, std::string_view family, std::string_view element,
                          const std::string& parent = {}) {
        const std::string key = parent + "|" + properties;
        const auto found = known.find(key);
        if (found != known.end())
            return found->second;
        const std::string name = std::string(prefix) + std::to_string(known.size() + 1);
        styles_ += "<style:style style:name=\"" + name + "\" style:family=\"" + std::string(family) + "\"" +
                   (parent.empty() ? "" : " style:parent-style-name=\"" + parent + "\"") + "><" +
                   std::string(element) + properties + "/></style:style>";
        known.emplace(key, name);
        return name;
    }

    // Two decimals are kept for lengths and sizes, so 12 becomes 12.00 and 0.125 inches would lose
    // its last digit. The unit is added by the caller.
    static std::string number(double value) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.2f", value);
        return buffer;
    }

    // Builds the attributes in a fixed order, so that equal styles give equal strings and
    // styleName() finds the earlier one. The link is left out on purpose: writeParagraph() handles
    // it, and runs that differ only in their link share a style. A run with no formatting still
    // gets a style, with no properties in it.
    std::string textStyle(const Platform::CharacterStyle& style) {
        std::string properties;
        if (!style.family.empty()) {
            properties += " fo:font-family=\"";
            Platform::appendXMLEscaped(properties, style.family);
            properties += "\"";
        }
        if (style.monospace)
            properties += " style:font-pitch=\"fixed\" style:font-family-generic=\"modern\"";
        // A size of zero or less counts as unset and is left out, so the paragraph's own size
        // applies.
        if (style.pointSize > 0)
            properties += " fo:font-size=\"" + number(style.pointSize) + "pt\"";
        if (style.bold)
            properties += " fo:font-weight=\"bold\"";
        if (style.italic)
            properties += " fo:font-style=\"italic\"";
        if (style.underline)
            properties += " style:text-underline-style=\"solid\" style:text-underline-width=\"auto\" "
                          "style:text-underline-color=\"font-color\"";
        if (style.strikethrough)
            properties += " style:text-line-through-style=\"solid\"";
        if (style.colour) {
            char colour[8];
            // The mask drops whatever lies above the low 24 bits, so 0xff336699 gives #336699. It
            // also keeps the result to six digits, which with the # and the terminator exactly
            // fill the eight bytes.
            std::snprintf(colour, sizeof colour, "#%06x", *style.colour & 0xffffff);
            properties += " fo:color=\"" + std::string(colour) + "\"";
        }
        if (style.position == Platform::CharacterStyle::Position::superscript)
            properties += " style:text-position=\"super 58%\"";
        else if (style.position == Platform::CharacterStyle::Position::subscript)
            properties += " style:text-position=\"sub 58%\"";
        return styleName(textStyles_, properties, "T", "text", "style:text-properties");
    }

    // Natural alignment writes nothing and leaves the choice to the parent style. The heading test
    // here has to match the one in writeParagraph(), or an element would get the other kind's
    // parent. Levels above 6 use the sixth heading style, as stylesXML() defines no more.
    std::string paragraphStyle(const Platform::ParagraphStyle& style) {
        std::string properties;
        switch (style.alignment) {
        case Platform::Alignment::natural:
            break;
        case Platform::Alignment::left:
            properties += " fo:text-align=\"start\"";
            break;
        case Platform::Alignment::centre:
            properties += " fo:text-align=\"center\"";
            break;
        case Platform::Alignment::right:
            properties += " fo:text-align=\"end\"";
            break;
        case Platform::Alignment::justified:
            properties += " fo:text-align=\"justify\"";
            break;
        }
        if (style.pageBreakBefore)
            properties += " fo:break-before=\"page\"";
        // Headings lean on the common heading styles, so that readers know them as headings.
        const bool heading = style.headingLevel > 0 && !style.list;
        return styleName(paragraphStyles_, properties, "P", "paragraph", "style:paragraph-properties",
                         heading ? "Heading_20_" + std::to_string(std::clamp(style.headingLevel, 1, 6))
                                 : "Standard");
    }

    // A list style for a run of list paragraphs: each level's kind as the first of its paragraphs says.
    std::string listStyle(const std::vector<Platform::Block>& blocks, std::size_t from) {
        std::array<std::optional<Platform::ListKind>, 10> kinds{};
        for (std::size_t i = from; i < blocks.size() && blocks[i].kind == Platform::Block::Kind::paragraph &&
                                   blocks[i].paragraph.style.list;
             ++i) {
            const auto& style = blocks[i].paragraph.style;
            auto& kind = kinds[std::clamp(style.listLevel, 1, 10) - 1];
            if (!kind)
                kind = *style.list;
        }
        const std::string name = "L" + std::to_string(++lists_);
        styles_ += "<text:list-style style:name=\"" + name + "\">";
        for (int level = 1; level <= 10; ++level) {
            const bool numbered =
                kinds[level - 1].value_or(Platform::ListKind::bulleted) == Platform::ListKind::numbered;
            const std::string element =
                numbered ? "text:list-level-style-number" : "text:list-level-style-bullet";
            // Each level moves the text in by half an inch and hangs the label a quarter inch
            // before it: level 3 has its text at 1.50in and its label at 1.25in.
            styles_ +=
                "<" + element + " text:level=\"" + std::to_string(level) + "\"" +
                (numbered ? " style:num-suffix=\".\" style:num-format=\"1\""
                          : " text:bullet-char=\"\u2022\"") +
                "><style:list-level-properties text:list-level-position-and-space-mode=\"label-alignment\">"
                "<style:list-level-label-alignment text:label-followed-by=\"listtab\" "
                "fo:text-indent=\"-0.25in\" "
                "fo:margin-left=\"" +
                number(0.5 * level) + "in\"/></style:list-level-properties></" + element + ">";
        }
        styles_ += "</text:list-style>";
        return name;
    }

    // OpenDocument readers collapse runs of plain spaces and drop those that open a paragraph, so
    // the extra ones become a text:s element with a count. With afterSpace false, "a", three
    // spaces and "b" give a, one plain space, a text:s of 2, then b. The flag is passed by
    // reference because spaces can continue from one run into the next.
    void appendText(std::string& out, std::string_view text, bool& afterSpace) {
        std::size_t spaces = 0;
        auto flushSpaces = [&] {
            if (spaces == 0)
                return;
            if (!afterSpace) {
                out += ' ';
                --spaces;
            }
            if (spaces > 0)
                out += "<text:s text:c=\"" + std::to_string(spaces) + "\"/>";
            spaces = 0;
            afterSpace = true;
        };
        // Start of the text not yet written out. Ordinary characters only let it grow, so that
        // they reach the escaper in one piece.
        std::size_t plain = 0;
        auto flushPlain = [&](std::size_t end) {
            if (end > plain)
                Platform::appendXMLEscaped(out, text.substr(plain, end - plain));
        };
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            // Compared as whole three-byte UTF-8 sequences. Near the end of the text compare()
            // takes just the bytes that are left, so a cut-off sequence doesn't match and is kept
            // as ordinary text.
            const bool lineSeparator = text.compare(i, 3, "\u2028") == 0,
                       object = text.compare(i, 3, "\uFFFC") == 0;
            if (c != ' ' && c != '\t' && c != '\n' && !lineSeparator && !object) {
                if (spaces > 0) {
                    flushPlain(i - spaces);
                    flushSpaces();
                    plain = i;
                }
                afterSpace = false;
                continue;
            }
            if (c == ' ') {
                // The text before a gap is written at its first space. After that the start moves
                // past each space, so spaces are written by flushSpaces() alone and the later
                // flushes for the same gap find nothing to add.
                if (spaces == 0)
                    flushPlain(i);
                ++spaces;
                plain = i + 1;
                continue;
            }
            flushPlain(i - spaces);
            flushSpaces();
            // Tabs and both kinds of line break become elements, and a space right after one is
            // written as text:s. The object character leaves no output, since pictures arrive
            // through the run's own picture field.
            out += c == '\t' ? "<text:tab/>" : (object ? "" : "<text:line-break/>");
            afterSpace = !object;
            const std::size_t width = c == '\t' || c == '\n' ? 1 : 3;
            // The loop adds one itself, so a three-byte separator moves the index by two here.
            i += width - 1;
            plain = i + 1;
        }
        if (spaces > 0) {
            flushPlain(text.size() - spaces);
            flushSpaces();
        } else {
            flushPlain(text.size());
        }
    }

    // A picture run writes just its frame, and its text and style are not used. The number in the
    // file name is taken before the push and the one in the frame after it, so both agree: the
    // first picture is Pictures/1 and Picture 1.
    void writeRun(std::string& out, const Platform::Run& run, bool& afterSpace) {
        if (run.picture) {
            const auto& picture = *run.picture;
            // Formats other than jpeg are named .png. The extension matters beyond the name, as
            // manifest() picks the media type from it.
            const std::string name = "Pictures/" + std::to_string(pictures.size() + 1) +
                                     (picture.format == "jpeg" ? ".jpg" : ".png");
            pictures.push_back({name, picture.bytes});
            out += "<draw:frame draw:name=\"Picture " + std::to_string(pictures.size()) +
                   "\" text:anchor-type=\"as-char\" svg:width=\"" + number(picture.width) +
                   "pt\" svg:height=\"" + number(picture.height) + "pt\"><draw:image xlink:href=\"" + name +
                   "\" xlink:type=\"simple\" xlink:show=\"embed\" xlink:actuate=\"onLoad\"/></draw:frame>";
            afterSpace = false;
            return;
        }
        out += "<text:span text:style-name=\"" + textStyle(run.style) + "\">";
        appendText(out, run.text, afterSpace);
        out += "</text:span>";
    }

    // A heading inside a list is written as a plain paragraph. The outline level goes up to 10
    // while the styles stop at 6, so a level 8 heading uses the sixth style but keeps outline
    // level 8.
    void writeParagraph(std::string& out, const Platform::Paragraph& paragraph) {
        const auto& style = paragraph.style;
        const bool heading = style.headingLevel > 0 && !style.list;
        const std::string element = heading ? "text:h" : "text:p";
        out += "<" + element + " text:style-name=\"" + paragraphStyle(style) + "\"";
        if (heading)
            out += " text:outline-level=\"" + std::to_string(std::clamp(style.headingLevel, 1, 10)) + "\"";
        out += ">";
        // Starts true because a paragraph's first space would be dropped if written plainly.
        bool afterSpace = true;
        // The loop has no step of its own, as both paths move the index. The inner loop always
        // takes at least the run whose link it compares with, and neighbouring runs with the same
        // link share one anchor, so a link that is partly bold stays whole.
        for (std::size_t i = 0; i < paragraph.runs.size();) {
            const std::string& link = paragraph.runs[i].style.link;
            if (link.empty()) {
                writeRun(out, paragraph.runs[i++], afterSpace);
                continue;
            }
            out += "<text:a xlink:type=\"simple\" xlink:href=\"";
            Platform::appendXMLEscaped(out, link);
            out += "\">";
            for (; i < paragraph.runs.size() && paragraph.runs[i].style.link == link; ++i)
                writeRun(out, paragraph.runs[i], afterSpace);
            out += "</text:a>";
        }
        out += "</" + element + ">";
    }

    // The grid holds rows times columns entries, row by row, each pointing to the cell that fills
    // the place or null. A cell is written where its own row and column match, and its other
    // places become covered cells. With a cell at 0,0 spanning two columns, 0,0 carries the span
    // and 0,1 is covered. Null places become empty cells, so each row keeps its full width.
    void writeTable(std::string& out, const Platform::Table& table) {
        if (table.rows <= 0 || table.columns <= 0)
            return;
        const auto grid = Platform::tableGrid(table);
        out += "<table:table table:name=\"Table" + std::to_string(++tables_) +
               "\" table:style-name=\"Table\"><table:table-column table:number-columns-repeated=\"" +
               std::to_string(table.columns) + "\"/>";
        for (int r = 0; r < table.rows; ++r) {
            out += "<table:table-row>";
            for (int c = 0; c < table.columns; ++c) {
                // Widened before the multiplication, so a large table can't overflow int.
                const Platform::TableCell* cell = grid[static_cast<std::size_t>(r) * table.columns + c];
                if (cell && (cell->row != r || cell->column != c)) {
                    out += "<table:covered-table-cell/>";
                    continue;
                }
                out += "<table:table-cell table:style-name=\"Cell\" office:value-type=\"string\"";
                if (cell && cell->columnSpan > 1)
                    out += " table:number-columns-spanned=\"" + std::to_string(cell->columnSpan) + "\"";
                if (cell && cell->rowSpan > 1)
                    out += " table:number-rows-spanned=\"" + std::to_string(cell->rowSpan) + "\"";
                out += ">";
                // Cell contents go back through writeBlocks(), so cells can hold lists and further
                // tables. Each call tracks its own open lists, and a list around or before the
                // table is unaffected.
                if (cell && !cell->blocks.empty())
                    writeBlocks(out, cell->blocks);
                else
                    out += "<text:p/>";
                out += "</table:table-cell>";
            }
            out += "</table:table-row>";
        }
        out += "</table:table>";
    }

    // Turns the flat list levels into nested elements. For levels 1, 2, 1 the second paragraph
    // opens a list inside the first one's item, and the third closes that list and the item before
    // starting its own. Everything still open is closed at the end, which keeps the XML balanced.
    void writeBlocks(std::string& out, const std::vector<Platform::Block>& blocks) {
        // Open lists: one entry per nesting level, true while its item is open.
        std::vector<bool> open;
        auto closeLists = [&](std::size_t depth) {
            while (open.size() > depth) {
                if (open.back())
                    out += "</text:list-item>";
                out += "</text:list>";
                open.pop_back();
            }
        };
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto& block = blocks[i];
            if (block.kind == Platform::Block::Kind::table) {
                // A table or ordinary paragraph ends the whole list, so it lands beside the list
                // and not within its last item. A list paragraph after it begins a new list with a
                // new style.
                closeLists(0);
                writeTable(out, *block.table);
                continue;
            }
            const auto& style = block.paragraph.style;
            if (!style.list) {
                closeLists(0);
                writeParagraph(out, block.paragraph);
                continue;
            }
            const std::size_t level = static_cast<std::size_t>(std::clamp(style.listLevel, 1, 10));
            // Only the outermost list names a style, which covers all its levels. It stays open
            // until the run ends, so the style is worked out once per run.
            if (open.empty())
                out += "<text:list text:style-name=\"" + listStyle(blocks, i) + "\">", open.push_back(false);
            closeLists(std::max<std::size_t>(level, 1));
            // A list may hold a nested list only inside an item. When levels are skipped, as in a
            // run that starts at level 3, items without a paragraph are opened on the way down.
            while (open.size() < level) {
                if (!open.back())
                    out += "<text:list-item>", open.back() = true;
                out += "<text:list>";
                open.push_back(false);
            }
            if (open.back())
                out += "</text:list-item>";
            out += "<text:list-item>";
            open.back() = true;
            writeParagraph(out, block.paragraph);
        }
        closeLists(0);
    }
};

// The common styles: the body's and the six heading levels'.
std::string stylesXML() {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<office:document-styles xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
        "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.2\">"
        "<office:styles>"
        "<style:style style:name=\"Standard\" style:family=\"paragraph\" style:class=\"text\"/>"
        "<style:style style:name=\"Heading\" style:family=\"paragraph\" "
        "style:parent-style-name=\"Standard\" style:next-style-name=\"Standard\" style:class=\"text\">"
        "<style:paragraph-properties fo:margin-top=\"0.17in\" fo:margin-bottom=\"0.08in\" "
        "fo:keep-with-next=\"always\"/></style:style>";
    for (int level = 1; level <= 6; ++level) {
        const std::string n = std::to_string(level);
        xml += "<style:style style:name=\"Heading_20_" + n + "\" style:display-name=\"Heading " + n +
               "\" style:family=\"paragraph\" style:parent-style-name=\"Heading\" "
               "style:next-style-name=\"Standard\" style:default-outline-level=\"" +
               n + "\" style:class=\"text\"><style:text-properties fo:font-weight=\"bold\"/></style:style>";
    }
    return xml + "</office:styles></office:document-styles>\n";
}

// Expects the pictures alone, since the root entry and the three XML parts are written out here by
// hand. A new fixed part of the package needs its own entry.
std::string manifest(const std::vector<Member>& pictures) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
        "manifest:version=\"1.2\">\n"
        " <manifest:file-entry manifest:full-path=\"/\" "
        "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>\n"
        " <manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>\n"
        " <manifest:file-entry manifest:full-path=\"styles.xml\" manifest:media-type=\"text/xml\"/>\n"
        " <manifest:file-entry manifest:full-path=\"meta.xml\" manifest:media-type=\"text/xml\"/>\n";
    for (const auto& picture : pictures)
        xml += " <manifest:file-entry manifest:full-path=\"" + picture.name + "\" manifest:media-type=\"" +
               (picture.name.ends_with(".jpg") ? "image/jpeg" : "image/png") + "\"/>\n";
    return xml + "</manifest:manifest>\n";
}

} // namespace

std::string odt(const Platform::AttributedText& text, std::string_view title) {
    Content content;
    std::vector<Member> members;
    // The mimetype member goes first, where OpenDocument readers look to recognise the format.
    members.push_back({"mimetype", "application/vnd.oasis.opendocument.text"});
    members.push_back({"content.xml", content.write(text.blocks())});
    members.push_back({"styles.xml", stylesXML()});
    members.push_back({"meta.xml", metaXML(title)});
    // Runs after write() has filled the pictures, and moves them to spare a copy of their bytes.
    // From here on the members list holds them, not content.
    for (auto& picture : content.pictures)
        members.push_back(std::move(picture));
    // The first four members are the fixed ones, so the pictures start at index 4, and adding a
    // fixed member above means changing that number. The manifest is built before it is appended,
    // so it doesn't list itself.
    members.push_back({"META-INF/manifest.xml",
                       manifest(members.size() > 4 ? std::vector<Member>(members.begin() + 4, members.end())
                                                   : std::vector<Member>{})});
    return zip(members).value_or(std::string());
}

} // namespace KilnhouseCore::DocumentConverter
