/*
 * Forwards the engine's service calls to the PDF, office, spreadsheet and preview converters, so
 * callers depend on one interface. The methods keep no state: results return as values or land as
 * files at the target paths, and an exception from a converter passes through, since nothing is
 * caught here. Most bodies are one call with the arguments reordered where needed. The choices
 * made here lie in pdfTool, which picks a tool by output format and source family, and in
 * slidesText, which joins a reader to a writer.
 */
#include "KilnhouseCore/Engine/ConverterServices.h"

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Office/IWorkBridge.h"
#include "KilnhouseCore/Office/OfficeEngine.h"
#include "KilnhouseCore/Office/PDFConverter.h"
#include "KilnhouseCore/Office/PDFTools.h"
#include "KilnhouseCore/Office/TextRecognizer.h"
#include "KilnhouseCore/Office/PPTX.h"
#include "KilnhouseCore/Office/QuickLookPreview.h"
#include "KilnhouseCore/Office/SearchablePDF.h"
#include "KilnhouseCore/Office/XLSX.h"

namespace KilnhouseCore {

void OfficePDFServices::combine(std::span<const SourceInfo> s, const Path& target, const ConversionContext& context) {
    PDFConverter::combine(s, target, context);
}
void OfficePDFServices::searchablePDF(std::span<const SourceInfo> s, const Path& target,
                                      const ConversionContext& context) {
    SearchablePDF::convert(s, target, context);
}
void OfficePDFServices::renderPages(const SourceInfo& s, Pages pages, Targets targets, OutputFormat f,
                                    const ConversionContext& context) {
    PDFConverter::renderPages(s, pages, targets, f, context);
}
void OfficePDFServices::extractText(const SourceInfo& s, const Path& target, OutputFormat f,
                                    const ConversionContext& context) {
    PDFConverter::extractText(s, target, f, context);
}
// No import filter is passed, so the suite picks its own reader for the source. PDFs go through
// officeConvertPDF instead, which forces one.
void OfficePDFServices::officeConvert(const Path& s, OfficeEngine::Kind kind, OutputFormat f, const Path& target,
                                      const ConversionContext& context) {
    OfficeEngine::convert(s, kind, f, target, context);
}
// A suite that is installed but built for another processor counts as unavailable too.
bool OfficePDFServices::officeAvailable() {
    return OfficeEngine::isAvailable();
}
// The output format decides how the PDF is opened: docx as text, pptx as slides, the rest as a
// drawing. A format with no drawing filter, such as xlsx, therefore ends in an exception.
void OfficePDFServices::officeConvertPDF(const Path& s, OutputFormat f, const Path& target,
                                         const ConversionContext& context) {
    OfficeEngine::convertPDF(s, f, target, context);
}
// Answers from the filter table alone, whether or not the suite is installed. A drawing to png is
// true here although officeRoutes never lists png.
bool OfficePDFServices::officeExports(OutputFormat f, OfficeEngine::Kind kind) {
    return OfficeEngine::filter(f, kind).has_value();
}
std::vector<OutputFormat> OfficePDFServices::officeRoutes(OfficeEngine::Kind kind) {
    return OfficeEngine::routes(kind);
}
// The deck's text is read in full before the writer is called, so a failed read never reaches the
// target.
void OfficePDFServices::slidesText(const Path& s, const Path& target, OutputFormat f, const std::string& title,
                                   const ConversionContext& context) {
    DocumentConverter::write(PPTX::text(s, context.job.get()), f, target, title, context.job.get());
}
std::optional<std::int64_t> OfficePDFServices::slideCount(const Path& deck) { return OfficeEngine::slideCount(deck); }
bool OfficePDFServices::iWorkInstalled(IWorkBridge::App app) { return IWorkBridge::installed(app); }
void OfficePDFServices::iWorkConvert(const Path& s, IWorkBridge::App app, OutputFormat f, const Path& target,
                                     const ConversionContext& context) {
    IWorkBridge::convert(s, app, f, target, context);
}
std::optional<std::string> OfficePDFServices::previewApp(std::string_view ext, Bytes head, bool isDirectory) {
    return QuickLookPreview::app(ext, head, isDirectory);
}
bool OfficePDFServices::previewExtension(std::string_view ext) { return QuickLookPreview::apps().contains(ext); }
void OfficePDFServices::previewRender(const Path& s, const Path& target, std::int64_t size, BakeJob* job) {
    QuickLookPreview::render(s, target, size, job);
}
std::vector<std::string> OfficePDFServices::sheetNames(const Path& workbook) { return XLSX::sheetNames(workbook); }
void OfficePDFServices::sheetsConvert(const SourceInfo& s, Pages sheets, Targets targets, OutputFormat f,
                                      const ConversionContext& context) {
    XLSX::convert(s, sheets, targets, f, context);
}
// The order of the tests matters: svg and splitPDF take the whole list of targets, while the tools
// after the empty check write to the first target only.
void OfficePDFServices::pdfTool(const SourceInfo& s, Pages pages, Targets targets, OutputFormat f,
                                const ConversionContext& context) {
    // A problem already found in the source is reported before any tool opens it.
    if (s.problem)
        throw BakeError::document(*s.problem);
    if (f == OutputFormat::svg)
        return PDFConverter::svgPages(s, pages, targets, context);
    if (f == OutputFormat::splitPDF)
        return PDFTools::split(s, pages, targets, context);
    // front() on an empty span is undefined, so the single-file tools below need this return. No
    // targets means nothing is written and no error is raised.
    if (targets.empty())
        return;
    if (f == OutputFormat::cbz)
        return PDFTools::toComic(s, targets.front(), context);
    if (f == OutputFormat::smallerPDF)
        return PDFTools::compress(s, targets.front(), context);
    // Only comics become a plain PDF here; a pdf request for another family falls through to the
    // last line.
    if (f == OutputFormat::pdf && s.family == FileFamily::comic)
        return PDFTools::comicToPDF(s, targets.front(), context);
    NotYet::convert(s.url, f);
}
void OfficePDFServices::recognizeText(const SourceInfo& s, const Path& target, const ConversionContext& context) {
    TextRecognizer::recognize(s, target, context);
}
void OfficePDFServices::writeWorkbook(const std::vector<std::string>& header,
                                      const std::vector<std::vector<DataValue>>& rows, const Path& target,
                                      BakeJob* job) {
    XLSX::write(header, rows, target, job);
}

} // namespace KilnhouseCore
