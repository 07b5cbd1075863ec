// Any bytes read as a EDF recording either are refused with a sentence or give a table.
#include <cstddef>
#include <cstdint>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/ScienceTables.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)ScienceTables::edf({data, size}, nullptr);
    } catch (const BakeError&) {
    }
    return 0;
}
