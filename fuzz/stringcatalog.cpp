// The JSON-based translation readers (.xcstrings and .arb) must never crash or hang, and their
// entries must survive the table form and the translation writers.
#include "TranslationFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    namespace Localization = KilnhouseCore::Localization;
    // The first byte picks the format, so one corpus serves both.
    const auto catalog = TranslationFuzz::read(data + 1, size - 1, data[0] % 2 ? "arb" : "xcstrings");
    if (!catalog)
        return 0;
    // A language named like the key or comment column leaves the table without a text column.
    try {
        if (Localization::entries(Localization::table(catalog->entries, catalog->languages)).size() >
            catalog->entries.size())
            std::abort();
    } catch (const KilnhouseCore::BakeError&) {
    }
    TranslationFuzz::readsBack(*catalog, KilnhouseCore::OutputFormat::appleStrings, "strings", false);
    return 0;
}
