// The whole image path on any bytes: inspection picks the reader from what the file holds and how it
// is named, then one small decode. Nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzScratch.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "Platform/Failure.h"

namespace {

// The first byte picks the name, so every reader of the image path is reached.
constexpr const char* extensions[] = {"png", "jpg", "gif", "tif", "bmp", "ico", "icns", "tga",
                                      "psd", "exr", "svg", "webp", "heic", "jp2", "avif", ""};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string ext = extensions[data[0] % std::size(extensions)];
    const auto file = scratchFolder() / (ext.empty() ? std::string("input") : "input." + ext);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    const KilnhouseCore::SourceInfo source = KilnhouseCore::SourceInspector::inspect(file);
    if (source.family != KilnhouseCore::FileFamily::image || source.problem)
        return 0;
    try {
        (void)KilnhouseCore::ImageConverter::decode(source, 64, 0);
    } catch (const KilnhouseCore::BakeError&) {
    } catch (const Platform::Failure&) {
    }
    return 0;
}
