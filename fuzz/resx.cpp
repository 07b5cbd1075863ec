// The .NET resources reader must never crash, hang or expand entities, and its entries must make
// Android strings that read again.
#include "TranslationFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto catalog = TranslationFuzz::read(data, size, "resx"))
        TranslationFuzz::readsBack(*catalog, KilnhouseCore::OutputFormat::androidStrings, "xml", false);
    return 0;
}
