#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/EPUB.h"
#include "KilnhouseCore/Documents/MOBIReader.h"
#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Documents/OfficeDocuments.h"
#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Documents/WebArchive.h"
#include "KilnhouseCore/Documents/WebRenderer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KilnhouseCore/Archives/ArchiveConverter.h"
#include "KilnhouseCore/Documents/SyntaxHighlighter.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Engine/DocumentKinds.h"
#include "Platform/FileDescriptor.h"
#include "Platform/FileSystem.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

// The document hub: a source read into attributed text by its extension, then written.
namespace KilnhouseCore::DocumentConverter {

namespace {

// RTF files are read whole; larger ones aren't documents anyone writes by hand or by program.
constexpr std::size_t maxRTFBytes = 512 << 20;

[[noreturn]] void unreadable(const std::filesystem::path& path) {
    throw BakeError::document(path.filename().string() + " couldn't be read as a document.");
}

Platform::AttributedText plainDocument(const std::filesystem::path& path, const std::string& ext) {
    const std::string text = plainText(path);
    static const std::unordered_set<std::string> proportional = {"txt", "text", "log", ""};
    const std::string name = Platform::lowercased(path.filename().string());
    const bool code = SyntaxHighlighter::codeExtensions().contains(ext) || name == "makefile";
    Platform::AttributedText result;
    if (code) {
        for (const Platform::TextRun& run : SyntaxHighlighter::highlight(text, ext.empty() ? name : ext))
            result.appendText(run.text, {.family = run.family,
                                         .monospace = true,
                                         .pointSize = run.pointSize,
                                         .italic = run.italic,
                                         .colour = run.colour});
    } else if (proportional.contains(ext))
        result.append(text, {.monospace = false, .pointSize = 12});
    else
        result.append(text, {.monospace = true, .pointSize = 11});
    return result;
}

Platform::AttributedText rtfFile(const std::filesystem::path& path, const std::filesystem::path& named) {
    const auto bytes = Platform::regularFileBytes(path, maxRTFBytes);
    if (!bytes)
        unreadable(named);
    auto text = rtf(*bytes);
    if (!text)
        unreadable(named);
    return std::move(*text);
}

// Word 97 through the office suite, which saves it as Word XML in the work folder for our reader.
Platform::AttributedText word97(const std::filesystem::path& path, const ConversionContext& context) {
    const std::filesystem::path folder = context.scratch("word97");
    std::filesystem::create_directories(folder);
    const std::filesystem::path scratch = folder / "document.docx";
    try {
        Services::officePDF().officeConvert(path, OfficeEngine::Kind::text, OutputFormat::docx, scratch,
                                            context);
    } catch (const BakeError& error) {
        if (error.isCancelled() || !Services::officePDF().officeAvailable())
            throw;
        unreadable(path);
    }
    try {
        return readDOCX(scratch);
    } catch (const BakeError&) {
        unreadable(path); // the scratch name means nothing to the user
    }
}

// An e-book: a Kindle book through its page, an EPUB chapter by chapter in reading order.
Platform::AttributedText readEPUB(const std::filesystem::path& path, const ConversionContext& context) {
    const std::string ext = Platform::lowercasedExtension(path);
    if (ext == "mobi" || ext == "azw" || ext == "azw3" || ext == "prc" || ext == "pdb") {
        const std::filesystem::path page = MOBIReader::html(path, context.scratch("kindle"));
        return html(plainText(page), page.parent_path(), true);
    }
    const std::filesystem::path folder = context.scratch("book");
    ArchiveConverter::extract(path, folder, context, true);
    Platform::AttributedText text;
    for (const auto& chapter : EPUB::chapterURLs(folder)) {
        if (context.job && context.job->isCancelled())
            throw BakeError::cancelled();
        Platform::AttributedText part = html(plainText(chapter), chapter.parent_path(), true);
        // Chapters are joined by one line feed: each starts a paragraph of its own.
        if (text.isEmpty())
            text = std::move(part);
        else
            text.append(part);
    }
    return text;
}

// The folder whose tree a page's pictures may come from: the source's own folder for pages people
// write by hand next to their pictures; none for formats that pack their pictures inside them (saved
// web pages, note exports, e-books) or have none (screenplays, manual pages).
std::filesystem::path pictureFolder(const std::filesystem::path& path, std::string_view ext) {
    static const std::unordered_set<std::string_view> handWritten = {"html", "htm",      "xhtml",
                                                                     "md",   "markdown", "textile"};
    return handWritten.contains(ext) ? path.parent_path() : std::filesystem::path();
}

} // namespace

Platform::AttributedText read(const std::filesystem::path& path, const ConversionContext& context) {
    const std::string ext = Platform::lowercasedExtension(path);
    if (ext == "html" || ext == "htm" || ext == "xhtml")
        return html(plainText(path), pictureFolder(path, ext), false);
    if (ext == "rtf")
        return rtfFile(path, path);
    if (ext == "docx")
        return readDOCX(path);
    if (ext == "odt")
        return readODT(path);
    if (ext == "doc")
        return word97(path, context);
    if (ext == "webarchive") {
        const std::filesystem::path folder = context.scratch("webarchive");
        return html(WebArchive::unpack(path, folder).html, folder, true);
    }
    if (ext == "md" || ext == "markdown")
        return html(Markdown::html(plainText(path)), pictureFolder(path, ext), false);
    if (auto page = MoreDocuments::html(path, ext, context.job.get()))
        return html(*page, pictureFolder(path, ext), false);
    return plainDocument(path, ext);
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
    if (!canWrite(format))
        NotYet::convert(source.url, format);
    Platform::AttributedText text =
        source.family == FileFamily::ebook ? readEPUB(source.url, context) : read(source.url, context);
    if (text.length() == 0)
        throw BakeError::document(source.url.filename().string() + " is empty.");
    if (context.job && context.job->isCancelled())
        throw BakeError::cancelled();
    write(text, format, destination, BakeEngine::baseStem(source.url), context.job.get());
}

} // namespace KilnhouseCore::DocumentConverter
