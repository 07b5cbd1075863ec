#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"

namespace KilnhouseCore {

// Qt's text classes are reentrant and the PDF writer paints on any thread: printing runs on the caller's.
void DocumentConverter::printPDF(const Platform::AttributedText& text, const std::filesystem::path& url) {
    if (!text.printPDF(url))
        throw BakeError::document("Could not save " + url.filename().string() + ".");
}

// Stand-in until HTML import lands: the batch fails with a plain sentence instead of a broken file.
void DocumentConverter::printHTML(std::string_view, const std::filesystem::path&, const std::filesystem::path&) {
    throw BakeError::document("Printing tables as PDF isn't supported yet.");
}

} // namespace KilnhouseCore
