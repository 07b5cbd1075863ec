// Any bytes as a comic archive: unpacked inside its folder (links dropped) and its pages ordered.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "FuzzScratch.h"
#include "KilnhouseCore/Archives/ArchiveConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Office/PDFTools.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const char* const extensions[] = {"cbz", "cbr", "cbt", "cb7"};
    const auto input = namedInput(data, size, extensions);
    ConversionContext context;
    context.job = std::make_shared<BakeJob>();
    context.work = scratchFolder();
    const auto folder = scratchFolder() / "comic";
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    try {
        ArchiveConverter::extract(input, folder, context, true);
    } catch (const BakeError&) {
    }
    for (const auto& page : PDFTools::comicPages(folder)) {
        // Nothing lands outside the folder, and no link survives.
        const auto relative = page.lexically_relative(folder);
        if (relative.empty() || *relative.begin() == ".." || std::filesystem::is_symlink(page))
            std::abort();
    }
    return 0;
}
