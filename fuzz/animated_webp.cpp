// Animated WebP unpacking on any bytes: frames and a concat list, or a media sentence, never a crash
// or a runaway past the frame and pixel limits.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Media/AnimatedWebP.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "calyxa-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return fs::path(pattern);
    }();
    const fs::path source = folder / "fuzz.webp";
    std::ofstream(source, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    KilnhouseCore::ConversionContext context;
    context.work = folder / "work";
    fs::create_directories(context.work);
    try {
        if (KilnhouseCore::AnimatedWebP::isAnimated(source)) {
            const auto input = KilnhouseCore::AnimatedWebP::unpack(source, context);
            if (input.empty())
                std::abort();
        }
    } catch (const KilnhouseCore::BakeError&) {
    }
    fs::remove_all(context.work);
    return 0;
}
