/*
 * Builds a PDF in memory with qpdf, one picture and one content stream per page, and saves it at
 * the end. The constructor must succeed first, as it creates the empty document and the one font
 * object that the pages share. addPage only registers a JPEG's path; its bytes are pulled through
 * FileData while write runs, so memory use doesn't grow with the pictures.
 */
#include "KilnhouseCore/Office/SearchablePDFWriter.h"

// qpdf's own smart pointers give way to std::shared_ptr.
#define POINTERHOLDER_TRANSITION 4

#include <fstream>
#include <iterator>
#include <vector>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "KilnhouseCore/Engine/BakeError.h"

namespace KilnhouseCore {
namespace {

namespace fs = std::filesystem;

// A page picture waits in its scratch file until the writer asks for it.
class FileData : public QPDFObjectHandle::StreamDataProvider {
  public:
    explicit FileData(fs::path file) : file_(std::move(file)) {}
    // Called by qpdf when it needs the stream's bytes. The file is copied in blocks of 64 KiB, and
    // finish must follow the last block so that the pipeline can flush and close.
    void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override {
        std::ifstream in(file_, std::ios::binary);
        std::vector<char> buffer(1 << 16);
        while (in) {
            // The last read usually comes up short and sets the fail state, so gcount decides how
            // much to pass on before the loop ends.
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

} // namespace

// Keeps the qpdf types out of the header. The font handle belongs to this pdf and can't be used
// with another.
struct SearchablePDFWriter::Document {
    QPDF pdf;
    QPDFObjectHandle font;
};

SearchablePDFWriter::SearchablePDFWriter(const fs::path& glyphlessFont) : document_(std::make_unique<Document>()) {
    QPDF& pdf = document_->pdf;
    // The document must exist before streams and indirect objects can be added to it.
    pdf.emptyPDF();
    std::ifstream in(glyphlessFont, std::ios::binary);
    const std::string fontBytes{std::istreambuf_iterator<char>(in), {}};
    // A missing file and an empty one both end here, as neither yields a byte.
    if (fontBytes.empty())
        throw BakeError::document("Could not create the PDF.");
    QPDFObjectHandle fontFile = QPDFObjectHandle::newStream(&pdf, fontBytes);
    // Length1 is the size of the TrueType program before compression, which PDF requires for an
    // embedded font of this kind.
    fontFile.getDict().replaceKey("/Length1", QPDFObjectHandle::newInteger(static_cast<long long>(fontBytes.size())));
    // Every character id draws glyph 1, the font's one empty glyph.
    std::string map(131072, '\0');
    // The map holds two bytes for each id, high byte first: 65,536 × 2 = 131,072. Setting the odd
    // positions to 1 makes each entry 00 01.
    for (std::size_t i = 1; i < map.size(); i += 2)
        map[i] = 1;
    QPDFObjectHandle toGID = QPDFObjectHandle::newStream(&pdf, map);
    // The single range maps each code to itself, so <0041> reads back as "A" and a surrogate pair
    // as its two units.
    QPDFObjectHandle toUnicode = QPDFObjectHandle::newStream(
        &pdf, "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
              "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
              "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\n"
              "endcodespacerange\n1 beginbfrange\n<0000> <FFFF> <0000>\nendbfrange\nendcmap\n"
              "CMapName currentdict /CMap defineresource pop\nend\nend\n");
    QPDFObjectHandle descriptor = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /FontDescriptor /FontName /GlyphLessFont /Flags 5 /FontBBox [0 0 500 1000] /ItalicAngle 0 "
        "/Ascent 1000 /Descent 0 /CapHeight 1000 /StemV 80 >>"));
    descriptor.replaceKey("/FontFile2", fontFile);
    // DW is the default width in thousandths of the font size. The 500 here is the 0.5 that
    // SearchablePDF.cpp uses to stretch lines, so the two must change together.
    QPDFObjectHandle cidFont = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /GlyphLessFont "
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 500 >>"));
    cidFont.replaceKey("/FontDescriptor", descriptor);
    cidFont.replaceKey("/CIDToGIDMap", toGID);
    // A reference, so the assignment below fills the document's own handle, which addPage reads
    // later.
    QPDFObjectHandle& font = document_->font;
    font = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type0 /BaseFont /GlyphLessFont /Encoding /Identity-H >>"));
    font.replaceKey("/DescendantFonts", QPDFObjectHandle::newArray({cidFont}));
    font.replaceKey("/ToUnicode", toUnicode);
}

// Defined here because unique_ptr needs the complete Document to delete it.
SearchablePDFWriter::~SearchablePDFWriter() = default;

void SearchablePDFWriter::addPage(const fs::path& jpeg, int pixelWidth, int pixelHeight, bool colour, double width,
                                  double height, const std::string& content) {
    QPDF& pdf = document_->pdf;
    QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf);
    // The DCTDecode name tells qpdf and viewers that the bytes are already JPEG data; the null
    // means no decode parameters.
    image.replaceStreamData(std::make_shared<FileData>(jpeg), QPDFObjectHandle::newName("/DCTDecode"),
                            QPDFObjectHandle::newNull());
    QPDFObjectHandle dict = image.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(pixelWidth));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(pixelHeight));
    // The colour space has to match the number of components in the JPEG, three or one, so the
    // caller derives the flag from the bitmap it encoded.
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(colour ? "/DeviceRGB" : "/DeviceGray"));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));

    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page >>"));
    page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, width, height)));
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Im0", image);
    QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
    // The font is an indirect object, so each page stores a reference and the font data is written
    // once.
    fonts.replaceKey("/F1", document_->font);
    resources.replaceKey("/XObject", xobjects);
    resources.replaceKey("/Font", fonts);
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    // False appends the page after the existing ones, so pages come out in the order of the calls.
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
}

void SearchablePDFWriter::write(const fs::path& output) {
    try {
        QPDFWriter writer(document_->pdf, output.c_str());
        // Packs objects that aren't streams into compressed object streams, which makes the file
        // smaller.
        writer.setObjectStreamMode(qpdf_o_generate);
        // The JPEG files are read during this call, so they must still exist. Errors from opening
        // the output, from qpdf and from a picture's provider all turn into the same message
        // below.
        writer.write();
    } catch (const std::exception&) {
        throw BakeError::document("Could not create the PDF.");
    }
}

} // namespace KilnhouseCore
