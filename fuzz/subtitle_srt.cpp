// The SRT and WebVTT reader on any text; what it reads writes as SRT that reads back to as many cues.
#include "SubtitleFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace KilnhouseCore;
    return fuzzSubtitleReader(
        [](std::string_view text) {
            auto cues = SubtitleConverter::parse(text);
            if (!cues.empty() &&
                SubtitleConverter::parse(SubtitleConverter::serialized(cues, "fuzz", OutputFormat::srt))
                        .size() != cues.size())
                std::abort();
            return cues;
        },
        data, size);
}
