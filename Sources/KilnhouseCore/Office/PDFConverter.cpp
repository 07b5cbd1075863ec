/*
 * Turns PDF pages into pictures, SVG or text, and joins PDFs and pictures into one PDF. Bitmaps
 * and text go through poppler's C++ interface, with renderSize fixing the pixel size before render
 * draws; SVG goes through the GLib interface, which can draw onto a cairo surface. Text is pulled
 * page by page by eachPageText, which falls back to recognising a rendered picture, and is then
 * either streamed to a plain text file or collected for DocumentConverter. Page numbers are
 * one-based here and lowered by one at the library calls.
 */
#include "KilnhouseCore/Office/PDFConverter.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cairo-svg.h>
#include <cairo.h>
#include <glib.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <poppler.h>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Office/PDFDocuments.h"
#include "KilnhouseCore/Office/PDFStructure.h"
#include "KilnhouseCore/Office/TextRecognizer.h"
#include "Platform/AttributedText.h"
#include "Platform/NewFile.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::PDFConverter {
namespace {

namespace fs = std::filesystem;

std::string fileName(const Path& path) {
    return path.filename().string();
}

// Empty text counts as blank. Only ASCII white space is tested, so a page holding just a no-break
// space counts as having text.
bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

// The text of one page in reading order, page breaks as line breaks and trailing blanks dropped.
std::string layoutText(const poppler::page& page) {
    // An empty rectangle asks poppler for the whole page.
    const poppler::byte_array bytes = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(bytes.begin(), bytes.end());
    // Done before the trimming, so that a form feed at the end of the page is dropped as well.
    std::replace(text.begin(), text.end(), '\f', '\n');
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Each chosen page's text in order, handed over with whether it was recognised from the page's
// picture; pages whose own text is blank are recognised instead, pages with no text skipped.
void eachPageText(const poppler::document& document, const std::vector<std::int64_t>& numbers,
                  const ConversionContext& context, const std::function<void(std::string&&, bool)>& take) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        checkCancelled(context);
        // A page that can't be created is passed over without an error, so one bad page doesn't
        // lose the text of the others.
        const std::unique_ptr<poppler::page> page(document.create_page(static_cast<int>(numbers[i] - 1)));
        if (!page)
            continue;
        // The reading-order text holds the same characters as the page's own text, so it alone tells
        // whether the page has any.
        std::string text = layoutText(*page);
        if (isBlank(text)) {
            // The scale is pixels per point, so this asks for 200 dpi: a page of 612 by 792 points
            // becomes 1700 by 2200 pixels unless renderSize's own limits shrink it.
            std::string recognised =
                TextRecognizer::recognize(render(*page, 200.0 / 72.0, std::nullopt), context.job.get());
            // A page with nothing recognised never reaches the caller, so it adds no separator to
            // the output either.
            if (!recognised.empty())
                take(std::move(recognised), true);
        } else {
            take(std::move(text), false);
        }
        // The last twentieth is left for the caller's writing. With four pages, the first one
        // reports 0.2375.
        reportProgress(context, 0.95 * static_cast<double>(i + 1) / static_cast<double>(numbers.size()));
    }
}

// A page's text as a plain-text output holds it: no carriage returns, line and paragraph separators
// (U+2028, U+2029) as line feeds, invalid UTF-8 replaced.
std::string plainLines(std::string text) {
    // Must come before the byte scan below: in valid UTF-8 the three separator bytes can only be
    // one whole character.
    if (!Platform::isValidUTF8(text))
        text = Platform::lossyUTF8(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r')
            continue;
        // Near the end compare() sees fewer than two bytes and simply differs; the length test
        // then guards the read of the third byte.
        if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += '\n';
            // Together with the loop's own step this passes all three bytes of the separator.
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Plain text written page by page as it is read, so that neither the text nor a document of it is held.
void writePlainText(const poppler::document& document, const std::vector<std::int64_t>& numbers,
                    const Path& output, const std::string& name, const ConversionContext& context) {
    Platform::NewFile file(output);
    std::string pending;
    // Two separate facts: started says a page was handed over, so a separator is due; found says
    // some page held more than white space, which recognised text need not.
    bool started = false;
    bool found = false;
    eachPageText(document, numbers, context, [&](std::string&& text, bool) {
        found = found || !isBlank(text);
        if (started)
            pending += "\n\n";
        started = true;
        pending += plainLines(std::move(text));
        // Flushes once a mebibyte has gathered. The test follows the append, so the buffer can
        // exceed that by one page's text.
        if (pending.size() >= (1 << 20)) {
            file.write(pending);
            pending.clear();
        }
    });
    if (!found)
        throw BakeError::document("No text was found in " + name + ".");
    file.write(pending);
    file.finish();
}

} // namespace

// The scale is only ever lowered. For 612 by 792 points, scale 2 and an edge limit of 1000, it
// drops to 1000 / 792, about 1.263, giving 773 by 1000 pixels if the general limits allow that.
RenderSize renderSize(double width, double height, double scale, std::optional<std::int64_t> maxEdge) {
    // Written as negated comparisons so that NaN fails too.
    if (!(width >= 1) || !(height >= 1))
        throw BakeError::image("A page has no visible area.");
    double s = scale;
    const double longest = std::max(width, height);
    // A requested edge above maxRenderEdge is ignored in favour of that limit.
    if (maxEdge && *maxEdge <= maxRenderEdge)
        s = std::min(s, static_cast<double>(*maxEdge) / longest);
    else
        s = std::min(s, static_cast<double>(maxRenderEdge) / longest);
    // Area grows with the square of the scale, hence the square root: a page at four times the
    // pixel limit has its scale halved.
    const double area = width * height * s * s;
    if (area > maxRenderPixels)
        s *= std::sqrt(maxRenderPixels / area);
    RenderSize size{width, height, 0, 0, s};
    // A very thin page can round to zero pixels; at least one is kept so that the bitmap stays
    // valid.
    size.pixelWidth = std::max(1, static_cast<int>(std::round(width * s)));
    size.pixelHeight = std::max(1, static_cast<int>(std::round(height * s)));
    return size;
}

Platform::Bitmap render(const poppler::page& page, double scale, std::optional<std::int64_t> maxEdge) {
    const PDFDocuments::Box box = PDFDocuments::uprightBox(page);
    const RenderSize size = renderSize(box.width, box.height, scale, maxEdge);

    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_paper_color(0xffffffff);
    renderer.set_image_format(poppler::image::format_bgr24);
    // One resolution for both axes; the slice cuts the exact rounded size out of the page.
    const double dpi = size.scale * 72.0;
    const poppler::image image =
        renderer.render_page(&page, dpi, dpi, 0, 0, size.pixelWidth, size.pixelHeight, poppler::rotate_0);
    if (!image.is_valid() || image.width() < 1 || image.height() < 1)
        throw BakeError::image("Could not render the page.");

    // The returned image may differ in size from the request, so the copy covers only what both
    // have; the rest keeps the white fill.
    const int width = std::min(image.width(), size.pixelWidth);
    const int height = std::min(image.height(), size.pixelHeight);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(size.pixelWidth) * size.pixelHeight * 3, 0xFF);
    const char* data = image.const_data();
    for (int y = 0; y < height; ++y) {
        // Rows are stepped by the image's own stride, which may include padding beyond three bytes
        // a pixel.
        const auto* row = reinterpret_cast<const std::uint8_t*>(data + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row());
        std::uint8_t* out = rgb.data() + static_cast<std::size_t>(y) * size.pixelWidth * 3;
        for (int x = 0; x < width; ++x) {
            // Swaps the first and third bytes, since the renderer delivers blue first and the
            // bitmap takes red first.
            out[x * 3] = row[x * 3 + 2];
            out[x * 3 + 1] = row[x * 3 + 1];
            out[x * 3 + 2] = row[x * 3];
        }
    }
    return Platform::Bitmap::fromSamples(size.pixelWidth, size.pixelHeight, 3, 8, rgb);
}

// Zero, negative and NaN fractions report as 0 and larger ones stop at 1. Without a job nothing
// happens.
void reportProgress(const ConversionContext& context, double fraction) {
    if (context.job)
        context.job->report(fraction > 0 ? std::min(1.0, fraction) : 0.0);
}

void combine(std::span<const SourceInfo> sources, const Path& output, const ConversionContext& context) {
    PDFStructure::Combination merged;
    // Handed to addPages so that a cancel can also take effect inside a long PDF.
    const auto checkpoint = [&] { checkCancelled(context); };
    for (const SourceInfo& source : sources) {
        checkCancelled(context);
        if (source.problem)
            throw BakeError::document(*source.problem);
        if (source.family == FileFamily::pdf) {
            // The range is resolved against each PDF's own page count, not against the merged
            // total.
            const auto choose = [&](std::int64_t count) {
                return BakeEngine::pageNumbers(context.options.pageRange, count);
            };
            merged.addPages(source.url, choose, checkpoint);
            continue;
        }
        // Sources with fewer than two pages, or an unknown count of zero, give their single page
        // whatever the range says.
        const std::vector<std::int64_t> numbers =
            source.pageCount < 2 ? std::vector<std::int64_t>{1}
                                 : BakeEngine::pageNumbers(context.options.pageRange, source.pageCount);
        for (const std::int64_t n : numbers) {
            checkCancelled(context);
            const Path scratch = context.scratch("page.pdf");
            {
                // The inner block frees the decoded bitmap before the scratch page is merged.
                const Platform::Bitmap picture =
                    ImageConverter::decode(source, context.options.maxPixelSize, n - 1, context.job);
                ImageConverter::encode(picture, OutputFormat::pdf, scratch, context);
            }
            if (!merged.addOnlyPage(scratch))
                throw BakeError::document("Could not add " + fileName(source.url) + ".");
        }
    }
    // Reached when there are no sources or the ranges chose nothing.
    if (merged.empty())
        throw BakeError::document("There are no pages to save.");
    // Output is written only after every source was added, so a failure or cancel above leaves no
    // merged file.
    merged.write(output);
}

void renderPages(const SourceInfo& source, std::span<const std::int64_t> pages, std::span<const Path> outputs,
                 OutputFormat format, const ConversionContext& context) {
    if (source.problem)
        throw BakeError::image(*source.problem);
    const std::unique_ptr<poppler::document> document = PDFDocuments::open(source.url);
    if (!document)
        throw BakeError::image("Could not open " + fileName(source.url) + ".");
    const double scale = static_cast<double>(context.options.pdfDPI) / 72.0;
    // Pages and outputs pair up by index; extras on either side are ignored.
    const std::size_t count = std::min(pages.size(), outputs.size());
    for (std::size_t i = 0; i < count; ++i) {
        checkCancelled(context);
        const std::int64_t n = pages[i];
        // The range is tested in 64 bits before the narrowing cast. Unlike svgPages, a page out of
        // range is an error here.
        const std::unique_ptr<poppler::page> page =
            n >= 1 && n <= document->pages() ? std::unique_ptr<poppler::page>(document->create_page(static_cast<int>(n - 1)))
                                             : nullptr;
        if (!page)
            throw BakeError::image("Page " + std::to_string(n) + " of " + fileName(source.url) + " can't be read.");
        ImageConverter::encode(render(*page, scale, context.options.maxPixelSize), format, outputs[i], context);
        reportProgress(context, 0.999 * static_cast<double>(i + 1) / static_cast<double>(pages.size()));
    }
}

void extractText(const SourceInfo& source, const Path& output, OutputFormat format,
                 const ConversionContext& context) {
    const std::unique_ptr<poppler::document> document = PDFDocuments::open(source.url);
    if (!document)
        throw BakeError::document("Could not open " + fileName(source.url) + ".");
    const std::vector<std::int64_t> numbers = BakeEngine::pageNumbers(context.options.pageRange, document->pages());
    // Plain text is streamed; the other formats need the whole styled text in memory for the
    // writer.
    if (format == OutputFormat::txt)
        return writePlainText(*document, numbers, output, fileName(source.url), context);
    Platform::AttributedText collected;
    bool first = true;
    eachPageText(*document, numbers, context, [&](std::string&& text, bool recognised) {
        if (!first)
            collected.appendText("\n\n");
        first = false;
        if (recognised) {
            Platform::CharacterStyle body;
            body.pointSize = 12;
            collected.appendText(text, body);
        } else {
            collected.appendText(text);
        }
    });
    // Tested before the writer is called, so a document without text produces no output file.
    if (isBlank(collected.plainText()))
        throw BakeError::document("No text was found in " + fileName(source.url) + ".");
    DocumentConverter::write(collected, format, output, BakeEngine::baseStem(source.url), context.job.get());
}

void svgPages(const SourceInfo& source, std::span<const std::int64_t> pages, std::span<const Path> outputs,
              const ConversionContext& context) {
    GError* error = nullptr;
    // The GLib interface opens URIs, and one can only be made from an absolute path. A failed
    // conversion gives null and ends in the same error as a failed open.
    gchar* uri = g_filename_to_uri(fs::absolute(source.url).c_str(), nullptr, nullptr);
    PopplerDocument* document = uri ? poppler_document_new_from_file(uri, "", &error) : nullptr;
    g_free(uri);
    if (error)
        g_error_free(error);
    if (!document)
        throw BakeError::document("Could not open " + fileName(source.url) + ".");
    // Releases the document on every way out, including a cancel thrown inside the loop.
    const std::unique_ptr<PopplerDocument, void (*)(gpointer)> owner(document, g_object_unref);

    const int count = poppler_document_get_n_pages(document);
    const std::size_t pairs = std::min(pages.size(), outputs.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        checkCancelled(context);
        const std::int64_t n = pages[i];
        // A page out of range is skipped, and its output path gets no file.
        if (n < 1 || n > count)
            continue;
        PopplerPage* page = poppler_document_get_page(document, static_cast<int>(n - 1));
        if (!page)
            continue;
        const std::unique_ptr<PopplerPage, void (*)(gpointer)> pageOwner(page, g_object_unref);
        double width = 0;
        double height = 0;
        poppler_page_get_size(page, &width, &height); // upright, in points
        // On failure cairo returns a surface in an error state, not null, and later calls on it do
        // nothing, so one status check at the end is enough.
        cairo_surface_t* surface = cairo_svg_surface_create(outputs[i].c_str(), width, height);
        cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_PT);
        cairo_t* cr = cairo_create(surface);
        poppler_page_render_for_printing(page, cr);
        cairo_show_page(cr);
        cairo_destroy(cr);
        // Finishing flushes the remaining output, so the status is read after it to catch late
        // write errors, and before the surface is destroyed.
        cairo_surface_finish(surface);
        const cairo_status_t status = cairo_surface_status(surface);
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
            std::error_code ignored;
            // Removes the partial file. The error code form doesn't throw, so a failed removal
            // can't replace the error reported next.
            fs::remove(outputs[i], ignored);
            throw BakeError::document("Page " + std::to_string(n) + " couldn't be prepared.");
        }
    }
}

} // namespace KilnhouseCore::PDFConverter
