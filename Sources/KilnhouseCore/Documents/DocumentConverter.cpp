#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Documents/NoteExports.h"
#include "KilnhouseCore/Documents/OfficeDocuments.h"
#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Documents/Screenplays.h"
#include "KilnhouseCore/Documents/WebArchive.h"
#include "KilnhouseCore/Documents/WebRenderer.h"
#include "KilnhouseCore/Documents/XPSText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Office/OfficeEngine.h"
#include "KilnhouseCore/Utilities/SyntaxHighlighter.h"
#include "Platform/FileSystem.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

// The document hub: a source read into attributed text by its extension, then written.
namespace KilnhouseCore::DocumentConverter {

namespace {

// RTF files are read whole; larger ones aren't documents anyone writes by hand or by program.
constexpr std::size_t maxRTFBytes = 512 << 20;

[[noreturn]] void unreadable(const std::filesystem::path& url) {
    throw BakeError::document(url.filename().string() + " couldn't be read as a document.");
}

// Sources whose readers belong to work not done yet take the engine's sentence before anything is read.
bool readerMissing(FileFamily family) {
    return family == FileFamily::ebook;
}

// Screenplays, note exports and XML e-books are read whole; past this they aren't documents.
constexpr std::uintmax_t maxXMLDocumentBytes = 512 << 20;

std::string sizeCheckedBytes(const std::filesystem::path& url) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(url, error);
    if (!error && size > maxXMLDocumentBytes)
        throw BakeError::document(url.filename().string() + " is too large to convert.");
    auto bytes = Platform::regularFileBytes(url, maxXMLDocumentBytes);
    if (!bytes)
        unreadable(url);
    return std::move(*bytes);
}

// The page of the formats the text system can't open that are read so far: screenplays, note exports,
// Textile, XPS and manual pages, these by extension or, for a bare section number, by their first
// lines. None for anything else.
std::optional<std::string> otherDocumentPage(const std::filesystem::path& url, const std::string& ext,
                                             const BakeJob* job) {
    if (ext == "fountain" || ext == "spmd")
        return MoreDocuments::screenplay(MoreDocuments::fountain(plainText(url)), BakeEngine::baseStem(url));
    if (ext == "fdx")
        return MoreDocuments::screenplay(MoreDocuments::finalDraft(sizeCheckedBytes(url)), BakeEngine::baseStem(url));
    if (ext == "enex")
        return MoreDocuments::evernote(sizeCheckedBytes(url), url.filename().string());
    if (ext == "textile")
        return MoreDocuments::textile(plainText(url));
    if (ext == "xps" || ext == "oxps")
        return MoreDocuments::xps(url, job);
    if (ext == "man" || ext == "mdoc")
        return MoreDocuments::manual(url);
    if (MoreDocuments::manSections().contains(ext) && MoreDocuments::isManual(SourceInspector::header(url, 512)))
        return MoreDocuments::manual(url);
    return std::nullopt;
}

Platform::AttributedText plainDocument(const std::filesystem::path& url, const std::string& ext) {
    const std::string text = plainText(url);
    static const std::unordered_set<std::string> proportional = {"txt", "text", "log", ""};
    const bool code = SyntaxHighlighter::codeExtensions().contains(ext) ||
                      Platform::lowercased(url.filename().string()) == "makefile";
    Platform::AttributedText result;
    if (!code && proportional.contains(ext))
        result.append(text, {.monospace = false, .pointSize = 12});
    else
        result.append(text, {.monospace = true, .pointSize = 11});
    return result;
}

Platform::AttributedText rtfFile(const std::filesystem::path& url, const std::filesystem::path& named) {
    const auto bytes = Platform::regularFileBytes(url, maxRTFBytes);
    if (!bytes)
        unreadable(named);
    auto text = rtf(*bytes);
    if (!text)
        unreadable(named);
    return std::move(*text);
}

// Word 97 through the office suite, which saves it as Word XML in the work folder for our reader.
Platform::AttributedText word97(const std::filesystem::path& url, const ConversionContext& context) {
    const std::filesystem::path folder = context.scratch("word97");
    std::filesystem::create_directories(folder);
    const std::filesystem::path scratch = folder / "document.docx";
    try {
        OfficeEngine::convert(url, OfficeEngine::Kind::text, OutputFormat::docx, scratch, context);
    } catch (const BakeError& error) {
        if (error.isCancelled() || !OfficeEngine::isAvailable())
            throw;
        unreadable(url);
    }
    try {
        return readDOCX(scratch);
    } catch (const BakeError&) {
        unreadable(url); // the scratch name means nothing to the user
    }
}

} // namespace

Platform::AttributedText read(const std::filesystem::path& url, const ConversionContext& context) {
    const std::string ext = Platform::lowercasedExtension(url);
    if (ext == "html" || ext == "htm" || ext == "xhtml")
        return html(plainText(url), url.parent_path(), false);
    if (ext == "rtf")
        return rtfFile(url, url);
    if (ext == "docx")
        return readDOCX(url);
    if (ext == "odt")
        return readODT(url);
    if (ext == "doc")
        return word97(url, context);
    if (ext == "webarchive") {
        const std::filesystem::path folder = context.scratch("webarchive");
        return html(WebArchive::unpack(url, folder).html, folder, true);
    }
    if (ext == "md" || ext == "markdown")
        return html(Markdown::html(plainText(url)), url.parent_path(), false);
    if (auto page = otherDocumentPage(url, ext, context.job.get()))
        return html(*page, url.parent_path(), false);
    return plainDocument(url, ext);
}

void convert(const SourceInfo& source, const std::filesystem::path& destination, OutputFormat format,
             const ConversionContext& context) {
    if (source.problem)
        throw BakeError::document(*source.problem);
    const std::string ext = Platform::lowercasedExtension(source.url);
    // Web pages and Markdown are laid out by the browser engine when it is here. A web archive renders
    // from its unpacked copy, with access to that copy alone.
    if (format == OutputFormat::pdf && ext == "webarchive" && WebRenderer::canRender()) {
        const std::filesystem::path folder = context.scratch("webarchive");
        const auto unpacked = WebArchive::unpack(source.url, folder);
        WebRenderer::pdf(unpacked.page, folder, destination, context.job);
        return;
    }
    if (format == OutputFormat::pdf &&
        (ext == "html" || ext == "htm" || ext == "xhtml" || ext == "md" || ext == "markdown") &&
        WebRenderer::canRender()) {
        webPDF(source.url, ext, destination, context);
        return;
    }
    if (readerMissing(source.family) || !canWrite(format))
        NotYet::convert(source.url, format);
    Platform::AttributedText text = read(source.url, context);
    if (text.length() == 0)
        throw BakeError::document(source.url.filename().string() + " is empty.");
    if (context.job && context.job->isCancelled())
        throw BakeError::cancelled();
    write(text, format, destination, BakeEngine::baseStem(source.url), context.job.get());
}

} // namespace KilnhouseCore::DocumentConverter
