// Any OpenDocument text reads or ends in the one sentence; what reads is written as a Word document of
// ours, which always reads back.
#include <cstdlib>
#include <fstream>

#include "KilnhouseCore/Documents/OfficeDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "OfficeFuzz.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::ensureGuiApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<Packaging::Entry> fixed = {
        {"mimetype", "application/vnd.oasis.opendocument.text"}, {"Pictures/p.png", fuzzPNG}};
    const auto file = fuzzPackage(data, size, "odt", {"content.xml", "styles.xml", "meta.xml"}, fixed);
    Platform::AttributedText text;
    try {
        text = DocumentConverter::readODT(file);
    } catch (const BakeError& error) {
        if (error.errorDescription() != "input.odt couldn't be read as a document.")
            std::abort();
        return 0;
    }
    const auto ours = scratchFolder() / "ours.docx";
    std::filesystem::remove(ours);
    DocumentConverter::writeDOCX(text, ours, text.title());
    (void)DocumentConverter::readDOCX(ours).blocks();
    return 0;
}
