#include "KilnhouseCore/Media/SubtitleFormats.h"

namespace KilnhouseCore::SubtitleConverter {

const std::unordered_set<std::string>& textExtensions() {
    static const std::unordered_set<std::string> extensions = {"srt", "vtt", "ass", "ssa",
                                                                "lrc", "sbv", "ttml", "dfxp"};
    return extensions;
}

} // namespace KilnhouseCore::SubtitleConverter
