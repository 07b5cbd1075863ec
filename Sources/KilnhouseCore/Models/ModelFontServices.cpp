#include "KilnhouseCore/Engine/ConverterServices.h"

// Stand-ins until this subsystem is built: every conversion refuses with a plain sentence and every
// probe answers no.
namespace KilnhouseCore {

void ModelFontServices::modelConvert(const SourceInfo& s, const Path&, OutputFormat f,
                                     const ConversionContext&) {
    NotYet::convert(s.url, f);
}
void ModelFontServices::fontConvert(const SourceInfo& s, const Path&, OutputFormat f,
                                    const ConversionContext&) {
    NotYet::convert(s.url, f);
}
std::string ModelFontServices::fontOutputExtension(const SourceInfo& s) {
    NotYet::convert(s.url, OutputFormat::sfnt);
}
bool ModelFontServices::isVRML(Bytes, std::string_view) {
    return false;
}

} // namespace KilnhouseCore
