#pragma once

// The hardware encoders the presets name don't exist on Linux. This table is the one place that
// says which encoder Debian's FFmpeg uses instead and which settings follow it; the presets'
// own settings ("-b:v", "-tag:v", "-profile:v", "-b:a") stay as they are.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace KilnhouseCore::MediaEncoders {

struct Substitute {
    std::string_view named;
    std::string_view used;
    std::array<std::string_view, 2> settings; // empty entries are left out
};

inline constexpr std::array<Substitute, 4> substitutes = {{
    {"aac_at", "aac", {}},
    {"h264_videotoolbox", "libx264", {"-preset", "medium"}},
    // Without it x265 prints "x265 [info]" lines on standard error, which would become the failure sentence.
    {"hevc_videotoolbox", "libx265", {"-x265-params", "log-level=error"}},
    {"prores_videotoolbox", "prores_ks", {}},
}};

// The encoder name and its settings, for use right after "-c:v" or "-c:a".
inline std::vector<std::string> encoder(std::string_view named) {
    for (const Substitute& substitute : substitutes) {
        if (substitute.named != named)
            continue;
        std::vector<std::string> entries = {std::string(substitute.used)};
        for (std::string_view setting : substitute.settings)
            if (!setting.empty())
                entries.emplace_back(setting);
        return entries;
    }
    return {std::string(named)};
}

// Appends the stream's encoder option ("-c:v", "-c:a") with the encoder used and its settings.
inline void appendEncoder(std::vector<std::string>& to, const char* stream, std::string_view named) {
    to.emplace_back(stream);
    const std::vector<std::string> entries = encoder(named);
    to.insert(to.end(), entries.begin(), entries.end());
}

} // namespace KilnhouseCore::MediaEncoders
