// Any bytes as compressed RTF: never more output than the header's raw size, give or take the last
// reference (at most 17 bytes), which is copied whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Documents/OutlookMessage.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto rtf = OutlookMessage::decompressRTF(bytes);
    if (!rtf)
        return 0;
    const std::uint32_t rawSize = static_cast<std::uint32_t>(data[4]) | static_cast<std::uint32_t>(data[5]) << 8 |
                                  static_cast<std::uint32_t>(data[6]) << 16 | static_cast<std::uint32_t>(data[7]) << 24;
    if (rtf->size() > std::uint64_t{rawSize} + 17)
        std::abort();
    return 0;
}
