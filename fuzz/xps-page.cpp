// Any bytes as one fixed page: its lines, never failing; a run of "{}" alone makes an empty line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Documents/XPSText.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto lines = MoreDocuments::xpsPageLines({reinterpret_cast<const char*>(data), size});
    // Every line holds at least one run, and every run came from a tag of at least ten bytes.
    if (lines.size() > size / 10)
        std::abort();
    return 0;
}
