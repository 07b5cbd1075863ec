// The LRC reader on any text.
#include "KilnhouseCore/Media/SubtitleFormats.h"
#include "SubtitleFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzSubtitleReader(KilnhouseCore::SubtitleFormats::lrc, data, size);
}
