#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"

namespace KilnhouseCore {

// Qt's text classes are reentrant and the PDF writer paints on any thread: printing runs on the caller's.
void DocumentConverter::printPDF(const Platform::AttributedText& text, const std::filesystem::path& path,
                                 bool tablePage) {
    if (!text.printPDF(path, tablePage))
        throw BakeError::document("Could not save " + path.filename().string() + ".");
}

} // namespace KilnhouseCore
