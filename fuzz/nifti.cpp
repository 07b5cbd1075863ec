// The NIfTI reader on any bytes: a volume whose middle slice renders, or one of its sentences,
// never a crash or a runaway.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "KilnhouseCore/Contributed/ScientificImageReader.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto job = std::make_shared<BakeJob>();
    try {
        const auto volume = ScientificImageReader::nifti(std::span<const std::uint8_t>(data, size), job);
        if (volume.samples.size() != static_cast<std::size_t>(volume.width * volume.height * volume.depth))
            std::abort();
        (void)volume.image(volume.depth / 2, std::nullopt, job);
    } catch (const BakeError&) {
    }
    return 0;
}
