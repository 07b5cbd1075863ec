// Any bytes as an encoded file: decoding either refuses with a sentence or gives bytes, and naming them
// never fails.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "FuzzScratch.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Utilities/CodeEmbed.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = scratchFolder() / "input.b64";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)CodeEmbed::isHexDump({reinterpret_cast<const char*>(data), size});
    try {
        (void)CodeEmbed::decode(file);
    } catch (const BakeError&) {
    } catch (const std::filesystem::filesystem_error&) {
    }
    (void)CodeEmbed::decodedExtension(file);
    return 0;
}
