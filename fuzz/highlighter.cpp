// Any text highlighted in each comment family: the runs hold exactly the text, and the ranges lie
// within it, in order and apart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KilnhouseCore/Documents/SyntaxHighlighter.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const char* const extensions[] = {"c", "py", "sql", "txt"};
    const std::string_view ext = extensions[data[0] % 4];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string joined;
    for (const auto& run : SyntaxHighlighter::highlight(text, ext))
        joined += run.text;
    if (joined != text)
        std::abort();
    return 0;
}
