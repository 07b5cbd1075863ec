/*
 * Turns PDFs and pictures into one PDF that looks like the sources but can be searched. convert
 * renders or decodes one page at a time and hands the bitmap to Builder, which runs text
 * recognition, saves the picture as a JPEG scratch file and composes the page's content stream.
 * SearchablePDFWriter collects the pages, and the output is written once after the last source, so
 * an error or a cancel before then leaves no output from here.
 */
#include "KilnhouseCore/Office/SearchablePDF.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-page.h>
#include <unicode/unistr.h>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Office/PDFConverter.h"
#include "KilnhouseCore/Office/PDFDocuments.h"
#include "KilnhouseCore/Office/SearchablePDFWriter.h"
#include "KilnhouseCore/Office/TextRecognizer.h"
#include "Platform/HexDigits.h"

namespace KilnhouseCore::SearchablePDF {
namespace {

namespace fs = std::filesystem;

// Tesseract's glyphless font: one empty glyph for every character, so any script can be searched.
fs::path glyphlessFont() {
    // An empty variable counts as unset. TextRecognizer picks its language data folder by the same
    // rule, so change both together.
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix)
        return fs::path(prefix) / "pdf.ttf";
    return "/usr/share/tesseract-ocr/5/tessdata/pdf.ttf";
}

// Every glyph of the font advances by half the font size.
constexpr double glyphAdvance = 0.5;

// Fixed notation with three decimals, since PDF numbers allow no exponent: 0.5 becomes "0.500".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// The text as big-endian UTF-16 in hexadecimal: with Identity-H and the identity ToUnicode map, the
// code units are the characters a search finds.
std::string utf16Hex(const std::string& text) {
    // Each UTF-16 unit gives four digits: "A" is 0041, while a character beyond U+FFFF becomes a
    // surrogate pair of eight digits and so counts as two glyphs.
    std::string hex;
    const icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
    for (int32_t i = 0; i < units.length(); ++i) {
        const char16_t unit = units.charAt(i);
        for (int shift = 12; shift >= 0; shift -= 4)
            hex += Platform::upperHexDigits[(unit >> shift) & 0xF];
    }
    return hex;
}

class Builder {
  public:
    // The writer reads the font here, so an unreadable font fails before a page is rendered. The
    // context is held by reference and must outlive the builder.
    explicit Builder(const ConversionContext& context) : context_(context), writer_(glyphlessFont()) {}

    // One page: the picture filling the page and, over it, each recognised line in invisible text.
    void add(const Platform::Bitmap& picture, double width, double height) {
        std::vector<TextRecognizer::Line> lines = TextRecognizer::lines(picture, context_.job.get());
        const fs::path scratch = context_.scratch("page.jpg");
        // JPEG has no alpha channel. Recognition above takes the unflattened picture because it
        // lays transparency over white itself.
        const Platform::Bitmap flat = picture.hasAlpha() ? ImageConverter::flatten(picture) : picture;
        ImageConverter::write(flat, "public.jpeg", scratch, context_.options.jpegQuality);

        // An image is drawn in a 1 × 1 square, so the matrix scales it to the page; q and Q keep
        // that scale away from the text that follows.
        std::string content = "q " + number(width) + " 0 0 " + number(height) + " 0 0 cm /Im0 Do Q\n";
        // Boxes are placed on the page's whole points, as the page's size was cut to whole numbers.
        const double boxWidth = std::floor(width);
        const double boxHeight = std::floor(height);
        for (const TextRecognizer::Line& line : lines) {
            const double w = line.width * boxWidth;
            const double h = line.height * boxHeight;
            const std::string hex = utf16Hex(line.text);
            // Boxes of a point or less are dropped, which also keeps the natural width below above
            // zero.
            if (w <= 1 || h <= 1 || hex.empty())
                continue;
            // The baseline sits 0.15 of the box height above its bottom and the font takes the
            // other 0.85. A box 20 points high gets size 17 and a baseline 3 points up.
            const double size = 0.85 * h;
            const double natural = static_cast<double>(hex.size() / 4) * glyphAdvance * size;
            // Tz stretches the line to its box in percent. Ten units at size 17 are 10 × 0.5 × 17
            // = 85 points wide, so a box of 170 points needs 200.
            const double stretch = natural > 0 ? 100.0 * w / natural : 100.0;
            // Text mode 3 neither fills nor strokes, so the words can be selected but not seen.
            content += "BT 3 Tr /F1 " + number(size) + " Tf " + number(stretch) + " Tz 1 0 0 1 " +
                       number(line.x * boxWidth) + " " + number(line.y * boxHeight + 0.15 * h) + " Tm <" + hex +
                       "> Tj ET\n";
        }

        writer_.addPage(scratch, flat.width(), flat.height(), flat.bands() >= 3, width, height, content);
        ++pages_;
    }

    int pages() const { return pages_; }

    void write(const fs::path& output) { writer_.write(output); }

  private:
    const ConversionContext& context_;
    SearchablePDFWriter writer_;
    int pages_ = 0;
};

} // namespace

void convert(std::span<const SourceInfo> sources, const fs::path& output, const ConversionContext& context) {
    Builder builder(context);
    for (std::size_t index = 0; index < sources.size(); ++index) {
        const SourceInfo& source = sources[index];
        if (source.problem)
            throw BakeError::document(*source.problem);
        if (source.family == FileFamily::pdf) {
            const std::unique_ptr<poppler::document> document = PDFDocuments::open(source.url);
            if (!document)
                throw BakeError::document("Could not open " + source.url.filename().string() + ".");
            // Page numbers count from 1 and poppler's indexes from 0, hence n - 1 below.
            for (const std::int64_t n : BakeEngine::pageNumbers(context.options.pageRange, document->pages())) {
                checkCancelled(context);
                const std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(n - 1)));
                if (!page)
                    continue;
                const PDFDocuments::Box box = PDFDocuments::uprightBox(*page);
                // A point is 1/72 inch, so 612 points render to 1700 pixels, while the page keeps
                // its size in points.
                builder.add(PDFConverter::render(*page, 200.0 / 72.0, std::nullopt), box.width, box.height);
            }
        } else {
            // Every frame of a picture; the page range is for PDFs.
            const std::int64_t frames = std::max<std::int64_t>(1, source.pageCount);
            // A page count of 0 still gives one frame. At 150 pixels per inch, 1500 pixels make a
            // page 720 points wide.
            for (std::int64_t frame = 0; frame < frames; ++frame) {
                checkCancelled(context);
                const Platform::Bitmap picture = ImageConverter::decode(source, std::nullopt, frame, context.job);
                builder.add(picture, picture.width() * 72.0 / 150.0, picture.height() * 72.0 / 150.0);
            }
        }
        // The last tenth is left for writing the file; with two sources the steps are 0.45 and
        // 0.9.
        PDFConverter::reportProgress(context, 0.9 * static_cast<double>(index + 1) / static_cast<double>(sources.size()));
    }
    // Reached with no sources, or when no page was selected or could be created.
    if (builder.pages() == 0)
        throw BakeError::document("There were no pages to read.");
    builder.write(output);
}

} // namespace KilnhouseCore::SearchablePDF
