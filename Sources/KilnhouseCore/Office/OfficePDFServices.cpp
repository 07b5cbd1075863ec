#include "KilnhouseCore/Engine/ConverterServices.h"

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Office/OfficeEngine.h"
#include "KilnhouseCore/Office/PPTX.h"
#include "KilnhouseCore/Office/XLSX.h"

// The office conversions are built; the PDF work still refuses with a plain sentence until it is.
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
void OfficePDFServices::officeConvert(const Path& s, OfficeEngine::Kind kind, OutputFormat f, const Path& target,
                                      const ConversionContext& context) {
    OfficeEngine::convert(s, kind, f, target, context);
}
void OfficePDFServices::officeConvertPDF(const Path& s, OutputFormat f, const Path& target,
                                         const ConversionContext& context) {
    OfficeEngine::convertPDF(s, f, target, context);
}
void OfficePDFServices::slidesText(const Path& s, const Path& target, OutputFormat f, const std::string& title,
                                   const ConversionContext& context) {
    DocumentConverter::write(PPTX::text(s, context.job.get()), f, target, title, context.job.get());
}
void OfficePDFServices::iWorkConvert(const Path& s, IWorkBridge::App app, OutputFormat f, const Path& target,
                                     const ConversionContext& context) {
    IWorkBridge::convert(s, app, f, target, context);
}
void OfficePDFServices::previewRender(const Path& s, const Path&, std::int64_t, BakeJob*) {
    NotYet::convert(s, OutputFormat::png);
}
void OfficePDFServices::sheetsConvert(const SourceInfo& s, Pages sheets, Targets targets, OutputFormat f,
                                      const ConversionContext& context) {
    XLSX::convert(s, sheets, targets, f, context);
}
void OfficePDFServices::pdfTool(const SourceInfo& s, Pages, Targets, OutputFormat f,
                                const ConversionContext&) {
    NotYet::convert(s.url, f);
}
void OfficePDFServices::recognizeText(const SourceInfo& s, const Path&, const ConversionContext&) {
    NotYet::convert(s.url, OutputFormat::txt);
}

} // namespace KilnhouseCore
