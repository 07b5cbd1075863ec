// Any bytes as one fixed page: lines without line breaks of their own, never failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Documents/XPSText.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const auto& line : MoreDocuments::xpsPageLines({reinterpret_cast<const char*>(data), size}))
        if (line.empty())
            std::abort();
    return 0;
}
