// The XLIFF reader must never crash, hang or expand entities, and its entries must make a table and
// Android strings that read again.
#include "TranslationFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto catalog = TranslationFuzz::read(data, size, "xlf")) {
        (void)KilnhouseCore::Localization::table(catalog->entries, catalog->languages);
        TranslationFuzz::readsBack(*catalog, KilnhouseCore::OutputFormat::androidStrings, "xml", false);
    }
    return 0;
}
