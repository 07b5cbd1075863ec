// Documents through the text system against LibreOffice in the same run: a 200-page text (about 670 KB)
// to PDF, and a 700 KB HTML page to OpenDocument text. Prints the times, the ratios and Calyxa's peak
// memory. The peer's profile is made by a first, untimed run.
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

void report(const char* what, double inputMB, const Measure& calyxa, double peer) {
    std::printf("%s (%.2f MB in)\n", what, inputMB);
    if (calyxa.seconds < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB\n", calyxa.seconds, calyxa.peakKiB / 1024.0);
    if (peer < 0)
        std::printf("  soffice: not available\n");
    else
        std::printf("  soffice: %.3f s\n  ratio soffice/calyxa: %.2f\n", peer,
                    calyxa.seconds > 0 ? peer / calyxa.seconds : 0.0);
}

} // namespace

int main() {
    const fs::path folder =
        fs::temp_directory_path() / ("calyxa-bench-documents-" + std::to_string(::getpid()));
    fs::create_directories(folder / "Work");
    fs::create_directories(folder / "peer");
    const fs::path text = folder / "long.txt", page = folder / "page.html";
    {
        std::ofstream out(text, std::ios::binary);
        // 200 pages of 56 lines at about 60 characters.
        for (int line = 0; line < 200 * 56; ++line)
            out << "Line " << line << " of the long text, with enough words to fill it out.\n";
        std::ofstream html(page, std::ios::binary);
        html << "<html><head><title>Page</title></head><body>";
        for (int section = 0; html.tellp() < 700'000; ++section) {
            html << "<h2>Section " << section << "</h2><p>Paragraph with <b>bold</b>, <i>italic</i> and a "
                 << "<a href=\"#s" << section << "\">link</a> to show some styles of a page.</p>"
                 << "<ul><li>first point</li><li>second point</li></ul>"
                 << "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>";
        }
        html << "</body></html>";
    }
    const ConversionContext context{{}, std::make_shared<BakeJob>(), folder / "Work"};
    const auto convert = [&](const fs::path& source, OutputFormat format, const fs::path& target) {
        return timeInChild([&] {
            Platform::ensureGuiApplication();
            SourceInfo info(source);
            info.family = FileFamily::document;
            DocumentConverter::convert(info, target, format, context);
        });
    };
    // soffice wants --outdir right after the filter.
    const auto peer = [&](const std::string& format, const fs::path& source) {
        return timePeer("soffice -env:UserInstallation=file://" + (folder / "profile").string() +
                        " --headless --convert-to " + format + " --outdir '" + (folder / "peer").string() +
                        "' '" + source.string() + "' >/dev/null 2>&1");
    };
    peer("pdf", text);
    fs::remove(folder / "peer" / "long.pdf");

    report("200-page text → PDF", static_cast<double>(fs::file_size(text)) / 1e6,
           convert(text, OutputFormat::pdf, folder / "calyxa.pdf"), peer("pdf", text));
    report("HTML page → OpenDocument text", static_cast<double>(fs::file_size(page)) / 1e6,
           convert(page, OutputFormat::odt, folder / "calyxa.odt"), peer("odt", page));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
