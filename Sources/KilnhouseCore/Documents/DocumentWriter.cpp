/*
 * Turns one attributed text into the bytes of the chosen format and puts them into a new file.
 * `write` picks the branch: most formats are built in memory and handed to `writeNewFile`, while
 * PDF, Word and EPUB go to writers that are given the path. The old Word format takes a detour,
 * written first as DOCX and then converted by the office suite. `canWrite` is the question callers
 * ask beforehand, and its list has to agree with the branches of `write`.
 */
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/EPUB.h"
#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Documents/OfficeDocuments.h"

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/DocumentKinds.h"
#include "Platform/NewFile.h"
#include "Platform/UUID.h"

// The one writer of documents: attributed text into any document output built so far.
namespace KilnhouseCore::DocumentConverter {

namespace {

// The plain string with line breaks of every kind as line feeds; pictures keep their U+FFFC.
std::string plainLines(const Platform::AttributedText& text) {
    std::string plain = text.plainText();
    std::string result;
    result.reserve(plain.size());
    // Works on bytes, and only the two separators are changed. In "a", E2 80 A8, "b" the match at
    // 1 adds one line feed and moves `i` to 3; the loop's own step then lands on "b" at 4.
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (plain.compare(i, 2, "\xE2\x80") == 0 && i + 2 < plain.size() &&
            (plain[i + 2] == '\xA8' || plain[i + 2] == '\xA9')) {
            result += '\n';
            i += 2;
            continue;
        }
        result += plain[i];
    }
    return result;
}

// Word 97 by the office suite from our Word XML, in a scratch folder beside the output that goes with it.
void writeWord97(const Platform::AttributedText& text, const std::filesystem::path& path,
                 const std::string& title, BakeJob* job) {
    // Tested before the folder is made or the suite started, so an existing file ends the call
    // with nothing left beside it.
    if (std::filesystem::exists(path))
        throw BakeError::document("Could not save " + path.filename().string() + ".");
    ConversionContext context;
    // The UUID keeps two writes into the same folder from sharing a work folder.
    context.work = path.parent_path() / (".word97-" + Platform::uuidString());
    // The empty owner means no reference count: destroying the context leaves the job alone, and
    // the job must outlive this call. A null `job` stays null.
    context.job = std::shared_ptr<BakeJob>(std::shared_ptr<BakeJob>(), job); // borrowed, not owned
    std::filesystem::create_directories(context.work);
    // The destructor runs on return and on a throw alike. The error code overload matters: an
    // exception from the removal while another is in flight would end the program.
    struct Cleanup {
        std::filesystem::path folder;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } cleanup{context.work};
    // Keeps the output's stem, so "report.doc" is made from "report.docx".
    const std::filesystem::path source = context.work / (path.stem().string() + ".docx");
    writeDOCX(text, source, title);
    Services::officePDF().officeConvert(source, OfficeEngine::Kind::text, OutputFormat::doc, path, context);
}

} // namespace

// Add a format here and in `write` together: listed only here, it would pass the check in
// `convert` and then end in the default branch's error.
bool canWrite(OutputFormat format) {
    switch (format) {
    case OutputFormat::pdf:
    case OutputFormat::html:
    case OutputFormat::txt:
    case OutputFormat::rtf:
    case OutputFormat::odt:
    case OutputFormat::docx:
    case OutputFormat::doc: // says so when the office suite is missing
    case OutputFormat::md:
    case OutputFormat::latex:
    case OutputFormat::rst:
    case OutputFormat::asciidoc:
    case OutputFormat::mediawiki:
    case OutputFormat::org:
    case OutputFormat::epub:
        return true;
    default:
        return false;
    }
}

void write(const Platform::AttributedText& text, OutputFormat format, const std::filesystem::path& path,
           const std::string& title, BakeJob* job) {
    switch (format) {
    case OutputFormat::pdf:
        printPDF(text, path);
        return;
    case OutputFormat::html:
        Platform::writeNewFile(path, text.toHTML(title));
        return;
    case OutputFormat::txt:
        Platform::writeNewFile(path, plainLines(text));
        return;
    case OutputFormat::rtf:
        Platform::writeNewFile(path, rtf(text, title));
        return;
    case OutputFormat::odt: {
        const std::string package = odt(text, title);
        // An empty string is how `odt` reports failure; without this test an empty file would pass
        // for a document.
        if (package.empty())
            throw BakeError::document("Could not save " + path.filename().string() + ".");
        Platform::writeNewFile(path, package);
        return;
    }
    case OutputFormat::doc:
        writeWord97(text, path, title, job);
        return;
    case OutputFormat::docx:
        writeDOCX(text, path, title);
        return;
    case OutputFormat::md:
        Platform::writeNewFile(path, Markdown::markdown(text));
        return;
    case OutputFormat::latex:
    case OutputFormat::rst:
    case OutputFormat::asciidoc:
    case OutputFormat::mediawiki:
    case OutputFormat::org:
        Platform::writeNewFile(path, MarkupWriter::write(text, format, title));
        return;
    case OutputFormat::epub:
        EPUB::write(text, title, path, job);
        return;
    default:
        // Reached when a caller skips `canWrite`.
        throw BakeError::document(std::string(format.title()) + " isn't a document format.");
    }
}

} // namespace KilnhouseCore::DocumentConverter
