// Office Open XML word-processing documents into attributed text: the main part with its styles,
// numbering, theme fonts, relationships and pictures, and the title from the core properties.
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

// Reading goes in three rounds: the package relationships name the main part, the main part's
// relationships name its styles, numbering, theme and pictures, and then those are loaded. The
// theme is parsed before the styles, because font properties are turned into family names as they
// are read. Body then streams the main part, keeping stacks of open paragraphs, tables, links and
// fields. A paragraph's look is worked out once, from document defaults, then its style chain,
// then its own properties, and its runs reach the text when it ends. Input beyond a limit throws
// Refused.
constexpr std::string_view officeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
// Word's own default when the styles name no size: 10 pt.
constexpr double defaultPointSize = 10;
// EMU per point.
constexpr double emuPerPoint = 12700;

// A missing attribute reads as empty text. A caller that must tell missing from empty asks
// attribute() directly, as isOn does.
std::string_view value(const Attributes& attributes, std::string_view name = "w:val") {
    return Platform::XMLEvents::attribute(attributes, name).value_or(std::string_view{});
}

// An element without w:val counts as on, so a bare w:b is bold and w:b with "0" is not. The "none"
// case serves w:u; other underline values such as "single" count as on.
bool isOn(const Attributes& attributes) {
    const auto found = Platform::XMLEvents::attribute(attributes, "w:val");
    return !found || (*found != "0" && *found != "false" && *found != "off" && *found != "none");
}

// An empty field means that this layer says nothing about the property, so the layer beneath shows
// through. That differs from a field holding false, which switches the property off.
struct RunProperties {
    std::optional<bool> bold, italic, underline, strike, hidden;
    // The outer optional tells whether a colour was stated at all. A red style under a run with
    // "auto" ends with no colour, while a run that states nothing stays red.
    std::optional<std::optional<std::uint32_t>> colour; // set to none for "auto"
    std::optional<double> size;
    std::optional<std::string> family;
    std::optional<Platform::CharacterStyle::Position> position;

    // Layers are applied from the most general to the most specific. Bold at 12 pt with an over
    // that holds only bold=false gives plain text at 12 pt.
    void apply(const RunProperties& over) {
        auto take = [](auto& mine, const auto& theirs) {
            // This tests presence and not the value, so an explicit false or an inner empty colour
            // still replaces what is beneath.
            if (theirs)
                mine = theirs;
        };
        take(bold, over.bold), take(italic, over.italic), take(underline, over.underline);
        take(strike, over.strike), take(hidden, over.hidden), take(colour, over.colour);
        take(size, over.size), take(family, over.family), take(position, over.position);
    }
};

// numId and level are inherited separately: a style can supply the list and the paragraph just its
// level. A numId of 0 in a later layer takes the paragraph out of the style's list.
struct ParagraphProperties {
    std::optional<Platform::Alignment> alignment;
    std::optional<int> outline;
    std::optional<std::int64_t> numId, level;
    std::optional<bool> pageBreakBefore;

    void apply(const ParagraphProperties& over) {
        auto take = [](auto& mine, const auto& theirs) {
            if (theirs)
                mine = theirs;
        };
        take(alignment, over.alignment), take(outline, over.outline), take(numId, over.numId);
        take(level, over.level), take(pageBreakBefore, over.pageBreakBefore);
    }
};

// A name stays empty when the theme gives none, and runProperty then leaves the family unset.
struct Theme {
    std::string major, minor;
};

// One property element inside w:rPr.
void runProperty(std::string_view name, const Attributes& attributes, RunProperties& run,
                 const Theme& theme) {
    if (name == "w:b")
        run.bold = isOn(attributes);
    else if (name == "w:i")
        run.italic = isOn(attributes);
    else if (name == "w:u")
        run.underline = isOn(attributes);
    else if (name == "w:strike" || name == "w:dstrike")
        run.strike = isOn(attributes);
    else if (name == "w:vanish")
        run.hidden = isOn(attributes);
    else if (name == "w:color") {
        const auto hex = value(attributes);
        std::uint32_t colour = 0;
        // The whole value must be consumed, so "12345G" is ignored and an inherited colour stays,
        // while "FF0000" becomes 0xFF0000. An empty value fails with an error and is ignored too.
        const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), colour, 16);
        if (hex == "auto")
            run.colour = std::optional<std::uint32_t>{};
        else if (hex.size() == 6 && error == std::errc() && end == hex.data() + hex.size())
            run.colour = colour;
    } else if (name == "w:sz") {
        // The value counts half points: 21 gives 10.5 pt, and the accepted range is 1 to 1638 pt.
        // A value outside it leaves the size to the layers beneath.
        if (const auto halves = integer(value(attributes)); halves && *halves >= 2 && *halves <= 3276)
            run.size = static_cast<double>(*halves) / 2;
    } else if (name == "w:rFonts") {
        // A font named outright wins over a theme reference on the same element, whatever order
        // the attributes have, because this loop returns before the theme keys are looked at.
        for (const auto* key : {"w:ascii", "w:hAnsi"})
            if (const auto family = Platform::XMLEvents::attribute(attributes, key);
                family && !family->empty()) {
                run.family = std::string(*family);
                return;
            }
        // The first theme key present decides, even if the theme has no font for it. A value such
        // as "minorHAnsi" selects the minor font, as does anything else that doesn't start with
        // "major".
        for (const auto* key : {"w:asciiTheme", "w:hAnsiTheme"})
            if (const auto family = Platform::XMLEvents::attribute(attributes, key)) {
                const std::string& named = family->starts_with("major") ? theme.major : theme.minor;
                if (!named.empty())
                    run.family = named;
                return;
            }
    } else if (name == "w:vertAlign") {
        const auto position = value(attributes);
        // A value other than the two named sets normal instead of leaving the field empty, so a
        // run can cancel a superscript that its style gives.
        run.position = position == "superscript" ? Platform::CharacterStyle::Position::superscript
                       : position == "subscript" ? Platform::CharacterStyle::Position::subscript
                                                 : Platform::CharacterStyle::Position::normal;
    }
}

// One property element inside w:pPr (w:numPr's children arrive here too).
void paragraphProperty(std::string_view name, const Attributes& attributes, ParagraphProperties& paragraph) {
    if (name == "w:jc") {
        const auto jc = value(attributes);
        // An unknown value sets natural and so still overrides an inherited alignment.
        // "lowKashida" is matched by its ending and counts as justified.
        paragraph.alignment = jc == "center"                  ? Platform::Alignment::centre
                              : jc == "right" || jc == "end"  ? Platform::Alignment::right
                              : jc == "left" || jc == "start" ? Platform::Alignment::left
                              : (jc == "both" || jc == "distribute" || jc.ends_with("Kashida"))
                                  ? Platform::Alignment::justified
                                  : Platform::Alignment::natural;
    } else if (name == "w:outlineLvl") {
        // Level 9 is kept although it makes no heading: it must replace an outline level inherited
        // from a style. resolve() then takes no heading from the outline.
        if (const auto level = integer(value(attributes)); level && *level >= 0 && *level <= 9)
            paragraph.outline = static_cast<int>(*level);
    } else if (name == "w:numId") {
        if (const auto id = integer(value(attributes)))
            paragraph.numId = *id;
    } else if (name == "w:ilvl") {
        // An unreadable level becomes -1 instead of staying unset. resolve() refuses the document
        // when a paragraph in a list has such a level, where an unset one would count as 0.
        paragraph.level = integer(value(attributes)).value_or(-1);
    } else if (name == "w:pageBreakBefore") {
        paragraph.pageBreakBefore = isOn(attributes);
    }
}

// Which property block an element belongs to while the properties of a style or a paragraph are read.
// Revision marks hold the old properties and a paragraph's w:rPr those of its mark: both are passed over.
struct PropertyScope {
    // While a block is open exactly one of run and paragraph is set, and it tells which property
    // function receives the children.
    RunProperties* run = nullptr;
    ParagraphProperties* paragraph = nullptr;
    // Readers raise their depth counter before using it, so the root element is at 1 and 0 is free
    // to mean outside.
    int depth = 0; // where the block started; 0 when outside

    bool inside() const { return depth > 0; }
};

// Elements whose whole content is passed over: revisions that were deleted or hold old properties,
// the alternative a reader of newer content doesn't need, and the parts of fields that aren't text.
bool isSkipped(std::string_view name) {
    // Moved text is dropped at w:moveFrom and kept at its destination, and inserted text isn't
    // listed, so the result reads as if the revisions were accepted. Matching is by the full
    // prefixed name.
    static const std::set<std::string_view> skipped = {
        "w:del",         "w:moveFrom",   "mc:Fallback",  "w:pPrChange",       "w:rPrChange", "w:sectPrChange",
        "w:tblPrChange", "w:trPrChange", "w:tcPrChange", "w:sectPr",          "w:tblPr",     "w:tblGrid",
        "w:delText",     "w:footnotePr", "w:endnotePr",  "w:numberingChange", "w:sdtPr",     "w:sdtEndPr"};
    return skipped.contains(name);
}

// basedOn holds the id of another style, not its display name. It is followed later by
// Body::chain, so a style may come before the one it is based on.
struct Style {
    std::string name, basedOn;
    bool paragraphKind = true;
    ParagraphProperties paragraph;
    RunProperties run;
};

// A level that states no w:numFmt keeps these defaults, and so does a level for which listKind
// finds no definition: both show as numbered items.
struct NumberingLevel {
    bool numbered = true;
    bool shown = true; // "none": the paragraph carries no marker
};

// read() fills this completely before Body starts, and Body holds it as const.
struct Package {
    RunProperties defaultRun;
    ParagraphProperties defaultParagraph;
    std::map<std::string, Style, std::less<>> styles;
    std::string defaultParagraphStyle;
    std::map<std::int64_t, std::map<std::int64_t, NumberingLevel>> abstractLevels;
    struct Num {
        // -1 matches no entry of abstractLevels, since readNumbering stores levels for ids from 0
        // up. Such an instance has just its own overrides to look in.
        std::int64_t abstractId = -1;
        std::map<std::int64_t, NumberingLevel> overrides;
        // Set when any level has a w:startOverride. The instance then gets a list identity of its
        // own instead of sharing one with its siblings.
        bool restarts = false;
    };
    std::map<std::int64_t, Num> nums;
    struct Relationship {
        std::string target; // a member path, or the address of an external target
        bool external = false;
        std::string type; // the last segment of the type: "image", "styles"
    };
    std::map<std::string, Relationship, std::less<>> relationships;
    // Keyed by member path, the same form as the target of an internal relationship, so a picture
    // is found by looking its target up here.
    ZipMembers::Members media;
    Theme theme;
};

// Returns the relationships by their Id; one without an Id or a Target is dropped, and a repeated
// Id keeps the last. Internal targets are resolved against the folder, external ones are kept as
// written.
std::map<std::string, Package::Relationship, std::less<>> relationships(std::string_view xml,
                                                                        std::string_view folder) {
    std::map<std::string, Package::Relationship, std::less<>> found;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view name, const Attributes& attributes) {
        if (localName(name) != "Relationship")
            return;
        const auto id = Platform::XMLEvents::attribute(attributes, "Id");
        const auto target = Platform::XMLEvents::attribute(attributes, "Target");
        if (!id || !target)
            return;
        // A missing TargetMode compares unequal to the text, so the relationship counts as
        // internal.
        const bool external = Platform::XMLEvents::attribute(attributes, "TargetMode") == "External";
        // Only the part after the last slash is kept as the type. Without a slash rfind gives
        // npos, and adding 1 wraps to 0, so the whole value is kept.
        const auto type = value(attributes, "Type");
        Package::Relationship relationship{external ? std::string(*target) : memberPath(folder, *target),
                                           external, std::string(type.substr(type.rfind('/') + 1))};
        // The main part is filed under this fixed key as well, since its Id can be anything. The
        // copy has to be made before the relationship is moved into the map below.
        if (type == officeDocumentType)
            found.insert_or_assign("officeDocument", relationship);
        found.insert_or_assign(std::string(*id), std::move(relationship));
    };
    parse(xml, handlers);
    return found;
}

// current points at the font being filled and is null elsewhere, so an a:latin outside the two
// font blocks is ignored. Within a block the first typeface that isn't empty is kept.
Theme theme(std::string_view xml) {
    Theme fonts;
    std::string* current = nullptr;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view name, const Attributes& attributes) {
        if (name == "a:majorFont")
            current = &fonts.major;
        else if (name == "a:minorFont")
            current = &fonts.minor;
        else if (name == "a:latin" && current && current->empty())
            *current = value(attributes, "typeface");
    };
    handlers.onEnd = [&](std::string_view name) {
        if (name == "a:majorFont" || name == "a:minorFont")
            current = nullptr;
    };
    parse(xml, handlers);
    return fonts;
}

// Properties met outside a w:style are the document defaults, those inside belong to that style.
// package.theme must be filled beforehand, because theme fonts are replaced by their names here.
void readStyles(std::string_view xml, Package& package) {
    Style* style = nullptr;
    PropertyScope scope;
    // skipFrom holds the depth of the element being passed over and is 0 otherwise. Its
    // descendants lie deeper, so just its own end tag can match.
    int depth = 0, skipFrom = 0;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view name, const Attributes& attributes) {
        ++depth;
        if (skipFrom)
            return;
        if (scope.inside()) {
            if (scope.run)
                runProperty(name, attributes, *scope.run, package.theme);
            else if (isSkipped(name) || name == "w:rPr")
                skipFrom = depth;
            else
                paragraphProperty(name, attributes, *scope.paragraph);
            return;
        }
        if (name == "w:style") {
            const auto type = value(attributes, "w:type");
            // Table and numbering styles don't reach the text here.
            if (type == "table" || type == "numbering") {
                // The whole style has to be skipped, not merely left unregistered: style is null
                // here, so its w:rPr and w:pPr would be written over the document defaults.
                skipFrom = depth;
                return;
            }
            const auto id = value(attributes, "w:styleId");
            // The pointer stays valid while more styles are added, as map nodes don't move. A
            // repeated id starts again from an empty style instead of mixing both definitions.
            style = &package.styles[std::string(id)];
            *style = {};
            style->paragraphKind = type != "character";
            // Here a missing attribute means no, unlike in isOn, so the accepted values are
            // spelled out. If several paragraph styles claim to be the default, the last one is
            // used.
            const auto isDefault = Platform::XMLEvents::attribute(attributes, "w:default");
            if (type == "paragraph" && isDefault &&
                (*isDefault == "1" || *isDefault == "true" || *isDefault == "on"))
                package.defaultParagraphStyle = id;
        } else if (name == "w:name" && style) {
            style->name = value(attributes);
        } else if (name == "w:basedOn" && style) {
            style->basedOn = value(attributes);
        } else if (name == "w:rPr") {
            // The depth stored here is what the end handler compares with to close the block.
            scope = {style ? &style->run : &package.defaultRun, nullptr, depth};
        } else if (name == "w:pPr") {
            scope = {nullptr, style ? &style->paragraph : &package.defaultParagraph, depth};
        } else if (name == "w:tblPr" || name == "w:tblStylePr" || name == "w:trPr" || name == "w:tcPr" ||
                   isSkipped(name)) {
            skipFrom = depth;
        }
    };
    handlers.onEnd = [&](std::string_view name) {
        // The counter still includes the closing element, so it equals the value its start tag
        // stored. That is why the decrement comes last.
        if (skipFrom == depth)
            skipFrom = 0;
        else if (scope.depth == depth)
            scope = {};
        else if (!skipFrom && !scope.inside() && name == "w:style")
            style = nullptr;
        --depth;
    };
    parse(xml, handlers);
}

// Abstract definitions hold the level formats and w:num instances refer to them. The two are
// joined later, in Body::listKind, so this pass keeps the ids as they are and their order doesn't
// matter.
void readNumbering(std::string_view xml, Package& package) {
    std::int64_t abstractId = -1, levelNumber = -1;
    Package::Num* num = nullptr;
    NumberingLevel* level = nullptr;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view name, const Attributes& attributes) {
        if (name == "w:abstractNum") {
            abstractId = integer(value(attributes, "w:abstractNumId")).value_or(-1);
        } else if (name == "w:num") {
            const auto id = integer(value(attributes, "w:numId"));
            // An unreadable id leaves num null, and the instance's abstract id and restart mark
            // are then ignored.
            num = id ? &package.nums[*id] : nullptr;
        } else if (name == "w:abstractNumId" && num) {
            num->abstractId = integer(value(attributes)).value_or(-1);
        } else if (name == "w:lvlOverride") {
            levelNumber = integer(value(attributes, "w:ilvl")).value_or(-1);
        } else if (name == "w:startOverride" && num) {
            num->restarts = true;
        } else if (name == "w:lvl") {
            // A level inside a w:lvlOverride may leave out its own number; the one the override
            // gave is used then.
            const auto ilvl = integer(value(attributes, "w:ilvl")).value_or(levelNumber);
            // With level null the w:numFmt that follows is dropped, so the stored level numbers
            // stay from 0 to maxListLevel - 1.
            if (ilvl < 0 || ilvl >= Platform::AttributedText::maxListLevel)
                level = nullptr;
            else if (num)
                level = &num->overrides[ilvl];
            else if (abstractId >= 0)
                level = &package.abstractLevels[abstractId][ilvl];
        } else if (name == "w:numFmt" && level) {
            const auto format = value(attributes);
            // "bullet" is bulleted and shown, "decimal" is numbered and shown, and "none" is also
            // numbered but not shown, which makes listKind return no list at all.
            level->numbered = format != "bullet";
            level->shown = format != "none";
        }
    };
    handlers.onEnd = [&](std::string_view name) {
        if (name == "w:abstractNum")
            abstractId = -1;
        else if (name == "w:num")
            num = nullptr;
        else if (name == "w:lvl")
            level = nullptr;
    };
    parse(xml, handlers);
}

// The main part, streamed into the text. Paragraphs gather their runs and are laid down when they end;
// text-box paragraphs, which sit inside a run, follow the paragraph that holds them.
class Body {
  public:
    // Both are held by reference and must outlive the Body.
    Body(const Package& package, Platform::AttributedText& text) : package_(package), text_(text) {}

    // The order of the tests matters: skipped content first, then an open property block, then
    // table structure, and last the paragraph content. Depth is counted even for skipped elements,
    // otherwise end() couldn't find the matching end tag.
    void start(std::string_view name, const Attributes& attributes) {
        ++depth_;
        if (skipFrom_)
            return;
        if (scope_.inside()) {
            if (name == "w:rPr" && scope_.paragraph) {
                skipFrom_ = depth_; // the paragraph mark's own look
            } else if (isSkipped(name)) {
                skipFrom_ = depth_;
            } else if (scope_.run) {
                runProperty(name, attributes, *scope_.run, package_.theme);
            } else {
                paragraphProperty(name, attributes, *scope_.paragraph);
                // This replaces the default style given when the paragraph opened. It has to
                // arrive before the paragraph's first text or picture, because resolve() keeps its
                // first result.
                if (name == "w:pStyle" && !paragraphs_.empty())
                    paragraphs_.back().styleId = value(attributes);
            }
            return;
        }
        if (isSkipped(name)) {
            skipFrom_ = depth_;
            return;
        }
        // This runs before the element itself is handled, so a paragraph or nested table first
        // opens the cell around it. Tables in text boxes are not built as tables; their paragraphs
        // are gathered like other text-box paragraphs.
        if (textBoxes_ == 0 && !tables_.empty())
            tableStart(name, attributes);
        if (name == "w:p") {
            paragraphs_.emplace_back();
            paragraphs_.back().styleId = package_.defaultParagraphStyle;
            return;
        }
        if (name == "w:txbxContent") {
            ++textBoxes_;
            return;
        }
        if (name == "w:tbl" && textBoxes_ == 0) {
            // The test comes before the push, so tableDepth nested tables are accepted and one
            // more is refused.
            if (static_cast<int>(tables_.size()) >= OfficeLimits::tableDepth)
                throw Refused{};
            text_.beginTable();
            tables_.emplace_back();
            return;
        }
        // Everything below needs a paragraph to add to; content outside one is ignored.
        if (paragraphs_.empty())
            return;
        auto& paragraph = paragraphs_.back();
        if (name == "w:pPr") {
            scope_ = {nullptr, &paragraph.direct, depth_};
        } else if (name == "w:r") {
            // Each run starts without direct properties. A text box inside a run has its own
            // paragraph on the stack, so its runs don't disturb those of the outer one.
            paragraph.run = {};
            paragraph.runStyle.clear();
        } else if (name == "w:rPr") {
            scope_ = {&paragraph.run, nullptr, depth_};
        } else if (name == "w:rStyle") {
            paragraph.runStyle = value(attributes);
        } else if (name == "w:t") {
            inText_ = true;
        } else if (name == "w:instrText") {
            inInstruction_ = true;
        } else if (name == "w:tab" && !scope_.inside()) {
            add(paragraph, "\t");
        } else if (name == "w:br" || name == "w:cr") {
            // Breaks of other types, and w:cr, become a line separator, which keeps the paragraph
            // whole. Only a page break can split it.
            if (value(attributes, "w:type") == "page")
                pageBreak(paragraph);
            else
                add(paragraph, "\u2028");
        } else if (name == "w:noBreakHyphen") {
            add(paragraph, "\u2011");
        } else if (name == "w:hyperlink") {
            std::string address;
            if (const auto id = Platform::XMLEvents::attribute(attributes, "r:id")) {
                const auto found = package_.relationships.find(*id);
                if (found != package_.relationships.end() && found->second.external)
                    address = linkAddress(found->second.target);
            }
            // An address is pushed even when it is empty, as for a link within the document,
            // because the end tag pops one entry regardless.
            links_.push_back(std::move(address));
        } else if (name == "w:fldSimple") {
            // The instruction is complete in the attribute, so the field starts out in its result
            // state and the text inside it is kept.
            fields_.push_back({std::string(value(attributes, "w:instr")), true});
            links_.push_back(fieldLink(fields_.back().instruction));
        } else if (name == "w:fldChar") {
            field(value(attributes, "w:fldCharType"));
        } else if (name == "w:drawing" || name == "w:pict" || name == "w:object") {
            picture_ = {};
        } else if (name == "wp:extent") {
            const auto cx = integer(value(attributes, "cx")), cy = integer(value(attributes, "cy"));
            // Width and height are taken together or not at all, and stay 0 otherwise. An extent
            // of 1270000 EMU gives 100 pt.
            if (cx && cy && *cx > 0 && *cy > 0 && *cx < 1'000'000'000 && *cy < 1'000'000'000) {
                picture_.width = static_cast<double>(*cx) / emuPerPoint;
                picture_.height = static_cast<double>(*cy) / emuPerPoint;
            }
        } else if (name == "a:blip") {
            // The id is merely noted here. addPicture() looks it up when the enclosing element
            // ends, by which time the extent is known too.
            picture_.id = value(attributes, "r:embed");
        } else if (name == "v:imagedata") {
            picture_.id = value(attributes, "r:id");
        }
    }

    void end(std::string_view name) {
        // The local depth is that of the closing element, while depth_ already has its parent's.
        // tableEnd() allows for this by comparing with depth_ + 1.
        const int depth = depth_--;
        if (skipFrom_) {
            if (skipFrom_ == depth)
                skipFrom_ = 0;
            return;
        }
        if (scope_.depth == depth) {
            scope_ = {};
            return;
        }
        if (scope_.inside())
            return;
        if (name == "w:t") {
            inText_ = false;
        } else if (name == "w:instrText") {
            inInstruction_ = false;
        } else if (name == "w:p") {
            finishParagraph();
        } else if (name == "w:txbxContent") {
            --textBoxes_;
        } else if (name == "w:hyperlink" && !links_.empty()) {
            links_.pop_back();
        } else if (name == "w:fldSimple" && !fields_.empty()) {
            fields_.pop_back();
            links_.pop_back();
        } else if ((name == "w:drawing" || name == "w:pict" || name == "w:object") && !paragraphs_.empty()) {
            addPicture(paragraphs_.back());
        } else if (textBoxes_ == 0 && !tables_.empty()) {
            tableEnd(name);
        }
    }

    void characters(std::string_view characters) {
        if (skipFrom_ || paragraphs_.empty())
            return;
        // The instruction may come in several pieces, which are joined until the field's
        // separator. Instruction text after that is dropped below, since inText_ is false. The
        // length is checked after each piece, so the total stays bounded.
        if (inInstruction_ && !fields_.empty() && !fields_.back().result) {
            fields_.back().instruction += characters;
            if (fields_.back().instruction.size() > 65536)
                throw Refused{};
            return;
        }
        if (!inText_)
            return;
        // Line breaks in the XML source are no breaks in the document, which has elements for
        // those, so they turn into spaces.
        std::string kept(characters);
        std::replace_if(
            kept.begin(), kept.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        add(paragraphs_.back(), kept);
    }

    void finish() {
        if (!tables_.empty() || !paragraphs_.empty())
            throw Refused{}; // the parser saw the end of the document inside an open element
    }

  private:
    // One exists for each open w:p. More than one is open when a paragraph holds a text box with
    // paragraphs of its own.
    struct ParagraphState {
        std::string styleId;
        ParagraphProperties direct;
        RunProperties run;
        std::string runStyle;
        std::vector<Platform::Run> runs;
        std::vector<Platform::Paragraph> textBoxes;
        // Set by a page break within the content and used up by the next layDown, unlike the
        // property of the same name, which belongs to the resolved style.
        bool pageBreakBefore = false;
        // Filled by the first resolve() together with base. Property changes after that have no
        // effect on this paragraph.
        std::optional<Platform::ParagraphStyle> resolved;
        RunProperties base; // the look the paragraph's style gives its runs
    };
    struct TableState {
        std::int64_t rows = 0;
        std::int64_t columns = 0; // in the current row
        // The largest column count of the rows so far. One wide row widens the whole grid, so the
        // cell count is rows times this.
        std::int64_t widest = 0;
        std::int64_t span = 1; // of the cell being read
        // True once beginCell was called for the current cell. The call waits until the span is
        // known, so inCell can be true while this is still false.
        bool cellOpen = false;
        bool inCell = false;
        int cellPropertiesDepth = 0;
    };
    struct Field {
        std::string instruction;
        // False while the instruction is gathered, true once the text that follows is the visible
        // result.
        bool result = false;
    };
    struct PictureState {
        std::string id;
        double width = 0, height = 0;
    };

    const Package& package_;
    Platform::AttributedText& text_;
    int depth_ = 0;
    int skipFrom_ = 0;
    PropertyScope scope_;
    std::vector<ParagraphState> paragraphs_;
    std::vector<TableState> tables_;
    // One entry for each open hyperlink or field, empty where there is no address. Fields push and
    // pop here together with fields_.
    std::vector<std::string> links_;
    std::vector<Field> fields_;
    PictureState picture_;
    int textBoxes_ = 0;
    // Counts open fields beyond the nesting limit, which have no entry in fields_ or links_.
    int ignoredFields_ = 0;
    Tally tally_;
    bool inText_ = false, inInstruction_ = false;
    std::map<std::pair<std::int64_t, bool>, int> listIds_;
    std::map<std::string, RunProperties, std::less<>> characterStyles_;

    // A style's properties with those it is based on beneath them; cycles and long chains end.
    template <typename Take> void chain(std::string_view id, Take take) const {
        std::vector<const Style*> found;
        // A style based on itself is gathered 32 times, which ends the loop and gives the same
        // result as once. A missing base ends the chain and keeps what was found.
        for (int step = 0; step < 32 && !id.empty(); ++step) {
            const auto style = package_.styles.find(id);
            if (style == package_.styles.end())
                break;
            found.push_back(&style->second);
            id = style->second.basedOn;
        }
        // The styles were gathered from the most specific to the most basic, so they are applied
        // backwards. For B based on A the order is A, then B, and B wins.
        for (auto it = found.rbegin(); it != found.rend(); ++it)
            take(**it);
    }

    static int headingFromName(std::string_view name) {
        std::string lower;
        for (const char c : name)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        // Nine characters leave room for one digit: "Heading 2" gives 2, "heading 8" is capped to
        // 6, and "heading 10" is too long and gives 0.
        if (lower.size() == 9 && lower.starts_with("heading ") && lower[8] >= '1' && lower[8] <= '9')
            return std::min(lower[8] - '0', 6);
        return 0;
    }

    void resolve(ParagraphState& paragraph) {
        if (paragraph.resolved)
            return;
        ParagraphProperties properties = package_.defaultParagraph;
        RunProperties base = package_.defaultRun;
        int heading = 0;
        chain(paragraph.styleId, [&](const Style& style) {
            properties.apply(style.paragraph);
            base.apply(style.run);
            // Base styles come first, so the heading name closest to the paragraph wins. A style
            // with another name that is based on "heading 2" keeps level 2.
            if (const int level = headingFromName(style.name))
                heading = level;
        });
        properties.apply(paragraph.direct);
        // Outline levels count from 0 and win over the style's name: 0 gives heading 1, and 5 to 8
        // give heading 6.
        if (properties.outline && *properties.outline < 9)
            heading = std::min(*properties.outline + 1, 6);
        Platform::ParagraphStyle style;
        style.headingLevel = heading;
        style.alignment = properties.alignment.value_or(Platform::Alignment::natural);
        style.pageBreakBefore = properties.pageBreakBefore.value_or(false);
        // An id of 0 or less means no list, even if the style had one before the paragraph's own
        // properties were applied.
        if (properties.numId && *properties.numId > 0) {
            const std::int64_t level = properties.level.value_or(0);
            if (level < 0 || level >= Platform::AttributedText::maxListLevel)
                throw Refused{};
            if (const auto kind = listKind(*properties.numId, level)) {
                style.list = kind->first;
                // Levels count from 0 in the document and from 1 in the text.
                style.listLevel = static_cast<int>(level) + 1;
                style.listId = kind->second;
            }
        }
        paragraph.resolved = style;
        paragraph.base = base;
    }

    // The list kind and the identity of the list a numbering instance continues.
    std::optional<std::pair<Platform::ListKind, int>> listKind(std::int64_t numId, std::int64_t level) {
        const auto num = package_.nums.find(numId);
        if (num == package_.nums.end())
            return std::nullopt;
        // A level the definition leaves out looks like the nearest one above it (single-level lists
        // nested by hand).
        NumberingLevel found;
        const auto abstract = package_.abstractLevels.find(num->second.abstractId);
        // At each level the instance's override is tried before the abstract definition. For level
        // 2 with just level 0 defined, the search passes 2 and 1 and uses 0.
        for (std::int64_t at = level; at >= 0; --at) {
            if (const auto over = num->second.overrides.find(at); over != num->second.overrides.end()) {
                found = over->second;
                break;
            }
            if (abstract == package_.abstractLevels.end())
                continue;
            if (const auto lvl = abstract->second.find(at); lvl != abstract->second.end()) {
                found = lvl->second;
                break;
            }
        }
        if (!found.shown)
            return std::nullopt;
        // Instances of one abstract definition share their counting unless one starts over.
        const std::pair key{num->second.restarts ? numId : -1 - num->second.abstractId, false};
        // An existing key keeps its id and a new one gets the next, from 1 up. Instances 1 and 2
        // of abstract definition 3 both use key -4 and share an id; if 2 restarts, its key is 2
        // and it counts apart. Shared keys are zero or below for abstract ids from -1 up, so they
        // don't meet the positive numIds.
        const int id = listIds_.try_emplace(key, static_cast<int>(listIds_.size()) + 1).first->second;
        return std::pair{found.numbered ? Platform::ListKind::numbered : Platform::ListKind::bulleted, id};
    }

    // Returns nothing for hidden text, and the callers then add nothing. The paragraph is resolved
    // first because its style supplies the base look.
    std::optional<Platform::CharacterStyle> characterStyle(ParagraphState& paragraph) {
        resolve(paragraph);
        RunProperties properties = paragraph.base;
        if (!paragraph.runStyle.empty()) {
            auto cached = characterStyles_.find(paragraph.runStyle);
            if (cached == characterStyles_.end()) {
                RunProperties style;
                chain(paragraph.runStyle, [&](const Style& s) { style.apply(s.run); });
                cached = characterStyles_.emplace(paragraph.runStyle, style).first;
            }
            properties.apply(cached->second);
        }
        // The run's own properties go last so that they win over what the styles say.
        properties.apply(paragraph.run);
        if (properties.hidden.value_or(false))
            return std::nullopt;
        // An unset colour and "auto" both end up as no colour here; the difference mattered just
        // while the layers were merged.
        return OfficeReading::characterStyle(properties, properties.size.value_or(defaultPointSize),
                                             properties.colour.value_or(std::nullopt), links_);
    }

    void add(ParagraphState& paragraph, std::string_view characters) {
        if (characters.empty())
            return;
        // The text is counted before the hidden check, so hidden text uses up the allowance as
        // well.
        tally_.text(characters.size());
        const auto style = characterStyle(paragraph);
        if (!style)
            return;
        appendText(paragraph.runs, characters, *style);
    }

    void addPicture(ParagraphState& paragraph) {
        // Taking the state also clears it, so an enclosing object or drawing that ends later
        // doesn't add the same picture again.
        const PictureState picture = std::exchange(picture_, {});
        const auto relationship = package_.relationships.find(picture.id);
        if (relationship == package_.relationships.end() || relationship->second.external)
            return;
        const auto bytes = package_.media.find(relationship->second.target);
        // The style is needed for the picture's run and also tells whether the run is hidden, in
        // which case the picture is left out.
        const auto style = characterStyle(paragraph);
        if (bytes == package_.media.end() || !style)
            return;
        tally_.picture(bytes->second.size());
        Platform::Picture value{bytes->second, {}, picture.width, picture.height};
        // The picture rides on a single object replacement character, so it keeps its place among
        // the text runs.
        paragraph.runs.push_back({"\uFFFC", 1, *style, std::move(value)});
    }

    static std::string fieldLink(std::string_view instruction) {
        const auto start = instruction.find_first_not_of(' ');
        if (start == std::string_view::npos || !instruction.substr(start).starts_with("HYPERLINK"))
            return {};
        const auto open = instruction.find('"', start);
        // A missing opening quote carries npos through to close, so the single test below covers
        // both quotes. For HYPERLINK "a" \o "b" the first quoted part, a, is used.
        const auto close = open == std::string_view::npos ? open : instruction.find('"', open + 1);
        if (close == std::string_view::npos)
            return {};
        return linkAddress(instruction.substr(open + 1, close - open - 1));
    }

    void field(std::string_view kind) {
        if (kind == "begin") {
            // Fields written as w:fldSimple count towards this limit too, as they share the stack.
            if (fields_.size() >= 64) {
                ++ignoredFields_; // deeper fields only show their results
                return;
            }
            fields_.push_back({});
            // The address isn't known yet, so an empty entry holds its place until the separator.
            links_.emplace_back();
        } else if (kind == "separate" && !fields_.empty()) {
            fields_.back().result = true;
            // The instruction is complete at this point, so the link can be read from it and
            // applies to the result text that follows.
            links_.back() = fieldLink(fields_.back().instruction);
        } else if (kind == "end" && ignoredFields_ > 0) {
            // The innermost fields end first, so the ignored ones are closed before any field on
            // the stack.
            --ignoredFields_;
        } else if (kind == "end" && !fields_.empty()) {
            fields_.pop_back();
            links_.pop_back();
        }
    }

    void pageBreak(ParagraphState& paragraph) {
        // Text-box paragraphs are laid down after the one that holds them, so a page break inside
        // one can't split anything and becomes a line separator.
        if (paragraphs_.size() > 1 || textBoxes_ > 0)
            return add(paragraph, "\u2028");
        // Text before the break becomes a paragraph of its own and the rest continues in the same
        // style: "A", break, "B" gives two paragraphs, with the page break before B. With nothing
        // before it, the break just marks this paragraph.
        if (!paragraph.runs.empty()) {
            layDown(paragraph);
            paragraph.runs.clear();
        }
        paragraph.pageBreakBefore = true;
    }

    void layDown(ParagraphState& paragraph) {
        resolve(paragraph);
        Platform::ParagraphStyle style = *paragraph.resolved;
        style.pageBreakBefore = style.pageBreakBefore || paragraph.pageBreakBefore;
        // Cleared so that the mark applies to one piece; a paragraph split again sets it anew.
        paragraph.pageBreakBefore = false;
        layDown(style, paragraph.runs);
    }

    void layDown(const Platform::ParagraphStyle& style, const std::vector<Platform::Run>& runs) {
        tally_.paragraph();
        // The cell must be open before its text is added, and this covers text-box paragraphs as
        // well.
        openCell();
        OfficeReading::layDown(text_, style, runs);
    }

    void finishParagraph() {
        if (paragraphs_.empty())
            return;
        ParagraphState paragraph = std::move(paragraphs_.back());
        paragraphs_.pop_back();
        // An inner paragraph is handed to the one around it, followed by its own text-box
        // paragraphs. Nested boxes thus flatten into one list in reading order. It must be
        // resolved here, as its state ends with this call.
        if (!paragraphs_.empty()) {
            resolve(paragraph);
            auto& outer = paragraphs_.back().textBoxes;
            outer.push_back({*paragraph.resolved, std::move(paragraph.runs)});
            for (auto& inner : paragraph.textBoxes)
                outer.push_back(std::move(inner));
            return;
        }
        layDown(paragraph);
        for (const auto& inner : paragraph.textBoxes)
            layDown(inner.style, inner.runs);
    }

    // Can be called repeatedly: it does nothing outside a cell or when the cell is already open.
    // The paths that may be first to need the cell all call it.
    void openCell() {
        if (tables_.empty() || tables_.back().cellOpen || !tables_.back().inCell)
            return;
        auto& table = tables_.back();
        table.cellOpen = true;
        addCells(table, table.span);
    }

    // Columns are counted by span, so a cell with span 3 after one plain cell makes 4. Both limits
    // are checked before the cell is added to the text.
    void addCells(TableState& table, std::int64_t span) {
        table.columns += span;
        table.widest = std::max(table.widest, table.columns);
        if (table.columns > Platform::AttributedText::maxTableColumns)
            throw Refused{};
        checkGrid();
        text_.beginCell(static_cast<int>(span));
    }

    // The text lays every table out as a full grid of rows by its widest row.
    void checkGrid() const {
        // All open tables count together, the outer ones included. Two rows whose widest has 4
        // columns make 8 cells, even if the other row has just one.
        std::int64_t open = 0;
        for (const auto& table : tables_)
            open += table.rows * table.widest;
        tally_.checkCells(open);
    }

    void tableStart(std::string_view name, const Attributes& attributes) {
        auto& table = tables_.back();
        if (table.cellPropertiesDepth) {
            if (name == "w:gridSpan") {
                const auto span = integer(value(attributes));
                // Too large a span refuses the document, while a missing, unreadable, zero or
                // negative one counts as 1.
                if (span && *span > Platform::AttributedText::maxTableColumns)
                    throw Refused{};
                table.span = std::max<std::int64_t>(1, span.value_or(1));
            }
            return;
        }
        if (name == "w:tr") {
            if (++table.rows > Platform::AttributedText::maxTableRows)
                throw Refused{};
            // The new row counts at the current widest width even before it has cells, so many
            // empty rows are caught too.
            checkGrid();
            table.columns = 0;
            text_.beginRow();
        } else if (name == "w:gridBefore") {
            // Columns skipped at the start of a row become one empty cell that spans them. With 2
            // skipped, the first real cell starts in the third column.
            const auto skipped = integer(value(attributes));
            if (skipped && *skipped > Platform::AttributedText::maxTableColumns)
                throw Refused{};
            if (skipped && *skipped > 0)
                addCells(table, *skipped);
        } else if (name == "w:tc") {
            openCell(); // a cell without content before this one
            table.inCell = true;
            table.cellOpen = false;
            table.span = 1;
        } else if (name == "w:tcPr") {
            table.cellPropertiesDepth = depth_;
        } else if (table.inCell && name != "w:tcPr") {
            // The first element after the cell's properties opens the cell, since w:gridSpan has
            // been read by then. For a nested table this places the new table inside the cell.
            openCell();
        }
    }

    void tableEnd(std::string_view name) {
        auto& table = tables_.back();
        if (table.cellPropertiesDepth) {
            if (table.cellPropertiesDepth == depth_ + 1)
                table.cellPropertiesDepth = 0;
            return;
        }
        if (name == "w:tc") {
            // A cell that had no content is opened here, so it still takes its columns.
            openCell();
            table.inCell = false;
        } else if (name == "w:tbl") {
            // The cell count is taken before the pop, which ends the life of the table reference.
            tally_.finishTable(table.rows * table.widest);
            tables_.pop_back();
            text_.endTable();
        }
    }
};

Platform::AttributedText read(const fs::path& path) {
    // One budget is passed to all three member reads, rather than a new one for each.
    ZipMembers::Budget budget = OfficeReading::budget();
    auto top = members(
        path, [](std::string_view name) { return name == "_rels/.rels" || name == "docProps/core.xml"; },
        budget);
    // Used when the package relationships are missing or name no main part.
    std::string mainPart = "word/document.xml";
    if (const auto rels = top.find("_rels/.rels"); rels != top.end()) {
        const auto found = relationships(rels->second, "");
        if (const auto main = found.find("officeDocument");
            main != found.end() && !main->second.target.empty())
            mainPart = main->second.target;
    }
    // For "word/document.xml" this gives "word/" and then "word/_rels/document.xml.rels". A main
    // part without a slash gets an empty folder, as npos + 1 wraps to 0.
    const std::string folder = mainPart.substr(0, mainPart.rfind('/') + 1);
    const std::string relsPart = folder + "_rels/" + mainPart.substr(folder.size()) + ".rels";
    auto parts = members(
        path, [&](std::string_view name) { return name == mainPart || name == relsPart; }, budget);
    const auto document = parts.find(mainPart);
    if (document == parts.end())
        throw Refused{};

    Package package;
    if (const auto rels = parts.find(relsPart); rels != parts.end())
        package.relationships = relationships(rels->second, folder);
    // Styles, numbering, the theme and pictures by the main part's relationships; embedded objects,
    // headers and the like aren't read at all.
    std::map<std::string, std::string, std::less<>> named; // relationship type to member
    std::set<std::string, std::less<>> wanted;
    for (const auto& [id, relationship] : package.relationships) {
        if (relationship.external || relationship.target.empty())
            continue;
        // Pictures are all wanted, but just one member is kept for each other type: the first by
        // relationship id in text order, where "rId10" comes before "rId2".
        if (relationship.type == "image")
            wanted.insert(relationship.target);
        else if (relationship.type == "styles" || relationship.type == "numbering" ||
                 relationship.type == "theme")
            named.emplace(relationship.type, relationship.target);
    }
    for (const auto& [type, member] : named)
        wanted.insert(member);
    auto rest = members(
        path, [&](std::string_view name) { return wanted.contains(name); }, budget);
    // Gives null when the relationship or its member is missing, and that part is then skipped.
    // The pointer refers into rest, so these reads come before rest is moved into the package.
    auto part = [&](std::string_view type) -> const std::string* {
        const auto member = named.find(type);
        if (member == named.end())
            return nullptr;
        const auto found = rest.find(member->second);
        return found == rest.end() ? nullptr : &found->second;
    };
    if (const auto* xml = part("theme"))
        package.theme = theme(*xml);
    if (const auto* xml = part("styles"))
        readStyles(*xml, package);
    if (const auto* xml = part("numbering"))
        readNumbering(*xml, package);
    package.media = std::move(rest);

    Platform::AttributedText text;
    Body body(package, text);
    parseInto(document->second, body);
    // A package without core properties leaves the title unset.
    if (const auto core = top.find("docProps/core.xml"); core != top.end())
        text.setTitle(title(core->second));
    return text;
}

} // namespace

Platform::AttributedText readDOCX(const fs::path& path) {
    return guarded(path, [&] { return read(path); });
}

} // namespace KilnhouseCore::DocumentConverter
