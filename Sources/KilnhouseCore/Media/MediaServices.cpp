/*
 * Hands each media job to the converter that does it and keeps no state between calls. The one
 * real decision is in convert, which tests the special pairs of source family and output format in
 * turn and leaves the rest to the general converter. Errors thrown by the converters pass through
 * unchanged.
 */
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Media/CombinedMedia.h"
#include "KilnhouseCore/Media/ExtraMediaOutputs.h"
#include "KilnhouseCore/Media/MIDIRenderer.h"
#include "KilnhouseCore/Media/MediaConverter.h"
#include "KilnhouseCore/Media/MediaProbe.h"
#include "KilnhouseCore/Media/MetadataExport.h"
#include "KilnhouseCore/Media/SubtitleConverter.h"

namespace KilnhouseCore {

void MediaServices::addSubtitles(const SourceInfo& video, const SourceInfo& subtitles, const Path& target,
                                 const ConversionContext& c) {
    MediaConverter::addSubtitles(video, subtitles, target, c);
}
void MediaServices::concatenate(std::span<const SourceInfo> s, const Path& target,
                                const ConversionContext& c) {
    MediaConverter::concatenate(s, target, c);
}
void MediaServices::slideshow(std::span<const SourceInfo> s, const Path& target, const ConversionContext& c) {
    MediaConverter::slideshow(s, target, c);
}
// The first match wins. Formats with a converter of their own for every family come first, then
// those that depend on the source.
void MediaServices::convert(const SourceInfo& s, const Path& target, OutputFormat f,
                            const ConversionContext& c) {
    const bool audio = s.family == FileFamily::audio;
    if (f == OutputFormat::metadata)
        return MetadataExport::convert(s, target, c);
    if (f == OutputFormat::frames)
        return MediaConverter::frames(s, target, c);
    if (f == OutputFormat::m4r)
        return MediaConverter::ringtone(s, target, c);
    if (f == OutputFormat::apng)
        return MediaConverter::apng(s, target, c);
    // Sound has no picture to convert, so a PNG of it is a waveform; a PNG from any other family
    // goes on to the general converter.
    if (audio && f == OutputFormat::png)
        return MediaConverter::waveform(s, target, c);
    // MP3 to MP4 takes this way, while MP4 to MOV falls through to the end.
    if (audio && (f == OutputFormat::mp4 || f == OutputFormat::mov))
        return MediaConverter::audioVideo(s, target, f, c);
    if (s.family == FileFamily::video && (f == OutputFormat::srt || f == OutputFormat::vtt))
        return MediaConverter::subtitles(s, target, f, c);
    MediaConverter::convert(s, target, f, c);
}
void MediaServices::midi(const SourceInfo& s, const Path& target, OutputFormat f,
                         const ConversionContext& c) {
    MIDIRenderer::convert(s, target, f, c);
}
void MediaServices::subtitleConvert(const SourceInfo& s, const Path& target, OutputFormat f,
                                    const ConversionContext& c) {
    SubtitleConverter::convert(s, target, f, c);
}

std::optional<MediaDetails> MediaServices::probe(const Path& path) {
    return MediaProbe::probe(path);
}
// The set holds lower-case names without a dot and is searched exactly: "srt" is found, ".srt" and
// "SRT" aren't.
bool MediaServices::isSubtitleExtension(const std::string& ext) {
    return SubtitleConverter::textExtensions().contains(ext);
}

} // namespace KilnhouseCore
