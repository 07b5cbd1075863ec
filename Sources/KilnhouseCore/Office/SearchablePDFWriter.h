#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace KilnhouseCore {

// The file of a searchable PDF: pages showing a picture with text drawn over it in a glyphless font.
// qpdf builds it, compiled as C++17 like PDFStructure, and this header names no qpdf type.
class SearchablePDFWriter {
  public:
    // The font is a TrueType file whose glyph 1 is empty; every character id draws it, the codes are
    // big-endian UTF-16 (Identity-H) and an identity ToUnicode map gives them back to a search.
    // "Could not create the PDF." when the font can't be read.
    explicit SearchablePDFWriter(const std::filesystem::path& glyphlessFont);
    ~SearchablePDFWriter();
    SearchablePDFWriter(const SearchablePDFWriter&) = delete;
    SearchablePDFWriter& operator=(const SearchablePDFWriter&) = delete;

    // A page of width × height points whose content stream draws the JPEG file as /Im0 and shows text
    // in /F1. The file is read only when the document is written, so it must stay until then.
    void addPage(const std::filesystem::path& jpeg, int pixelWidth, int pixelHeight, bool colour, double width,
                 double height, const std::string& content);

    // "Could not create the PDF."
    void write(const std::filesystem::path& output);

  private:
    struct Document;
    std::unique_ptr<Document> document_;
};

} // namespace KilnhouseCore
