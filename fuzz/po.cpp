// The gettext reader must never crash or hang, and what it reads must write back as a .po file that
// reads as the same keys and texts.
#include "TranslationFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto catalog = TranslationFuzz::read(data, size, "po"))
        TranslationFuzz::readsBack(*catalog, KilnhouseCore::OutputFormat::po, "po", true);
    return 0;
}
