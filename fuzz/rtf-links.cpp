// Any bytes as RTF handed to the office suite: emptying linked fields grows the text by at most the
// one space that ends each emptied destination's control word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KilnhouseCore/Office/LinkedContent.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string once = LinkedContent::withoutLinks(bytes);
    (void)LinkedContent::isRTF(bytes);
    if (once.size() > bytes.size() + bytes.size() / 8 + 1)
        std::abort();
    return 0;
}
