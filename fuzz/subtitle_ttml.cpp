// The TTML reader on any bytes.
#include "KilnhouseCore/Media/SubtitleFormats.h"
#include "SubtitleFuzz.h"

// The lambda fixes the file name ttml also takes, leaving fuzzSubtitleReader a reader that needs
// only the bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzSubtitleReader(
        [](std::string_view bytes) { return KilnhouseCore::SubtitleFormats::ttml(bytes, "fuzz.ttml"); }, data,
        size);
}
