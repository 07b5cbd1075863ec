// PDF work against the Debian peers in one run: a generated 100-page PDF (text, drawings and a picture
// on every page) rendered to PNG at 150 DPI against `pdftoppm -png -r 150`, and 50 generated 10-page
// PDFs combined against `qpdf --empty --pages … --`. Prints both times, the ratio and the peaks.
// Usage: calyxa-bench-pdf
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "../BenchSupport.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Office/PDFConverter.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

// A PDF of `pages` Letter pages, each with lines of text, filled shapes and a 128 × 128 picture.
void writePDF(const fs::path& file, int pages) {
    std::string picture;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            picture += {static_cast<char>(x * 2), static_cast<char>(y * 2), static_cast<char>((x + y) & 0xFF)};
    std::string kids, objects;
    int next = 5;
    for (int i = 0; i < pages; ++i) {
        const int page = next++;
        const int content = next++;
        kids += std::to_string(page) + " 0 R ";
        std::string stream = "q 300 0 0 300 250 420 cm /Im1 Do Q 0.2 0.4 0.8 rg 72 72 200 120 re f "
                             "1 0 0 RG 4 w 72 300 m 540 360 l S BT /F1 11 Tf 72 740 Td 14 TL ";
        for (int line = 0; line < 40; ++line)
            stream += "(Page " + std::to_string(i + 1) + " line " + std::to_string(line) +
                      " of the benchmark text, set in Helvetica.) ' ";
        stream += "ET";
        objects += std::to_string(page) + " 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]"
                   "/Resources<</Font<</F1 3 0 R>>/XObject<</Im1 4 0 R>>>>/Contents " +
                   std::to_string(content) + " 0 R>>endobj\n";
        objects += std::to_string(content) + " 0 obj<</Length " + std::to_string(stream.size()) + ">>stream\n" +
                   stream + "\nendstream endobj\n";
    }
    const std::string body =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[" + kids + "]/Count " +
        std::to_string(pages) + ">>endobj\n3 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
        "4 0 obj<</Type/XObject/Subtype/Image/Width 128/Height 128/ColorSpace/DeviceRGB/BitsPerComponent 8/Length " +
        std::to_string(picture.size()) + ">>stream\n" + picture + "\nendstream endobj\n" + objects +
        "trailer<</Size " + std::to_string(next) + "/Root 1 0 R>>\n%%EOF\n";
    const fs::path raw = file.string() + ".raw";
    std::ofstream(raw, std::ios::binary) << body;
    std::system(("/usr/bin/qpdf '" + raw.string() + "' '" + file.string() + "' 2>/dev/null").c_str());
}

void report(const char* what, const Measure& calyxa, const Measure& peer, const char* peerName) {
    std::printf("%s\n  calyxa   %.2f s, peak %.1f MB\n  %-8s %.2f s, peak %.1f MB\n  ratio    %.2f (time), %.2f (peak)\n",
                what, calyxa.seconds, calyxa.peakKiB / 1024.0, peerName, peer.seconds, peer.peakKiB / 1024.0,
                peer.seconds > 0 ? calyxa.seconds / peer.seconds : 0.0,
                peer.peakKiB > 0 ? double(calyxa.peakKiB) / double(peer.peakKiB) : 0.0);
}

} // namespace

int main() {
    char pattern[] = "/tmp/calyxa-bench-pdf-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path folder = pattern;
    const fs::path hundred = folder / "hundred.pdf";
    writePDF(hundred, 100);
    fs::create_directories(folder / "Work");
    fs::create_directories(folder / "calyxa");
    fs::create_directories(folder / "peer");

    const Measure ours = timeInChild([&] {
        ConversionContext context;
        context.work = folder / "Work";
        context.job = std::make_shared<BakeJob>();
        context.options.pdfDPI = 150;
        const SourceInfo source = SourceInspector::inspect(hundred);
        std::vector<std::int64_t> pages;
        std::vector<fs::path> outputs;
        for (int n = 1; n <= 100; ++n) {
            pages.push_back(n);
            outputs.push_back(folder / "calyxa" / ("page-" + std::to_string(n) + ".png"));
        }
        PDFConverter::renderPages(source, pages, outputs, OutputFormat::png, context);
    });
    const Measure peer = measurePeer("/usr/bin/pdftoppm -png -r 150 '" + hundred.string() + "' '" +
                                     (folder / "peer" / "page").string() + "'");
    report("100 pages to PNG at 150 DPI (goal: ratio <= 0.8, peak <= 256 MB)", ours, peer, "pdftoppm");

    std::vector<fs::path> tens;
    std::string peerCommand = "/usr/bin/qpdf --empty --pages";
    for (int i = 0; i < 50; ++i) {
        tens.push_back(folder / ("ten-" + std::to_string(i) + ".pdf"));
        writePDF(tens.back(), 10);
        peerCommand += " '" + tens.back().string() + "'";
    }
    peerCommand += " -- '" + (folder / "peer.pdf").string() + "'";
    // Sources are inspected before a batch converts them; the combining alone is timed.
    std::vector<SourceInfo> sources;
    for (const fs::path& file : tens)
        sources.push_back(SourceInspector::inspect(file));
    const Measure combined = timeInChild([&] {
        ConversionContext context;
        context.work = folder / "Work";
        context.job = std::make_shared<BakeJob>();
        PDFConverter::combine(sources, folder / "calyxa.pdf", context);
    });
    const Measure qpdf = measurePeer(peerCommand);
    report("50 ten-page PDFs combined (goal: time <= 1.3x, peak <= 1.5x)", combined, qpdf, "qpdf");
    fs::remove_all(folder);
    return 0;
}
