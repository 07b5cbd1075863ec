/*
 * Turns a picture into text art and a font into a specimen sheet. For text art the decoded picture
 * is shrunk to one grey byte per character cell, and each byte picks a character by its darkness.
 * For a specimen the font's names and characters decide the styled text, which is laid out once
 * and then either split into PDF pages or painted on one tall bitmap. Failures of libvips and
 * cairo are turned into BakeError on both paths.
 */
#include "KilnhouseCore/Images/Visuals.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>
#include <vips/vips.h>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "Platform/AttributedText.h"
#include "Platform/Bitmap.h"
#include "Platform/NewFile.h"
#include "Platform/Scalars.h"
#include "Platform/StyledText.h"
#include "Platform/Text.h"

namespace fs = std::filesystem;
using Platform::Bitmap;

namespace KilnhouseCore::Visuals {

namespace {

// Darkest first: ten characters from "@" for black to the blank for white.
constexpr std::string_view ramp = "@%#*+=-:. ";

// Runs one libvips operation and wraps its result. The libvips error buffer gathers text until it
// is cleared, so a failure empties it before throwing.
Bitmap vipsStep(const Bitmap& in, const std::function<int(VipsImage*, VipsImage**)>& operation) {
    VipsImage* out = nullptr;
    if (!in || operation(in.image(), &out) != 0) {
        vips_error_clear();
        throw BakeError::image("Could not read the image.");
    }
    return Bitmap(out);
}

// The picture over white as 8-bit grey of exactly width × height.
Bitmap greyCells(const Bitmap& picture, int width, int height) {
    Bitmap grey = vipsStep(ImageConverter::flatten(picture), [](VipsImage* in, VipsImage** out) {
        return vips_colourspace(in, out, VIPS_INTERPRETATION_B_W, nullptr);
    });
    // A band beyond the grey one would put more than one byte in each cell and break the caller's
    // indexing.
    if (grey.bands() > 1)
        grey = vipsStep(
            grey, [](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, nullptr); });
    if (vips_image_get_format(grey.image()) != VIPS_FORMAT_UCHAR)
        grey =
            vipsStep(grey, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
    // The two scales are separate because the cell grid doesn't keep the picture's proportions:
    // character cells are taller than wide.
    const double hscale = static_cast<double>(width) / grey.width();
    const double vscale = static_cast<double>(height) / grey.height();
    grey = vipsStep(grey, [hscale, vscale](VipsImage* in, VipsImage** out) {
        return vips_resize(in, out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
    });
    // The resampler may round a side the other way; the last row or column is repeated or dropped.
    if (grey.width() != width || grey.height() != height)
        grey = vipsStep(grey, [width, height](VipsImage* in, VipsImage** out) {
            return vips_embed(in, out, 0, 0, width, height, "extend", VIPS_EXTEND_COPY, nullptr);
        });
    return grey;
}

// The labels' font, the only other font of the specimen's private font set.
const fs::path labelFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr std::uint32_t black = 0x000000;
constexpr std::uint32_t grey = 0x808080;
constexpr double pageMargin = 54;

struct SurfaceFree {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoFree {
    void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};

// Builds the specimen from top to bottom: title, kind and glyph count, alphabet samples, then one
// line repeated at falling sizes. The title falls back from the full name to family and style,
// then to the file's stem.
Platform::StyledText specimenText(const SourceInfo& source, const Platform::FontFace& face) {
    const fs::path& font = source.url;
    std::string title = face.fullName;
    if (title.empty() && !face.family.empty())
        title = face.style.empty() ? face.family : face.family + " " + face.style;
    if (title.empty())
        title = BakeEngine::baseStem(font);
    std::string kind = source.fontFlavor.value_or("Font");
    if (source.fontFlavor)
        std::transform(kind.begin(), kind.end(), kind.begin(),
                       [](unsigned char c) { return std::toupper(c); });

    // The samples are drawn with the font alone; a font without their letters (an icon font) shows its
    // own characters instead, so that its glyphs appear and no other face stands in.
    const auto has = [&face](char32_t scalar) {
        // The binary search relies on face.characters being in ascending order.
        return std::binary_search(face.characters.begin(), face.characters.end(), scalar);
    };
    // True when the font has each character of the sample. Line breaks are left out of the test,
    // as they need no glyph.
    const auto covers = [&](std::string_view sample) {
        for (std::size_t at = 0; at < sample.size();) {
            const auto [scalar, length] = Platform::scalarAt(sample, at);
            at += length;
            if (scalar != U'\n' && !has(scalar))
                return false;
        }
        return true;
    };
    // Takes the font's first `count` visible characters in stored order. Control characters and
    // white space are skipped before counting, so they don't use up places. The separating blank
    // is added only if the font has one; otherwise the characters run together.
    const auto ownCharacters = [&](std::size_t count) {
        std::string sample;
        std::size_t taken = 0;
        for (const char32_t scalar : face.characters) {
            if (taken == count)
                break;
            if (Platform::isControlCharacter(scalar) || Platform::isWhiteSpace(scalar))
                continue;
            if (taken++ > 0 && has(U' '))
                sample += ' ';
            Platform::appendUTF8(sample, scalar);
        }
        return sample + "\n";
    };
    const auto inFont = [&font](std::string text, double size) {
        return Platform::TextRun{std::move(text), black, {}, font, size, false, true};
    };
    // Size 10 marks the small grey captions; other sizes come out black, which the title needs
    // when it falls back to this font at 36.
    const auto label = [](std::string text, double size = 10) {
        return Platform::TextRun{std::move(text), size == 10 ? grey : black, "DejaVu Sans", {}, size, false};
    };
    Platform::StyledText text{covers(title) ? inFont(title + "\n", 36) : label(title + "\n", 36),
                              label(kind + " \u00B7 " + std::to_string(face.glyphs) + " glyphs\n")};
    bool anySample = false;
    for (const char* sample : {"ABCDEFGHIJKLMNOPQRSTUVWXYZ\n", "abcdefghijklmnopqrstuvwxyz\n", "0123456789 !?&@#%()[]{}\n"})
        if (covers(sample)) {
            text.push_back(inFont(sample, 22));
            anySample = true;
        }
    // The font's own characters appear only when none of the three samples could be drawn; a font
    // with just digits still gets its digit line.
    if (!anySample)
        text.push_back(inFont(ownCharacters(96), 22));
    const std::string pangram = "The quick brown fox jumps over the lazy dog.\n";
    const std::string line = covers(pangram) ? pangram : ownCharacters(16);
    for (const int size : {48, 32, 24, 18, 14, 11}) {
        text.push_back(label(std::to_string(size) + " pt\n"));
        text.push_back(inFont(line, size));
    }
    return text;
}

// Pages with the document printer's rules: Letter or A4 by the locale, 54-point margins, breaks between
// lines.
void specimenPDF(const Platform::TextLayout& layout, double pageWidth, double pageHeight,
                 const fs::path& output) {
    // Declared before the surface so that it outlives it: cairo may still write through the
    // callback while the surface is finished or destroyed.
    Platform::NewFile file(output);
    const std::unique_ptr<cairo_surface_t, SurfaceFree> surface(cairo_pdf_surface_create_for_stream(
        [](void* closure, const unsigned char* data, unsigned int length) {
            // An exception must not travel through cairo's C code, so it becomes a status that the
            // surface keeps and the check after the last page finds.
            try {
                static_cast<Platform::NewFile*>(closure)->write(
                    std::string_view(reinterpret_cast<const char*>(data), length));
                return CAIRO_STATUS_SUCCESS;
            } catch (const std::exception&) {
                return CAIRO_STATUS_WRITE_ERROR;
            }
        },
        &file, pageWidth, pageHeight));
    const std::unique_ptr<cairo_t, CairoFree> cairo(cairo_create(surface.get()));
    const double room = pageHeight - 2 * pageMargin;
    double pageTop = 0;
    const auto lines = layout.lines();
    for (std::size_t i = 0; i < lines.size();) {
        std::size_t next = i;
        // A page takes lines while their bottoms fit in the room below pageTop. On Letter the room
        // is 792 - 108 = 684, so with line bottoms at 300, 600 and 700 the third line moves to the
        // next page. The test `next == i` accepts a line taller than the page, without which the
        // loop would never advance.
        while (next < lines.size() && (lines[next].second - pageTop <= room || next == i))
            ++next;
        // The page ends at the top of the first line left over, which becomes the next pageTop; on
        // the last page it ends just past the final line.
        const double pageEnd = next < lines.size() ? lines[next].first : lines.back().second + 1;
        layout.drawLines(cairo.get(), pageMargin, pageMargin, pageTop, pageEnd);
        cairo_show_page(cairo.get());
        pageTop = pageEnd;
        i = next;
    }
    // Finishing writes the rest of the PDF through the callback, so the status is read only
    // afterwards, and the file is finished last.
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw BakeError::document("Could not create the PDF.");
    file.finish();
}

} // namespace

// The half stands for character cells about twice as tall as wide: a square picture gets half as
// many lines as columns. Fractions are dropped, and a very flat picture still gets one line.
std::int64_t asciiLines(std::int64_t width, std::int64_t height) {
    if (width < 1)
        return 1;
    const double lines = static_cast<double>(height) * asciiColumns / static_cast<double>(width) * 0.5;
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(lines));
}

// Scales 0…255 to the indexes 0…9, rounding down: 128 gives 1152 / 255 = 4, a "+". Only 255
// reaches the blank, so near-white 254 still prints a dot.
char asciiCharacter(std::uint8_t grey) {
    return ramp[grey * (ramp.size() - 1) / 255];
}

void asciiArt(const SourceInfo& source, const fs::path& output) {
    const Bitmap picture = ImageConverter::decode(source, 1200, 0);
    const std::int64_t lines = asciiLines(picture.width(), picture.height());
    std::vector<std::uint8_t> cells;
    try {
        cells = greyCells(picture, asciiColumns, static_cast<int>(lines)).samples();
    } catch (const BakeError&) {
        throw;
    } catch (const std::exception&) {
        throw BakeError::image("Could not read the image.");
    }
    // The loop below indexes one byte per cell, so any other count has to be refused first.
    if (cells.size() != static_cast<std::size_t>(asciiColumns * lines))
        throw BakeError::image("Could not read the image.");

    std::string text;
    text.reserve(cells.size() + static_cast<std::size_t>(lines));
    for (std::int64_t row = 0; row < lines; ++row) {
        const std::size_t start = text.size();
        for (int column = 0; column < asciiColumns; ++column)
            text += asciiCharacter(cells[static_cast<std::size_t>(row * asciiColumns + column)]);
        // Trailing blanks go; white parts of the picture end their lines early.
        const std::size_t kept = text.find_last_not_of(' ');
        // The search may run back into an earlier row. If it stops before `start`, or finds
        // nothing in the first row, this row is all blank and is cut to an empty line.
        text.resize(kept == std::string::npos || kept < start ? start : kept + 1);
        text += '\n';
    }
    Platform::writeNewFile(output, text);
}

void fontSpecimen(const SourceInfo& source, const fs::path& output, OutputFormat format,
                  const ConversionContext& context) {
    const std::unique_ptr<Platform::FontFace> face = Platform::fontFace(source.url);
    if (!face)
        throw BakeError::document(source.url.filename().string() + " couldn't be opened as a font.");
    const Platform::StyledText text = specimenText(source, *face);
    // A private font set of the file and the labels' font: the user's font is never installed, and an
    // installed font of the same family can't stand in for it.
    const std::vector<fs::path> fonts{source.url, labelFont};

    if (format == OutputFormat::pdf) {
        const bool letter = Platform::usesLetterPaper();
        const double pageWidth = letter ? 612 : 595.28;
        const double pageHeight = letter ? 792 : 841.89;
        const Platform::TextLayout layout(text, pageWidth - 2 * pageMargin, 0, fonts);
        return specimenPDF(layout, pageWidth, pageHeight, output);
    }
    // The width is the 1600-pixel picture less 60 on either side. The height is capped at 10000,
    // which keeps the bitmap to 10120 rows at most; a text 500 high gives 620.
    const Platform::TextLayout layout(text, 1480, 10000, fonts);
    const double measured = std::min(layout.height(), 10000.0);
    const int height = static_cast<int>(measured + 120);
    const std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1600, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw BakeError::image("Could not draw the specimen.");
    const std::unique_ptr<cairo_t, CairoFree> cairo(cairo_create(surface.get()));
    // A new RGB24 surface starts out black, so the white ground has to be painted before the black
    // text.
    cairo_set_source_rgb(cairo.get(), 1, 1, 1);
    cairo_paint(cairo.get());
    layout.draw(cairo.get(), 60, 60);
    // Pending drawing must reach the memory before the pixels are read directly. Cairo's errors
    // stick to the context, so one check here covers all the drawing calls above.
    cairo_surface_flush(surface.get());
    if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS)
        throw BakeError::image("Could not draw the specimen.");
    const int stride = cairo_image_surface_get_stride(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(1600) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < 1600; ++x) {
            std::uint32_t pixel;
            // Rows are found by the stride, which cairo chooses and which may include padding.
            // Each pixel is a 32-bit number in native byte order with red in bits 16 to 23, so
            // copying it whole and shifting gives the right bands on either byte order.
            std::memcpy(&pixel, data + static_cast<std::size_t>(y) * stride + x * 4, 4);
            std::uint8_t* out = &rgb[(static_cast<std::size_t>(y) * 1600 + x) * 3];
            out[0] = static_cast<std::uint8_t>(pixel >> 16);
            out[1] = static_cast<std::uint8_t>(pixel >> 8);
            out[2] = static_cast<std::uint8_t>(pixel);
        }
    ImageConverter::encode(Bitmap::fromSamples(1600, height, 3, 8, rgb), format, output, context);
}

} // namespace KilnhouseCore::Visuals
