#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Media/MediaConverter.h"
#include "KilnhouseCore/Media/MetadataExport.h"
#include "KilnhouseCore/Media/SubtitleConverter.h"

// Subtitles and single media outputs convert; the other media work refuses with a plain sentence until it is
// built.
namespace KilnhouseCore {

void MediaServices::addSubtitles(const SourceInfo& v, const SourceInfo&, const Path&,
                                 const ConversionContext& c) {
    NotYet::convert(v.url, c.options.format);
}
void MediaServices::concatenate(std::span<const SourceInfo> s, const Path&, const ConversionContext& c) {
    NotYet::convert(s, c.options.format);
}
void MediaServices::slideshow(std::span<const SourceInfo> s, const Path&, const ConversionContext& c) {
    NotYet::convert(s, c.options.format);
}
void MediaServices::convert(const SourceInfo& s, const Path& target, OutputFormat f,
                            const ConversionContext& c) {
    if (f == OutputFormat::metadata)
        return MetadataExport::convert(s, target, c);
    // Frames, waveforms, subtitle extraction, audio as video, ringtones and animated PNG aren't built yet.
    const bool extra = f == OutputFormat::frames || f == OutputFormat::m4r || f == OutputFormat::apng ||
                       f == OutputFormat::srt || f == OutputFormat::vtt ||
                       (s.family == FileFamily::audio && f.category() != OutputFormat::Category::audio);
    if (extra)
        NotYet::convert(s.url, f);
    MediaConverter::convert(s, target, f, c);
}
void MediaServices::midi(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) {
    NotYet::convert(s.url, f);
}
void MediaServices::subtitleConvert(const SourceInfo& s, const Path& target, OutputFormat f,
                                    const ConversionContext& c) {
    SubtitleConverter::convert(s, target, f, c);
}

} // namespace KilnhouseCore
