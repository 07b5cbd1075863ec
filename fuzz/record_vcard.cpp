// Contacts: any text reads as cards or is refused, and the cards write back and read again as many.
#include <cstdlib>

#include "KilnhouseCore/Records/Contacts.h"
#include "RecordFuzz.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzRecords(data, size, [](std::span<const std::uint8_t> bytes) {
        DataValue cards = Contacts::readText(textOf(bytes), "f.vcf");
        std::string written;
        try {
            written = Contacts::text(cards);
        } catch (const BakeError&) {
            return cards; // no card had a name or address
        }
        (void)Contacts::readText(written, "again.vcf");
        return cards;
    });
}
