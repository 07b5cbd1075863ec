// Any bytes read as a Avro container either are refused with a sentence or give one value.
#include <cstddef>
#include <cstdint>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/StatsData.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)StatsData::avro({data, size}, "input");
    } catch (const BakeError&) {
    }
    return 0;
}
