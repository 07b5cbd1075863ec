// Any bytes in a text file decode or end in the one sentence; decoded text is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "KilnhouseCore/Data/PlainText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/UTF8.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string file = "/tmp/fuzz-plaintext-" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        if (!Platform::isValidUTF8(PlainText::read(file)))
            std::abort();
    } catch (const BakeError& error) {
        if (error.errorDescription() != std::filesystem::path(file).filename().string() + " isn't readable text.")
            std::abort();
    }
    return 0;
}
