// Any text becomes one Textile page, opened and closed, never failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "Platform/UTF8.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Invalid UTF-8 is decoded here first, so textile gets text whatever the bytes.
    const std::string text = Platform::lossyUTF8({reinterpret_cast<const char*>(data), size});
    const std::string page = MoreDocuments::textile(text);
    // An empty input must pass both checks too. Nothing catches exceptions here, so one from
    // textile also ends the run.
    if (!page.starts_with(MoreDocuments::pageOpening) || !page.ends_with("</body></html>"))
        std::abort();
    return 0;
}
