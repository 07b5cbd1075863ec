// Any bytes as a note export: one closed page, or one of the reader's sentences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KilnhouseCore/Documents/NoteExports.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const std::string page =
            MoreDocuments::evernote(std::string_view(reinterpret_cast<const char*>(data), size), "n.enex");
        if (!page.ends_with("</body></html>"))
            std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
