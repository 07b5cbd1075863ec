#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Models/ModelConverter.h"
#include "KilnhouseCore/Models/VRMLModels.h"

// Fonts are stand-ins until their half of this subsystem is built: they refuse with a plain sentence
// and every probe answers no.
namespace KilnhouseCore {

void ModelFontServices::modelConvert(const SourceInfo& s, const Path& target, OutputFormat f,
                                     const ConversionContext&) {
    ModelConverter::convert(s, target, f);
}
void ModelFontServices::fontConvert(const SourceInfo& s, const Path&, OutputFormat f,
                                    const ConversionContext&) {
    NotYet::convert(s.url, f);
}
std::string ModelFontServices::fontOutputExtension(const SourceInfo& s) {
    NotYet::convert(s.url, OutputFormat::sfnt);
}
bool ModelFontServices::isVRML(Bytes head, std::string_view ext) {
    return VRMLModels::isVRML(head, ext);
}

} // namespace KilnhouseCore
