// Any bytes read as a FASTA or FASTQ text (odd lengths read as FASTQ) either are refused with a sentence or
// give a table.
#include <cstddef>
#include <cstdint>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/ScienceTables.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)ScienceTables::sequences({data, size}, size % 2 == 1, nullptr);
    } catch (const BakeError&) {
    }
    return 0;
}
