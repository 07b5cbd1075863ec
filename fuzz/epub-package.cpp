// A container document and a package document (the input split at its first NUL byte) in a temporary
// folder: the chapters found are refused with a sentence or all lie inside the folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "FuzzScratch.h"
#include "KilnhouseCore/Documents/EPUB.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const fs::path root = scratchFolder() / "book";
    fs::remove_all(root);
    fs::create_directories(root / "META-INF");
    fs::create_directories(root / "OPS");
    std::ofstream(root / "META-INF" / "container.xml", std::ios::binary) << input.substr(0, split);
    if (split != std::string_view::npos)
        std::ofstream(root / "OPS" / "p.opf", std::ios::binary) << input.substr(split + 1);
    try {
        const std::string base = fs::canonical(root).string() + "/";
        for (const auto& chapter : EPUB::chapterURLs(root))
            if (!chapter.string().starts_with(base))
                std::abort();
    } catch (const BakeError&) {
    } catch (const fs::filesystem_error&) {
    }
    return 0;
}
