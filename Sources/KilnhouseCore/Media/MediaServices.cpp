#include "KilnhouseCore/Engine/ConverterServices.h"

// Stand-ins until this subsystem is built: every conversion refuses with a plain sentence and every
// probe answers no.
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
void MediaServices::convert(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) {
    NotYet::convert(s.url, f);
}
void MediaServices::midi(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) {
    NotYet::convert(s.url, f);
}
void MediaServices::subtitleConvert(const SourceInfo& s, const Path&, OutputFormat f,
                                    const ConversionContext&) {
    NotYet::convert(s.url, f);
}

} // namespace KilnhouseCore
