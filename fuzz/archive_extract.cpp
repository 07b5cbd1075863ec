// Any bytes unpacked as an archive (the first byte picks the extension) stay inside the folder and
// within small budgets, or are refused with a sentence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzScratch.h"
#include "KilnhouseCore/Archives/ArchiveConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static constexpr const char* extensions[] = {"tar", "zip", "7z", "gz", "xz", "bz2", "br", "Z", "cpio",
                                                 "unitypackage", "pkg", "iso", "wad", "warc", "sf2", "dfont"};
    const auto file = namedInput(data, size, extensions);
    ConversionContext context;
    context.work = scratchFolder() / "work";
    const auto into = scratchFolder() / "into";
    std::error_code ignored;
    std::filesystem::remove_all(into, ignored);
    std::filesystem::remove_all(context.work, ignored);
    std::filesystem::create_directories(context.work);
    try {
        ArchiveConverter::extract(file, into, context, (size & 1) != 0, {200, 1 << 20});
    } catch (const BakeError&) {
    } catch (const std::filesystem::filesystem_error&) {
    }
    // Nothing may appear beside the destination but the input, the work folder and the destination.
    for (const auto& entry : std::filesystem::directory_iterator(scratchFolder()))
        if (entry.path() != file && entry.path() != into && entry.path() != context.work &&
            entry.path().filename() != "no-programs" && !entry.path().filename().string().starts_with("input"))
            std::abort();
    return 0;
}
