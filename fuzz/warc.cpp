// Any bytes read as a WARC file give captures inside the folder within the budget, or a sentence.
#include <cstddef>
#include <cstdint>

#include "FuzzScratch.h"
#include "KilnhouseCore/Archives/GameAndWebArchives.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = scratchFolder() / "input.warc";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    const auto into = scratchFolder() / "into";
    std::error_code ignored;
    std::filesystem::remove_all(into, ignored);
    try {
        Archives::ExtractionFolder folder(into, "input.warc", {500, 1 << 20});
        GameAndWebArchives::extractWARC(file, folder);
    } catch (const BakeError&) {
    }
    return 0;
}
