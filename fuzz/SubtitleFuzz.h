#pragma once

// What every subtitle reader must do with any input: never crash, hang or fail with anything but its
// own sentence; and whatever cues it gives, sorted as a conversion sorts them, the writers turn into
// every output in memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Media/SubtitleConverter.h"

inline void writeEveryOutput(std::vector<KilnhouseCore::SubtitleConverter::Cue> cues) {
    using namespace KilnhouseCore;
    std::erase_if(cues,
                  [](const SubtitleConverter::Cue& cue) { return !SubtitleConverter::isWritable(cue); });
    std::ranges::stable_sort(cues, {}, &SubtitleConverter::Cue::start);
    for (const OutputFormat format : {OutputFormat::srt, OutputFormat::vtt, OutputFormat::txt}) {
        try {
            (void)SubtitleConverter::serialized(cues, "fuzz", format);
        } catch (const BakeError&) {
            if (!cues.empty())
                std::abort();
        }
    }
}

template <class Reader> int fuzzSubtitleReader(Reader reader, const std::uint8_t* data, std::size_t size) {
    std::vector<KilnhouseCore::SubtitleConverter::Cue> cues;
    try {
        cues = reader(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const KilnhouseCore::BakeError& error) {
        if (error.kind() != KilnhouseCore::BakeError::Kind::document)
            std::abort();
        return 0;
    }
    writeEveryOutput(std::move(cues));
    return 0;
}
