// Documents through the text system against their peers in the same run: a 200-page text (about
// 670 KB) to PDF against LibreOffice, and a 700 KB HTML page to Word against pandoc and to OpenDocument
// text against LibreOffice. Prints the times, the ratios and each side's peak memory. LibreOffice's
// profile is made by a first, untimed run.
// Usage: calyxa-bench-documents
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "BenchSupport.h"
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

// Prints one comparison. A negative time marks a side that didn't finish, and each side is checked
// on its own. The ratios put the peer on top, so a figure above 1 favours Calyxa: 3.0 s for the
// peer against 1.5 s prints 2.00. When Calyxa's own figure isn't above zero, its ratio prints as
// 0.00 instead of dividing.
void report(const char* what, double inputMB, const Measure& calyxa, const char* peerName, const Measure& peer) {
    std::printf("%s (%.2f MB in)\n", what, inputMB);
    if (calyxa.seconds < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB\n", calyxa.seconds, calyxa.peakKiB / 1024.0);
    if (peer.seconds < 0)
        std::printf("  %s: not available\n", peerName);
    else
        std::printf("  %s: %.3f s, peak %.1f MB\n  ratio %s/calyxa: %.2f in time, %.2f in memory\n", peerName,
                    peer.seconds, peer.peakKiB / 1024.0, peerName,
                    calyxa.seconds > 0 ? peer.seconds / calyxa.seconds : 0.0,
                    calyxa.peakKiB > 0 ? static_cast<double>(peer.peakKiB) / calyxa.peakKiB : 0.0);
}

} // namespace

int main() {
    // The process id in the name keeps two runs at the same time out of each other's files.
    const fs::path folder =
        fs::temp_directory_path() / ("calyxa-bench-documents-" + std::to_string(::getpid()));
    fs::create_directories(folder / "Work");
    fs::create_directories(folder / "peer");
    const fs::path text = folder / "long.txt", page = folder / "page.html";
    {
        // Both streams live in this inner block, so they are flushed and closed before the files
        // are measured and converted.
        std::ofstream out(text, std::ios::binary);
        // 200 pages of 56 lines at about 60 characters.
        for (int line = 0; line < 200 * 56; ++line)
            out << "Line " << line << " of the long text, with enough words to fill it out.\n";
        std::ofstream html(page, std::ios::binary);
        html << "<html><head><title>Page</title></head><body>";
        // The size is tested before each section and includes the head already written, so the
        // page ends with a whole section, a little over 700,000 bytes.
        for (int section = 0; html.tellp() < 700'000; ++section) {
            html << "<h2>Section " << section << "</h2><p>Paragraph with <b>bold</b>, <i>italic</i> and a "
                 << "<a href=\"#s" << section << "\">link</a> to show some styles of a page.</p>"
                 << "<ul><li>first point</li><li>second point</li></ul>"
                 << "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>";
        }
        html << "</body></html>";
    }
    const ConversionContext context{{}, std::make_shared<BakeJob>(), folder / "Work"};
    // Returns the child's measure. The family is set by hand before the converter gets the source.
    const auto convert = [&](const fs::path& source, OutputFormat format, const fs::path& target) {
        return timeInChild([&] {
            // Called inside the child, so its start-up cost counts in Calyxa's time and peak.
            Platform::ensureGuiApplication();
            SourceInfo info(source);
            info.family = FileFamily::document;
            DocumentConverter::convert(info, target, format, context);
        });
    };
    // soffice wants --outdir right after the filter.
    const auto soffice = [&](const std::string& format, const fs::path& source) {
        // The profile lies in the benchmark's folder, shared by each soffice run here and removed
        // with it at the end. Output is discarded to keep it out of the report.
        return measurePeer("soffice -env:UserInstallation=file://" + (folder / "profile").string() +
                           " --headless --convert-to " + format + " --outdir '" + (folder / "peer").string() +
                           "' '" + source.string() + "' >/dev/null 2>&1");
    };
    const auto pandoc = [&](const fs::path& source) {
        return measurePeer("pandoc -f html -t docx -o '" + (folder / "peer" / "pandoc.docx").string() + "' '" +
                           source.string() + "' >/dev/null 2>&1");
    };
    soffice("pdf", text);
    // soffice names its output after the source, so long.txt became long.pdf. Removing it lets the
    // measured run start without an existing target, as Calyxa's does.
    fs::remove(folder / "peer" / "long.pdf");

    const double textMB = static_cast<double>(fs::file_size(text)) / 1e6;
    const double pageMB = static_cast<double>(fs::file_size(page)) / 1e6;
    // Both runs are arguments of one call, so C++ leaves open which goes first, but they don't
    // overlap.
    report("200-page text → PDF", textMB, convert(text, OutputFormat::pdf, folder / "calyxa.pdf"), "soffice",
           soffice("pdf", text));
    report("HTML page → Word", pageMB, convert(page, OutputFormat::docx, folder / "calyxa.docx"), "pandoc",
           pandoc(page));
    report("HTML page → OpenDocument text", pageMB, convert(page, OutputFormat::odt, folder / "calyxa.odt"),
           "soffice", soffice("odt", page));
    // With an error code, a failed cleanup can't throw after the results are printed.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
