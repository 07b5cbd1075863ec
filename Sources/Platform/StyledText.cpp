/*
 * Lays out runs of styled text as one Pango layout, measures and draws it through Cairo, and reads
 * names and characters out of a font file. The constructor works in a fixed order: font map,
 * context, layout, then text, attributes, width and height limit. The measuring and drawing
 * methods share that one layout and divide by PANGO_SCALE to get back to points. Drawing first
 * refits the shared context to its target, so it changes state although the methods are const.
 */
#include "Platform/StyledText.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <stdexcept>

#include "Platform/Failure.h"

namespace Platform {

namespace {

struct PatternFree {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

// Reads face 0, whatever other faces the file holds. The result is null when fontconfig can't read
// a font there, and both callers test for that.
Pattern firstFace(const std::filesystem::path& file) {
    int count = 0;
    return Pattern(FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), 0, nullptr, &count));
}

// Copies the first value stored under the key, because the string fontconfig hands back belongs to
// the pattern and goes away with it. A missing key gives an empty string.
std::string patternText(FcPattern* pattern, const char* key) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(pattern, key, 0, &value) != FcResultMatch || !value)
        return {};
    return reinterpret_cast<const char*>(value);
}

// Widens one 8-bit channel to Pango's 16 bits. Multiplying by 257 covers the full range exactly:
// 0xFF becomes 65535 and 0x80 becomes 0x8080.
guint16 channel(std::uint32_t colour, int shift) {
    return static_cast<guint16>(((colour >> shift) & 0xFF) * 257);
}

} // namespace

// Owns one reference to each object. The constructor fills the members one by one, so the
// destructor tests each for null and also cleans up when construction throws halfway.
struct TextLayout::State {
    PangoFontMap* map = nullptr;
    PangoContext* context = nullptr;
    PangoLayout* layout = nullptr;
    ~State() {
        if (layout)
            g_object_unref(layout);
        if (context)
            g_object_unref(context);
        if (map)
            g_object_unref(map);
    }
};

TextLayout::TextLayout(const StyledText& text, double width, double maxHeight,
                       const std::vector<std::filesystem::path>& fontFiles)
    : state_(std::make_unique<State>()) {
    if (fontFiles.empty()) {
        state_->map = pango_cairo_font_map_new();
    } else {
        // A fresh configuration holds no installed fonts, so the map can find only the files added
        // here.
        FcConfig* config = FcConfigCreate();
        for (const auto& file : fontFiles)
            FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str()));
        state_->map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        if (!state_->map || !PANGO_IS_FC_FONT_MAP(state_->map)) {
            FcConfigDestroy(config);
            throw Failure("The text system can't use a private font set.");
        }
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(state_->map), config);
        FcConfigDestroy(config); // the map holds its own reference
    }
    if (!state_->map)
        throw Failure("The text system can't start.");
    state_->context = pango_font_map_create_context(state_->map);
    // One unit is one point.
    pango_cairo_context_set_resolution(state_->context, 72);
    state_->layout = pango_layout_new(state_->context);
    PangoLayout* layout = state_->layout;

    std::string all;
    for (const TextRun& run : text)
        all += run.text;
    PangoAttrList* attributes = pango_attr_list_new();
    std::size_t start = 0;
    for (const TextRun& run : text) {
        // Pango counts attribute ranges in bytes of the joined UTF-8 text, end exclusive: runs
        // "Hé" and "ab" get 0 to 3 and 3 to 5.
        const auto begin = static_cast<guint>(start);
        const auto end = static_cast<guint>(start + run.text.size());
        start += run.text.size();
        const auto add = [&](PangoAttribute* attribute) {
            attribute->start_index = begin;
            attribute->end_index = end;
            pango_attr_list_insert(attributes, attribute);
        };
        PangoFontDescription* description = nullptr;
        if (!run.fontFile.empty()) {
            if (const Pattern face = firstFace(run.fontFile))
                description = pango_fc_font_description_from_pattern(face.get(), FALSE);
        }
        if (!description) {
            description = pango_font_description_new();
            pango_font_description_set_family(description, run.family.c_str());
        }
        // Size and style are set after either branch so that they apply to a description made from
        // a font file too. Pango sizes are in 1/1024 point: 10.5 becomes 10752.
        pango_font_description_set_size(description, static_cast<gint>(run.pointSize * PANGO_SCALE));
        if (run.italic)
            pango_font_description_set_style(description, PANGO_STYLE_ITALIC);
        add(pango_attr_font_desc_new(description));
        pango_font_description_free(description);
        if (run.alone && !run.fontFile.empty())
            add(pango_attr_fallback_new(FALSE));
        add(pango_attr_foreground_new(channel(run.colour, 16), channel(run.colour, 8),
                                      channel(run.colour, 0)));
    }
    pango_layout_set_text(layout, all.data(), static_cast<int>(all.size()));
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    if (maxHeight > 0) {
        // With ellipsizing on, a positive height keeps only the lines that fit.
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        pango_layout_set_height(layout, static_cast<int>(maxHeight * PANGO_SCALE));
    }
}

TextLayout::~TextLayout() = default;

double TextLayout::width() const {
    PangoRectangle logical{};
    pango_layout_get_extents(state_->layout, nullptr, &logical);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

double TextLayout::height() const {
    PangoRectangle logical{};
    pango_layout_get_extents(state_->layout, nullptr, &logical);
    return static_cast<double>(logical.height) / PANGO_SCALE;
}

void TextLayout::draw(cairo_t* cairo, double x, double y) const {
    cairo_save(cairo);
    cairo_move_to(cairo, x, y);
    // The target's transformation and font options can differ from those the layout was measured
    // with. The layout caches its lines, so it must be told that the context changed before it is
    // shown.
    pango_cairo_update_context(cairo, state_->context);
    pango_cairo_context_set_resolution(state_->context, 72);
    pango_layout_context_changed(state_->layout);
    pango_cairo_show_layout(cairo, state_->layout);
    cairo_restore(cairo);
}

std::vector<std::pair<double, double>> TextLayout::lines() const {
    std::vector<std::pair<double, double>> out;
    PangoLayoutIter* iter = pango_layout_get_iter(state_->layout);
    do {
        PangoRectangle logical{};
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        out.emplace_back(static_cast<double>(logical.y) / PANGO_SCALE,
                         static_cast<double>(logical.y + logical.height) / PANGO_SCALE);
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    return out;
}

void TextLayout::drawLines(cairo_t* cairo, double x, double y, double from, double to) const {
    cairo_save(cairo);
    pango_cairo_update_context(cairo, state_->context);
    pango_cairo_context_set_resolution(state_->context, 72);
    pango_layout_context_changed(state_->layout);
    PangoLayoutIter* iter = pango_layout_get_iter(state_->layout);
    do {
        PangoRectangle logical{};
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        const double top = static_cast<double>(logical.y) / PANGO_SCALE;
        // A line belongs to the range that holds its top, so adjoining ranges draw it once: with
        // tops 0, 14 and 28, the range 0 to 28 draws two lines and 28 to 42 the third. The
        // continue still advances the iterator, since in a do-while it jumps to the condition.
        if (top < from || top >= to)
            continue;
        const double baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
        // Pango draws a single line from its baseline, not its top; logical.x keeps the line's own
        // horizontal offset within the layout.
        cairo_move_to(cairo, x + static_cast<double>(logical.x) / PANGO_SCALE, y + baseline - from);
        pango_cairo_show_layout_line(cairo, pango_layout_iter_get_line_readonly(iter));
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    cairo_restore(cairo);
}

// Names come from fontconfig, the glyph count and characters from FreeType. If FreeType can't open
// the face, the names are still returned with zero glyphs and no characters; if it can't start,
// the result is null.
std::unique_ptr<FontFace> fontFace(const std::filesystem::path& file) {
    const Pattern face = firstFace(file);
    if (!face)
        return nullptr;
    auto result = std::make_unique<FontFace>(FontFace{patternText(face.get(), FC_FULLNAME),
                                                      patternText(face.get(), FC_FAMILY),
                                                      patternText(face.get(), FC_STYLE)});
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return nullptr;
    FT_Face ft = nullptr;
    if (FT_New_Face(library, file.c_str(), 0, &ft) == 0) {
        result->glyphs = ft->num_glyphs;
        // The character map lists codes in ascending order.
        if (FT_Select_Charmap(ft, FT_ENCODING_UNICODE) == 0) {
            FT_UInt glyph = 0;
            // A glyph index of 0 marks the end of the character map.
            for (FT_ULong code = FT_Get_First_Char(ft, &glyph);
                 glyph != 0 && result->characters.size() < FontFace::maxCharacters;
                 code = FT_Get_Next_Char(ft, code, &glyph))
                result->characters.push_back(static_cast<char32_t>(code));
        }
        FT_Done_Face(ft);
    }
    FT_Done_FreeType(library);
    return result;
}

} // namespace Platform
