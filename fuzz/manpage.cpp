// Any bytes read by the built-in manual-page reader (no mandoc is found from the fuzzing folder) give a
// page or the "has no manual text." sentence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FuzzScratch.h"
#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = scratchFolder() / "page.1";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        const std::string page = MoreDocuments::manual(file);
        if (!page.starts_with(MoreDocuments::pageOpening) || !page.ends_with("</body></html>"))
            std::abort();
    } catch (const BakeError& error) {
        if (!error.errorDescription().ends_with(" has no manual text.") &&
            !error.errorDescription().ends_with(" isn't readable text."))
            std::abort();
    }
    return 0;
}
