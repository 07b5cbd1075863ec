/*
 * Passes the engine's image requests on to the code that carries them out and hands back the
 * answers. Nothing is kept here between calls. The choices made on the way are in creative, which
 * picks a converter by the source's family and then by output format, and in pictureHeader, which
 * tests the leading bytes before the file is read.
 */
#include "KilnhouseCore/Engine/ConverterServices.h"

#include "KilnhouseCore/Images/CreativeConverters.h"
#include "KilnhouseCore/Images/DesignPreviews.h"
#include "KilnhouseCore/Images/Diagrams.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Images/ImageHeaders.h"
#include "KilnhouseCore/Images/PSDLayers.h"
#include "KilnhouseCore/Images/Visuals.h"

// What the engine asks of the image path.
namespace KilnhouseCore {

void ImageServices::convert(const SourceInfo& s, std::int64_t page, const Path& target, OutputFormat f,
                            const ConversionContext& c) {
    ImageConverter::convert(s, page, target, f, c);
}
std::unordered_set<std::string> ImageServices::writableTypeIdentifiers() {
    return ImageConverter::writableTypeIdentifiers();
}
void ImageServices::creative(const SourceInfo& s, const Path& target, OutputFormat f,
                             const ConversionContext& c) {
    // Fonts are settled before the format is looked at, so a font asked for as asciiArt goes to
    // fontSpecimen, not to Visuals::asciiArt.
    if (s.family == FileFamily::font)
        return Visuals::fontSpecimen(s, target, f, c);
    switch (f) {
    case OutputFormat::codeImage:
        return CreativeConverters::codePicture(s, target, c);
    case OutputFormat::appIconSet:
        return CreativeConverters::appIconSet(s, target, c);
    case OutputFormat::faviconPack:
        return CreativeConverters::faviconPack(s, target, c);
    case OutputFormat::svg:
        return CreativeConverters::svgWrapping(s, target, c);
    case OutputFormat::asciiArt:
        return Visuals::asciiArt(s, target);
    case OutputFormat::layers:
        // PSDLayers::extract accepts only data that starts with the PSD signature, so another
        // image sent here is refused with an error. Sources outside the image family go to the
        // OpenRaster reader.
        if (s.family == FileFamily::image)
            return PSDLayers::extract(s.url, target, c);
        return CreativeConverters::openRasterLayers(s.url, target, c);
    default:
        // A format without a case above ends here, so a new creative format needs its own case.
        NotYet::convert(s.url, f);
    }
}
Path ImageServices::designPreview(const Path& path, const Path& folder) {
    return DesignPreviews::extract(path, folder);
}
Path ImageServices::embeddedPicture(const Path& path, const Path& folder) {
    return CreativeConverters::embeddedPicture(path, folder);
}
bool ImageServices::isDiagram(const Path& path, Bytes head) {
    return Diagrams::isDiagram(path, head);
}
// Runs Diagrams::svg for the size alone; diagramSVG runs it again for the markup.
std::pair<std::int64_t, std::int64_t> ImageServices::diagramSize(const Path& path) {
    const Diagrams::Drawing drawing = Diagrams::svg(path);
    return {drawing.width, drawing.height};
}

std::string ImageServices::diagramSVG(const Path& path) {
    return Diagrams::svg(path).svg;
}
bool ImageServices::isClip(Bytes head, std::string_view ext) {
    return DesignPreviews::isClip(head, ext);
}
std::string ImageServices::noPreview(const std::string& name) {
    return DesignPreviews::noPreview(name);
}
std::optional<PictureHeader> ImageServices::pictureHeader(const Path& path, Bytes head,
                                                          std::string_view ext) {
    // An empty result can mean that the head was turned away here, before ImageHeaders::read was
    // called.
    if (!ImageHeaders::maySign(head, ext))
        return std::nullopt;
    return ImageHeaders::read(path, ext);
}
std::optional<std::int64_t> ImageServices::pngAnimationFrames(const Path& path) {
    return ImageHeaders::pngAnimationFrames(path);
}

} // namespace KilnhouseCore
