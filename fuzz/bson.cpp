// The BSON reader on any bytes.
#include "BinaryFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzBinaryReader(KilnhouseCore::BinaryData::bson, data, size);
}
