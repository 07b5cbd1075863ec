// Any text becomes one page that opens and closes as a page should, with "<head>" once, quickly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KilnhouseCore/Documents/Markdown.h"
#include "Platform/UTF8.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = Platform::lossyUTF8({reinterpret_cast<const char*>(data), size});
    const std::string page = Markdown::html(text);
    const std::string head = R"(<html><head><meta charset="utf-8"></head><body>)";
    if (!page.starts_with(head) || !page.ends_with("\n</body></html>"))
        std::abort();
    if (page.find("<head>", head.size()) != std::string::npos)
        std::abort();
    return 0;
}
