/*
 * Forwards the engine's requests for 3D models, fonts and VRML to the converters that do the work,
 * adding no checks or state of its own.
 */
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Fonts/FontConverter.h"
#include "KilnhouseCore/Models/ModelConverter.h"
#include "KilnhouseCore/Models/VRMLModels.h"

// What the engine asks of the 3D models and fonts.
namespace KilnhouseCore {

void ModelFontServices::modelConvert(const SourceInfo& s, const Path& target, OutputFormat f,
                                     const ConversionContext& context) {
    // Only the job is taken from the context, so that cancelling it can stop a running import;
    // fontConvert leaves its context unused.
    ModelConverter::convert(s, target, f, context.job);
}
void ModelFontServices::fontConvert(const SourceInfo& s, const Path& target, OutputFormat f,
                                    const ConversionContext&) {
    FontConverter::convert(s, target, f);
}
std::string ModelFontServices::fontOutputExtension(const SourceInfo& s) {
    return FontConverter::outputExtension(s);
}
bool ModelFontServices::isVRML(Bytes head, std::string_view ext) {
    return VRMLModels::isVRML(head, ext);
}

std::string ModelFontServices::vrmlOBJ(const Path& path) {
    return VRMLModels::obj(path);
}

} // namespace KilnhouseCore
