// Any deck gives an order of its own slide parts, and its text or the one "has no slides." sentence.
#include <algorithm>

#include "OfficeFuzz.h"
#include "KilnhouseCore/Office/PPTX.h"
#include "KilnhouseCore/Office/OfficeZip.h"

using namespace KilnhouseCore;

// Sets up the GUI application once before any input, then builds a deck from each input and checks
// its slide order and text. Both checks read the same package file.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::ensureGuiApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = fuzzPackage(data, size, "pptx",
                                  {"ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
                                   "ppt/slides/slide1.xml", "ppt/slides/slide2.xml"},
                                  {});
    const auto order = PPTX::slideOrder(file, nullptr);
    const auto names = OfficeZip::entries(file, nullptr);
    // An order naming a slide that the package listing lacks is a failure; an empty order passes.
    for (const auto& slide : order)
        if (std::find(names.begin(), names.end(), slide) == names.end())
            std::abort();
    try {
        (void)PPTX::text(file, nullptr).plainText();
    } catch (const BakeError& error) {
        // The sentence must match exactly, file name included, so any other BakeError aborts.
        if (error.errorDescription() != file.filename().string() + " has no slides.")
            std::abort();
    }
    return 0;
}
