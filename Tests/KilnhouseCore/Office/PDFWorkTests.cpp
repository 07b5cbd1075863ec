/*
 * Checks the PDF work of the library on real files: drawing pages, combining, splitting and
 * compressing documents, extracting text, writing SVG and turning PDFs into comic archives and
 * back. The helpers join PDF objects as text and let qpdf rewrite them; the tests then hand an
 * inspected source and a ConversionContext to PDFConverter or PDFTools. Much of the output is
 * judged by outside programs such as qpdf, the poppler tools and rsvg-convert, which are called by
 * their paths under /usr/bin. Tests that write files do so in a temporary folder of their own.
 * Where a test cancels its job, that is its last case, since the context goes on holding the same
 * job.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Office/PDFConverter.h"
#include "KilnhouseCore/Office/PDFDocuments.h"
#include "KilnhouseCore/Office/PDFTools.h"
#include "TestSupport.h"

#include <poppler-document.h>
#include <poppler-page.h>
#include "BuildPaths.h"

namespace PDFWorkTestsFile {

using namespace KilnhouseCore;
using namespace TestSupport;

namespace {

// A PDF with text "Page N" on each page; qpdf rewrites it so that it has a proper cross-reference table.
fs::path textPDF(const TemporaryFolder& folder, const std::string& name, int pages, const std::string& pageExtra = {},
                 const std::string& box = "0 0 612 792") {
    // Objects 1 to 3 are the catalog, the page tree and the font, so pages start at 4 and take two
    // numbers each. With two pages, page 1 is object 4 with its content in 5, and page 2 is object
    // 6 with its content in 7.
    std::string kids, objects;
    for (int i = 0; i < pages; ++i) {
        const int page = 4 + 2 * i;
        const int content = page + 1;
        kids += std::to_string(page) + " 0 R ";
        // The stream draws the words at 72, 600 and a blue rectangle 200 by 100 points near the
        // lower left corner. The rendering tests thus have both text and a filled area to compare,
        // and the uneven layout shows when a page is turned the wrong way.
        const std::string stream =
            "BT /F1 36 Tf 72 600 Td (Page " + std::to_string(i + 1) + " words) Tj ET 0 0 1 rg 72 72 200 100 re f";
        objects += std::to_string(page) + " 0 obj<</Type/Page/Parent 2 0 R/MediaBox[" + box + "]" + pageExtra +
                   "/Resources<</Font<</F1 3 0 R>>>>/Contents " + std::to_string(content) + " 0 R>>endobj\n";
        // The Length must be the exact byte count of the stream, so the stream is built first and
        // measured. The line break before endstream is not counted in it.
        objects += std::to_string(content) + " 0 obj<</Length " + std::to_string(stream.size()) + ">>stream\n" +
                   stream + "\nendstream endobj\n";
    }
    // The body has a trailer but no cross-reference table. Size is the highest object number plus
    // one: with two pages the last object is 7 and 4 + 2 * 2 gives 8.
    const std::string body = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[" +
                             kids + "]/Count " + std::to_string(pages) +
                             ">>endobj\n3 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n" + objects +
                             "trailer<</Size " + std::to_string(4 + 2 * pages) + "/Root 1 0 R>>\n%%EOF\n";
    const fs::path raw = folder.write(name + ".raw", body);
    const fs::path pdf = folder / name;
    // The exit status is not looked at here, because qpdf reports a warning when it has to rebuild
    // the missing table, even though it writes the file.
    capture({"/usr/bin/qpdf", raw.string(), pdf.string()});
    return pdf;
}

// Each call gives a new job and default options, so a test can start afresh by calling it again.
// The Work folder is made here, inside the test's own folder, and the caller keeps that folder
// alive as long as the context is used.
ConversionContext contextIn(const TemporaryFolder& folder) {
    ConversionContext context;
    context.job = std::make_shared<BakeJob>();
    context.work = folder / "Work";
    fs::create_directories(context.work);
    return context;
}

// With --check, qpdf ends with a status other than 0 for warnings as well as for errors, so a file
// that merely needed repair fails too.
bool checks(const fs::path& pdf) {
    return capture({"/usr/bin/qpdf", "--check", pdf.string()}).status == 0;
}

// The second argument is the number of the last page to describe. With "3", pdfinfo adds a size
// line for pages 1 to 3, such as "Page    3 size:"; when it is empty, just the facts about the
// whole document are printed.
std::string pdfinfo(const fs::path& pdf, const std::string& extra = {}) {
    std::vector<std::string> command = {"/usr/bin/pdfinfo"};
    if (!extra.empty()) {
        command.insert(command.end(), {"-f", "1", "-l", extra});
    }
    command.push_back(pdf.string());
    return capture(command).out;
}

// The names come back in the order in which they are stored, which lets the tests check the order
// of comic pages. An archive that can't be opened gives an empty list, and reading stops at the
// first header that isn't returned as ARCHIVE_OK, be it the end or an error.
std::vector<std::string> zipNames(const fs::path& archive) {
    std::vector<std::string> names;
    // The word struct is needed because the parameter called archive hides libarchive's type of
    // the same name.
    struct archive* reader = archive_read_new();
    archive_read_support_format_all(reader);
    if (archive_read_open_filename(reader, archive.c_str(), 1 << 14) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK)
            names.emplace_back(archive_entry_pathname(entry));
    }
    archive_read_free(reader);
    return names;
}

// A ZIP archive of the named files in the folder; a name ending in "@" is stored as a link to /etc/passwd.
fs::path zipOf(const fs::path& folder, const fs::path& archive, const std::vector<std::string>& names) {
    // Entries are written in the order of the names, and a name goes into the archive as it
    // stands, even one that starts with "../". That lets a test store pages out of order or make
    // an entry that points outside the folder.
    struct archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_open_filename(writer, archive.c_str());
    for (const std::string& name : names) {
        archive_entry* entry = archive_entry_new();
        // The "@" is a mark for this helper and is cut off, so "link.png@" is stored as link.png.
        // The entry has a picture's name but is a symbolic link and carries no data.
        if (name.ends_with("@")) {
            archive_entry_set_pathname(entry, name.substr(0, name.size() - 1).c_str());
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, "/etc/passwd");
            archive_entry_set_perm(entry, 0777);
            archive_write_header(writer, entry);
        } else {
            const std::string bytes = readFile(folder / name);
            archive_entry_set_pathname(entry, name.c_str());
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            // The size is part of the entry's header, so the file is read whole and measured
            // before the header is written. The data can follow only after that.
            archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
            archive_write_header(writer, entry);
            archive_write_data(writer, bytes.data(), bytes.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes the central directory at the end of the ZIP, so the archive is complete on
    // disk before its path is handed back.
    archive_write_close(writer);
    archive_write_free(writer);
    return archive;
}

// A four-page PDF of pictures, each under a line of text on a red square: a JPEG photo three times
// the page's size in points, a 1-bit scan, a dithered picture of 64 colours and a photo with a soft mask that shows the
// square through its transparent half. qpdf stores the samples with Flate.
fs::path picturesPDF(const TemporaryFolder& folder) {
    const fs::path jpeg = folder / "photo.jpg";
    // EXPECT is used in the helpers that return a value, because the ASSERT macros return from the
    // function without one and so compile only in void functions.
    EXPECT_TRUE(
        run({"/usr/bin/convert", "-size", "900x1200", "plasma:fractal", "-quality", "92", jpeg.string()}));
    const fs::path rgb = folder / "photo.rgb";
    EXPECT_TRUE(run(
        {"/usr/bin/convert", "-size", "600x800", "plasma:fractal", "-depth", "8", "rgb:" + rgb.string()}));
    // A row of 1000 one-bit samples takes 125 bytes, so at / 125 is the row. The first 4 rows in
    // every 40 are black, which makes 25 bars and 100 black rows in all. In DeviceGray a bit of 0
    // is black and 1 is white.
    std::string bits(125 * 1000, '\0'); // 1000 x 1000, one bit a sample: black bars on white
    for (std::size_t at = 0; at < bits.size(); ++at)
        bits[at] = (at / 125) % 40 < 4 ? '\x00' : '\xFF';
    const fs::path few = folder / "few.rgb";
    EXPECT_TRUE(run({"/usr/bin/convert", "-size", "800x800", "plasma:fractal", "-colors", "64", "-depth", "8",
                     "rgb:" + few.string()}));
    // One byte a sample, 600 to a row and 800 rows, the same size as the photo it belongs to. 0xFF
    // is opaque and 0x00 transparent, so the left half of the photo is seen and the right half is
    // not.
    std::string mask;
    for (int y = 0; y < 800; ++y)
        mask += std::string(300, '\xFF') + std::string(300, '\x00');
    // The dictionary part and the bytes must agree, since the widths, heights and depths are typed
    // in by hand. The JPEG is put in as it is under DCTDecode; the others are raw samples, for
    // instance 800 * 800 * 3 bytes for the picture of 64 colours. The SMask number must match the
    // mask object added after the loop.
    const std::vector<std::pair<std::string, std::string>> pictures = {
        {"/Width 900/Height 1200/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter/DCTDecode", readFile(jpeg)},
        {"/Width 1000/Height 1000/ColorSpace/DeviceGray/BitsPerComponent 1", bits},
        {"/Width 800/Height 800/ColorSpace/DeviceRGB/BitsPerComponent 8", readFile(few)},
        {"/Width 600/Height 800/ColorSpace/DeviceRGB/BitsPerComponent 8/SMask 20 0 R", readFile(rgb)}};
    std::string kids, objects;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // Here a page takes three numbers: itself, its content and its picture. The four pages are
        // 4, 7, 10 and 13, and the last picture is 15, which stays clear of the mask at 20.
        const int page = 4 + 3 * static_cast<int>(i);
        kids += std::to_string(page) + " 0 R ";
        // The square is painted first so that the picture lies over it. The picture covers x from
        // 25 to 275, and its transparent half starts at 150, so on the fourth page the red shows
        // from 150 to 225. If a soft mask were lost, that area would change and the grey
        // comparison would notice. The words sit at y 380, just above the picture's top edge at
        // 375.
        const std::string content =
            "1 0 0 rg 25 25 200 200 re f q 250 0 0 350 25 25 cm /Im Do Q BT /F1 12 Tf 30 380 Td "
            "(Picture " +
            std::to_string(i + 1) + ") Tj ET";
        objects += std::to_string(page) +
                   " 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 400]/Resources<</Font<</F1 3 0 R>>"
                   "/XObject<</Im " +
                   std::to_string(page + 2) + " 0 R>>>>/Contents " + std::to_string(page + 1) +
                   " 0 R>>endobj\n";
        objects += std::to_string(page + 1) + " 0 obj<</Length " + std::to_string(content.size()) +
                   ">>stream\n" + content + "\nendstream endobj\n";
        objects += std::to_string(page + 2) + " 0 obj<</Type/XObject/Subtype/Image" + pictures[i].first +
                   "/Length " + std::to_string(pictures[i].second.size()) + ">>stream\n" +
                   pictures[i].second + "\nendstream endobj\n";
    }
    objects += "20 0 obj<</Type/XObject/Subtype/Image/Width 600/Height 800/ColorSpace/DeviceGray"
               "/BitsPerComponent 8/Length " +
               std::to_string(mask.size()) + ">>stream\n" + mask + "\nendstream endobj\n";
    // The numbers 16 to 19 are left unused. Size is still 21, one more than the highest number,
    // because it is not a count of the objects present.
    const std::string body =
        "%PDF-1.5\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[" + kids +
        "]/Count 4>>endobj\n3 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n" + objects +
        "trailer<</Size 21/Root 1 0 R>>\n%%EOF\n";
    const fs::path raw = folder.write("pictures.raw", body);
    const fs::path pdf = folder / "pictures.pdf";
    capture({"/usr/bin/qpdf", "--compress-streams=y", raw.string(), pdf.string()});
    return pdf;
}

// The rows of `pdfimages -list` for a PDF, each as its columns: page, num, type, width, height, color,
// comp, bpc, enc …
std::vector<std::vector<std::string>> pictureRows(const fs::path& pdf) {
    // The tests rely on the column positions: 2 is the type, 3 and 4 are width and height, 7 is
    // the bits per component and 8 the encoding. A soft mask gets a row of its own after its
    // picture.
    std::istringstream lines(capture({"/usr/bin/pdfimages", "-list", pdf.string()}).out);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    // The first two lines are the column titles and a rule of dashes. Output shorter than that
    // ends the loop early and leaves the result empty.
    for (int skipped = 0; skipped < 2 && std::getline(lines, line); ++skipped) {
    }
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;)
            row.push_back(word);
        // Nine columns are the least that make index 8, the encoding, readable without a further
        // check by the caller.
        if (row.size() >= 9)
            rows.push_back(row);
    }
    return rows;
}

// Each page drawn in grey at 24 dots per inch, as pdftoppm draws it.
std::vector<std::string> greyPages(const fs::path& pdf, const fs::path& folder) {
    // The PDF's stem is part of the prefix, so drawings of pictures.pdf and smaller-pictures.pdf
    // can share a folder without one being taken for the other.
    const fs::path prefix = folder / (pdf.stem().string() + "-drawn");
    capture({"/usr/bin/pdftoppm", "-r", "24", "-gray", pdf.string(), prefix.string()});
    std::vector<std::string> pages;
    // Pages are read until a number has no file, so a PDF that can't be drawn gives an empty list.
    // pdftoppm pads the numbers once there are ten pages or more, so the plain "-1.pgm" looked for
    // here suits documents of up to nine pages.
    for (int n = 1;; ++n) {
        const fs::path page = prefix.string() + "-" + std::to_string(n) + ".pgm";
        if (!fs::exists(page))
            break;
        const std::string bytes = readFile(page);
        // P5, width, height, maxval, then the samples after one blank.
        std::size_t at = 0;
        // Each turn skips blanks and then one field, leaving the position on the blank after it.
        // For "P5\n100 134\n255\n" it stops at 2, 6, 10 and 14, and the samples start at 15.
        // Exactly one blank is skipped after the last field, because a sample may itself have the
        // value of a space or a line break.
        for (int fields = 0; fields < 4; ++fields) {
            at = bytes.find_first_not_of(" \n", at);
            at = bytes.find_first_of(" \n", at);
        }
        pages.push_back(bytes.substr(at + 1));
    }
    return pages;
}

// How far two renderings of a page lie apart: the mean difference of their greys.
double meanGreyDifference(const std::string& before, const std::string& after) {
    // The loop runs over the second rendering and reads the first at the same places, so both must
    // have the same length; the callers assert that before they call.
    double difference = 0;
    for (std::size_t at = 0; at < after.size(); ++at)
        difference += std::abs(static_cast<unsigned char>(after[at]) - static_cast<unsigned char>(before[at]));
    // The result is on the scale of a grey sample, from 0 for equal pages to 255 for black against
    // white. The casts above matter for this: as signed chars, 255 and 0 would lie just 1 apart.
    return difference / static_cast<double>(after.size());
}

using TestSupport::bakeSentence;

} // namespace

TEST(PDFConverter, RenderSizesFollowTheLimits) {
    // The width and height are in points and scale is pixels per point, so 300 dpi is 300 / 72.
    // The optional maxEdge limits the longer side, and pw and ph are the pixels expected.
    struct Case {
        double w, h, scale;
        std::optional<std::int64_t> maxEdge;
        int pw, ph;
    };
    // In the first case 595 * 300 / 72 is 2479.2 and 842 * 300 / 72 is 3508.3, which round to 2479
    // and 3508. With a limit of 1000 the height becomes 1000 and the width 595 * 1000 / 842, or
    // 706.7, rounded to 707. A limit of 8192 gives 5788.9 and so 5789. The last case comes to 0.1
    // pixels and is raised to 1.
    const Case cases[] = {
        {595, 842, 300.0 / 72, std::nullopt, 2479, 3508}, // A4 at 300 dpi
        {595, 842, 300.0 / 72, 1000, 707, 1000},
        {595, 842, 100, 10000, 5789, 8192}, // a maximum above 8192 counts as 8192
        {1, 1, 0.1, std::nullopt, 1, 1},
    };
    for (const Case& c : cases) {
        const PDFConverter::RenderSize size = PDFConverter::renderSize(c.w, c.h, c.scale, c.maxEdge);
        EXPECT_EQ(size.pixelWidth, c.pw) << c.w << "x" << c.h;
        EXPECT_EQ(size.pixelHeight, c.ph) << c.w << "x" << c.h;
    }
    // The edge cap comes first and already keeps a page under the 100-megapixel area.
    const PDFConverter::RenderSize square = PDFConverter::renderSize(8000, 8000, 1.5, 100000);
    EXPECT_EQ(square.pixelWidth, 8192);
    EXPECT_EQ(square.pixelHeight, 8192);
    // A side of half a point is refused, while the page of 1 by 1 point above is accepted even
    // though it comes to less than a pixel.
    EXPECT_EQ(bakeSentence([] { PDFConverter::renderSize(0.5, 100, 1, std::nullopt); }), "A page has no visible area.");
}

TEST(PDFConverter, RendersUprightLikePdftoppm) {
    const TemporaryFolder folder;
    // The media box is 612 by 792, and the quarter turn makes the page 792 by 612 when shown. At a
    // scale of 1.0 a point is a pixel, so the bitmap must have those sides swapped.
    const fs::path pdf = textPDF(folder, "turned.pdf", 1, "/Rotate 90");
    const auto document = PDFDocuments::open(pdf);
    ASSERT_TRUE(document);
    // poppler's create_page hands over a page that the caller must delete, hence the unique_ptr.
    const std::unique_ptr<poppler::page> page(document->create_page(0));
    const Platform::Bitmap bitmap = PDFConverter::render(*page, 1.0, std::nullopt);
    EXPECT_EQ(bitmap.width(), 792);
    EXPECT_EQ(bitmap.height(), 612);

    // 72 dots per inch match the scale of 1.0 used above. For a document of one page pdftoppm adds
    // "-1" to the prefix, which gives peer-1.png.
    ASSERT_EQ(capture({"/usr/bin/pdftoppm", "-r", "72", "-gray", "-png", pdf.string(), (folder / "peer").string()}).status, 0);
    const fs::path peer = folder / "peer-1.png";
    ASSERT_TRUE(fs::exists(peer));
    SourceInfo peerInfo = SourceInspector::inspect(peer);
    const Platform::Bitmap reference = ImageConverter::decode(peerInfo, std::nullopt, 0);
    // The two may round a page side differently, so a pixel's difference is allowed. The
    // comparison below then keeps to the area that both pictures cover.
    ASSERT_NEAR(reference.width(), 792, 1);
    ASSERT_NEAR(reference.height(), 612, 1);
    const std::vector<std::uint8_t> ours = bitmap.rgba();
    const std::vector<std::uint8_t> theirs = reference.rgba();
    const int w = std::min(bitmap.width(), reference.width());
    const int h = std::min(bitmap.height(), reference.height());
    double difference = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Each offset uses its own picture's width, since the rows would drift apart if the
            // widths differed by a pixel. A pixel takes four bytes.
            const std::size_t a = (std::size_t(y) * bitmap.width() + x) * 4;
            const std::size_t b = (std::size_t(y) * reference.width() + x) * 4;
            // Our picture is in colour, so it is turned to grey with the usual luma weights. The
            // reference was drawn with -gray, so its red byte already is the grey value.
            const double grey = 0.299 * ours[a] + 0.587 * ours[a + 1] + 0.114 * ours[a + 2];
            difference += std::abs(grey - theirs[b]);
        }
    }
    // The mean is taken on a scale of 0 to 255. It leaves room for different smoothing at the
    // edges of letters, but not for a page drawn in another direction.
    EXPECT_LT(difference / (double(w) * h), 3.0);
}

TEST(PDFConverter, RenderPagesWritesOnePicturePerPairAndRefusesMissingPages) {
    const TemporaryFolder folder;
    ConversionContext context = contextIn(folder);
    const SourceInfo source = SourceInspector::inspect(textPDF(folder, "three.pdf", 3));
    context.options.pdfDPI = 36;
    // There are three pages but two outputs. Pages and outputs are matched by position and the
    // work ends with the shorter list, so page 3 has nowhere to go and that is no error.
    const std::vector<std::int64_t> pages = {1, 2, 3};
    const std::vector<fs::path> outputs = {folder / "a.png", folder / "b.png"};
    PDFConverter::renderPages(source, pages, outputs, OutputFormat::png, context);
    EXPECT_TRUE(fs::exists(outputs[0]));
    EXPECT_TRUE(fs::exists(outputs[1]));
    // At 36 dpi a point is half a pixel, so the page's 612 points become 306 pixels.
    EXPECT_EQ(ImageConverter::decode(SourceInspector::inspect(outputs[0]), std::nullopt, 0).width(), 306);

    // A page that is asked for and paired with an output but isn't in the document ends the call
    // with an error. svgPages and split leave such a page out instead, as their tests below show.
    const std::vector<std::int64_t> missing = {7};
    const std::vector<fs::path> one = {folder / "c.png"};
    EXPECT_EQ(bakeSentence([&] { PDFConverter::renderPages(source, missing, one, OutputFormat::png, context); }),
              "Page 7 of three.pdf can't be read.");
    context.job->cancel();
    // The pages asked for exist, so the sentence can come only from the cancelled job.
    EXPECT_EQ(bakeSentence([&] { PDFConverter::renderPages(source, pages, one, OutputFormat::png, context); }),
              "Cancelled. No files were saved.");
}

TEST(PDFConverter, CombinesPDFPagesAndPictures) {
    const TemporaryFolder folder;
    ConversionContext context = contextIn(folder);
    const SourceInfo pdf = SourceInspector::inspect(textPDF(folder, "five.pdf", 5));
    ASSERT_TRUE(run({"/usr/bin/convert", "-size", "30x20", "xc:red", (folder / "red.png").string()}));
    const SourceInfo picture = SourceInspector::inspect(folder / "red.png");
    // The range applies to the PDF's pages and not to the picture: pages 2 and 3 of the five plus
    // the picture make three. The picture comes last, as in the list of sources, and one pixel
    // becomes one point.
    context.options.pageRange = "2-3";
    const std::vector<SourceInfo> sources = {pdf, picture};
    const fs::path output = folder / "out.pdf";
    PDFConverter::combine(sources, output, context);
    EXPECT_TRUE(checks(output));
    const std::string info = capture({"/usr/bin/pdfinfo", "-f", "1", "-l", "3", output.string()}).out;
    EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
    EXPECT_NE(info.find("Page    3 size:  30 x 20 pts"), std::string::npos) << info;
    // Finding the words at position 0 proves that the first page of the output is the source's
    // page 2.
    EXPECT_EQ(capture({"/usr/bin/pdftotext", "-f", "1", "-l", "1", output.string(), "-"}).out.find("Page 2"), 0u);

    const std::vector<SourceInfo> none;
    EXPECT_EQ(bakeSentence([&] { PDFConverter::combine(none, folder / "none.pdf", context); }),
              "There are no pages to save.");
    // The facts of a good PDF are kept and just the path is changed. The source thus looks valid
    // until combine opens the file itself, which is where the error has to be turned into a
    // readable sentence.
    SourceInfo broken = pdf;
    broken.url = folder.write("broken.pdf", "%PDF-1.4 nothing here");
    const std::vector<SourceInfo> bad = {broken};
    EXPECT_EQ(bakeSentence([&] { PDFConverter::combine(bad, folder / "bad.pdf", context); }), "Could not open broken.pdf.");
    // A form field whose page is damaged makes qpdf throw a logic error while the field is copied.
    SourceInfo form = pdf;
    form.url = fs::path(BuildPaths::fixtures) / "pdf" / "damaged-form-field.pdf";
    const std::vector<SourceInfo> forms = {form};
    // The range left from the first case is dropped, so that it doesn't pick pages in this
    // document.
    context.options.pageRange.clear();
    EXPECT_EQ(bakeSentence([&] { PDFConverter::combine(forms, folder / "form.pdf", context); }),
              "Could not open damaged-form-field.pdf.");
}

TEST(PDFConverter, CombinesManySourcesWithoutRunningOutOfDescriptors) {
    const TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const SourceInfo one = SourceInspector::inspect(textPDF(folder, "one.pdf", 1));
    // More sources than the descriptors a process may usually hold.
    const std::vector<SourceInfo> sources(sanitizedBuild ? 300 : 1100, one);
    const fs::path output = folder / "many.pdf";
    PDFConverter::combine(sources, output, context);
    EXPECT_NE(pdfinfo(output).find("Pages:           " + std::to_string(sources.size())), std::string::npos);
}

TEST(PDFConverter, CombinesAnEncryptedPDFOpenedWithTheEmptyPassword) {
    const TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const fs::path plain = textPDF(folder, "plain.pdf", 2);
    const fs::path locked = folder / "locked.pdf";
    // The user password is empty, so the file opens without asking, while the owner password
    // guards the bans on printing and changing. Combining has to read the encrypted content and
    // still write a file in which the text can be found.
    ASSERT_TRUE(run({"/usr/bin/qpdf", "--encrypt", "", "owner", "256", "--print=none", "--modify=none", "--",
                     plain.string(), locked.string()}));
    const std::vector<SourceInfo> sources = {SourceInspector::inspect(locked)};
    const fs::path output = folder / "open.pdf";
    PDFConverter::combine(sources, output, context);
    EXPECT_TRUE(checks(output));
    EXPECT_NE(capture({"/usr/bin/pdftotext", output.string(), "-"}).out.find("Page 2"), std::string::npos);
}

TEST(PDFTools, RewrittenPDFsKeepTheOwnersRestrictions) {
    const TemporaryFolder folder;
    ConversionContext context = contextIn(folder);
    const fs::path png = folder / "photo.png";
    const fs::path photo = folder / "photo.pdf";
    ASSERT_TRUE(run({"/usr/bin/convert", "-size", "1500x2000", "plasma:fractal", "-depth", "8", png.string()}));
    ASSERT_TRUE(run({"/usr/bin/img2pdf", "--pagesize", "A4", "--output", photo.string(), png.string()}));
    const fs::path text = textPDF(folder, "text.pdf", 2);
    // The key length is part of the new file's name, so the text and the photo become
    // locked-256-text.pdf and locked-256-photo.pdf. The result is inspected at once, because the
    // calls below take a SourceInfo.
    const auto lock = [&](const fs::path& pdf, const std::string& bits) {
        const fs::path locked = folder / ("locked-" + bits + "-" + pdf.filename().string());
        EXPECT_TRUE(run({"/usr/bin/qpdf", "--encrypt", "", "owner", bits, "--print=none", "--modify=none", "--",
                         pdf.string(), locked.string()}));
        return SourceInspector::inspect(locked);
    };
    const SourceInfo locked = lock(text, "256");
    const SourceInfo lockedPhoto = lock(photo, "256");
    const std::vector<fs::path> outputs = {folder / "same.pdf", folder / "both.pdf", folder / "page.pdf",
                                           folder / "smaller.pdf"};
    PDFConverter::combine(std::vector{locked}, outputs[0], context);
    // The unlocked file comes first on purpose: the restrictions must be taken over from a later
    // source too, not just from the one that opens the document.
    PDFConverter::combine(std::vector{SourceInspector::inspect(text), locked}, outputs[1], context);
    // The span covers one element, the third output, which is matched with page 2.
    PDFTools::split(locked, std::vector<std::int64_t>{2}, std::span(&outputs[2], 1), context);
    PDFTools::compress(lockedPhoto, outputs[3], context);
    for (const fs::path& output : outputs) {
        EXPECT_TRUE(checks(output)) << output;
        // For a file without encryption qpdf prints no such lines, so both searches fail if a
        // rewrite drops the restrictions. The files still open here without a password.
        const std::string shown = capture({"/usr/bin/qpdf", "--show-encryption", output.string()}).out;
        EXPECT_NE(shown.find("print high resolution: not allowed"), std::string::npos) << output << shown;
        EXPECT_NE(shown.find("modify other: not allowed"), std::string::npos) << output << shown;
    }
}

TEST(PDFConverter, PlainTextIsWrittenPageByPage) {
    const TemporaryFolder folder;
    ConversionContext context = contextIn(folder);
    const SourceInfo three = SourceInspector::inspect(textPDF(folder, "three.pdf", 3));
    PDFConverter::extractText(three, folder / "all.txt", OutputFormat::txt, context);
    // Pages are parted by one blank line, and nothing follows the last page. The whole file is
    // compared, so an extra line break or form feed at the end would fail.
    EXPECT_EQ(readFile(folder / "all.txt"), "Page 1 words\n\nPage 2 words\n\nPage 3 words");
    context.options.pageRange = "2-3";
    PDFConverter::extractText(three, folder / "some.txt", OutputFormat::txt, context);
    EXPECT_EQ(readFile(folder / "some.txt"), "Page 2 words\n\nPage 3 words");
    // The document formats hold the same text.
    PDFConverter::extractText(three, folder / "some.html", OutputFormat::html, context);
    EXPECT_NE(readFile(folder / "some.html").find("Page 3 words"), std::string::npos);

    // Nothing is left behind when no page has text or the job ends on the way.
    const fs::path blank = folder / "blank.pdf";
    // The PDF is made from a white picture, so it has a page but no text at all.
    ASSERT_TRUE(run({"/usr/bin/convert", "-size", "200x200", "xc:white", (folder / "blank.png").string()}));
    ASSERT_TRUE(run({"/usr/bin/img2pdf", "--output", blank.string(), (folder / "blank.png").string()}));
    // A new context is used because the other one still has the range 2-3, which would not fit a
    // document of one page.
    EXPECT_EQ(bakeSentence([&] {
                  PDFConverter::extractText(SourceInspector::inspect(blank), folder / "blank.txt", OutputFormat::txt,
                                            contextIn(folder));
              }),
              "No text was found in blank.pdf.");
    EXPECT_FALSE(fs::exists(folder / "blank.txt"));
    context.job->cancel();
    EXPECT_EQ(bakeSentence([&] { PDFConverter::extractText(three, folder / "cut.txt", OutputFormat::txt, context); }),
              "Cancelled. No files were saved.");
    // The output's name was not used before, so a file found here could only come from the
    // cancelled call.
    EXPECT_FALSE(fs::exists(folder / "cut.txt"));
}

TEST(PDFConverter, SVGPagesPairPagesWithOutputs) {
    const TemporaryFolder folder;
    ConversionContext context = contextIn(folder);
    const SourceInfo source = SourceInspector::inspect(textPDF(folder, "ten.pdf", 10, "/Rotate 90"));
    // Page 11 is one past the end of the ten pages. It is passed over without an error, and the
    // pages before it are still written.
    const std::vector<std::int64_t> pages = {2, 5, 11};
    const std::vector<fs::path> outputs = {folder / "p2.svg", folder / "p5.svg", folder / "p11.svg"};
    PDFConverter::svgPages(source, pages, outputs, context);
    for (const fs::path& svg : {outputs[0], outputs[1]}) {
        // xmllint checks that the file is well-formed XML, and rsvg-convert that it can be drawn.
        // Drawing it also gives real pixels from which the shape of the page can be measured.
        EXPECT_EQ(capture({"/usr/bin/xmllint", "--noout", svg.string()}).status, 0);
        const fs::path png = folder / (svg.stem().string() + ".png");
        ASSERT_EQ(capture({"/usr/bin/rsvg-convert", "-o", png.string(), svg.string()}).status, 0);
        const Platform::Bitmap drawn = ImageConverter::decode(SourceInspector::inspect(png), std::nullopt, 0);
        // The ratio is compared and not the size, as the SVG may be drawn at another scale.
        // Upright it is 792 / 612, about 1.29; a page left unturned would give about 0.77.
        EXPECT_NEAR(double(drawn.width()) / drawn.height(), 792.0 / 612.0, 0.01); // upright
    }
    EXPECT_NE(readFile(outputs[1]).find("<svg"), std::string::npos);
    EXPECT_FALSE(fs::exists(outputs[2])); // no page 11: skipped
    EXPECT_EQ(capture({"/usr/bin/rsvg-convert", "-f", "png", outputs[0].string()}).status, 0);
}

TEST(PDFTools, SplitPagesMatchTheSourcesText) {
    const TemporaryFolder folder;
    ConversionContext context = contextIn(folder);
    const fs::path pdf = textPDF(folder, "ten.pdf", 10);
    const SourceInfo source = SourceInspector::inspect(pdf);
    const std::vector<std::int64_t> pages = {2, 5, 12};
    const std::vector<fs::path> outputs = {folder / "s2.pdf", folder / "s5.pdf", folder / "s12.pdf"};
    PDFTools::split(source, pages, outputs, context);
    // Just the first two pairs are compared, since page 12 doesn't exist and its output must be
    // missing. The text of each new file has to equal what pdftotext gives for that one page of
    // the source, line breaks included.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(checks(outputs[i]));
        const std::string n = std::to_string(pages[i]);
        EXPECT_EQ(capture({"/usr/bin/pdftotext", outputs[i].string(), "-"}).out,
                  capture({"/usr/bin/pdftotext", "-f", n, "-l", n, pdf.string(), "-"}).out);
        EXPECT_NE(pdfinfo(outputs[i]).find("Pages:           1"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(outputs[2]));
    context.job->cancel();
    EXPECT_EQ(bakeSentence([&] { PDFTools::split(source, pages, outputs, context); }), "Cancelled. No files were saved.");
}

TEST(PDFTools, ComicArchiveNamesPagesByTheDocumentsWidth) {
    const TemporaryFolder folder;
    ConversionContext context = contextIn(folder);
    // A low resolution keeps the drawing of the pages quick; the names don't depend on it.
    context.options.pdfDPI = 36;
    const SourceInfo nine = SourceInspector::inspect(textPDF(folder, "nine.pdf", 9));
    PDFTools::toComic(nine, folder / "nine.cbz", context);
    const std::vector<std::string> names = zipNames(folder / "nine.cbz");
    ASSERT_EQ(names.size(), 9u);
    // Names have at least three digits, so nine pages still run from 001 to 009. Readers that sort
    // by plain text then keep the order of the pages.
    EXPECT_EQ(names.front(), "001.jpg");
    EXPECT_EQ(names.back(), "009.jpg");

    SourceInfo thousand = nine;
    thousand.pageCount = 1000; // only the width of the names reads the count
    // The document really has nine pages, so the range keeps the work to pages that exist. The
    // count of 1000 needs four digits, and the names follow it although just two pages are
    // written.
    context.options.pageRange = "1-2";
    PDFTools::toComic(thousand, folder / "wide.cbz", context);
    EXPECT_EQ(zipNames(folder / "wide.cbz"), (std::vector<std::string>{"0001.jpg", "0002.jpg"}));
}

TEST(PDFTools, ComicPagesComeInNaturalOrder) {
    const TemporaryFolder folder;
    // The files hold a single letter and no picture, so pages must be chosen by their names alone.
    // The hidden file, the one under __MACOSX, the text file and the PSD are left out, while the
    // capital ending .JPG counts.
    for (const char* name : {"10.jpg", "2.jpg", "1.png", "Page.JPG", ".hidden.jpg", "__MACOSX/3.jpg", "notes.txt",
                             "cover.psd", "b/page10.jpg", "b/page2.jpg"})
        folder.write(name, "x");
    std::vector<std::string> names;
    for (const fs::path& page : PDFTools::comicPages(folder.path()))
        names.push_back(fs::relative(page, folder.path()).string());
    // Numbers are compared by value, so 2 comes before 10 both at the top and inside b. Case is
    // ignored: by plain bytes "Page.JPG" would come before "b/page2.jpg", because capitals have
    // lower codes.
    EXPECT_EQ(names, (std::vector<std::string>{"1.png", "2.jpg", "10.jpg", "b/page2.jpg", "b/page10.jpg", "Page.JPG"}));
}

TEST(PDFTools, ComicBooksBecomePDFsOrSayWhyNot) {
    const TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const fs::path pages = folder / "pages";
    fs::create_directories(pages);
    // Each picture has its own size, so the page sizes in the finished PDF tell which picture
    // landed where.
    ASSERT_TRUE(run({"/usr/bin/convert", "-size", "40x60", "xc:blue", (pages / "2.jpg").string()}));
    ASSERT_TRUE(run({"/usr/bin/convert", "-size", "50x70", "xc:green", (pages / "10.png").string()}));
    ASSERT_TRUE(run({"/usr/bin/convert", "-size", "30x30", "xc:red", (pages / "1.png").string()}));
    folder.write("pages/notes.txt", "not a page");
    // The first entry is a good page, yet the second one makes the whole archive fail. The error
    // names the entry as it is stored.
    zipOf(pages, folder / "evil.cbz", {"2.jpg", "../evil.png"});
    SourceInfo evil = SourceInspector::inspect(folder / "evil.cbz");
    evil.family = FileFamily::comic;
    EXPECT_EQ(bakeSentence([&] { PDFTools::comicToPDF(evil, folder / "e.pdf", context); }),
              "evil.cbz couldn't be unpacked. The entry \"../evil.png\" points outside the folder.");
    EXPECT_FALSE(fs::exists(context.work / "evil.png")); // never outside the unpacking folder
    // The pages are stored as 2, 10, 1 to show that the archive's order doesn't count. The text
    // file and the link must add no page, even though link.png is named like a picture.
    zipOf(pages, folder / "book.cbz", {"2.jpg", "10.png", "1.png", "notes.txt", "link.png@"});
    SourceInfo book = SourceInspector::inspect(folder / "book.cbz");
    book.family = FileFamily::comic;
    PDFTools::comicToPDF(book, folder / "book.pdf", context);
    EXPECT_TRUE(checks(folder / "book.pdf"));
    const std::string info = pdfinfo(folder / "book.pdf", "3");
    // Three pages remain of five entries. The first is 1.png with 30 by 30 and the third is 10.png
    // with 50 by 70, which is the natural order of the names.
    EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
    EXPECT_NE(info.find("Page    1 size:  30 x 30 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Page    3 size:  50 x 70 pts"), std::string::npos) << info;

    zipOf(pages, folder / "text.cbz", {"notes.txt"});
    SourceInfo text = SourceInspector::inspect(folder / "text.cbz");
    EXPECT_EQ(bakeSentence([&] { PDFTools::comicToPDF(text, folder / "t.pdf", context); }), "text.cbz has no pictures.");
    // This file has a page's name but no picture data, so it gets past the choice by name and
    // fails when it is read. That gives a different sentence from an archive without pictures.
    folder.write("bad/1.jpg", "not a jpeg at all");
    zipOf(folder / "bad", folder / "bad.cbz", {"1.jpg"});
    SourceInfo bad = SourceInspector::inspect(folder / "bad.cbz");
    EXPECT_EQ(bakeSentence([&] { PDFTools::comicToPDF(bad, folder / "b.pdf", context); }),
              "bad.cbz's pictures couldn't be read.");
}

TEST(PDFTools, CompressMakesPhotosJPEGOrSaysItIsSmallAlready) {
    const TemporaryFolder folder;
    ConversionContext context = contextIn(folder);
    context.options.jpegQuality = 0.7;
    const fs::path photo = folder / "photo.pdf";
    const fs::path png = folder / "photo.png";
    // Noise kept without loss takes much room, and 1500 by 2000 pixels are far more than an A4
    // page has points. The compressor therefore has plenty to gain.
    ASSERT_TRUE(run({"/usr/bin/convert", "-size", "1500x2000", "plasma:fractal", "-depth", "8", png.string()}));
    ASSERT_TRUE(run({"/usr/bin/img2pdf", "--pagesize", "A4", "--output", photo.string(), png.string()}));
    const SourceInfo source = SourceInspector::inspect(photo);
    const fs::path smaller = folder / "smaller.pdf";
    PDFTools::compress(source, smaller, context);
    EXPECT_TRUE(checks(smaller));
    EXPECT_LT(fs::file_size(smaller), fs::file_size(photo));
    EXPECT_NE(capture({"/usr/bin/pdfimages", "-list", smaller.string()}).out.find("jpeg"), std::string::npos);

    const SourceInfo tiny = SourceInspector::inspect(textPDF(folder, "tiny.pdf", 1));
    const fs::path refused = folder / "refused.pdf";
    // A small text PDF may or may not shrink when it is rewritten, so both outcomes pass. If the
    // call refuses, the sentence must be the exact one and no output may be left behind.
    const std::string said = bakeSentence([&] { PDFTools::compress(tiny, refused, context); });
    if (said != "(no error)") {
        EXPECT_EQ(said, "tiny.pdf is already as small as Calyxa can make it.");
        EXPECT_FALSE(fs::exists(refused));
    }
}

// Photos re-encoded one after another through the same scratch file: each comes back on its own
// page, whether the one before it was replaced or left as it was.
TEST(PDFTools, SmallerPDFsKeepEachPhotoOnItsPage) {
    const TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // Large noisy photos shrink; the small flat one is already as small as JPEG makes it and stays.
    const std::vector<std::pair<std::string, std::string>> photos = {{"1200x1600", "plasma:red-yellow"},
                                                                     {"120x160", "xc:gray30"},
                                                                     {"1200x1600", "plasma:blue-black"},
                                                                     {"900x1200", "plasma:green-white"}};
    std::string kids, objects;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const fs::path jpeg = folder / ("photo-" + std::to_string(i) + ".jpg");
        ASSERT_TRUE(run({"/usr/bin/convert", "-size", photos[i].first, photos[i].second, "-quality", "95",
                         jpeg.string()}));
        const std::string bytes = readFile(jpeg);
        // The size text serves both convert and the PDF: "1200x1600" is cut at the x into a Width
        // of 1200 and a Height of 1600.
        const std::size_t x = photos[i].first.find('x');
        // There is no font object here, so pages start at 3 and take three numbers each: 3, 6, 9
        // and 12. The last picture is object 14, and Size is 3 + 3 * 4, or 15.
        const int page = 3 + 3 * static_cast<int>(i);
        kids += std::to_string(page) + " 0 R ";
        const std::string content = "q 300 0 0 400 0 0 cm /Im Do Q";
        objects += std::to_string(page) +
                   " 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 400]/Resources<</XObject<</Im " +
                   std::to_string(page + 2) + " 0 R>>>>/Contents " + std::to_string(page + 1) +
                   " 0 R>>endobj\n";
        objects += std::to_string(page + 1) + " 0 obj<</Length " + std::to_string(content.size()) +
                   ">>stream\n" + content + "\nendstream endobj\n";
        objects += std::to_string(page + 2) + " 0 obj<</Type/XObject/Subtype/Image/Width " +
                   photos[i].first.substr(0, x) + "/Height " + photos[i].first.substr(x + 1) +
                   "/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter/DCTDecode/Length " +
                   std::to_string(bytes.size()) + ">>stream\n" + bytes + "\nendstream endobj\n";
    }
    const fs::path raw = folder.write(
        "photos.raw", "%PDF-1.5\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[" +
                          kids + "]/Count " + std::to_string(photos.size()) + ">>endobj\n" + objects +
                          "trailer<</Size " + std::to_string(3 + 3 * photos.size()) +
                          "/Root 1 0 R>>\n%%EOF\n");
    const fs::path pdf = folder / "photos.pdf";
    capture({"/usr/bin/qpdf", raw.string(), pdf.string()});
    const fs::path smaller = folder / "smaller-photos.pdf";
    PDFTools::compress(SourceInspector::inspect(pdf), smaller, context);
    EXPECT_TRUE(checks(smaller));
    const auto rows = pictureRows(smaller);
    ASSERT_EQ(rows.size(), photos.size());
    // The pages are 300 by 400 points, and large photos come down to twice that, 600 by 800. The
    // flat one of 120 by 160 is below this and is not enlarged.
    const std::vector<std::string> sizes = {"600x800", "120x160", "600x800", "600x800"};
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i][3] + "x" + rows[i][4], sizes[i]) << "page " << i + 1;
    // Three of the four pages expect the same size, so the sizes alone can't show photos that
    // changed places. Drawing the pages before and after does.
    const std::vector<std::string> before = greyPages(pdf, folder.path());
    const std::vector<std::string> after = greyPages(smaller, folder.path());
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t page = 0; page < after.size(); ++page) {
        ASSERT_EQ(after[page].size(), before[page].size());
        EXPECT_LT(meanGreyDifference(before[page], after[page]), 2.0) << "page " << page + 1;
    }
}

TEST(PDFTools, SmallerPDFsShrinkPhotosAndKeepExactPictures) {
    const TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const fs::path source = picturesPDF(folder);
    const fs::path locked = folder / "locked.pdf";
    ASSERT_TRUE(run({"/usr/bin/qpdf", "--encrypt", "", "owner", "256", "--print=none", "--modify=none", "--",
                     source.string(), locked.string()}));
    // The drawings of the unlocked source serve as the reference for both files, as encryption
    // doesn't change how a page looks.
    const std::vector<std::string> before = greyPages(source, folder.path());
    ASSERT_EQ(before.size(), 4u);
    for (const fs::path& pdf : {source, locked}) {
        const fs::path smaller = folder / ("smaller-" + pdf.filename().string());
        PDFTools::compress(SourceInspector::inspect(pdf), smaller, context);
        EXPECT_TRUE(checks(smaller)) << pdf;
        EXPECT_LT(fs::file_size(smaller), fs::file_size(pdf)) << pdf;
        EXPECT_NE(capture({"/usr/bin/pdftotext", smaller.string(), "-"}).out.find("Picture 4"),
                  std::string::npos);
        const auto rows = pictureRows(smaller);
        // Four pictures and the soft mask of the last one make five rows.
        ASSERT_EQ(rows.size(), 5u) << pdf;
        // The photo at twice the page's size in points, as JPEG.
        EXPECT_EQ(rows[0][3] + "x" + rows[0][4], "600x800") << pdf;
        EXPECT_EQ(rows[0][8], "jpeg") << pdf;
        // The scan and the few-coloured picture as they were.
        EXPECT_EQ(rows[1][3] + "x" + rows[1][4] + " " + rows[1][7] + " " + rows[1][8], "1000x1000 1 image")
            << pdf;
        EXPECT_EQ(rows[2][3] + "x" + rows[2][4] + " " + rows[2][8], "800x800 image") << pdf;
        // The masked photo smaller as JPEG, its mask kept whole.
        EXPECT_EQ(rows[3][3] + "x" + rows[3][4] + " " + rows[3][8], "600x800 jpeg") << pdf;
        EXPECT_EQ(rows[4][2] + " " + rows[4][3] + "x" + rows[4][4] + " " + rows[4][8],
                  "smask 600x800 image")
            << pdf;
        // Every page looks as it did: the same greys within what JPEG changes.
        const std::vector<std::string> after = greyPages(smaller, folder.path());
        // The counts and lengths are asserted first because the comparison reads both renderings
        // at the same positions.
        ASSERT_EQ(after.size(), before.size()) << pdf;
        for (std::size_t page = 0; page < after.size(); ++page) {
            ASSERT_EQ(after[page].size(), before[page].size());
            EXPECT_LT(meanGreyDifference(before[page], after[page]), 2.0) << pdf << " page " << page + 1;
        }
    }
    // The loop named the second output after its source, which makes it smaller-locked.pdf. It
    // must still refuse printing and changes after its pictures were replaced.
    const std::string shown =
        capture({"/usr/bin/qpdf", "--show-encryption", (folder / "smaller-locked.pdf").string()}).out;
    EXPECT_NE(shown.find("print high resolution: not allowed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("modify other: not allowed"), std::string::npos) << shown;
}

} // namespace PDFWorkTestsFile
