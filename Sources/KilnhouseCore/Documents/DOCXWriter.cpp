// Attributed text as an Office Open XML word-processing package: paragraphs with heading styles and
// numbering, runs with their look, links, inline pictures, tables with spans, and the title.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KilnhouseCore/Archives/Packaging.h"
#include "KilnhouseCore/Documents/OfficeDocuments.h"
#include "Platform/CivilDates.h"
#include "Platform/XMLText.h"

namespace KilnhouseCore::DocumentConverter {
namespace {

// Turns attributed text into the parts of a word-processing package and hands them to the zip
// writer. The body XML is built first, walking from blocks to paragraphs, runs, pictures and
// tables, and a table cell goes back through the same block walk. That walk also records the
// lists, pictures and external link addresses it meets, giving each an index or a relationship id.
// The numbering, content type and relationship parts are made from those records, so they have to
// come after the body. Widths travel down the walk in twips, so that a picture can be scaled to
// the column it stands in.
constexpr std::string_view declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view wordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view relationshipsNamespace =
    "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view officeRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Runs of this size carry no size of their own, so it must agree with the default in styles(),
// which says 24 because w:sz counts half points.
constexpr double bodyPointSize = 12;
constexpr std::string_view bodyFamily = "Arial"; // every system has it or a metric twin
// A twip is a twentieth of a point, so this is one inch. The page margins in package() spell the
// same 1440 out as text; change both together, or the column width used for tables and pictures no
// longer fits the page.
constexpr int marginTwips = 1440;
// Sizes of the heading styles, as the text's own headings are scaled.
constexpr double headingSizes[6] = {24, 18, 14.4, 12, 10, 8};

// Rounds to the nearest whole number, halves away from zero, because the attributes it fills take
// integers: 28.8 becomes "29".
std::string number(double value) {
    return std::to_string(static_cast<long long>(std::llround(value)));
}

// Families that name no particular font, and the body font itself, need no w:rFonts, so such runs
// take the document default from styles().
bool isDefaultFamily(std::string_view family) {
    return family.empty() || family == "Sans Serif" || family == "sans-serif" || family == "Sans" ||
           family == bodyFamily;
}

// Holds the state of one document. The records grow while the body is written and are not cleared,
// so each document needs a Writer of its own.
class Writer {
  public:
    // Page sizes are in twips: 12240 by 15840 is 8.5 by 11 inches, and 11906 by 16838 is A4.
    explicit Writer(bool letter) : pageWidth_(letter ? 12240 : 11906), pageHeight_(letter ? 15840 : 16838) {}

    // Gives the parts in package order without touching the disk. An empty text still yields a
    // complete package, with one empty paragraph as its body.
    std::vector<Packaging::Entry> package(const Platform::AttributedText& text, std::string_view title) {
        std::string body;
        const auto blocks = text.blocks();
        // This has to run before the other parts are made, since it fills lists_, media_ and
        // links_. The column is the page less both margins: 12240 - 2880 = 9360 twips on letter
        // paper.
        writeBlocks(body, blocks, pageWidth_ - 2 * marginTwips);
        // Word wants the body to end with a paragraph, as it ends every cell.
        if (blocks.empty() || blocks.back().kind == Platform::Block::Kind::table)
            body += "<w:p/>";

        std::string document(declaration);
        document += "<w:document xmlns:w=\"" + std::string(wordNamespace) + "\" xmlns:r=\"" +
                    std::string(officeRelationships) +
                    "\" xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
                    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
                    " xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>";
        document += body;
        // The section properties hold for the whole document when they are the last child of the
        // body, so nothing may be appended after them.
        document += "<w:sectPr><w:pgSz w:w=\"" + std::to_string(pageWidth_) + "\" w:h=\"" +
                    std::to_string(pageHeight_) +
                    "\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\""
                    " w:left=\"1440\" w:header=\"720\" w:footer=\"720\" "
                    "w:gutter=\"0\"/></w:sectPr></w:body></w:document>";

        std::vector<Packaging::Entry> entries;
        entries.push_back({"[Content_Types].xml", contentTypes()});
        entries.push_back({"_rels/.rels", packageRelationships()});
        entries.push_back({"docProps/core.xml", coreProperties(title)});
        entries.push_back({"docProps/app.xml",
                           std::string(declaration) +
                               "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                               "extended-properties\"><Application>Calyxa</Application></Properties>"});
        entries.push_back({"word/document.xml", std::move(document)});
        entries.push_back({"word/styles.xml", styles()});
        // The numbering part, its content type and its relationship all hang on this same test.
        // They must agree, as a relationship to an absent part makes Word report a damaged file.
        if (!lists_.empty())
            entries.push_back({"word/numbering.xml", numbering()});
        entries.push_back({"word/_rels/document.xml.rels", documentRelationships()});
        // The names here are the ones documentRelationships() points at, relative to the word
        // folder.
        for (std::size_t i = 0; i < media_.size(); ++i)
            entries.push_back({"word/media/" + media_[i].name, media_[i].bytes});
        return entries;
    }

  private:
    // One stored image part: its file name within word/media, its content, and the relationship id
    // by which drawings refer to it.
    struct Media {
        std::string name;
        std::string bytes;
        std::string id;
    };
    struct List {
        bool numbered;
    };

    int pageWidth_, pageHeight_;
    std::deque<Media> media_; // stable, so the index below can point into it
    // The keys are views of the bytes held in media_, not of the caller's picture. A short string
    // may keep its characters inside the string object, so a container that moved its elements
    // could leave such keys dangling.
    std::unordered_map<std::string_view, std::size_t> mediaByBytes_;
    std::vector<std::pair<std::string, std::string>> links_; // relationship id, address
    // The transparent comparison lets hyperlinkStart() look up a view without building a string
    // first.
    std::map<std::string, std::string, std::less<>> linkIds_;
    // The value is a zero-based index into lists_; the w:numId in the document is that index plus
    // one.
    std::map<int, std::size_t> listNumbers_; // the text's list id to our list
    std::vector<List> lists_;
    // Counts drawings rather than stored images, so a picture used twice has one entry in media_
    // but two drawing ids.
    int pictures_ = 0;
    // Pictures and links draw from this one counter, so their ids can't collide. The two reserved
    // ids stay out of use here even when the text has no lists.
    int nextRelationship_ = 3; // 1 styles, 2 numbering

    std::string relationshipId() { return "rId" + std::to_string(nextRelationship_++); }

    // Used for the body and for each table cell, with width as the room available there in twips.
    // A block marked as a table but holding none is written as its paragraph.
    void writeBlocks(std::string& out, const std::vector<Platform::Block>& blocks, int width) {
        for (const auto& block : blocks) {
            if (block.kind == Platform::Block::Kind::table && block.table)
                writeTable(out, *block.table, width);
            else
                writeParagraph(out, block.paragraph, width);
        }
    }

    // The properties are appended in the order the schema lays down for w:pPr: style, page break,
    // numbering, alignment. A new property has to go in at its own place in that sequence, not
    // simply at the end.
    void writeParagraph(std::string& out, const Platform::Paragraph& paragraph, int width) {
        const auto& style = paragraph.style;
        std::string properties;
        if (style.headingLevel > 0)
            properties +=
                "<w:pStyle w:val=\"Heading" + std::to_string(std::clamp(style.headingLevel, 1, 6)) + "\"/>";
        if (style.pageBreakBefore)
            properties += "<w:pageBreakBefore/>";
        if (style.list) {
            // The first paragraph with a given list id adds the list and settles whether it is
            // numbered or bulleted; later ones with that id join it whatever their own kind. With
            // two lists known, a new id gets index 2 and so numId 3.
            const auto [found, added] = listNumbers_.try_emplace(style.listId, lists_.size());
            if (added)
                lists_.push_back({*style.list == Platform::ListKind::numbered});
            // The text counts levels from 1 and w:ilvl from 0, so level 1 becomes 0. Clamping
            // keeps the result among the levels that numbering() defines.
            const int level = std::clamp(style.listLevel, 1, Platform::AttributedText::maxListLevel) - 1;
            // The index is raised by one because a w:numId of 0 means no numbering at all.
            properties += "<w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"" +
                          std::to_string(found->second + 1) + "\"/></w:numPr>";
        }
        switch (style.alignment) {
        case Platform::Alignment::natural:
            break;
        case Platform::Alignment::left:
            properties += "<w:jc w:val=\"left\"/>";
            break;
        case Platform::Alignment::centre:
            properties += "<w:jc w:val=\"center\"/>";
            break;
        case Platform::Alignment::right:
            properties += "<w:jc w:val=\"right\"/>";
            break;
        case Platform::Alignment::justified:
            properties += "<w:jc w:val=\"both\"/>";
            break;
        }
        out += "<w:p>";
        if (!properties.empty())
            out += "<w:pPr>" + properties + "</w:pPr>";
        // Neighbouring runs with the same link share one w:hyperlink. For runs linked x, x, none
        // and y, the first two are wrapped together, the third stands bare and the fourth opens a
        // new element.
        std::string_view openLink;
        for (const auto& run : paragraph.runs) {
            if (run.style.link != openLink) {
                if (!openLink.empty())
                    out += "</w:hyperlink>";
                openLink = run.style.link;
                if (!openLink.empty())
                    out += hyperlinkStart(openLink);
            }
            writeRun(out, run, width);
        }
        // A link that lasts to the end of the paragraph is still open here, as the loop closes one
        // only when the next run differs.
        if (!openLink.empty())
            out += "</w:hyperlink>";
        out += "</w:p>";
    }

    // Gives the opening tag; writeParagraph() writes the closing one. A link such as "#intro"
    // becomes the anchor "intro" and takes no relationship id.
    std::string hyperlinkStart(std::string_view link) {
        if (link.starts_with('#'))
            return "<w:hyperlink w:anchor=\"" + Platform::xmlEscaped(link.substr(1)) + "\">";
        auto found = linkIds_.find(link);
        if (found == linkIds_.end()) {
            // An address is given an id once, at its first use, and later uses find it again, so
            // links_ holds no duplicates and gets one relationship per address.
            found = linkIds_.emplace(std::string(link), relationshipId()).first;
            links_.push_back({found->second, std::string(link)});
        }
        return "<w:hyperlink r:id=\"" + found->second + "\">";
    }

    // Builds w:rPr, or nothing for a plain run. As in w:pPr, the children follow the schema's
    // sequence, from fonts through weight, colour and size to underline and vertical alignment, so
    // the order of these tests matters.
    static std::string runProperties(const Platform::CharacterStyle& style) {
        std::string properties;
        std::string family = style.family;
        // A monospaced run keeps a font it names itself; an empty or generic name is replaced,
        // since otherwise it would not come out monospaced.
        if (style.monospace && (family.empty() || family == "Monospace" || family == "monospace"))
            family = "Courier New";
        if (!isDefaultFamily(family)) {
            const std::string name = Platform::xmlEscaped(family);
            properties +=
                "<w:rFonts w:ascii=\"" + name + "\" w:hAnsi=\"" + name + "\" w:cs=\"" + name + "\"/>";
        }
        if (style.bold)
            properties += "<w:b/>";
        if (style.italic)
            properties += "<w:i/>";
        if (style.strikethrough)
            properties += "<w:strike/>";
        // The mask drops anything above the low 24 bits, so the value fits in six hex digits and,
        // with the closing null, within the buffer.
        if (style.colour) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%06X", *style.colour & 0xffffff);
            properties += "<w:color w:val=\"" + std::string(hex) + "\"/>";
        }
        if (style.pointSize > 0 && std::abs(style.pointSize - bodyPointSize) > 0.01) {
            // Half points again: 10.5 points become "21". The clamp holds sizes between 1 and 1638
            // points.
            const std::string halves = number(std::clamp(style.pointSize * 2, 2.0, 3276.0));
            properties += "<w:sz w:val=\"" + halves + "\"/><w:szCs w:val=\"" + halves + "\"/>";
        }
        if (style.underline)
            properties += "<w:u w:val=\"single\"/>";
        if (style.position == Platform::CharacterStyle::Position::superscript)
            properties += "<w:vertAlign w:val=\"superscript\"/>";
        else if (style.position == Platform::CharacterStyle::Position::subscript)
            properties += "<w:vertAlign w:val=\"subscript\"/>";
        return properties.empty() ? properties : "<w:rPr>" + properties + "</w:rPr>";
    }

    // A run with a picture gives the drawing alone and its text is not written. Any other run
    // becomes one w:r, or nothing if no content is left after filtering.
    void writeRun(std::string& out, const Platform::Run& run, int width) {
        const std::string properties = runProperties(run.style);
        if (run.picture) {
            out += "<w:r>" + properties;
            writePicture(out, *run.picture, width);
            out += "</w:r>";
            return;
        }
        // Tabs and line breaks are elements of their own; the object character of a lost picture goes.
        std::string content;
        std::string pending;
        auto flush = [&] {
            if (pending.empty())
                return;
            // Without xml:space, Word would drop spaces at the ends of the piece, such as the one
            // between a word and the bold word after it.
            content += "<w:t xml:space=\"preserve\">" + Platform::xmlEscaped(pending) + "</w:t>";
            pending.clear();
        };
        std::string_view text = run.text;
        // Goes through the UTF-8 bytes, gathering plain text in pending and flushing it before
        // each tab or break to keep the order: "a", tab, "b" gives a text element, a tab and
        // another text element. The separators and the object character take three bytes each,
        // hence the steps of 3.
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] == '\t') {
                flush();
                content += "<w:tab/>";
                ++i;
            } else if (text[i] == '\n' || text.substr(i).starts_with("\u2028") ||
                       text.substr(i).starts_with("\u2029")) {
                flush();
                content += "<w:br/>";
                i += text[i] == '\n' ? 1 : 3;
            } else if (text.substr(i).starts_with("\uFFFC")) {
                i += 3;
            } else if (static_cast<unsigned char>(text[i]) < 0x20) {
                ++i; // XML has no place for the other controls
            } else {
                // Bytes of longer UTF-8 characters come through here one at a time. The cast to
                // unsigned in the test above matters for them: where char is signed they would be
                // negative and be dropped as controls.
                pending += text[i++];
            }
        }
        flush();
        if (!content.empty())
            out += "<w:r>" + properties + content + "</w:r>";
    }

    // Stores the image if its bytes are new, then writes an inline drawing that refers to it.
    // Empty bytes give no drawing.
    void writePicture(std::string& out, const Platform::Picture& picture, int width) {
        if (picture.bytes.empty())
            return;
        auto found = mediaByBytes_.find(picture.bytes);
        if (found == mediaByBytes_.end()) {
            // These two extensions are the image types contentTypes() declares; a further one
            // needs a Default entry there as well.
            const std::string extension = picture.format == "jpeg" ? "jpeg" : "png";
            media_.push_back({"image" + std::to_string(media_.size() + 1) + "." + extension, picture.bytes,
                              relationshipId()});
            // The key must view the copy just stored, since the map outlives this call and the
            // caller's picture need not.
            found = mediaByBytes_.emplace(media_.back().bytes, media_.size() - 1).first;
        }
        const Media& media = media_[found->second];
        // Points; pictures of their own size are 96 pixels to the inch, and none is wider than the column.
        double w = picture.width > 0 ? picture.width : picture.pixelWidth * 0.75;
        double h = picture.height > 0 ? picture.height : picture.pixelHeight * 0.75;
        // With no usable size in either direction, the picture becomes an inch square, as a zero
        // extent would leave nothing to see.
        if (w <= 0 || h <= 0)
            w = h = 72;
        // Twips to points. On letter paper the column is 9360 / 20 = 468 points, so a picture of
        // 800 by 600 pixels, 600 by 450 points, is reduced to 468 by 351 with its proportions
        // kept.
        const double column = width / 20.0;
        if (w > column) {
            h *= column / w;
            w = column;
        }
        // Drawings are measured in EMU, 12700 to the point, so 468 points are 5943600. The same
        // pair serves the inline extent and the shape's own extent below.
        const std::string cx = number(w * 12700), cy = number(h * 12700);
        const std::string id = std::to_string(++pictures_);
        out += "<w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"" + cx +
               "\" cy=\"" + cy + "\"/><wp:docPr id=\"" + id + "\" name=\"Picture " + id +
               "\"/><wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/></wp:cNvGraphicFramePr>"
               "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
               "<pic:pic><pic:nvPicPr><pic:cNvPr id=\"" +
               id + "\" name=\"" + media.name +
               "\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed=\"" + media.id +
               "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" "
               "y=\"0\"/>"
               "<a:ext cx=\"" +
               cx + "\" cy=\"" + cy +
               "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic>"
               "</a:graphicData></a:graphic></wp:inline></w:drawing>";
    }

    // Shares the width equally among the columns and writes each row so that its spans add up to
    // the column count. At least one row and one column are written, even for an empty table.
    void writeTable(std::string& out, const Platform::Table& table, int width) {
        const int columns = std::max(1, table.columns);
        // Whole twips: four columns in 9026 give 2256 each, and the 2 left over are not handed
        // out. The lower bound keeps a deeply nested table from getting columns of no width.
        const int columnWidth = std::max(1, width / columns);
        out += "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/><w:tblBorders>";
        for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
            out +=
                std::string("<w:") + side + " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>";
        out += "</w:tblBorders><w:tblLook w:val=\"04A0\"/></w:tblPr><w:tblGrid>";
        for (int column = 0; column < columns; ++column)
            out += "<w:gridCol w:w=\"" + std::to_string(columnWidth) + "\"/>";
        out += "</w:tblGrid>";

        // Every place of the grid: a cell starting there, the vertical merge of one above, or an empty cell.
        const auto grid = Platform::tableGrid(table);
        const int rows = std::max(table.rows, 1);
        for (int row = 0; row < rows; ++row) {
            out += "<w:tr>";
            for (int column = 0; column < columns;) {
                const std::size_t place = static_cast<std::size_t>(row) * columns + column;
                const Platform::TableCell* cell = place < grid.size() ? grid[place] : nullptr;
                // A place beyond the end of the grid, one without a cell, or one whose cell starts
                // in another column gets an empty cell, so the row still fills the grid.
                if (!cell || cell->column != column) {
                    writeCellStart(out, 1, columnWidth, nullptr);
                    out += "<w:p/></w:tc>";
                    ++column;
                    continue;
                }
                // A span can't run past the last column: in a table of four, a cell at column 2
                // claiming 5 gets 2.
                const int span = std::clamp(cell->columnSpan, 1, columns - column);
                // A cell from an earlier row reaches down to here. It is repeated with the same
                // span, as a vertical merge joins cells that cover the same grid columns, and its
                // blocks are written just once, in the row where it starts.
                if (cell->row != row) {
                    writeCellStart(out, span, columnWidth, "continue");
                    out += "<w:p/></w:tc>";
                } else {
                    writeCellStart(out, span, columnWidth, cell->rowSpan > 1 ? "restart" : nullptr);
                    // The cell's content gets the width of all the columns it spans, which also
                    // limits its pictures and nested tables. These share this Writer's records, so
                    // ids and list numbers run on across cells.
                    writeBlocks(out, cell->blocks, columnWidth * span);
                    if (cell->blocks.empty() || cell->blocks.back().kind == Platform::Block::Kind::table)
                        out += "<w:p/>"; // a cell ends with a paragraph
                    out += "</w:tc>";
                }
                // Steps over the places the cell covers, so none of them is written a second time.
                column += span;
            }
            out += "</w:tr>";
        }
        out += "</w:tbl>";
    }

    // Opens a cell and leaves it for the caller to fill and close. A null merge means the cell
    // takes no part in a vertical merge; otherwise it is "restart" for the top cell or "continue"
    // for those below.
    static void writeCellStart(std::string& out, int span, int columnWidth, const char* merge) {
        out += "<w:tc><w:tcPr><w:tcW w:w=\"" + std::to_string(columnWidth * span) + "\" w:type=\"dxa\"/>";
        if (span > 1)
            out += "<w:gridSpan w:val=\"" + std::to_string(span) + "\"/>";
        if (merge)
            out += std::string("<w:vMerge w:val=\"") + merge + "\"/>";
        out += "</w:tcPr>";
    }

    // Each part needs a type, by extension or by name. The images are covered by extension, so
    // their number makes no difference here.
    std::string contentTypes() const {
        std::string types(declaration);
        types += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                 "<Default Extension=\"rels\" "
                 "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                 "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                 "<Default Extension=\"png\" ContentType=\"image/png\"/>"
                 "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
                 "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
                 "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                 "<Override PartName=\"/word/styles.xml\" ContentType=\"application/"
                 "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>";
        if (!lists_.empty())
            types += "<Override PartName=\"/word/numbering.xml\" ContentType=\"application/"
                     "vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>";
        types +=
            "<Override PartName=\"/docProps/core.xml\" "
            "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
            "<Override PartName=\"/docProps/app.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/></Types>";
        return types;
    }

    // The entry points of the package: the main document and the two property parts. These ids
    // have a scope of their own and don't clash with the ones used by the document.
    static std::string packageRelationships() {
        return std::string(declaration) + "<Relationships xmlns=\"" + std::string(relationshipsNamespace) +
               "\"><Relationship Id=\"rId1\" Type=\"" + std::string(officeRelationships) +
               "/officeDocument\" Target=\"word/document.xml\"/><Relationship Id=\"rId2\" "
               "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
               "core-properties\" "
               "Target=\"docProps/core.xml\"/><Relationship Id=\"rId3\" Type=\"" +
               std::string(officeRelationships) +
               "/extended-properties\" Target=\"docProps/app.xml\"/></Relationships>";
    }

    // Resolves the r:id and r:embed values already written into the body, so it must run after the
    // last of them has been handed out.
    std::string documentRelationships() const {
        std::string rels = std::string(declaration) + "<Relationships xmlns=\"" +
                           std::string(relationshipsNamespace) + "\"><Relationship Id=\"rId1\" Type=\"" +
                           std::string(officeRelationships) + "/styles\" Target=\"styles.xml\"/>";
        if (!lists_.empty())
            rels += "<Relationship Id=\"rId2\" Type=\"" + std::string(officeRelationships) +
                    "/numbering\" Target=\"numbering.xml\"/>";
        for (const auto& media : media_)
            rels += "<Relationship Id=\"" + media.id + "\" Type=\"" + std::string(officeRelationships) +
                    "/image\" Target=\"media/" + media.name + "\"/>";
        // External mode keeps the address from being taken as a part within the package. It is
        // escaped here because links_ holds it as it was given.
        for (const auto& [id, address] : links_)
            rels += "<Relationship Id=\"" + id + "\" Type=\"" + std::string(officeRelationships) +
                    "/hyperlink\" Target=\"" + Platform::xmlEscaped(address) + "\" TargetMode=\"External\"/>";
        return rels + "</Relationships>";
    }

    // One reading of the clock serves as both the creation and the modification time, so the two
    // are equal. An empty title leaves the element out.
    static std::string coreProperties(std::string_view title) {
        const std::string now = Platform::isoUTCText(std::time(nullptr));
        std::string core(declaration);
        core += "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
                "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                "xmlns:dcterms=\"http://purl.org/dc/"
                "terms/\" xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
        if (!title.empty())
            core += "<dc:title>" + Platform::xmlEscaped(title) + "</dc:title>";
        core += "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + now +
                "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + now +
                "</dcterms:modified></cp:coreProperties>";
        return core;
    }

    static std::string styles() {
        std::string styles(declaration);
        styles +=
            "<w:styles xmlns:w=\"" + std::string(wordNamespace) +
            "\"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"" + std::string(bodyFamily) +
            "\" w:hAnsi=\"" + std::string(bodyFamily) + "\" w:cs=\"" + std::string(bodyFamily) +
            "\"/><w:sz w:val=\"24\"/><w:szCs w:val=\"24\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
            "<w:spacing w:after=\"120\"/></w:pPr></w:pPrDefault></w:docDefaults>"
            "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
            "<w:qFormat/></w:style>"
            "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\"><w:name "
            "w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/></w:style>";
        // The ids Heading1 to Heading6 are the ones writeParagraph() refers to. Outline levels
        // count from 0, and sizes are doubled into half points: level 3 has 14.4, which gives 28.8
        // and is written as 29.
        for (int level = 1; level <= 6; ++level) {
            const std::string n = std::to_string(level);
            styles += "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + n +
                      "\"><w:name w:val=\"heading " + n +
                      "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/>"
                      "<w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before=\"240\" w:after=\"120\"/>"
                      "<w:outlineLvl w:val=\"" +
                      std::to_string(level - 1) + "\"/></w:pPr><w:rPr><w:sz w:val=\"" +
                      number(headingSizes[level - 1] * 2) + "\"/></w:rPr></w:style>";
        }
        styles +=
            "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/>"
            "<w:basedOn w:val=\"Normal\"/><w:qFormat/></w:style></w:styles>";
        return styles;
    }

    // Gives each list a definition and an instance of its own, so that two numbered lists count
    // separately, each from 1.
    std::string numbering() const {
        static constexpr const char* bullets[] = {"\u2022", "\u25E6", "\u25AA"};
        std::string numbering(declaration);
        numbering += "<w:numbering xmlns:w=\"" + std::string(wordNamespace) + "\">";
        for (std::size_t i = 0; i < lists_.size(); ++i) {
            numbering += "<w:abstractNum w:abstractNumId=\"" + std::to_string(i) +
                         "\"><w:multiLevelType w:val=\"hybridMultilevel\"/>";
            // Every level that writeParagraph() can refer to is defined here, under the same
            // limit.
            for (int level = 0; level < Platform::AttributedText::maxListLevel; ++level) {
                numbering += "<w:lvl w:ilvl=\"" + std::to_string(level) + "\"><w:start w:val=\"1\"/>";
                // The pattern names the level whose counter it shows: "%2." at the second level
                // shows that level's number alone, as in "3.".
                if (lists_[i].numbered)
                    numbering += "<w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%" +
                                 std::to_string(level + 1) + ".\"/>";
                else
                    numbering += std::string("<w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"") +
                                 bullets[level % 3] + "\"/>";
                // Half an inch more for each level, with the marker hanging a quarter inch to the
                // left: at the second level the text starts at 1440 twips and the marker at 1080.
                numbering += "<w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"" +
                             std::to_string(720 * (level + 1)) + "\" w:hanging=\"360\"/></w:pPr></w:lvl>";
            }
            numbering += "</w:abstractNum>";
        }
        // A second loop, because the schema wants all the abstract definitions before the first
        // instance.
        for (std::size_t i = 0; i < lists_.size(); ++i)
            numbering += "<w:num w:numId=\"" + std::to_string(i + 1) + "\"><w:abstractNumId w:val=\"" +
                         std::to_string(i) + "\"/></w:num>";
        return numbering + "</w:numbering>";
    }
};

} // namespace

// A title passed in wins over the text's own, which is asked for only when none is given.
void writeDOCX(const Platform::AttributedText& text, const std::filesystem::path& path,
               std::string_view title) {
    Writer writer(Platform::usesLetterPaper());
    // Kept in a named string because package() takes a view, and the characters have to live until
    // it returns.
    const std::string ownTitle = title.empty() ? text.title() : std::string();
    Packaging::zip(writer.package(text, title.empty() ? std::string_view(ownTitle) : title), path, nullptr);
}

} // namespace KilnhouseCore::DocumentConverter
