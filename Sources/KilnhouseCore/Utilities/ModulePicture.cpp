/*
 * Paints a grid of dark cells with cairo on a white canvas, adds an optional caption through Pango
 * and copies the result into a packed RGB bitmap. The grid comes from a callback asked once per
 * cell, so the caller decides what a cell means. A cairo status check on either side of the
 * painting turns a failure into the caller's own message. Pixels are read only after the second
 * check.
 */
#include "KilnhouseCore/Utilities/ModulePicture.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cairo.h>
#include <pango/pangocairo.h>

#include "KilnhouseCore/Engine/BakeError.h"

namespace KilnhouseCore::ModulePicture {
namespace {

struct SurfaceFree {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoFree {
    void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};
// Pango layouts are GObjects, so they are given back by dropping a reference, unlike the font
// description below with its own free function.
struct ObjectFree {
    void operator()(void* object) const { g_object_unref(object); }
};
struct FontFree {
    void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};

// Pango places a layout by its top left corner, so the wanted baseline is turned into a top edge
// by taking off the layout's ascent. With a width of 400 and a text 100 wide the caption starts at
// x = 150; a text wider than the picture gets a negative start and runs over both edges equally.
void drawCaption(cairo_t* cairo, std::string_view caption, int width, double baseline) {
    const std::unique_ptr<PangoLayout, ObjectFree> layout(pango_cairo_create_layout(cairo));
    const std::unique_ptr<PangoFontDescription, FontFree> font(
        pango_font_description_from_string("monospace"));
    // An absolute size counts in device units, here pixels, so the font map's resolution doesn't
    // change it.
    pango_font_description_set_absolute_size(font.get(), 24 * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    pango_layout_set_text(layout.get(), caption.data(), static_cast<int>(caption.size()));
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    const double textWidth = static_cast<double>(logical.width) / PANGO_SCALE;
    const double ascent = static_cast<double>(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
    cairo_set_source_rgb(cairo, 0, 0, 0);
    cairo_move_to(cairo, (width - textWidth) * 0.5, baseline - ascent);
    pango_cairo_show_layout(cairo, layout.get());
}

} // namespace

Platform::Bitmap draw(int width, int height, int columns, int rows, int left, int top, int scaleX, int scaleY,
                      const std::function<bool(int, int)>& dark, std::string_view caption,
                      double captionBaseline, std::string_view failure) {
    const std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    // cairo hands back a surface in an error state rather than null, so the status has to be asked
    // for.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw BakeError::image(std::string(failure));
    const std::unique_ptr<cairo_t, CairoFree> cairo(cairo_create(surface.get()));
    cairo_t* c = cairo.get();
    cairo_set_source_rgb(c, 1, 1, 1);
    cairo_paint(c);
    // Without this, cairo could blend cell edges into grey. The caption needs smooth edges, so the
    // default returns after the fill.
    cairo_set_antialias(c, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgb(c, 0, 0, 0);
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column)
            if (dark(column, row))
                cairo_rectangle(c, left + column * scaleX, top + row * scaleY, scaleX, scaleY);
    cairo_fill(c);
    cairo_set_antialias(c, CAIRO_ANTIALIAS_DEFAULT);
    if (!caption.empty())
        drawCaption(c, caption, width, captionBaseline);
    // Drawing may still be pending until the flush; the pixel bytes mustn't be read before it.
    cairo_surface_flush(surface.get());
    // A cairo context keeps its first error, so this one check covers the drawing calls above.
    if (cairo_status(c) != CAIRO_STATUS_SUCCESS)
        throw BakeError::image(std::string(failure));
    const int stride = cairo_image_surface_get_stride(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // RGB24 stores a pixel as one 32-bit word in the machine's own byte order, the top
            // byte unused. Shifting the word therefore finds the channels on any machine, where
            // picking single bytes wouldn't. Rows are stepped by stride, which may exceed width ×
            // 4.
            std::uint32_t pixel;
            std::memcpy(&pixel, data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4,
                        4);
            std::uint8_t* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            out[0] = static_cast<std::uint8_t>(pixel >> 16);
            out[1] = static_cast<std::uint8_t>(pixel >> 8);
            out[2] = static_cast<std::uint8_t>(pixel);
        }
    return Platform::Bitmap::fromSamples(width, height, 3, 8, rgb);
}

} // namespace KilnhouseCore::ModulePicture
