// Any text is a screenplay: its elements make one page, opened and closed, never failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KilnhouseCore/Documents/Screenplays.h"
#include "Platform/UTF8.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = Platform::lossyUTF8({reinterpret_cast<const char*>(data), size});
    const std::string page = MoreDocuments::screenplay(MoreDocuments::fountain(text), "t");
    if (!page.starts_with("<html><head>") || !page.ends_with("</body></html>"))
        std::abort();
    return 0;
}
