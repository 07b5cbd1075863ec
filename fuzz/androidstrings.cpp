// The Android resources reader must never crash, hang or expand entities, and what it reads must
// write back as resources that read again with as many strings.
#include "TranslationFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto catalog = TranslationFuzz::read(data, size, "xml"))
        TranslationFuzz::readsBack(*catalog, KilnhouseCore::OutputFormat::androidStrings, "xml", false);
    return 0;
}
