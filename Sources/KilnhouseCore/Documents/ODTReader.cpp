// OpenDocument texts into attributed text: the body of content.xml with its automatic styles, the
// common styles of styles.xml, pictures from the package and the title from meta.xml.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KilnhouseCore/Documents/OfficeDocuments.h"
#include "KilnhouseCore/Documents/OfficeReading.h"
#include "Platform/XMLEvents.h"

namespace fs = std::filesystem;
using Platform::XMLEvents::Attributes;

namespace KilnhouseCore::DocumentConverter {
namespace {

using namespace OfficeReading;

// OpenDocument's producers default to 12 pt.
constexpr double defaultPointSize = 12;
// A run of spaces in one element; more is a hostile count, not a document.
constexpr std::int64_t maxSpaces = 10'000;

// A missing attribute reads as empty, so callers can't tell it from one that is present but empty.
std::string_view value(const Attributes& attributes, std::string_view name) {
    return Platform::XMLEvents::attribute(attributes, name).value_or(std::string_view{});
}

// A length in points: pt, in, cm, mm, pc and px.
std::optional<double> points(std::string_view length) {
    static const std::pair<std::string_view, double> units[] = {
        {"pt", 1}, {"in", 72}, {"cm", 72 / 2.54}, {"mm", 72 / 25.4}, {"pc", 12}, {"px", 0.75}};
    // The number before the unit is scaled to points: "2.54cm" gives 2.54 × 72 / 2.54 = 72. A
    // negative length, a bare number or an unknown unit gives none.
    for (const auto& [unit, scale] : units)
        if (length.ends_with(unit))
            if (const auto number = decimal(length.substr(0, length.size() - unit.size()));
                number && *number >= 0)
                return *number * scale;
    return std::nullopt;
}

// Character formatting as one style states it. An empty field means that the style says nothing,
// which differs from false: a style that says "not bold" overrides a bold parent, an empty one
// doesn't.
struct TextProperties {
    std::optional<bool> bold, italic, underline, strike, hidden;
    std::optional<std::uint32_t> colour;
    std::optional<double> size, scale; // points, or a percentage of what lies beneath
    std::optional<std::string> family;
    std::optional<Platform::CharacterStyle::Position> position;

    // Lays another style's properties over these. Layers must be applied from the most basic to
    // the most specific, since whatever the later one states wins.
    void apply(const TextProperties& over) {
        auto take = [](auto& mine, const auto& theirs) {
            if (theirs)
                mine = theirs;
        };
        take(bold, over.bold), take(italic, over.italic), take(underline, over.underline);
        take(strike, over.strike), take(hidden, over.hidden), take(colour, over.colour);
        take(family, over.family), take(position, over.position);
        // A percentage scales what lies beneath; with nothing beneath yet, it waits for that.
        if (over.size) {
            size = over.size;
            scale.reset();
        } else if (over.scale && size) {
            // With 12 points beneath, 150% gives 18, and a further 50% gives 9.
            size = *size * *over.scale;
        } else if (over.scale) {
            // Waiting percentages multiply: 150% and then 80% make 1.2, which gives 12 points once
            // this layer is laid over a size of 10.
            scale = scale.value_or(1) * *over.scale;
        }
    }
};

// A style as written, not yet merged with its parent. The parent is kept by name and looked up
// when the style is used, so styles may be defined in any order.
struct Style {
    std::string parent;
    std::string listStyle;
    TextProperties text;
    std::optional<Platform::Alignment> alignment;
    std::optional<bool> pageBreakBefore;
};

struct ListStyle {
    // True for numbers, false for bullets. A level that is missing here is shown with bullets.
    std::map<int, bool> numbered; // by level, 1 for the outermost
};

// The styles of both parts, filled by two calls of readStyles and then only read while the body is
// converted.
struct Styles {
    // By family and name; automatic styles of the content come before the common ones.
    std::map<std::pair<std::string, std::string>, Style, std::less<>> automatic, common;
    // Both parts share this map; a later list style of the same name overwrites the levels it
    // states.
    std::map<std::string, ListStyle, std::less<>> lists;
    std::map<std::string, std::string, std::less<>> fontFaces;
    TextProperties defaults;
    Style defaultStyle; // of paragraphs, while it is read
    // Set while the style's element is open and null otherwise, as is the list below. Both may
    // point into the maps, since adding an entry to a std::map doesn't move the others.
    Style* style = nullptr;
    ListStyle* list = nullptr;

    // Looks among the automatic styles first when asked to, then among the common ones, and gives
    // null when neither has the name. Parents are looked up without the automatic ones.
    const Style* find(std::string_view family, std::string_view name, bool automaticToo) const {
        const std::pair<std::string, std::string> key{std::string(family), std::string(name)};
        if (automaticToo)
            if (const auto found = automatic.find(key); found != automatic.end())
                return &found->second;
        const auto found = common.find(key);
        return found == common.end() ? nullptr : &found->second;
    }
};

void textProperties(const Attributes& attributes, TextProperties& text, const Styles& styles) {
    for (const auto& [name, v] : attributes) {
        const std::string_view value = v;
        if (name == "fo:font-weight") {
            const auto weight = integer(value);
            // Any other value, such as "normal" or 500, sets bold to false and so cancels the bold
            // of a parent style.
            text.bold = value == "bold" || (weight && *weight >= 600);
        } else if (name == "fo:font-style") {
            text.italic = value == "italic" || value == "oblique";
        } else if (name == "style:text-underline-style") {
            text.underline = value != "none";
        } else if (name == "style:text-line-through-style") {
            text.strike = value != "none";
        } else if (name == "text:display") {
            text.hidden = value == "none";
        } else if (name == "fo:color" && value.size() == 7 && value[0] == '#') {
            std::uint32_t colour = 0;
            const auto [end, error] = std::from_chars(value.data() + 1, value.data() + 7, colour, 16);
            // All six digits must have been read: "#12g456" stops at the "g" and leaves the colour
            // unset.
            if (error == std::errc() && end == value.data() + 7)
                text.colour = colour;
        } else if (name == "fo:font-size") {
            if (value.ends_with('%')) {
                // A percentage is kept as a factor of at most 10: "50%" becomes 0.5. Zero and
                // negative values leave the size to the layers beneath.
                if (const auto percent = decimal(value.substr(0, value.size() - 1)); percent && *percent > 0)
                    text.scale = std::min(*percent, 1000.0) / 100;
            } else if (const auto size = points(value); size && *size > 0) {
                text.size = std::min(*size, 1638.0);
            }
        } else if (name == "style:font-name") {
            // The name refers to a font face declaration, which must have been read by now for its
            // family to be found. Otherwise the name itself serves as the family.
            if (const auto face = styles.fontFaces.find(value); face != styles.fontFaces.end())
                text.family = face->second;
            else
                text.family = std::string(value);
        } else if (name == "fo:font-family") {
            std::string family(value);
            std::erase(family, '\'');
            text.family = family;
        } else if (name == "style:text-position") {
            const bool super =
                value.starts_with("super") || (value.find('%') != std::string_view::npos &&
                                               !value.starts_with('-') && !value.starts_with("0%"));
            const bool sub = value.starts_with("sub") || value.starts_with('-');
            text.position = super ? Platform::CharacterStyle::Position::superscript
                            : sub ? Platform::CharacterStyle::Position::subscript
                                  : Platform::CharacterStyle::Position::normal;
        }
    }
}

// Styles of one part: font faces, styles, default styles and list styles.
void readStyles(std::string_view xml, Styles& styles, bool automaticOnly) {
    // Which section the parser is in. From styles.xml the common styles are taken and its
    // automatic ones passed over; from content.xml it is the other way round.
    bool inAutomatic = false, inCommon = false;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view name, const Attributes& attributes) {
        if (name == "office:automatic-styles")
            inAutomatic = true;
        else if (name == "office:styles")
            inCommon = true;
        else if (name == "style:font-face") {
            std::string family(value(attributes, "svg:font-family"));
            std::erase(family, '\'');
            std::erase(family, '"');
            // Font faces are taken before the section is checked, since they are declared outside
            // both sections. A face in the part read later replaces one of the same name.
            styles.fontFaces.insert_or_assign(std::string(value(attributes, "style:name")), family);
        }
        const bool wanted = automaticOnly ? inAutomatic : inCommon;
        if (!wanted)
            return;
        if (name == "style:style") {
            auto& map = automaticOnly ? styles.automatic : styles.common;
            auto& style = map[{std::string(value(attributes, "style:family")),
                               std::string(value(attributes, "style:name"))}];
            // A second definition of the same family and name starts afresh instead of adding to
            // the first.
            style = {};
            style.parent = value(attributes, "style:parent-style-name");
            style.listStyle = value(attributes, "style:list-style-name");
            styles.style = &style;
        } else if (name == "style:default-style") {
            styles.defaultStyle = {};
            // Defaults of other families leave the pointer null, so the property elements inside
            // them are ignored.
            styles.style = value(attributes, "style:family") == "paragraph" ? &styles.defaultStyle : nullptr;
        } else if (name == "style:text-properties" && styles.style) {
            textProperties(attributes, styles.style->text, styles);
        } else if (name == "style:paragraph-properties" && styles.style) {
            // An unknown value leaves the alignment unset, and a parent style's alignment then
            // stands.
            const auto align = value(attributes, "fo:text-align");
            if (align == "center")
                styles.style->alignment = Platform::Alignment::centre;
            else if (align == "end" || align == "right")
                styles.style->alignment = Platform::Alignment::right;
            else if (align == "start" || align == "left")
                styles.style->alignment = Platform::Alignment::left;
            else if (align == "justify")
                styles.style->alignment = Platform::Alignment::justified;
            if (value(attributes, "fo:break-before") == "page")
                styles.style->pageBreakBefore = true;
        } else if (name == "text:list-style") {
            styles.list = &styles.lists[std::string(value(attributes, "style:name"))];
        } else if (styles.list && name.starts_with("text:list-level-style-")) {
            // A missing level counts as the first, and levels beyond what the text can hold are
            // dropped. A number level with an empty number format shows no number, so it is
            // recorded as a bullet.
            const auto level = integer(value(attributes, "text:level")).value_or(1);
            if (level >= 1 && level <= Platform::AttributedText::maxListLevel)
                styles.list->numbered[static_cast<int>(level)] =
                    name == "text:list-level-style-number" && !value(attributes, "style:num-format").empty();
        }
    };
    handlers.onEnd = [&](std::string_view name) {
        if (name == "office:automatic-styles")
            inAutomatic = false;
        else if (name == "office:styles")
            inCommon = false;
        else if (name == "style:default-style") {
            // The paragraph defaults are merged in when their element closes, once the property
            // elements inside it have been read.
            if (styles.style)
                styles.defaults.apply(styles.style->text);
            styles.style = nullptr;
        } else if (name == "style:style")
            styles.style = nullptr;
        else if (name == "text:list-style")
            styles.list = nullptr;
    };
    parse(xml, handlers);
}

// Elements that are passed over with everything inside them. Notes and annotations hold paragraphs
// of their own within a paragraph, and reading those outside a frame would make the whole document
// be refused.
bool isSkipped(std::string_view name) {
    static const std::set<std::string_view> skipped = {"text:note-body",
                                                       "office:annotation",
                                                       "office:annotation-end",
                                                       "text:tracked-changes",
                                                       "text:table-of-content-source",
                                                       "text:alphabetical-index-source",
                                                       "text:sequence-decls",
                                                       "text:variable-decls",
                                                       "text:user-field-decls",
                                                       "text:illustration-index-source",
                                                       "text:bibliography-source",
                                                       "office:forms",
                                                       "svg:desc",
                                                       "svg:title",
                                                       "office:event-listeners",
                                                       "draw:contour-polygon",
                                                       "text:deletion",
                                                       "table:table-source",
                                                       "text:index-title-template"};
    return skipped.contains(name);
}

// Builds the text from parser events. Paragraphs, lists and tables each have a stack with the
// innermost last. A paragraph gathers its runs while it is open and is written when it ends,
// whereas table rows and cells are begun in the text as soon as they are met.
class Body {
  public:
    // The styles, pictures and text are held by reference, so they must outlive this object.
    Body(const Styles& styles, const ZipMembers::Members& pictures, Platform::AttributedText& text)
        : styles_(styles), pictures_(pictures), text_(text) {}

    void start(std::string_view name, const Attributes& attributes) {
        // Skipped elements are counted too, since the end of a skipped part is recognised by its
        // depth.
        ++depth_;
        if (skipFrom_)
            return;
        if (name == "office:text") {
            inBody_ = true;
            return;
        }
        if (!inBody_)
            return;
        if (isSkipped(name)) {
            // The depth is at least 1 here, so 0 is free to mean that nothing is being skipped.
            skipFrom_ = depth_;
            return;
        }
        // Rows and cells count only while no paragraph is open. There is no return after this,
        // because a cell may itself open a list or another table below.
        if (!tables_.empty() && paragraphs_.empty())
            tableStart(name, attributes);
        if (name == "text:p" || name == "text:h") {
            if (!paragraphs_.empty() && frames_ == 0)
                throw Refused{}; // paragraphs nest only through frames
            // A paragraph inside a frame goes on top of the one holding the frame, which resumes
            // when the inner one ends.
            paragraphs_.emplace_back();
            auto& paragraph = paragraphs_.back();
            paragraph.styleName = value(attributes, "text:style-name");
            // A missing outline level counts as 1, and levels deeper than 6 become 6.
            if (name == "text:h")
                paragraph.heading = static_cast<int>(std::clamp<std::int64_t>(
                    integer(value(attributes, "text:outline-level")).value_or(1), 1, 6));
            return;
        }
        if (name == "text:list") {
            listStart(attributes);
            return;
        }
        // A table inside a paragraph's frame isn't laid out as a table: a paragraph is open, so
        // this is passed over and the paragraphs in its cells become ordinary framed ones.
        if (name == "table:table" && paragraphs_.empty()) {
            if (static_cast<int>(tables_.size()) >= OfficeLimits::tableDepth)
                throw Refused{};
            text_.beginTable();
            tables_.emplace_back();
            // Lists around the table are set aside, so a list in a cell starts at level 1 with an
            // id of its own. They come back when the table ends.
            savedLists_.push_back(std::exchange(lists_, {}));
            return;
        }
        if (paragraphs_.empty())
            return;
        auto& paragraph = paragraphs_.back();
        if (name == "text:span") {
            // Pushed even when the style is unknown or empty, as the end of each span takes one
            // layer off.
            paragraph.spans.push_back(spanLayer(value(attributes, "text:style-name")));
        } else if (name == "text:a") {
            paragraph.links.push_back(linkAddress(value(attributes, "xlink:href")));
        } else if (name == "text:s") {
            const auto count = integer(value(attributes, "text:c")).value_or(1);
            if (count > maxSpaces)
                throw Refused{};
            // A missing, zero or negative count still writes one space.
            add(paragraph, std::string(static_cast<std::size_t>(std::max<std::int64_t>(count, 1)), ' '));
        } else if (name == "text:tab") {
            add(paragraph, "\t");
        } else if (name == "text:line-break") {
            // The line separator keeps the break inside the paragraph, where a line feed could be
            // taken for a paragraph's end.
            add(paragraph, "\u2028");
        } else if (name == "draw:frame") {
            ++frames_;
            // Starts afresh for each frame, so its first usable picture is taken. The size falls
            // back to 0 where the document gives none in a known unit.
            frame_ = {};
            frame_.width = points(value(attributes, "svg:width")).value_or(0);
            frame_.height = points(value(attributes, "svg:height")).value_or(0);
        } else if (name == "draw:image" && frames_ > 0) {
            std::string href(value(attributes, "xlink:href"));
            // The names in the package have no leading "./", so "./Pictures/a.png" would not be
            // found without this.
            if (href.starts_with("./"))
                href.erase(0, 2);
            const auto found = pictures_.find(href);
            // One frame may hold several forms of the same picture; once one has been added, the
            // rest are passed over.
            if (found != pictures_.end() && !frame_.added) {
                // No style means hidden text, and a picture within it is left out as well.
                if (const auto style = characterStyle(paragraph)) {
                    Platform::Picture picture{found->second, {}, frame_.width, frame_.height};
                    // Only PNG and JPEG pictures are kept; a replacement picture may follow another kind.
                    if (found->second.starts_with("\x89PNG") || found->second.starts_with("\xff\xd8\xff")) {
                        tally_.picture(found->second.size());
                        // The picture stands in the run as one object replacement character, which
                        // takes the formatting of the text around it.
                        paragraph.runs.push_back({"\uFFFC", 1, *style, std::move(picture)});
                        frame_.added = true;
                    }
                }
            }
        }
    }

    void end(std::string_view name) {
        // The depth before the decrement is the one start gave this same element, so the two can
        // be compared with where skipping began.
        const int depth = depth_--;
        if (skipFrom_) {
            if (skipFrom_ == depth)
                skipFrom_ = 0;
            return;
        }
        if (name == "office:text") {
            inBody_ = false;
            return;
        }
        if (!inBody_)
            return;
        if (name == "text:p" || name == "text:h") {
            finishParagraph();
        } else if (name == "text:list") {
            if (!lists_.empty())
                lists_.pop_back();
        } else if (!paragraphs_.empty()) {
            // While a paragraph is open, the ends of table elements stop here. That matches start,
            // which doesn't report such elements to the table either.
            auto& paragraph = paragraphs_.back();
            if (name == "text:span" && !paragraph.spans.empty())
                paragraph.spans.pop_back();
            else if (name == "text:a" && !paragraph.links.empty())
                paragraph.links.pop_back();
            else if (name == "draw:frame" && frames_ > 0)
                --frames_;
        } else if (!tables_.empty()) {
            tableEnd(name);
        }
    }

    void characters(std::string_view characters) {
        // Text between paragraphs, such as the indentation of the markup, belongs to nothing and
        // is dropped.
        if (skipFrom_ || paragraphs_.empty())
            return;
        // Line ends in the markup are white space; runs of spaces are written as text:s.
        std::string kept(characters);
        std::replace_if(
            kept.begin(), kept.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
        add(paragraphs_.back(), kept);
    }

    // To be called after the last event. A table or paragraph still open means that the text is
    // incomplete, and it is refused.
    void finish() {
        if (!tables_.empty() || !paragraphs_.empty())
            throw Refused{};
    }

  private:
    struct ParagraphState {
        std::string styleName;
        int heading = 0;
        // The open spans, outermost first, each already merged with its parent styles.
        std::vector<TextProperties> spans;
        std::vector<std::string> links;
        std::vector<Platform::Run> runs;
        // Paragraphs read inside this one's frames; they wait here until this paragraph has been
        // written.
        std::vector<Platform::Paragraph> framed;
        // The defaults and the paragraph's own style merged. It is worked out at the first text
        // and then reused for every run.
        std::optional<TextProperties> base;
    };
    struct ListState {
        std::string style;
        // Nested lists carry the id of the outermost one, so they count as one list.
        int id = 0;
    };
    struct TableState {
        // The rows so far with repeated ones included, the columns of the row being read, and the
        // most columns any row has had.
        std::int64_t rows = 0, columns = 0, widest = 0;
        std::int64_t covered = 0;     // places the last spanning cell still covers in this row
        std::int64_t rowRepeats = 1;  // of the row being read
        std::int64_t cellRepeats = 1; // of the cell being read
        bool inCell = false;
    };
    struct FrameState {
        double width = 0, height = 0;
        bool added = false;
    };

    const Styles& styles_;
    const ZipMembers::Members& pictures_;
    Platform::AttributedText& text_;
    int depth_ = 0, skipFrom_ = 0, frames_ = 0;
    bool inBody_ = false;
    std::vector<ParagraphState> paragraphs_;
    std::vector<ListState> lists_;
    std::vector<std::vector<ListState>> savedLists_; // lists outside the tables being read
    std::vector<TableState> tables_;
    FrameState frame_;
    Tally tally_;
    int nextListId_ = 0;
    // The id of the list opened last, which a list that continues the numbering takes over.
    int lastListId_ = 0;
    std::map<std::string, int, std::less<>> listIdsByXmlId_;

    // A style and those it derives from, the most basic first.
    template <typename Take> void chain(std::string_view family, std::string_view name, Take take) const {
        std::vector<const Style*> found;
        bool automatic = true;
        // The step limit ends the walk when styles name each other as parents in a circle. An
        // unknown name ends it too, and what was found up to there still counts.
        for (int step = 0; step < 32 && !name.empty(); ++step) {
            const Style* style = styles_.find(family, name, automatic);
            if (!style)
                break;
            found.push_back(style);
            automatic = false; // parents are common styles
            name = style->parent;
        }
        // Found from the most specific up to the most basic, so the order is turned round for
        // callers that let later values win.
        for (auto it = found.rbegin(); it != found.rend(); ++it)
            take(**it);
    }

    TextProperties spanLayer(std::string_view name) const {
        // A percentage with no size in the span's own styles stays a factor and is resolved
        // against the paragraph's size in characterStyle.
        TextProperties layer;
        chain("text", name, [&](const Style& style) { layer.apply(style.text); });
        return layer;
    }

    void listStart(const Attributes& attributes) {
        ListState list;
        list.style = value(attributes, "text:style-name");
        if (list.style.empty() && !lists_.empty())
            list.style = lists_.back().style;
        // A nested list joins the one around it. An outer list takes the id of the list it names,
        // or of the last one when it continues the numbering; otherwise it gets a new one. After
        // lists 1 and 2, a third that continues the numbering is 2 again.
        if (!lists_.empty()) {
            list.id = lists_.back().id;
        } else if (const auto continues = Platform::XMLEvents::attribute(attributes, "text:continue-list")) {
            const auto found = listIdsByXmlId_.find(*continues);
            list.id = found != listIdsByXmlId_.end() ? found->second : ++nextListId_;
        } else if (value(attributes, "text:continue-numbering") == "true" && lastListId_ > 0) {
            list.id = lastListId_;
        } else {
            list.id = ++nextListId_;
        }
        lastListId_ = list.id;
        // Noted so that a later list can continue this one by name; if the name is used again, the
        // newest list counts.
        if (const auto id = Platform::XMLEvents::attribute(attributes, "xml:id"))
            listIdsByXmlId_.insert_or_assign(std::string(*id), list.id);
        if (static_cast<int>(lists_.size()) >= Platform::AttributedText::maxListLevel)
            throw Refused{};
        lists_.push_back(std::move(list));
    }

    Platform::ParagraphStyle paragraphStyle(ParagraphState& paragraph) {
        Platform::ParagraphStyle style;
        style.headingLevel = paragraph.heading;
        std::string listStyle;
        chain("paragraph", paragraph.styleName, [&](const Style& s) {
            if (s.alignment)
                style.alignment = *s.alignment;
            if (s.pageBreakBefore)
                style.pageBreakBefore = *s.pageBreakBefore;
            if (!s.listStyle.empty())
                listStyle = s.listStyle;
        });
        if (!lists_.empty()) {
            const int level = static_cast<int>(lists_.size());
            // The list style named by the paragraph's style is used only when the outermost list
            // names none. Inner lists have already inherited a missing style from the list around
            // them.
            const std::string& name = lists_.front().style.empty() ? listStyle : lists_.back().style;
            bool numbered = false;
            if (const auto found = styles_.lists.find(name); found != styles_.lists.end())
                if (const auto kind = found->second.numbered.find(level);
                    kind != found->second.numbered.end())
                    numbered = kind->second;
            style.list = numbered ? Platform::ListKind::numbered : Platform::ListKind::bulleted;
            style.listLevel = level;
            style.listId = lists_.front().id;
        }
        return style;
    }

    // The formatting for text at this point, or none when it is hidden. Layers go from the
    // defaults through the paragraph's style to the innermost span: 10 points in the paragraph and
    // 150% in a span give 15.
    std::optional<Platform::CharacterStyle> characterStyle(ParagraphState& paragraph) {
        if (!paragraph.base) {
            TextProperties base = styles_.defaults;
            chain("paragraph", paragraph.styleName, [&](const Style& style) { base.apply(style.text); });
            paragraph.base = base;
        }
        TextProperties properties = *paragraph.base;
        for (const auto& span : paragraph.spans)
            properties.apply(span);
        if (properties.hidden.value_or(false))
            return std::nullopt;
        // When no layer gave a size, the waiting percentages scale the 12 point default, so 150%
        // gives 18.
        return OfficeReading::characterStyle(
            properties, properties.size ? *properties.size : defaultPointSize * properties.scale.value_or(1),
            properties.colour, paragraph.links);
    }

    void add(ParagraphState& paragraph, std::string_view characters) {
        if (characters.empty())
            return;
        // Counted before the style is known, so hidden text uses up the limit as well.
        tally_.text(characters.size());
        const auto style = characterStyle(paragraph);
        if (!style)
            return;
        appendText(paragraph.runs, characters, *style);
    }

    void finishParagraph() {
        if (paragraphs_.empty())
            return;
        // Taken off the stack before anything else, so that what is left on it tells whether this
        // paragraph lies in another's frame.
        ParagraphState paragraph = std::move(paragraphs_.back());
        paragraphs_.pop_back();
        Platform::ParagraphStyle style = paragraphStyle(paragraph);
        if (!paragraphs_.empty()) {
            // Text inside a frame follows the paragraph that holds the frame.
            style.list.reset();
            auto& outer = paragraphs_.back().framed;
            // The paragraph goes in before those from its own frames, so nested frames end up as
            // one flat list in reading order.
            outer.push_back({style, std::move(paragraph.runs)});
            for (auto& inner : paragraph.framed)
                outer.push_back(std::move(inner));
            return;
        }
        layDown(style, paragraph.runs);
        for (const auto& inner : paragraph.framed)
            layDown(inner.style, inner.runs);
    }

    void layDown(const Platform::ParagraphStyle& style, const std::vector<Platform::Run>& runs) {
        if (!tables_.empty() && !tables_.back().inCell)
            return; // text a table holds outside its cells
        tally_.paragraph();
        OfficeReading::layDown(text_, style, runs);
    }

    // Adds cells that each span the given number of columns: one cell spanning 3 moves the row on
    // by 3 with a single call, two cells spanning 1 move it on by 2 with two.
    void addCells(TableState& table, std::int64_t count, std::int64_t span) {
        if (count > Platform::AttributedText::maxTableColumns ||
            span > Platform::AttributedText::maxTableColumns)
            throw Refused{};
        // Both factors are checked before this line, which keeps the product small however large
        // the numbers in the document are.
        table.columns += count * span;
        table.widest = std::max(table.widest, table.columns);
        if (table.columns > Platform::AttributedText::maxTableColumns)
            throw Refused{};
        // The limits are checked before any cell is begun, so a table that is too large is refused
        // before it takes up memory.
        checkGrid();
        for (std::int64_t i = 0; i < count; ++i)
            text_.beginCell(static_cast<int>(span));
    }

    // The text lays every table out as a full grid of rows by its widest row.
    void checkGrid() const {
        // Tables still open are counted by their size so far: two rows, one with 2 columns and one
        // with 5, take 2 × 5 = 10 cells.
        std::int64_t open = 0;
        for (const auto& table : tables_)
            open += table.rows * table.widest;
        tally_.checkCells(open);
    }

    void tableStart(std::string_view name, const Attributes& attributes) {
        auto& table = tables_.back();
        if (name == "table:table-row") {
            table.rowRepeats = integer(value(attributes, "table:number-rows-repeated")).value_or(1);
            if (table.rowRepeats < 1)
                table.rowRepeats = 1;
            if (table.rowRepeats > Platform::AttributedText::maxTableRows)
                throw Refused{};
            // Counts this row itself; its repetitions are added when the row ends.
            if (++table.rows > Platform::AttributedText::maxTableRows)
                throw Refused{};
            checkGrid();
            table.columns = 0;
            table.covered = 0;
            text_.beginRow();
        } else if (name == "table:table-cell") {
            const auto span = std::max<std::int64_t>(
                1, integer(value(attributes, "table:number-columns-spanned")).value_or(1));
            table.cellRepeats = std::max<std::int64_t>(
                1, integer(value(attributes, "table:number-columns-repeated")).value_or(1));
            // Only the first of the repeated cells is begun here, since the content that follows
            // belongs to it. The others are added at the cell's end.
            addCells(table, 1, span);
            table.covered = span - 1;
            table.inCell = true;
        } else if (name == "table:covered-table-cell") {
            auto repeats = std::max<std::int64_t>(
                1, integer(value(attributes, "table:number-columns-repeated")).value_or(1));
            if (repeats > Platform::AttributedText::maxTableColumns)
                throw Refused{};
            // Places a span covers to the side are already counted; those covered from above become
            // empty cells, as the text has no spans over rows.
            const std::int64_t beside = std::min(repeats, table.covered);
            table.covered -= beside;
            if (repeats > beside)
                addCells(table, repeats - beside, 1);
        }
    }

    void tableEnd(std::string_view name) {
        auto& table = tables_.back();
        if (name == "table:table-cell") {
            table.inCell = false;
            // The remaining repetitions become empty cells one column wide; the first cell's
            // content isn't copied.
            if (table.cellRepeats > 1)
                addCells(table, table.cellRepeats - 1, 1);
            table.cellRepeats = 1;
        } else if (name == "table:table-row") {
            // Kept before the count is reset for the new rows. A row of 4 columns repeated 3 times
            // adds two more rows of four empty cells, without the content.
            const std::int64_t cells = table.columns;
            for (std::int64_t i = 1; i < table.rowRepeats; ++i) {
                if (++table.rows > Platform::AttributedText::maxTableRows)
                    throw Refused{};
                checkGrid();
                table.columns = 0;
                text_.beginRow();
                addCells(table, cells, 1);
            }
            table.rowRepeats = 1;
        } else if (name == "table:table") {
            // The final size must be reported before the state is taken off the stack, since it is
            // computed from it.
            tally_.finishTable(table.rows * table.widest);
            tables_.pop_back();
            lists_ = std::move(savedLists_.back());
            savedLists_.pop_back();
            text_.endTable();
        }
    }
};

Platform::AttributedText read(const fs::path& path) {
    ZipMembers::Budget budget = OfficeReading::budget();
    auto parts = members(
        path,
        [](std::string_view name) {
            return name == "content.xml" || name == "styles.xml" || name == "meta.xml" ||
                   (name.starts_with("Pictures/") && !name.ends_with('/'));
        },
        budget);
    const auto content = parts.find("content.xml");
    // Without content.xml there is no text to read, whereas the styles and the title may be
    // missing.
    if (content == parts.end())
        throw Refused{};
    Styles styles;
    // The common part goes first, so that font faces and list styles of the content replace those
    // of the same name.
    if (const auto common = parts.find("styles.xml"); common != parts.end())
        readStyles(common->second, styles, false);
    readStyles(content->second, styles, true);

    Platform::AttributedText text;
    // The package's parts double as the picture store, since pictures are looked up by their name
    // in the package.
    Body body(styles, parts, text);
    parseInto(content->second, body);
    if (const auto meta = parts.find("meta.xml"); meta != parts.end())
        text.setTitle(title(meta->second));
    return text;
}

} // namespace

Platform::AttributedText readODT(const fs::path& path) {
    return guarded(path, [&] { return read(path); });
}

} // namespace KilnhouseCore::DocumentConverter
