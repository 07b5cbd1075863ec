// Any bytes read as a FIT file either are refused or give positions within WGS 84. The checksums are
// patched in first, so the fuzzer reaches the messages.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Geo/FITReader.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() >= 16) {
        bytes[0] = 14;
        bytes.replace(8, 4, ".FIT");
        const auto dataSize = static_cast<std::uint32_t>(bytes.size() - 16);
        for (int i = 0; i < 4; ++i)
            bytes[4 + i] = static_cast<char>(dataSize >> (8 * i));
        bytes[12] = bytes[13] = 0;
        const std::uint16_t crc = FITReader::crc(std::string_view(bytes).substr(0, bytes.size() - 2));
        bytes[bytes.size() - 2] = static_cast<char>(crc & 0xFF);
        bytes[bytes.size() - 1] = static_cast<char>(crc >> 8);
    }
    try {
        const auto features = FITReader::readBytes(bytes, "input.fit", nullptr);
        for (const auto& point : features.front().points)
            if (!(std::fabs(point.latitude) <= 90) || !(std::fabs(point.longitude) <= 180))
                std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
