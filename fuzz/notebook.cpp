// Any bytes as a notebook: refused with the sentence, or cells that write as Markdown and a script.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Utilities/Notebook.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto [language, cells] =
            Notebook::cells({reinterpret_cast<const char*>(data), size}, "n.ipynb");
        if (!Notebook::markdown(language, cells).ends_with('\n') || !Notebook::script(cells).ends_with('\n'))
            std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
