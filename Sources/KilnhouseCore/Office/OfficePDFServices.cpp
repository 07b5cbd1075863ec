#include "KilnhouseCore/Engine/ConverterServices.h"

// Stand-ins until this subsystem is built: every conversion refuses with a plain sentence and every
// probe answers no.
namespace KilnhouseCore {

void OfficePDFServices::combine(std::span<const SourceInfo> s, const Path&, const ConversionContext&) {
    NotYet::convert(s, OutputFormat::pdf);
}
void OfficePDFServices::searchablePDF(std::span<const SourceInfo> s, const Path&, const ConversionContext&) {
    NotYet::convert(s, OutputFormat::searchablePDF);
}
void OfficePDFServices::renderPages(const SourceInfo& s, Pages, Targets, OutputFormat f,
                                    const ConversionContext&) {
    NotYet::convert(s.url, f);
}
void OfficePDFServices::extractText(const SourceInfo& s, const Path&, OutputFormat f,
                                    const ConversionContext&) {
    NotYet::convert(s.url, f);
}
void OfficePDFServices::officeConvert(const Path& s, OfficeEngine::Kind, OutputFormat f, const Path&,
                                      const ConversionContext&) {
    NotYet::convert(s, f);
}
void OfficePDFServices::officeConvertPDF(const Path& s, OutputFormat f, const Path&,
                                         const ConversionContext&) {
    NotYet::convert(s, f);
}
void OfficePDFServices::slidesText(const Path& s, const Path&, OutputFormat f, const std::string&,
                                   const ConversionContext&) {
    NotYet::convert(s, f);
}
void OfficePDFServices::iWorkConvert(const Path& s, IWorkBridge::App, OutputFormat f, const Path&,
                                     const ConversionContext&) {
    NotYet::convert(s, f);
}
void OfficePDFServices::previewRender(const Path& s, const Path&, std::int64_t, BakeJob*) {
    NotYet::convert(s, OutputFormat::png);
}
void OfficePDFServices::sheetsConvert(const SourceInfo& s, Pages, Targets, OutputFormat f,
                                      const ConversionContext&) {
    NotYet::convert(s.url, f);
}
void OfficePDFServices::pdfTool(const SourceInfo& s, Pages, Targets, OutputFormat f,
                                const ConversionContext&) {
    NotYet::convert(s.url, f);
}
void OfficePDFServices::recognizeText(const SourceInfo& s, const Path&, const ConversionContext&) {
    NotYet::convert(s.url, OutputFormat::txt);
}

} // namespace KilnhouseCore
