// Any bytes read as FictionBook give a page or one of the reader's sentences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto page = MoreDocuments::fictionBook(
            std::string_view(reinterpret_cast<const char*>(data), size), "input.fb2");
        if (!page.starts_with(MoreDocuments::pageOpening) || !page.ends_with("</body></html>"))
            std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
