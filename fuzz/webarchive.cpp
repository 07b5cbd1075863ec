// Any bytes as a web archive either unpack into the scratch folder alone and import, or end in the one
// sentence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzScratch.h"
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/WebArchive.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/AttributedText.h"
#include "Platform/NewFile.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::ensureGuiApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = scratchFolder() / "input.webarchive";
    const auto into = scratchFolder() / "unpacked";
    // Both paths are reused by every input, so what the last one left must go first; a stale entry
    // in the folder would be judged below as this input's.
    std::filesystem::remove(file);
    std::filesystem::remove_all(into);
    Platform::writeNewFile(file, {reinterpret_cast<const char*>(data), size});
    try {
        const auto unpacked = WebArchive::unpack(file, into);
        (void)DocumentConverter::html(unpacked.html, into, true).blocks();
    } catch (const BakeError& error) {
        // The sentence carries the name of the file written above, so the two must change
        // together.
        if (error.errorDescription() != "input.webarchive couldn't be read as a document.")
            std::abort();
        // A refused input skips the walk below, whose iterator would throw if the folder was never
        // made.
        return 0;
    }
    // is_regular_file follows links, so is_symlink is asked separately. A subfolder aborts as
    // well.
    for (const auto& entry : std::filesystem::directory_iterator(into))
        if (!entry.is_regular_file() || entry.is_symlink())
            std::abort();
    return 0;
}
