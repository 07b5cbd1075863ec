// Any bytes read as a WAD file give lumps inside the folder within the budget, or a sentence.
#include <cstddef>
#include <cstdint>

#include "FuzzScratch.h"
#include "KilnhouseCore/Archives/GameAndWebArchives.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = scratchFolder() / "input.wad";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    const auto into = scratchFolder() / "into";
    std::error_code ignored;
    std::filesystem::remove_all(into, ignored);
    try {
        Archives::ExtractionFolder folder(into, "input.wad", {500, 1 << 20});
        GameAndWebArchives::extractWAD(file, folder);
    } catch (const BakeError&) {
    }
    return 0;
}
