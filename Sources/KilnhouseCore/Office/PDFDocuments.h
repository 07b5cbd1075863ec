#pragma once

#include <filesystem>
#include <memory>

namespace poppler {
class document;
class page;
} // namespace poppler

// Opening PDFs for pages and text with poppler; PDFStructure reads their structure.
namespace KilnhouseCore::PDFDocuments {

// The document unlocked with the empty password; null when it can't be opened or stays locked.
std::unique_ptr<poppler::document> open(const std::filesystem::path& path);

// The crop box in points, width and height exchanged for a page turned by 90 or 270 degrees.
struct Box {
    double width = 0;
    double height = 0;
};
Box uprightBox(const poppler::page& page);

} // namespace KilnhouseCore::PDFDocuments
