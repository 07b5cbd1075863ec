// Any Word package reads or ends in the one sentence; what reads is written as a Word document of ours,
// which always reads back.
#include "OfficeFuzz.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::ensureGuiApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<Packaging::Entry> fixed = {
        {"word/_rels/document.xml.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"s\" Type=\"x/styles\" Target=\"styles.xml\"/>"
         "<Relationship Id=\"n\" Type=\"x/numbering\" Target=\"numbering.xml\"/>"
         "<Relationship Id=\"p\" Type=\"x/image\" Target=\"media/p.png\"/>"
         "<Relationship Id=\"h\" Type=\"x/hyperlink\" Target=\"https://example.org/\" "
         "TargetMode=\"External\"/>"
         "</Relationships>"},
        {"word/media/p.png", fuzzPNG}};
    const auto file = fuzzPackage(data, size, "docx",
                                  {"word/document.xml", "word/styles.xml", "word/numbering.xml"}, fixed);
    fuzzRead(file, DocumentConverter::readDOCX);
    return 0;
}
