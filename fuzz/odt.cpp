// Any OpenDocument text reads or ends in the one sentence; what reads is written as a Word document of
// ours, which always reads back.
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
    fuzzRead(file, DocumentConverter::readODT);
    return 0;
}
