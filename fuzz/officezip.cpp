// Any bytes as a package: the listing and the member walk end without a fault, and the scanner takes
// the same bytes as XML.
#include <cstdlib>
#include <fstream>

#include "FuzzScratch.h"
#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Office/OfficeZip.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = scratchFolder() / "input.zip";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const auto names = OfficeZip::entries(file, nullptr);
    std::size_t taken = 0;
    const auto walked = ZipMembers::walk(
        file, [](std::string_view) { return std::size_t{1} << 20; },
        [&](std::string_view, std::optional<std::string> bytes) {
            if (bytes && bytes->size() > (std::size_t{1} << 20))
                std::abort();
            ++taken;
        });
    // Reading members may meet damage a bare listing skips over, so the two lists can differ in length.
    if (walked && (walked->size() > 100'000 || taken > walked->size()))
        std::abort();
    OfficeZip::Scanner scanner;
    std::size_t depth = 0;
    scanner.onStart = [&](std::string_view, const Platform::XMLEvents::Attributes&) { ++depth; };
    scanner.onEnd = [&](std::string_view, const std::string&) {
        if (depth-- == 0)
            std::abort();
    };
    scanner.run(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
