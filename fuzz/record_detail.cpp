// Record labels: the first byte picks the extension; labelling never fails.
#include <array>

#include "KilnhouseCore/Records/RecordFormats.h"

using namespace KilnhouseCore;

// The first byte modulo 16 picks the extension and the rest is the record: 18 gives index 2,
// "sam". Nothing is caught here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<const char*, 16> extensions{"pgn", "vcf", "sam", "pdb", "ent", "mol", "sdf", "sd",
                                                             "nt",  "ttl", "rdf", "xmp", "aae", "ips", "lnk",
                                                             "mobileprovision"};
    // Without a first byte there is no extension to pick, and size - 1 would wrap.
    if (size == 0)
        return 0;
    (void)MoreRecords::detail(extensions[data[0] % extensions.size()], {data + 1, size - 1});
    return 0;
}
