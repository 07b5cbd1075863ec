#include "KilnhouseCore/Office/SearchablePDF.h"

// qpdf's own smart pointers give way to std::shared_ptr.
#define POINTERHOLDER_TRANSITION 4

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-page.h>
// qpdf 11.3's JSON.hh holds a vector of its own incomplete class, which clang refuses in C++20
// (libstdc++'s constexpr vector destructor); the clang (fuzz) build leaves qpdf's parts out.
#if !defined(__clang__)
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#endif
#include <unicode/unistr.h>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Office/PDFConverter.h"
#include "KilnhouseCore/Office/PDFDocuments.h"
#include "KilnhouseCore/Office/TextRecognizer.h"

namespace KilnhouseCore::SearchablePDF {
namespace {

namespace fs = std::filesystem;

// Tesseract's glyphless font: one empty glyph for every character, so any script can be searched.
fs::path glyphlessFont() {
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix)
        return fs::path(prefix) / "pdf.ttf";
    return "/usr/share/tesseract-ocr/5/tessdata/pdf.ttf";
}

// Every glyph of the font advances by half the font size.
constexpr double glyphAdvance = 0.5;

#if !defined(__clang__)
// A page picture waits in its scratch file until the writer asks for it.
class FileData : public QPDFObjectHandle::StreamDataProvider {
  public:
    explicit FileData(fs::path file) : file_(std::move(file)) {}
    void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override {
        std::ifstream in(file_, std::ios::binary);
        std::vector<char> buffer(1 << 16);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const std::streamsize got = in.gcount();
            if (got > 0)
                pipeline->write(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<size_t>(got));
        }
        pipeline->finish();
    }

  private:
    fs::path file_;
};

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// The text as big-endian UTF-16 in hexadecimal: with Identity-H and the identity ToUnicode map, the
// code units are the characters a search finds.
std::string utf16Hex(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    const icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
    for (int32_t i = 0; i < units.length(); ++i) {
        const char16_t unit = units.charAt(i);
        for (int shift = 12; shift >= 0; shift -= 4)
            hex += digits[(unit >> shift) & 0xF];
    }
    return hex;
}

class Builder {
  public:
    explicit Builder(const ConversionContext& context) : context_(context) {
        pdf_.emptyPDF();
        std::ifstream in(glyphlessFont(), std::ios::binary);
        const std::string fontBytes{std::istreambuf_iterator<char>(in), {}};
        if (fontBytes.empty())
            throw BakeError::document("Could not create the PDF.");
        QPDFObjectHandle fontFile = QPDFObjectHandle::newStream(&pdf_, fontBytes);
        fontFile.getDict().replaceKey("/Length1", QPDFObjectHandle::newInteger(static_cast<long long>(fontBytes.size())));
        // Every character id draws glyph 1, the font's one empty glyph.
        std::string map(131072, '\0');
        for (std::size_t i = 1; i < map.size(); i += 2)
            map[i] = 1;
        QPDFObjectHandle toGID = QPDFObjectHandle::newStream(&pdf_, map);
        QPDFObjectHandle toUnicode = QPDFObjectHandle::newStream(
            &pdf_, "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                   "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                   "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\n"
                   "endcodespacerange\n1 beginbfrange\n<0000> <FFFF> <0000>\nendbfrange\nendcmap\n"
                   "CMapName currentdict /CMap defineresource pop\nend\nend\n");
        QPDFObjectHandle descriptor = pdf_.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /FontDescriptor /FontName /GlyphLessFont /Flags 5 /FontBBox [0 0 500 1000] /ItalicAngle 0 "
            "/Ascent 1000 /Descent 0 /CapHeight 1000 /StemV 80 >>"));
        descriptor.replaceKey("/FontFile2", fontFile);
        QPDFObjectHandle cidFont = pdf_.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /GlyphLessFont "
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 500 >>"));
        cidFont.replaceKey("/FontDescriptor", descriptor);
        cidFont.replaceKey("/CIDToGIDMap", toGID);
        font_ = pdf_.makeIndirectObject(
            QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type0 /BaseFont /GlyphLessFont /Encoding /Identity-H >>"));
        font_.replaceKey("/DescendantFonts", QPDFObjectHandle::newArray({cidFont}));
        font_.replaceKey("/ToUnicode", toUnicode);
    }

    // One page: the picture filling the page and, over it, each recognised line in invisible text.
    void add(const Platform::Bitmap& picture, double width, double height) {
        std::vector<TextRecognizer::Line> lines = TextRecognizer::lines(picture, context_.job.get());
        const fs::path scratch = context_.scratch("page.jpg");
        const Platform::Bitmap flat = picture.hasAlpha() ? ImageConverter::flatten(picture) : picture;
        ImageConverter::write(flat, "public.jpeg", scratch, context_.options.jpegQuality);

        QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf_);
        image.replaceStreamData(std::make_shared<FileData>(scratch), QPDFObjectHandle::newName("/DCTDecode"),
                                QPDFObjectHandle::newNull());
        QPDFObjectHandle dict = image.getDict();
        dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
        dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
        dict.replaceKey("/Width", QPDFObjectHandle::newInteger(flat.width()));
        dict.replaceKey("/Height", QPDFObjectHandle::newInteger(flat.height()));
        dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(flat.bands() >= 3 ? "/DeviceRGB" : "/DeviceGray"));
        dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));

        std::string content = "q " + number(width) + " 0 0 " + number(height) + " 0 0 cm /Im0 Do Q\n";
        // Boxes are placed on the page's whole points, as the page's size was cut to whole numbers.
        const double boxWidth = std::floor(width);
        const double boxHeight = std::floor(height);
        for (const TextRecognizer::Line& line : lines) {
            const double w = line.width * boxWidth;
            const double h = line.height * boxHeight;
            const std::string hex = utf16Hex(line.text);
            if (w <= 1 || h <= 1 || hex.empty())
                continue;
            const double size = 0.85 * h;
            const double natural = static_cast<double>(hex.size() / 4) * glyphAdvance * size;
            const double stretch = natural > 0 ? 100.0 * w / natural : 100.0;
            content += "BT 3 Tr /F1 " + number(size) + " Tf " + number(stretch) + " Tz 1 0 0 1 " +
                       number(line.x * boxWidth) + " " + number(line.y * boxHeight + 0.15 * h) + " Tm <" + hex +
                       "> Tj ET\n";
        }

        QPDFObjectHandle page = pdf_.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page >>"));
        page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, width, height)));
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
        xobjects.replaceKey("/Im0", image);
        QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
        fonts.replaceKey("/F1", font_);
        resources.replaceKey("/XObject", xobjects);
        resources.replaceKey("/Font", fonts);
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf_, content));
        QPDFPageDocumentHelper(pdf_).addPage(QPDFPageObjectHelper(page), false);
        ++pages_;
    }

    int pages() const { return pages_; }

    void write(const fs::path& output) {
        try {
            QPDFWriter writer(pdf_, output.c_str());
            writer.setObjectStreamMode(qpdf_o_generate);
            writer.write();
        } catch (const std::exception&) {
            throw BakeError::document("Could not create the PDF.");
        }
    }

  private:
    const ConversionContext& context_;
    QPDF pdf_;
    QPDFObjectHandle font_;
    int pages_ = 0;
};

void checkCancelled(const ConversionContext& context) {
    if (context.job && context.job->isCancelled())
        throw BakeError::cancelled();
}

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
            for (const std::int64_t n : BakeEngine::pageNumbers(context.options.pageRange, document->pages())) {
                checkCancelled(context);
                const std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(n - 1)));
                if (!page)
                    continue;
                const PDFDocuments::Box box = PDFDocuments::uprightBox(*page);
                builder.add(PDFConverter::render(*page, 200.0 / 72.0, std::nullopt), box.width, box.height);
            }
        } else {
            // Every frame of a picture; the page range is for PDFs.
            const std::int64_t frames = std::max<std::int64_t>(1, source.pageCount);
            for (std::int64_t frame = 0; frame < frames; ++frame) {
                checkCancelled(context);
                const Platform::Bitmap picture = ImageConverter::decode(source, std::nullopt, frame, context.job);
                builder.add(picture, picture.width() * 72.0 / 150.0, picture.height() * 72.0 / 150.0);
            }
        }
        PDFConverter::reportProgress(context, 0.9 * static_cast<double>(index + 1) / static_cast<double>(sources.size()));
    }
    if (builder.pages() == 0)
        throw BakeError::document("There were no pages to read.");
    builder.write(output);
}
#else
} // namespace

void convert(std::span<const SourceInfo>, const fs::path&, const ConversionContext&) {
    throw BakeError::document("Could not create the PDF.");
}
#endif


} // namespace KilnhouseCore::SearchablePDF
