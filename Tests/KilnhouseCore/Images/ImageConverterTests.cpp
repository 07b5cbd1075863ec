/*
 * Tests the way of a picture from inspection to output, mostly with pictures made on the spot by
 * code or command-line tools. A typical test has SourceInspector::inspect describe a file, hands
 * that SourceInfo to ImageConverter's decode or convert, and looks at the size, a few pixels or an
 * outside program's report on the result. The fixture holds a temporary folder and builds contexts
 * that each have a job of their own. Errors are compared as whole sentences, with "(no error)"
 * standing for success. Where an outside tool is missing, the checks that need it are skipped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "KilnhouseCore/Contributed/Contributed.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "TestSupport.h"

namespace ImageConverterTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using F = OutputFormat;
using Platform::Bitmap;
using TestSupport::TemporaryFolder;

namespace {

using TestSupport::bakeSentence;

// Runs a tool that makes a fixture; the test fails when it doesn't.
void make(const std::vector<std::string>& command) {
    // The ASSERT leaves this helper and not the test that called it. That test goes on, already
    // marked as failed, and later checks may fail too for lack of the file.
    const TestSupport::Outcome outcome = TestSupport::capture(command);
    ASSERT_EQ(outcome.status, 0) << command.front() << ": " << outcome.err;
}

// Returns standard output followed by standard error, so a report is found on either. It uses
// EXPECT because ASSERT can't stand in a function that returns a value.
std::string out(const std::vector<std::string>& command) {
    const TestSupport::Outcome outcome = TestSupport::capture(command);
    EXPECT_EQ(outcome.status, 0) << command.front() << ": " << outcome.err;
    return outcome.out + outcome.err;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string size(const Bitmap& image) {
    return std::to_string(image.width()) + "x" + std::to_string(image.height());
}

// An RGBA picture whose left half is transparent and right half opaque red.
Bitmap halfClear(int width, int height) {
    // All bytes start at 0, so the clear half is transparent black, and colour leaking from it
    // would darken the red. Casting the width first has the product worked out in std::size_t and
    // not in int.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 0);
    for (int y = 0; y < height; ++y)
        for (int x = width / 2; x < width; ++x) {
            std::uint8_t* pixel = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            pixel[0] = 255;
            pixel[3] = 255;
        }
    return Bitmap::fromRGBA(width, height, rgba);
}

// Reads the picture as RGBA, so one without alpha gives four values as well. The pixel starts at
// (y × width + x) × 4: in a picture 40 wide, (5, 5) starts at byte 820. The coordinates aren't
// checked and must lie inside the picture.
std::vector<std::uint8_t> pixelAt(const Bitmap& image, int x, int y) {
    const std::vector<std::uint8_t> rgba = image.rgba();
    const auto at = rgba.begin() + (static_cast<std::ptrdiff_t>(y) * image.width() + x) * 4;
    return {at, at + 4};
}

// GoogleTest makes a new fixture object for each test, so files and the Work folder don't carry
// over from one test to the next.
class ImagePath : public ::testing::Test {
  protected:
    // A new job per call means that cancelling one context's job leaves the others running. The
    // Work folder is shared by the contexts of a test, which works because create_directories
    // accepts a folder that already exists. Without a limit, maxPixelSize stays unset.
    ConversionContext context(F format, std::optional<std::int64_t> limit = std::nullopt) const {
        ConversionContext made{BakeOptions{}, std::make_shared<BakeJob>(), folder / "Work"};
        fs::create_directories(made.work);
        made.options.format = format;
        made.options.maxPixelSize = limit;
        return made;
    }
    // A black picture of that size from the image library's tool, in a compressed format so that
    // even the large ones stay small files.
    fs::path black(int width, int height) const {
        const fs::path file =
            folder / ("black-" + std::to_string(width) + "x" + std::to_string(height) + ".png");
        // Large pictures appear in several rows of a table, so a file already made for that size
        // is used again.
        if (!fs::exists(file))
            make({"vips", "black", file.string(), std::to_string(width), std::to_string(height)});
        return file;
    }
    // The name is fixed, so a test can hold one drawing at a time. The circle keeps its place and
    // radius whatever the size.
    fs::path svg(int width, int height) const {
        return folder.write("drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='" +
                                               std::to_string(width) + "' height='" + std::to_string(height) +
                                               "'><circle cx='50' cy='50' r='40' fill='red'/></svg>");
    }
    TemporaryFolder folder;
};

TEST_F(ImagePath, SizeRulesLimitWhatIsDecoded) {
    if (!TestSupport::hasProgram("vips"))
        GTEST_SKIP() << "vips is not installed";
    struct Row {
        // A function, so the file is made when the loop reaches its row and not while the table is
        // built.
        std::function<fs::path()> file;
        std::optional<std::int64_t> limit;
        std::string expected; // the size, or the sentence
    };
    const std::string resize = "Choose a resize limit to convert images larger than 8192 pixels on a side.";
    // Too many pixels is reported ahead of too long a side: 12000 × 9000 is 108 million and is
    // refused even with a limit, while 10000 × 5000 is 50 million and merely needs one. A limit
    // doesn't enlarge a raster picture, so 600 × 400 stays as it is within 2000. The drawing does
    // grow, to a height of 400 × 2000 / 600 = 1333.3, rounded to 1333.
    const Row rows[] = {
        {[&] { return black(10000, 5000); }, std::nullopt, resize},
        {[&] { return black(10000, 5000); }, 2000, "2000x1000"},
        // Exactly 100,000,000 pixels passes the pixel test but still needs a limit.
        {[&] { return black(10000, 10000); }, std::nullopt, resize},
        {[&] { return black(12000, 9000); }, std::nullopt,
         "black-12000x9000.png exceeds the 100 megapixel image limit."},
        {[&] { return black(12000, 9000); }, 2000,
         "black-12000x9000.png exceeds the 100 megapixel image limit."},
        {[&] { return black(600, 400); }, 2000, "600x400"},
        {[&] { return black(600, 400); }, 300, "300x200"},
        // A vector picture is drawn at the size asked, larger than its own.
        {[&] { return svg(600, 400); }, 2000, "2000x1333"},
        {[&] { return svg(600, 400); }, std::nullopt, "600x400"},
    };
    for (const Row& row : rows) {
        const fs::path file = row.file();
        SCOPED_TRACE(file.filename().string() + " within " +
                     (row.limit ? std::to_string(*row.limit) : "none"));
        const SourceInfo source = SourceInspector::inspect(file);
        // Size alone isn't a problem to the inspector, so the refusals in the table have to come
        // from decode.
        ASSERT_FALSE(source.problem) << *source.problem;
        std::string got;
        const std::string sentence =
            bakeSentence([&] { got = size(ImageConverter::decode(source, row.limit, 0)); });
        // When nothing was thrown the size is compared, otherwise the sentence itself. One column
        // of the table can therefore hold either.
        EXPECT_EQ(sentence == "(no error)" ? got : sentence, row.expected);
    }
}

// A reader of ".wide" files whose picture is 20000 × 100, noting whether its job is cancelled.
class WideReader : public ContributedReader {
  public:
    bool claims(std::string_view ext, std::span<const std::uint8_t>, const fs::path&) const override {
        return ext == "wide";
    }
    void describe(SourceInfo& info, std::string_view, std::span<const std::uint8_t>) const override {
        info.family = FileFamily::image;
    }
    bool convert(const SourceInfo&, std::span<const PlannedOutput>, std::span<const fs::path>,
                 const ConversionContext&) const override {
        return false;
    }
    // The picture has 2 megapixels but is longer than 8192 on one side, so it meets the side rule
    // and not the pixel limit. sawCancelled has to be mutable because this method is const.
    std::optional<Bitmap> image(const fs::path&, const std::shared_ptr<BakeJob>& job) const override {
        sawCancelled = job->isCancelled();
        VipsImage* black = nullptr;
        // The options of a vips call are a variable argument list that has to end with a null
        // pointer.
        vips_black(&black, 20000, 100, "bands", 3, nullptr);
        return Bitmap(black);
    }
    mutable bool sawCancelled = false;
};

TEST_F(ImagePath, ReadersPicturesAreOnlyScaledDownToTheSideLimit) {
    // The reader is declared before the object it is passed to, and is therefore destroyed after
    // it.
    const WideReader reader;
    const Contributed::testing::FirstReader first(reader);
    const SourceInfo source = SourceInspector::inspect(folder.write("strip.wide", "pixels"));
    // An image file this long is refused when no limit is given, but a reader's picture is scaled
    // to 8192 instead: 100 × 8192 / 20000 = 40.96, which gives 41. With a limit of 1000 the height
    // is exactly 5.
    EXPECT_EQ(size(ImageConverter::decode(source, std::nullopt, 0)), "8192x41");
    EXPECT_EQ(size(ImageConverter::decode(source, 1000, 0)), "1000x5");
    EXPECT_FALSE(reader.sawCancelled);
    // Inside a batch the reader's job stops with the batch's.
    const auto batch = std::make_shared<BakeJob>();
    batch->cancel();
    // The reader must be given a job that reports the batch's cancellation. decode itself mustn't
    // throw here, as an exception that leaves the test body fails the test.
    ImageConverter::decode(source, 1000, 0, batch);
    EXPECT_TRUE(reader.sawCancelled);
}

TEST_F(ImagePath, LaterFramesAreMeasuredByTheirOwnSize) {
    if (!TestSupport::hasProgram("/usr/bin/convert"))
        GTEST_SKIP() << "ImageMagick is not installed";
    const fs::path gif = folder / "three.gif";
    make({"/usr/bin/convert", "-size", "30x20", "xc:red", "xc:lime", "xc:blue", gif.string()});
    SourceInfo source = SourceInspector::inspect(gif);
    ASSERT_EQ(source.frameCount, 3);
    // As if the first frame were huge: only frame 0 is judged by the inspected size.
    source.pixelWidth = 20000;
    // 20000 × 20000 is 400 megapixels, so decoding frame 0 is refused although the frame in the
    // file is 30 × 20.
    source.pixelHeight = 20000;
    EXPECT_EQ(bakeSentence([&] { ImageConverter::decode(source, std::nullopt, 0); }),
              "three.gif exceeds the 100 megapixel image limit.");
    // Frames count from 0, so 2 is the blue one. All three have the same size, so the colour is
    // what shows that the right frame was decoded.
    const Bitmap third = ImageConverter::decode(source, std::nullopt, 2);
    EXPECT_EQ(size(third), "30x20");
    const std::vector<std::uint8_t> blue = pixelAt(third, 5, 5);
    EXPECT_LT(blue[0], 10);
    EXPECT_GT(blue[2], 245);
}

TEST_F(ImagePath, IconCanvasesTakeOneIconSide) {
    struct Row {
        int width, height;
        std::int64_t limit;
        int side;
    };
    // The side is the largest icon size that fits the picture's longer side, kept between 16 and
    // the limit: 100 gives 64 and not 128, and 40 gives 32. A picture of 10 is enlarged to 16, and
    // one of 3000 is held to 256 or 1024.
    const Row rows[] = {{100, 50, 256, 64},
                        {10, 10, 256, 16},
                        {3000, 3000, 256, 256},
                        {3000, 3000, 1024, 1024},
                        {40, 30, 1024, 32}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + " up to " +
                     std::to_string(row.limit));
        // Each byte is 200, alpha included. A canvas pixel with alpha 200 must therefore come from
        // the picture, as clear canvas would have 0 and an opaque fill 255.
        std::vector<std::uint8_t> opaque(static_cast<std::size_t>(row.width) * row.height * 4, 200);
        const Bitmap canvas =
            ImageConverter::iconCanvas(Bitmap::fromRGBA(row.width, row.height, opaque), row.limit);
        EXPECT_EQ(size(canvas), std::to_string(row.side) + "x" + std::to_string(row.side));
        EXPECT_EQ(canvas.bands(), 4);
        // The picture covers the centre, enlarged when it was smaller than the canvas.
        EXPECT_EQ(pixelAt(canvas, row.side / 2, row.side / 2)[3], 200);
        // A square picture covers the canvas up to its corners. The others leave clear bands, so
        // their corners aren't compared.
        if (row.width == row.height) {
            EXPECT_EQ(pixelAt(canvas, 0, 0)[3], 200);
        }
    }
    // 100 x 50 is drawn 64 x 32, centred: clear above and below, opaque in the middle band.
    const Bitmap wide = ImageConverter::iconCanvas(halfClear(100, 50), 256);
    // The drawn picture fills rows 16 to 47, as (64 - 32) / 2 = 16. Rows 15 and 48 lie just
    // outside it, 17 and 46 just inside. Column 60 is in the right half, which is the opaque one.
    EXPECT_EQ(pixelAt(wide, 60, 15)[3], 0);
    EXPECT_EQ(pixelAt(wide, 60, 17)[3], 255);
    EXPECT_EQ(pixelAt(wide, 60, 46)[3], 255);
    EXPECT_EQ(pixelAt(wide, 60, 48)[3], 0);
}

TEST_F(ImagePath, ScaledRoundsHalvesAwayFromZeroAndFlattenTurnsClearWhite) {
    struct Row {
        int width, height;
        std::int64_t longest;
        std::string expected;
    };
    // The longer side takes the given length and the other follows: 200 × 100 / 300 = 66.7 gives
    // 67. For 8000 × 1 that would be 0.0125, but a side doesn't fall below 1. 4 × 1 within 2 lands
    // on exactly 0.5 and gives 1. The row 3 × 2 to 9 shows that scaled() also enlarges, unlike the
    // limit that decode applies to raster files.
    const Row rows[] = {{300, 200, 100, "100x67"}, {200, 300, 100, "67x100"}, {8000, 1, 100, "100x1"},
                        {3, 2, 9, "9x6"},          {5, 2, 5, "5x2"},          {4, 1, 2, "2x1"}};
    for (const Row& row : rows)
        EXPECT_EQ(size(ImageConverter::scaled(halfClear(row.width, row.height), row.longest)), row.expected);

    // Transparent pixels lend no colour to their neighbours when scaled.
    const Bitmap half = ImageConverter::scaled(halfClear(40, 20), 20);
    // Scaled to 20 × 10, the halves meet at x = 10, so x = 15 lies well inside the red and must
    // come out exact.
    EXPECT_EQ(pixelAt(half, 15, 5), (std::vector<std::uint8_t>{255, 0, 0, 255}));

    // The result has no alpha band; the 255 in fourth place is filled in when the picture is read
    // as RGBA.
    const Bitmap flat = ImageConverter::flatten(halfClear(4, 2));
    EXPECT_FALSE(flat.hasAlpha());
    EXPECT_EQ(pixelAt(flat, 0, 0), (std::vector<std::uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(pixelAt(flat, 3, 1), (std::vector<std::uint8_t>{255, 0, 0, 255}));
}

TEST_F(ImagePath, ProblemsAndMissingHelpersKeepTheirSentences) {
    // No such file exists. The problem noted in the SourceInfo takes precedence over that and is
    // passed on word for word.
    SourceInfo broken(folder / "broken.png");
    broken.problem = "broken.png is damaged in a way nobody expected.";
    EXPECT_EQ(
        bakeSentence([&] { ImageConverter::convert(broken, 1, folder / "out.png", F::png, context(F::png)); }),
        *broken.problem);

    EXPECT_EQ(bakeSentence([&] {
                  // JSON is an output format but not a picture. The tests further down use the
                  // same sentence to recognise a writer that isn't built in.
                  ImageConverter::encode(halfClear(8, 8), F::json, folder / "out.json", context(F::json));
              }),
              "Choose an image output format.");
    // An output never replaces a file that is already there.
    folder.write("taken.png", "mine");
    EXPECT_EQ(bakeSentence([&] {
                  ImageConverter::encode(halfClear(8, 8), F::png, folder / "taken.png", context(F::png));
              }),
              "Could not create taken.png.");
    EXPECT_EQ(TestSupport::readFile(folder / "taken.png"), "mine");

    // Type and size are filled in by hand, as an inspection would have left them, so the missing
    // file is first noticed by decode.
    SourceInfo missing(folder / "gone.png");
    missing.imageType = "public.png";
    missing.pixelWidth = 10;
    missing.pixelHeight = 10;
    EXPECT_EQ(bakeSentence([&] { ImageConverter::decode(missing, std::nullopt, 0); }),
              "Could not open gone.png.");
    // A correct PNG signature with no picture after it. The file can be opened, so the failure is
    // one of decoding and has a different sentence. The name in it follows the changed url.
    folder.write("junk.png", "\x89PNG\r\n\x1a\n but nothing more");
    missing.url = folder / "junk.png";
    EXPECT_EQ(bakeSentence([&] { ImageConverter::decode(missing, std::nullopt, 0); }),
              "Could not decode junk.png.");
}

// Each output of a half-transparent 40 x 30 picture, read back by a tool that isn't ours.
TEST_F(ImagePath, EveryOutputReadsBackInAnIndependentTool) {
    struct Row {
        F format;
        std::vector<std::string> command; // the output's path follows
        std::vector<std::string> expected;
        bool ownWriter = false; // our own writer, which may not be built yet
    };
    const std::string py = "/usr/bin/python3";
    // Prints the size and two opposite corners. (0, 0) is in the clear half and (39, 29) in the
    // red one, so BMP has to show white where TGA keeps (0, 0, 0, 0).
    const std::string pil = "import sys;from PIL import Image;i=Image.open(sys.argv[1]).convert('RGBA');"
                            "print(i.size, i.getpixel((0,0)), i.getpixel((39,29)))";
    // The expected texts also record what happens to transparency: JPEG has three bands and HEIC
    // no alpha channel, while PNG and TIFF have four bands, and AVIF and WebP report alpha. ICO
    // and ICNS hold a 32 × 32 canvas, the largest icon side within 40. The PDF page has one point
    // per pixel.
    const Row rows[] = {
        {F::jpeg, {"vipsheader", "-a"}, {"width: 40", "height: 30", "bands: 3"}},
        {F::png, {"vipsheader", "-a"}, {"width: 40", "height: 30", "bands: 4"}},
        {F::heic, {"heif-info"}, {"image: 40x30", "alpha channel: no"}},
        {F::avif, {"heif-info"}, {"image: 40x30", "alpha channel: yes"}},
        {F::tiff, {"vipsheader", "-a"}, {"width: 40", "height: 30", "bands: 4"}},
        {F::gif, {"vipsheader", "-a"}, {"width: 40", "height: 30"}},
        {F::jpeg2000, {"opj_dump", "-i"}, {"x1=40, y1=30", "numcomps=4"}},
        {F::webp, {"webpinfo"}, {"Width: 40", "Height: 30", "Alpha: 1"}},
        {F::pdf, {"pdfinfo"}, {"40 x 30 pts"}},
        {F::ico, {"icotool", "-l"}, {"--width=32 --height=32"}, true},
        {F::icns, {"icns2png", "-l"}, {"32x32 32-bit icon"}, true},
        {F::exr, {"exrheader"}, {"dataWindow (type box2i): (0 0) - (39 29)"}, true},
        {F::psd,
         {py, "-c", "import sys;from psd_tools import PSDImage;print(PSDImage.open(sys.argv[1]).size)"},
         {"(40, 30)"},
         true},
        {F::bmp, {py, "-c", pil}, {"(40, 30) (255, 255, 255, 255) (255, 0, 0, 255)"}, true},
        {F::tga, {py, "-c", pil}, {"(40, 30) (0, 0, 0, 0) (255, 0, 0, 255)"}, true},
    };
    const Bitmap picture = halfClear(40, 30);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.format.rawValue()));
        // A missing tool passes over its own row, and the other formats are still checked.
        if (!TestSupport::hasProgram(row.command.front()))
            continue;
        const fs::path output = folder / ("out." + std::string(row.format.fileExtension()));
        const std::string sentence =
            bakeSentence([&] { ImageConverter::encode(picture, row.format, output, context(row.format)); });
        // Only rows marked ownWriter may answer with this sentence. For the others it reaches the
        // ASSERT below and ends the test.
        if (row.ownWriter && sentence == "Choose an image output format.")
            continue; // that writer is not built into this tree yet
        ASSERT_EQ(sentence, "(no error)");
        std::vector<std::string> command = row.command;
        command.push_back(output.string());
        const std::string report = out(command);
        for (const std::string& part : row.expected)
            EXPECT_TRUE(contains(report, part)) << part << " not in:\n" << report;
    }
}

// WebP is encoded in this process: no media helper is needed, transparency stays, the quality
// option sets the lossy encoder's quality, and readers that aren't ours read the file.
TEST_F(ImagePath, WebPIsEncodedWithoutTheMediaHelperAtTheChosenQuality) {
    // Grain over the right half, so the quality shows in the size.
    std::vector<std::uint8_t> rgba = halfClear(160, 120).rgba();
    // A fixed seed gives the same grain in each run, so the file sizes compared below don't vary
    // by chance.
    std::uint32_t state = 7;
    for (std::size_t at = 0; at < rgba.size(); at += 4)
        if (rgba[at + 3] == 255) {
            // The product wraps at 32 bits, which is well defined for unsigned values. The top
            // byte is used because the low bits of such a generator repeat after short periods.
            // Green alone is changed, so red stays 255 for the check on the decoded picture.
            state = state * 1664525u + 1013904223u;
            rgba[at + 1] = static_cast<std::uint8_t>(state >> 24);
        }
    const Bitmap picture = Bitmap::fromRGBA(160, 120, rgba);
    const fs::path low = folder / "low.webp";
    const fs::path high = folder / "high.webp";
    {
        // Both encodes run while this object exists; the decode and the outside tools come after
        // its block has ended.
        const TestSupport::BareMachine bare;
        ConversionContext lowQuality = context(F::webp);
        // The option is named for JPEG but sets the WebP quality as well. The second encode keeps
        // the default, which has to give the larger file.
        lowQuality.options.jpegQuality = 0.3;
        ImageConverter::encode(picture, F::webp, low, lowQuality);
        ImageConverter::encode(picture, F::webp, high, context(F::webp));
    }
    EXPECT_LT(fs::file_size(low), fs::file_size(high));
    // An iterator over an empty folder equals the end iterator, so this holds when Work contains
    // nothing.
    EXPECT_EQ(fs::directory_iterator(folder / "Work"), fs::directory_iterator()) << "no scratch file is left";

    const Bitmap back = ImageConverter::decode(SourceInspector::inspect(high), std::nullopt, 0);
    EXPECT_EQ(size(back), "160x120");
    ASSERT_TRUE(back.hasAlpha());
    // Alpha must come back exactly on both sides, while red has a loose bound because lossy coding
    // may shift it.
    EXPECT_EQ(pixelAt(back, 5, 5)[3], 0);
    EXPECT_EQ(pixelAt(back, 150, 100)[3], 255);
    EXPECT_GT(pixelAt(back, 150, 100)[0], 200);

    if (TestSupport::hasProgram("webpinfo")) {
        const std::string report = out({"webpinfo", high.string()});
        for (const char* part : {"Width: 160", "Height: 120", "Alpha: 1", "Format: Lossy"})
            EXPECT_TRUE(contains(report, part)) << part << " not in:\n" << report;
    }
    if (TestSupport::hasProgram("/usr/bin/convert")) {
        EXPECT_EQ(out({"/usr/bin/convert", high.string(), "-format", "%w %h %A", "info:"}), "160 120 True");
    }
    if (TestSupport::hasProgram("ffprobe")) {
        EXPECT_TRUE(contains(out({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                  "-of", "csv=p=0", high.string()}),
                             "webp,160,120"));
    }
}

// Rows are filtered before compression: a photo-like picture comes out near the size ImageMagick's
// defaults give the same pixels, where unfiltered rows made it about two and a half times that.
TEST_F(ImagePath, PNGIsAboutAsSmallAsImageMagicksDefault) {
    if (!TestSupport::hasProgram("/usr/bin/convert"))
        GTEST_SKIP() << "ImageMagick is not installed";
    constexpr int width = 320, height = 240;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 255);
    std::uint32_t state = 11;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            state = state * 1664525u + 1013904223u;
            // The top three bits give 0 to 7, so the grain runs from -4 to 3. The clamps below
            // keep a sum such as 0 - 4 from wrapping to 252 when it is cast to a byte.
            const int grain = static_cast<int>(state >> 29) - 4;
            pixel[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + grain, 0, 255));
            pixel[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + grain, 0, 255));
            pixel[2] = static_cast<std::uint8_t>(std::clamp((x + y) * 128 / (width + height) + grain, 0, 255));
        }
    // Alpha is 255 throughout, so flatten changes no colour here and just drops the fourth band.
    const Bitmap opaque = ImageConverter::flatten(Bitmap::fromRGBA(width, height, rgba));
    const fs::path ours = folder / "ours.png";
    const fs::path theirs = folder / "theirs.png";
    ImageConverter::write(opaque, "public.png", ours, 1.0);
    // ImageMagick encodes our own file again, so both files come from the same pixels and their
    // sizes compare the encoding. Ours may be up to 15 percent larger.
    make({"/usr/bin/convert", ours.string(), theirs.string()});
    EXPECT_LT(static_cast<double>(fs::file_size(ours)), 1.15 * static_cast<double>(fs::file_size(theirs)))
        << fs::file_size(ours) << " against " << fs::file_size(theirs);
}

TEST_F(ImagePath, TransparencyTurnsWhiteOnlyWhereTheFormatFlattens) {
    const fs::path input = folder / "clear.png";
    ImageConverter::write(halfClear(40, 30), "public.png", input, 1.0);
    // The picture goes through a file and the inspector first, so the whole of convert is tested
    // here and not just encode.
    const SourceInfo source = SourceInspector::inspect(input);
    struct Row {
        F format;
        bool white; // else kept transparent
    };
    const Row rows[] = {{F::jpeg, true},  {F::heic, true},  {F::bmp, true},  {F::png, false},
                        {F::tiff, false}, {F::webp, false}, {F::avif, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.format.rawValue()));
        const fs::path output = folder / ("converted." + std::string(row.format.fileExtension()));
        const std::string sentence =
            bakeSentence([&] { ImageConverter::convert(source, 1, output, row.format, context(row.format)); });
        // Any row may be passed over here when its writer isn't built in.
        if (sentence == "Choose an image output format.")
            continue;
        ASSERT_EQ(sentence, "(no error)");
        // Read back through our own path, as every format it writes is one it reads.
        const Bitmap back = ImageConverter::decode(SourceInspector::inspect(output), std::nullopt, 0);
        // (2, 2) lies in the clear half and (35, 25) in the red one. The colour bounds leave room
        // for lossy formats, but kept transparency must be exactly 0.
        const std::vector<std::uint8_t> corner = pixelAt(back, 2, 2);
        if (row.white) {
            EXPECT_FALSE(back.hasAlpha());
            EXPECT_GT(corner[0], 245);
            EXPECT_GT(corner[1], 245);
            EXPECT_GT(corner[2], 245);
        } else {
            EXPECT_EQ(corner[3], 0);
        }
        EXPECT_GT(pixelAt(back, 35, 25)[0], 200);
    }
}

TEST_F(ImagePath, VectorPicturesStayVectorInPDF) {
    if (!TestSupport::hasProgram("pdfinfo") || !TestSupport::hasProgram("pdfimages"))
        GTEST_SKIP() << "poppler-utils are not installed";
    const SourceInfo source = SourceInspector::inspect(svg(600, 400));
    ASSERT_TRUE(source.isVector);
    const fs::path output = folder / "drawing.pdf";
    // The limit of 50 must not touch the drawing: the page keeps its full 600 × 400 points, as
    // shapes have no pixels to reduce.
    ImageConverter::convert(source, 1, output, F::pdf, context(F::pdf, 50));
    EXPECT_TRUE(contains(out({"pdfinfo", output.string()}), "600 x 400 pts"));
    // Only the two header lines of the listing: no picture inside.
    const std::string images = out({"pdfimages", "-list", output.string()});
    // pdfimages adds one line per picture below its header, so a drawing turned into pixels would
    // give three lines or more.
    EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 2) << images;
}

TEST_F(ImagePath, RealPhotosComeOutUprightColouredAndWithoutTheirTags) {
    if (!TestSupport::hasProgram("/usr/bin/convert") || !TestSupport::hasProgram("exiftool"))
        GTEST_SKIP() << "ImageMagick or exiftool is not installed";
    // A 60 x 40 photo, red on its left, tagged to be shown turned a quarter clockwise, with a location.
    const fs::path photo = folder / "photo.jpg";
    make({"/usr/bin/convert", "-size", "30x40", "xc:red", "-size", "30x40", "xc:blue", "+append",
          photo.string()});
    // The option -n makes exiftool take the orientation as a raw number, and 6 stands for a
    // quarter turn clockwise when shown.
    make({"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", "-GPSLatitude=48.85",
          "-GPSLatitudeRef=N", "-GPSLongitude=2.35", "-GPSLongitudeRef=E", photo.string()});
    const SourceInfo source = SourceInspector::inspect(photo);
    // The stored picture is 60 × 40, so the inspector has to report the size as shown, with the
    // sides swapped.
    EXPECT_EQ(source.pixelWidth, 40);
    EXPECT_EQ(source.pixelHeight, 60);
    const fs::path upright = folder / "upright.jpg";
    ImageConverter::convert(source, 1, upright, F::jpeg, context(F::jpeg));
    const Bitmap back = ImageConverter::decode(SourceInspector::inspect(upright), std::nullopt, 0);
    EXPECT_EQ(size(back), "40x60");
    // Turned clockwise, the red left half is now on top.
    EXPECT_GT(pixelAt(back, 20, 10)[0], 200);
    EXPECT_GT(pixelAt(back, 20, 50)[2], 200);
    // The pixels are already turned, so an orientation tag left in the file would make viewers
    // turn them a second time.
    const std::string tags = out({"exiftool", "-G", "-a", upright.string()});
    EXPECT_FALSE(contains(tags, "GPS")) << tags;
    EXPECT_FALSE(contains(tags, "Orientation")) << tags;

    // CMYK goes through a profile into sRGB.
    const fs::path cmyk = folder / "cmyk.jpg";
    make({"/usr/bin/convert", "-size", "20x20", "xc:red", "-colorspace", "CMYK", cmyk.string()});
    const Bitmap fromCMYK = ImageConverter::decode(SourceInspector::inspect(cmyk), std::nullopt, 0);
    EXPECT_EQ(fromCMYK.bands(), 3);
    const std::vector<std::uint8_t> red = pixelAt(fromCMYK, 10, 10);
    // The bounds are wide because red doesn't come back pure from CMYK through a profile.
    EXPECT_GT(red[0], 180);
    EXPECT_LT(red[1], 90);
    EXPECT_LT(red[2], 90);

    // 16-bit grey keeps its depth in PNG and TIFF, and is 8-bit elsewhere.
    const fs::path deep = folder / "deep.png";
    make({"/usr/bin/convert", "-size", "20x20", "gradient:", "-depth", "16", "-colorspace", "Gray",
          deep.string()});
    const SourceInfo deepSource = SourceInspector::inspect(deep);
    EXPECT_EQ(ImageConverter::decode(deepSource, std::nullopt, 0).bits(), 16);
    // vipsheader calls unsigned 16-bit samples ushort and 8-bit ones uchar, so its report shows
    // the depth that was written.
    for (const auto& [format, expected] :
         {std::pair<F, const char*>{F::png, "ushort"}, {F::tiff, "ushort"}, {F::jpeg, "uchar"}}) {
        const fs::path output = folder / ("deep-out." + std::string(format.fileExtension()));
        ImageConverter::convert(deepSource, 1, output, format, context(format));
        EXPECT_TRUE(contains(out({"vipsheader", output.string()}), expected)) << format.rawValue();
    }
}

TEST_F(ImagePath, HEICIsDecodedFromTheFullPictureNotItsThumbnail) {
    if (!TestSupport::hasProgram("heif-enc"))
        GTEST_SKIP() << "heif-enc is not installed";
    const fs::path input = folder / "big.png";
    ImageConverter::write(halfClear(300, 200), "public.png", input, 1.0);
    const fs::path heic = folder / "thumbed.heic";
    // The option -t 64 stores a thumbnail with sides of at most 64 beside the full picture.
    // Decoding that by mistake would miss both sizes expected below, including the reduced one of
    // 150 × 100.
    make({"heif-enc", "-t", "64", "-o", heic.string(), input.string()});
    const SourceInfo source = SourceInspector::inspect(heic);
    EXPECT_EQ(size(ImageConverter::decode(source, std::nullopt, 0)), "300x200");
    EXPECT_EQ(size(ImageConverter::decode(source, 150, 0)), "150x100");
}

TEST_F(ImagePath, PagesAndJPEG2000SourcesDecode) {
    if (!TestSupport::hasProgram("/usr/bin/convert") || !TestSupport::hasProgram("vips"))
        GTEST_SKIP() << "ImageMagick or vips is not installed";
    const fs::path tiff = folder / "pages.tif";
    make({"/usr/bin/convert", "-size", "30x20", "xc:red", "-size", "50x40", "xc:blue", tiff.string()});
    const SourceInfo pages = SourceInspector::inspect(tiff);
    // Pages count from 0, so 1 is the second, and its different size proves which page was read. 5
    // is past the end of a file with two pages and must fail rather than fall back to another
    // page.
    EXPECT_EQ(size(ImageConverter::decode(pages, std::nullopt, 1)), "50x40");
    EXPECT_EQ(bakeSentence([&] { ImageConverter::decode(pages, std::nullopt, 5); }),
              "Could not decode pages.tif.");

    const fs::path jp2 = folder / "picture.jp2";
    make({"vips", "copy", black(64, 48).string(), jp2.string()});
    const SourceInfo source = SourceInspector::inspect(jp2);
    // The test stops here if the file isn't recognised as JPEG 2000, since the decode below would
    // then prove nothing about that format.
    ASSERT_EQ(source.imageType, "public.jpeg-2000");
    EXPECT_EQ(size(ImageConverter::decode(source, 32, 0)), "32x24");
}

TEST_F(ImagePath, EveryImageTypeIsWritable) {
    for (const F format : F::allCases()) {
        // Formats without a type identifier are passed over. A format that gains one fails here
        // until the identifier is also among the writable ones.
        if (const auto type = format.typeIdentifier()) {
            EXPECT_TRUE(ImageConverter::writableTypeIdentifiers().contains(std::string(*type))) << *type;
        }
    }
}

} // namespace

} // namespace ImageConverterTestsFile
