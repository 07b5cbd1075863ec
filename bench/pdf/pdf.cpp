// PDF work against the Debian peers in one run: a generated 100-page PDF (text, drawings and a picture
// on every page) rendered to PNG at 150 DPI against `pdftoppm -png -r 150`, 50 generated 10-page
// PDFs combined against `qpdf --empty --pages … --`, an 8-page PDF of 3000 × 4000 photos made smaller
// against Ghostscript's `/ebook` settings, and a 2000-page PDF's text against `pdftotext`. Prints both
// times, the ratio and the peaks (and the sizes where the output's size is the point).
// Usage: calyxa-bench-pdf [render|combine|smaller|text]…   (every case when none is named)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <vips/vips.h>

#include "../BenchPhotos.h"
#include "../BenchSupport.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Office/PDFConverter.h"
#include "KilnhouseCore/Office/PDFTools.h"
#include "Platform/Vips.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

// A PDF of `pages` Letter pages, each with lines of text, filled shapes and a 128 × 128 picture.
void writePDF(const fs::path& file, int pages) {
    // Raw RGB, 128 * 128 * 3 = 49,152 bytes. The highest value is 127 * 2 = 254, so the gradients
    // stay within a byte.
    std::string picture;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            picture +=
                {static_cast<char>(x * 2), static_cast<char>(y * 2), static_cast<char>((x + y) & 0xFF)};
    std::string kids, objects;
    // Objects 1 to 4 are the catalog, page tree, font and picture, which the pages share. Page i
    // then takes 5 + 2i and its content 6 + 2i: with 100 pages the last is 204 and next ends at
    // 205, the trailer's Size.
    int next = 5;
    for (int i = 0; i < pages; ++i) {
        const int page = next++;
        const int content = next++;
        kids += std::to_string(page) + " 0 R ";
        // The picture is a unit square scaled to 300 points. TL sets a line step of 14 for the
        // text that follows.
        std::string stream = "q 300 0 0 300 250 420 cm /Im1 Do Q 0.2 0.4 0.8 rg 72 72 200 120 re f "
                             "1 0 0 RG 4 w 72 300 m 540 360 l S BT /F1 11 Tf 72 740 Td 14 TL ";
        // The ' operator moves down a line before it shows its text, so the first line is at 740 -
        // 14 = 726 and the fortieth at 180. The text has no parentheses or backslashes, which
        // would need escaping in a PDF string.
        for (int line = 0; line < 40; ++line)
            stream += "(Page " + std::to_string(i + 1) + " line " + std::to_string(line) +
                      " of the benchmark text, set in Helvetica.) ' ";
        stream += "ET";
        objects += std::to_string(page) +
                   " 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]"
                   "/Resources<</Font<</F1 3 0 R>>/XObject<</Im1 4 0 R>>>>/Contents " +
                   std::to_string(content) + " 0 R>>endobj\n";
        // Length counts the stream alone; the line break before endstream isn't part of it.
        objects += std::to_string(content) + " 0 obj<</Length " + std::to_string(stream.size()) +
                   ">>stream\n" + stream + "\nendstream endobj\n";
    }
    // Put together last, because the page tree near the top lists pages numbered in the loop.
    const std::string body =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[" + kids +
        "]/Count " + std::to_string(pages) +
        ">>endobj\n3 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
        "4 0 obj<</Type/XObject/Subtype/Image/Width 128/Height 128/ColorSpace/DeviceRGB/BitsPerComponent "
        "8/Length " +
        std::to_string(picture.size()) + ">>stream\n" + picture + "\nendstream endobj\n" + objects +
        "trailer<</Size " + std::to_string(next) + "/Root 1 0 R>>\n%%EOF\n";
    // The raw file has no cross-reference table. qpdf finds the objects by scanning, then writes a
    // regular PDF with a table under the wanted name; its warnings about the repair are silenced.
    const fs::path raw = file.string() + ".raw";
    // The temporary stream closes with this statement, so qpdf reads a complete file.
    std::ofstream(raw, std::ios::binary) << body;
    std::system(("/usr/bin/qpdf '" + raw.string() + "' '" + file.string() + "' 2>/dev/null").c_str());
}

// A PDF of Letter pages, each filled by one of the JPEG photos (3000 × 4000 on 8.5 × 11 in: about
// 350 pixels per inch) under a line of text.
void writePhotoPDF(const fs::path& file, const std::vector<fs::path>& photos) {
    // Unlike writePDF, this writes its own cross-reference table, so the file needs no pass
    // through qpdf and the JPEG data goes in unchanged.
    std::string objects = "%PDF-1.5\n";
    std::vector<std::size_t> offsets;
    // Starts the next object: notes the current length as its byte offset and returns its number.
    // Everything before it must already be appended, or the offset is wrong; object 1 starts at 9,
    // after the header line. Numbers follow the order of the calls.
    auto begin = [&] {
        offsets.push_back(objects.size());
        return std::to_string(offsets.size()) + " 0 obj";
    };
    std::string kids;
    const int first = 4; // 1 catalog, 2 pages, 3 font
    // The page numbers are worked out ahead of the objects themselves. Each photo takes three: the
    // first 4, 5 and 6, the eighth 25, 26 and 27. The loop below must create page, content and
    // image in that order to match.
    for (std::size_t i = 0; i < photos.size(); ++i)
        kids += std::to_string(first + 3 * static_cast<int>(i)) + " 0 R ";
    objects += begin() + "<</Type/Catalog/Pages 2 0 R>>endobj\n";
    objects +=
        begin() + "<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(photos.size()) + ">>endobj\n";
    objects += begin() + "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n";
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const int page = first + 3 * static_cast<int>(i);
        std::ifstream in(photos[i], std::ios::binary);
        const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The photo is scaled to the full 612 by 792 points and drawn first, so the text lies over
        // it.
        const std::string stream = "q 612 0 0 792 0 0 cm /Im1 Do Q BT /F1 18 Tf 72 740 Td (Photo " +
                                   std::to_string(i + 1) + ") Tj ET";
        objects += begin() +
                   "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 3 0 R>>"
                   "/XObject<</Im1 " +
                   std::to_string(page + 2) + " 0 R>>>>/Contents " + std::to_string(page + 1) +
                   " 0 R>>endobj\n";
        objects += begin() + "<</Length " + std::to_string(stream.size()) + ">>stream\n" + stream +
                   "\nendstream endobj\n";
        // DCTDecode means the JPEG file's bytes serve as the stream as they are. Width and height
        // are fixed here, so the photos must be made at 3000 by 4000 in RGB.
        objects += begin() +
                   "<</Type/XObject/Subtype/Image/Width 3000/Height 4000/ColorSpace/DeviceRGB"
                   "/BitsPerComponent 8/Filter/DCTDecode/Length " +
                   std::to_string(jpeg.size()) + ">>stream\n" + jpeg + "\nendstream endobj\n";
    }
    // Where the table starts, for startxref; it has to be taken before the table is appended.
    const std::size_t table = objects.size();
    char entry[32];
    // Object 0 heads the list of free entries and is counted too, so 27 objects give a table of
    // 28.
    objects += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        // A table entry must be exactly 20 bytes, since readers find entries by multiplying. The
        // space before the line break makes up the last byte.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        objects += entry;
    }
    objects += "trailer<</Size " + std::to_string(offsets.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
               std::to_string(table) + "\n%%EOF\n";
    std::ofstream(file, std::ios::binary) << objects;
}

// A file's size in MB; 0 when there is none.
double megabytes(const fs::path& file) {
    // The error code keeps a missing output, such as that of a peer that isn't installed, from
    // throwing.
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<double>(size) / 1e6;
}

// The ratios are ours over the peer's, so lower is better: 2 s against 4 s prints 0.50. A peer
// without a positive time or peak gives 0.00 instead of a division by zero.
void report(const char* what, const Measure& calyxa, const Measure& peer, const char* peerName) {
    std::printf("%s\n  calyxa   %.2f s, peak %.1f MB\n  %-8s %.2f s, peak %.1f MB\n  ratio    %.2f (time), "
                "%.2f (peak)\n",
                what, calyxa.seconds, calyxa.peakKiB / 1024.0, peerName, peer.seconds, peer.peakKiB / 1024.0,
                peer.seconds > 0 ? calyxa.seconds / peer.seconds : 0.0,
                peer.peakKiB > 0 ? double(calyxa.peakKiB) / double(peer.peakKiB) : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> named(argv + 1, argv + argc);
    const auto wanted = [&](const char* name) {
        return named.empty() || std::find(named.begin(), named.end(), name) != named.end();
    };
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/calyxa-bench-pdf-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path folder = pattern;
    const fs::path hundred = folder / "hundred.pdf";
    writePDF(hundred, 100);
    fs::create_directories(folder / "Work");
    fs::create_directories(folder / "calyxa");
    fs::create_directories(folder / "peer");

    if (wanted("render")) {
        const Measure ours = timeInChild([&] {
            // The context is set up inside the child and gets a job of its own, so nothing in it
            // outlives the measurement.
            ConversionContext context;
            context.work = folder / "Work";
            context.job = std::make_shared<BakeJob>();
            // Matches the peer's -r 150, which makes a Letter page 1275 by 1650 pixels on both
            // sides.
            context.options.pdfDPI = 150;
            // Inspected inside the child, so the time for this case includes it, unlike the cases
            // below.
            const SourceInfo source = SourceInspector::inspect(hundred);
            std::vector<std::int64_t> pages;
            std::vector<fs::path> outputs;
            // Page numbers count from 1, and each is paired with the output at the same position.
            for (int n = 1; n <= 100; ++n) {
                pages.push_back(n);
                outputs.push_back(folder / "calyxa" / ("page-" + std::to_string(n) + ".png"));
            }
            PDFConverter::renderPages(source, pages, outputs, OutputFormat::png, context);
        });
        const Measure peer = measurePeer("/usr/bin/pdftoppm -png -r 150 '" + hundred.string() + "' '" +
                                         (folder / "peer" / "page").string() + "'");
        report("100 pages to PNG at 150 DPI (goal: ratio <= 0.8, peak <= 256 MB)", ours, peer, "pdftoppm");
    }

    if (wanted("combine")) {
        std::vector<fs::path> tens;
        std::string peerCommand = "/usr/bin/qpdf --empty --pages";
        for (int i = 0; i < 50; ++i) {
            tens.push_back(folder / ("ten-" + std::to_string(i) + ".pdf"));
            writePDF(tens.back(), 10);
            // Built alongside the list of files, so both sides combine the same PDFs in the same
            // order.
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
    }

    if (wanted("smaller")) {
        // The image library starts threads; only children use it, so every fork comes from a process
        // without them.
        std::vector<fs::path> photos;
        // The names are settled in this process because the child's memory is its own; the photos
        // come back as files.
        for (int i = 0; i < 8; ++i)
            photos.push_back(folder / ("photo-" + std::to_string(i) + ".jpg"));
        // Making the photos is a child's work and isn't reported; the result is used below to tell
        // whether it succeeded.
        const Measure made = timeInChild([&] {
            Platform::ensureVips();
            for (int i = 0; i < 8; ++i)
                if (!makePhoto(photos[static_cast<std::size_t>(i)], 3000, 4000, i))
                    throw std::runtime_error("couldn't make the photos");
        });
        const fs::path album = folder / "album.pdf";
        writePhotoPDF(album, photos);
        const fs::path smaller = folder / "smaller.pdf", gs = folder / "gs.pdf";
        // Sources are inspected before a batch converts them.
        const SourceInfo source = SourceInspector::inspect(album);
        // Without the photos there is nothing worth compressing, so the child isn't started and a
        // default Measure is reported.
        const Measure ours = made.seconds < 0 ? Measure{} : timeInChild([&] {
            ConversionContext context;
            context.work = folder / "Work";
            context.job = std::make_shared<BakeJob>();
            PDFTools::compress(source, smaller, context);
        });
        const Measure peer = measurePeer(
            "/usr/bin/gs -dSAFER -dBATCH -dNOPAUSE -dQUIET -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook "
            "-dCompatibilityLevel=1.5 -sOutputFile='" +
            gs.string() + "' '" + album.string() + "'");
        report("8 pages of 3000 x 4000 photos made smaller (goal: size <= gs, peak <= 2x)", ours, peer, "gs");
        // Printed beside the times because a faster run could simply have compressed less. An
        // output that doesn't exist shows as 0.00.
        std::printf("  sizes    in %.2f MB, calyxa %.2f MB, gs %.2f MB\n", megabytes(album),
                    megabytes(smaller), megabytes(gs));
    }

    if (wanted("text")) {
        const fs::path book = folder / "book.pdf";
        writePDF(book, 2000); // the most pages a batch takes at a time
        const fs::path ours = folder / "book.txt", theirs = folder / "book-peer.txt";
        const SourceInfo source = SourceInspector::inspect(book);
        const Measure calyxa = timeInChild([&] {
            ConversionContext context;
            context.work = folder / "Work";
            context.job = std::make_shared<BakeJob>();
            PDFConverter::extractText(source, ours, OutputFormat::txt, context);
        });
        const Measure peer =
            measurePeer("/usr/bin/pdftotext -enc UTF-8 '" + book.string() + "' '" + theirs.string() + "'");
        report("2000 pages to text (goal: time <= 1.2x, peak <= 2x)", calyxa, peer, "pdftotext");
        // The text sizes show at a glance whether both sides extracted a similar amount.
        std::printf("  sizes    in %.2f MB, calyxa %.2f MB, pdftotext %.2f MB\n", megabytes(book),
                    megabytes(ours), megabytes(theirs));
        // When the variable is set, our text is copied to the path it names, for a look at it
        // after the run. This has to come before the folder is removed, and a failed copy is
        // ignored.
        if (const char* keep = std::getenv("CALYXA_BENCH_KEEP_TEXT")) {
            std::error_code ignored;
            fs::copy_file(ours, keep, fs::copy_options::overwrite_existing, ignored);
        }
    }
    fs::remove_all(folder);
    // The goals in the titles are printed text and aren't checked, so missing one doesn't change
    // the exit status.
    return 0;
}
