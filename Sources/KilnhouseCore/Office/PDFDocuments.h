#pragma once

#include <filesystem>
#include <memory>

namespace poppler {
class document;
class page;
} // namespace poppler
class QPDF;
class ClosedFileInputSource;

// Opening PDFs for the PDF work: poppler for pages and text, qpdf for structure.
namespace KilnhouseCore::PDFDocuments {

// The document unlocked with the empty password; null when it can't be opened or stays locked.
std::unique_ptr<poppler::document> open(const std::filesystem::path& url);

// The structure of the file, read through an input that reopens the file only while reading, so that
// many open documents hold no descriptors; null when it can't be parsed.
// When `input` is given, the file stays open until the caller lets it close (`stayOpen(false)`), so
// that pages are copied without reopening it for every object.
std::unique_ptr<QPDF> openStructure(const std::filesystem::path& url,
                                    std::shared_ptr<ClosedFileInputSource>* input = nullptr);

// The crop box in points, width and height exchanged for a page turned by 90 or 270 degrees.
struct Box {
    double width = 0;
    double height = 0;
};
Box uprightBox(const poppler::page& page);

} // namespace KilnhouseCore::PDFDocuments
