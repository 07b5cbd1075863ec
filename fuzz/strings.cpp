// The .strings reader must never crash or hang, and what it reads must write back as .strings that
// reads as the same keys and texts.
#include "TranslationFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto catalog = TranslationFuzz::read(data, size, "strings"))
        TranslationFuzz::readsBack(*catalog, KilnhouseCore::OutputFormat::appleStrings, "strings", true);
    return 0;
}
