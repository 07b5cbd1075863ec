#pragma once

// Outputs made from several sources at once: pictures into one slideshow, sounds or videos joined
// one after another, and a subtitle file muxed into a video.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Media/MediaConverter.h"

namespace KilnhouseCore::ISOLanguageName {

// The bibliographic three-letter code for a two-letter one; "und" for a code not in the table.
std::string alpha3(std::string_view code);

} // namespace KilnhouseCore::ISOLanguageName

namespace KilnhouseCore::MediaConverter {

struct Canvas {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const Canvas&) const = default;
};

// The bound the first picture is decoded at: animations (gif, webp) stay small.
std::int64_t slideshowBound(const BakeOptions& options);
// The first picture's size with each side rounded down to an even number, at least 2.
Canvas slideshowCanvas(std::int64_t width, std::int64_t height);
// Frames per second of a slideshow: 1 to 60.
std::int64_t slideshowFrameRate(std::int64_t frameRate);
// The encoding run over `count` numbered frames in the folder.
MediaRun slideshowRun(const std::filesystem::path& frames, std::int64_t count,
                      const std::filesystem::path& target, const BakeOptions& options);

// The run that joins the sources: their sound alone unless every source is a video.
MediaRun concatenationRun(std::span<const SourceInfo> sources, const std::filesystem::path& target,
                          const BakeOptions& options);

// The run that muxes a UTF-8 SRT file into the video, tagging the track with the language.
MediaRun subtitleRun(const SourceInfo& video, const std::filesystem::path& subtitles,
                     const std::filesystem::path& target, std::string_view language);
// The language of the user's locale (LC_ALL, LC_MESSAGES, then LANG) as a three-letter code.
std::string userLanguage();

// Each writes the target or throws BakeError (and passes on decoding and file-system errors).
void slideshow(std::span<const SourceInfo> sources, const std::filesystem::path& target,
               const ConversionContext& context);
void concatenate(std::span<const SourceInfo> sources, const std::filesystem::path& target,
                 const ConversionContext& context);
void addSubtitles(const SourceInfo& video, const SourceInfo& subtitles, const std::filesystem::path& target,
                  const ConversionContext& context);

} // namespace KilnhouseCore::MediaConverter
