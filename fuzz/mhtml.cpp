// Any bytes read as a saved web page give a page or one of the reader's sentences, the page within
// its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Documents/MHTML.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto page = MHTML::html({reinterpret_cast<const char*>(data), size}, "input.mht");
        if (page.size() > MHTML::maxPageBytes + size)
            std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
