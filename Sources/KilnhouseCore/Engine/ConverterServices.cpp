#include "KilnhouseCore/Engine/ConverterServices.h"

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/Translations.h"
#include "KilnhouseCore/Data/TypeGenerator.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ImageConverter.h"

namespace KilnhouseCore {
namespace {

[[noreturn]] void notYet(const Path& source, OutputFormat format) {
    throw BakeError::document(source.filename().string() + " can't be converted to " +
                              std::string(format.title()) + " yet.");
}

[[noreturn]] void notYetRead(const Path& source) {
    throw BakeError::image("Calyxa can't read the picture in " + source.filename().string() + " yet.");
}

[[noreturn]] void notYet(std::span<const SourceInfo> sources, OutputFormat format) {
    if (sources.empty())
        throw BakeError::document("There is nothing to convert.");
    notYet(sources.front().url, format);
}

template <class Interface> struct Slot {
    std::unique_ptr<Interface> installed;
    Interface fallback;
    Interface& get() { return installed ? *installed : fallback; }
};

template <class Interface> Slot<Interface>& slot() {
    static Slot<Interface> instance;
    return instance;
}

} // namespace

void DataServices::convert(const SourceInfo& s, const Path& target, OutputFormat f, const ConversionContext& c) {
    DataConverter::convert(s.url, f, target, c.job.get());
}
void DataServices::generateTypes(const SourceInfo& s, const Path& target, OutputFormat f, const ConversionContext& c) { TypeGenerator::convert(s.url, target, f, c.job.get()); }
void DataServices::localizationConvert(const SourceInfo& s, const Path& target, OutputFormat f, const ConversionContext& c) {
    Localization::convert(s, target, f, c);
}
bool DataServices::isLocalization(const Path& url, std::string_view head) { return Localization::detect(url, head); }

void ImageServices::convert(const SourceInfo& s, std::int64_t page, const Path& target, OutputFormat f, const ConversionContext& c) {
    ImageConverter::convert(s, page, target, f, c);
}
std::unordered_set<std::string> ImageServices::writableTypeIdentifiers() { return ImageConverter::writableTypeIdentifiers(); }
void ImageServices::creative(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
Path ImageServices::designPreview(const Path& url, const Path&) { notYetRead(url); }
Path ImageServices::embeddedPicture(const Path& url, const Path&) { notYetRead(url); }
bool ImageServices::isDiagram(const Path&, Bytes) { return false; }
std::pair<std::int64_t, std::int64_t> ImageServices::diagramSize(const Path& url) { notYet(url, OutputFormat::svg); }

void DocumentServices::convert(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
void DocumentServices::emailConvert(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
std::string DocumentServices::plainText(const Path& url) { notYet(url, OutputFormat::txt); }

void OfficePDFServices::combine(std::span<const SourceInfo> s, const Path&, const ConversionContext&) { notYet(s, OutputFormat::pdf); }
void OfficePDFServices::searchablePDF(std::span<const SourceInfo> s, const Path&, const ConversionContext&) { notYet(s, OutputFormat::searchablePDF); }
void OfficePDFServices::renderPages(const SourceInfo& s, Pages, Targets, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
void OfficePDFServices::extractText(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
void OfficePDFServices::officeConvert(const Path& s, OfficeEngine::Kind, OutputFormat f, const Path&, const ConversionContext&) { notYet(s, f); }
void OfficePDFServices::officeConvertPDF(const Path& s, OutputFormat f, const Path&, const ConversionContext&) { notYet(s, f); }
void OfficePDFServices::slidesText(const Path& s, const Path&, OutputFormat f, const std::string&, const ConversionContext&) { notYet(s, f); }
void OfficePDFServices::iWorkConvert(const Path& s, IWorkBridge::App, OutputFormat f, const Path&, const ConversionContext&) { notYet(s, f); }
void OfficePDFServices::previewRender(const Path& s, const Path&, std::int64_t, BakeJob*) { notYet(s, OutputFormat::png); }
void OfficePDFServices::sheetsConvert(const SourceInfo& s, Pages, Targets, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
void OfficePDFServices::pdfTool(const SourceInfo& s, Pages, Targets, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
void OfficePDFServices::recognizeText(const SourceInfo& s, const Path&, const ConversionContext&) { notYet(s.url, OutputFormat::txt); }

void MediaServices::addSubtitles(const SourceInfo& v, const SourceInfo&, const Path&, const ConversionContext& c) { notYet(v.url, c.options.format); }
void MediaServices::concatenate(std::span<const SourceInfo> s, const Path&, const ConversionContext& c) { notYet(s, c.options.format); }
void MediaServices::slideshow(std::span<const SourceInfo> s, const Path&, const ConversionContext& c) { notYet(s, c.options.format); }
void MediaServices::convert(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
void MediaServices::midi(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
void MediaServices::subtitleConvert(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }

void RecordServices::convert(const SourceInfo& s, Pages, Targets, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
std::optional<std::string> RecordServices::statsDetail(std::string_view, Bytes) { return std::nullopt; }
std::optional<std::string> RecordServices::recordDetail(std::string_view, Bytes) { return std::nullopt; }

void GeoServices::convert(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }

void ModelFontServices::modelConvert(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
void ModelFontServices::fontConvert(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
std::string ModelFontServices::fontOutputExtension(const SourceInfo& s) { notYet(s.url, OutputFormat::sfnt); }
bool ModelFontServices::isVRML(Bytes, std::string_view) { return false; }

void UtilityServices::archiveConvert(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
void UtilityServices::codeEmbed(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
void UtilityServices::convert(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
void UtilityServices::fromText(const std::string&, const std::string& title, const Path&, OutputFormat f, const ConversionContext&) { notYet(title, f); }
void UtilityServices::mailboxConvert(const SourceInfo& s, Pages, Targets, OutputFormat f, const ConversionContext&) { notYet(s.url, f); }
std::optional<std::string> UtilityServices::shortcutLink(const Path&) { return std::nullopt; }

namespace Services {
DataServices& data() { return slot<DataServices>().get(); }
ImageServices& image() { return slot<ImageServices>().get(); }
DocumentServices& document() { return slot<DocumentServices>().get(); }
OfficePDFServices& officePDF() { return slot<OfficePDFServices>().get(); }
MediaServices& media() { return slot<MediaServices>().get(); }
RecordServices& records() { return slot<RecordServices>().get(); }
GeoServices& geo() { return slot<GeoServices>().get(); }
ModelFontServices& modelFont() { return slot<ModelFontServices>().get(); }
UtilityServices& utility() { return slot<UtilityServices>().get(); }

void install(std::unique_ptr<DataServices> s) { slot<DataServices>().installed = std::move(s); }
void install(std::unique_ptr<ImageServices> s) { slot<ImageServices>().installed = std::move(s); }
void install(std::unique_ptr<DocumentServices> s) { slot<DocumentServices>().installed = std::move(s); }
void install(std::unique_ptr<OfficePDFServices> s) { slot<OfficePDFServices>().installed = std::move(s); }
void install(std::unique_ptr<MediaServices> s) { slot<MediaServices>().installed = std::move(s); }
void install(std::unique_ptr<RecordServices> s) { slot<RecordServices>().installed = std::move(s); }
void install(std::unique_ptr<GeoServices> s) { slot<GeoServices>().installed = std::move(s); }
void install(std::unique_ptr<ModelFontServices> s) { slot<ModelFontServices>().installed = std::move(s); }
void install(std::unique_ptr<UtilityServices> s) { slot<UtilityServices>().installed = std::move(s); }
} // namespace Services

} // namespace KilnhouseCore
