/*
 * Checks how contributed image data is loaded, turned into bitmaps, shrunk to fit and written out.
 * The first fixture swaps the encoder for a lambda that records its arguments in written, so a
 * test can examine the picture that would have been encoded. The second fixture builds on it for
 * formats made through a nested batch: its services note each request in calls and write a short
 * text file as the result. Encoder and services are installed outside the fixtures yet point into
 * them, so TearDown must clear them before the fixture is destroyed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "KilnhouseCore/Contributed/ContributedRaster.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "Platform/Vips.h"
#include "JobTestSupport.h"
#include "TestSupport.h"

namespace ContributedRasterTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using F = OutputFormat;
using TestSupport::sentenceOf;
using TestSupport::TemporaryFolder;

namespace {

// Any size for next to nothing: the black pixels are only computed when something reads them.
Platform::Bitmap blank(int width, int height, int bands = 4, VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    Platform::ensureVips();
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, width, height, "bands", bands, nullptr), 0);
    VipsImage* cast = nullptr;
    EXPECT_EQ(vips_cast(black, &cast, format, nullptr), 0);
    // The cast image keeps its own reference to its input, so dropping ours doesn't break the lazy
    // pipeline. The same holds for cast once the copy exists.
    g_object_unref(black);
    // The band count is tested first, so three or more bands are tagged sRGB whatever their sample
    // format. A single USHORT band becomes GREY16, and one or two UCHAR bands become B_W. The tag
    // goes on a copy because vips images can be shared and shouldn't be altered in place.
    const VipsInterpretation space = bands >= 3                     ? VIPS_INTERPRETATION_sRGB
                                     : format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_GREY16
                                                                    : VIPS_INTERPRETATION_B_W;
    VipsImage* typed = nullptr;
    EXPECT_EQ(vips_copy(cast, &typed, "interpretation", space, nullptr), 0);
    g_object_unref(cast);
    return Platform::Bitmap(typed);
}

// One call to the recording encoder. Tests compare its image with the one they passed in to see
// whether it was redrawn.
struct Written {
    F format;
    fs::path url;
    Platform::Bitmap image;
};

// Covers sizes of zero or less as well as sizes that are too large, as the RGBA cases show.
const std::string megapixels = "This image exceeds the contributed reader's 16 megapixel limit.";
const std::string invalidPixels = "The decoded image has invalid pixels.";

class ContributedRasterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(work());
        // The lambda captures this, so it's only valid while the fixture lives. It creates no
        // file, which is why tests look at written and not at the target path.
        ContributedRaster::testing::setEncoder([this](const Platform::Bitmap& image, F format,
                                                      const fs::path& path,
                                                      const ConversionContext& context) {
            // Recorded before onEncode runs, so a hook that cancels the job still leaves one entry
            // behind.
            written.push_back({format, path, image});
            if (onEncode)
                onEncode(context);
        });
    }
    // An empty function removes the lambda. Left in place, it would hold a dangling pointer to
    // this fixture when a later test exports something.
    void TearDown() override { ContributedRaster::testing::setEncoder({}); }

    fs::path work() const { return folder / "Work"; }
    ConversionContext context(F format, std::optional<std::int64_t> limit = std::nullopt) const {
        BakeOptions options;
        options.format = format;
        options.maxPixelSize = limit;
        // The context shares the fixture's job, so cancelling through either one is seen by both.
        // A test that replaces job has to build its context afterwards.
        return {options, job, work()};
    }
    // Gives the sentence of the BakeError that was thrown, or "(no error)" when the export
    // finished. The context carries the format, so the target needs no extension.
    std::string exportFailure(const Platform::Bitmap& image, const ConversionContext& context) const {
        return sentenceOf<BakeError>([&] { ContributedRaster::exportImage(image, folder / "out", context); });
    }

    TemporaryFolder folder;
    std::shared_ptr<BakeJob> job = std::make_shared<BakeJob>();
    std::vector<Written> written;
    std::function<void(const ConversionContext&)> onEncode;
};

} // namespace

TEST_F(ContributedRasterTest, LoadReadsAFileUpToItsLimit) {
    const std::string big(70000, 'x'); // past one read buffer
    struct Case {
        std::size_t size;
        std::int64_t limit;
        bool fits;
    };
    // The limit is inclusive: 10 bytes pass a limit of 10 and 11 don't, and a limit of 0 still
    // admits an empty file. The 70000-byte pair repeats this where the content spans more than one
    // read. The last row guards the arithmetic near the top of the 64-bit range, where a small
    // file must still load.
    const Case cases[] = {
        {10, 10, true},
        {11, 10, false},
        {0, 0, true},
        {1, 0, false},
        {big.size(), 70000, true},
        {big.size(), 69999, false},
        {3, std::numeric_limits<std::int64_t>::max() - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        const fs::path file = folder.write("file.bin", big.substr(0, c.size));
        if (c.fits) {
            EXPECT_EQ(TestSupport::text(ContributedRaster::load(file, c.limit)), big.substr(0, c.size));
        } else {
            EXPECT_EQ(sentenceOf<BakeError>([&] { ContributedRaster::load(file, c.limit); }),
                      "This file exceeds the contributed reader's size limit.");
        }
    }
    // Failing to read is reported as a filesystem error and not as a BakeError, so callers can
    // tell it from a file that is too big.
    EXPECT_THROW(ContributedRaster::load(folder / "missing.bin", 10), fs::filesystem_error);
    EXPECT_THROW(ContributedRaster::load(folder.path(), 10), fs::filesystem_error)
        << "a folder can't be read";
}

TEST_F(ContributedRasterTest, RgbaHoldsSixteenMegapixelsAndExactBytes) {
    // 4000 × 4000 × 4: the one large buffer, shared by every case it fits.
    const std::vector<std::uint8_t> full(64000000, 0);
    // Sixteen bytes are four RGBA pixels, so they fit 4 × 1 and 2 × 2, while 4 × 2 would need 32.
    const std::vector<std::uint8_t> oneRow(16, 0);
    struct Case {
        std::int64_t width, height;
        const std::vector<std::uint8_t>& bytes;
        std::string sentence;
    };
    // Size is judged before the byte count: 4001 × 4000 is 16,004,000 pixels and gets the limit
    // sentence although full is also too short for it. The row with -4 × -1 multiplies to a
    // plausible 4 pixels, which is exactly oneRow, so each side's sign has to be checked and not
    // just the product. In the last row 48 bytes would suit RGB, but 16 RGBA pixels need 64.
    const Case cases[] = {
        {4000, 4000, full, "(no error)"},
        {4001, 4000, full, megapixels},
        {1, 16000001, full, megapixels},
        {16000000, 1, full, invalidPixels}, // within the limit, but no bitmap is that wide or tall
        {1, 16000000, full, invalidPixels},
        {0, 4, oneRow, megapixels},
        {4, 0, oneRow, megapixels},
        {-4, -1, oneRow, megapixels},
        {4, 1, oneRow, "(no error)"},
        {2, 2, oneRow, "(no error)"},
        {4, 2, oneRow, invalidPixels},
        {16, 1, std::vector<std::uint8_t>(16 * 3), invalidPixels}, // width × height × 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " × " + std::to_string(c.height));
        // The size checks inside run only if rgba returns; when it throws, only the sentence is
        // compared.
        EXPECT_EQ(sentenceOf<BakeError>([&] {
                      const Platform::Bitmap image = ContributedRaster::rgba(c.width, c.height, c.bytes);
                      EXPECT_EQ(image.width(), c.width);
                      EXPECT_EQ(image.height(), c.height);
                  }),
                  c.sentence);
    }
}

TEST_F(ContributedRasterTest, RgbaKeepsTheSamplesAndStraightAlpha) {
    // Alpha 0, 128 and 255 in turn. Premultiplying would turn the first pixel's 200, 100, 50 into
    // zeros and roughly halve the second's 10, 20, 30, so equal samples prove that neither
    // happened.
    const std::vector<std::uint8_t> pixels = {200, 100, 50, 0, 10, 20, 30, 128, 1, 2, 3, 255};
    const Platform::Bitmap image = ContributedRaster::rgba(3, 1, pixels);
    EXPECT_EQ(image.bands(), 4);
    EXPECT_EQ(image.bits(), 8);
    EXPECT_EQ(image.samples(), pixels) << "a transparent pixel keeps its colour";
}

TEST_F(ContributedRasterTest, ExportFitsTheImageWithinTheLimits) {
    // An empty sentence means the export succeeds, and only then do newWidth and newHeight count.
    struct Case {
        int width, height;
        std::optional<std::int64_t> limit;
        std::string sentence;
        int newWidth = 0, newHeight = 0;
    };
    const std::string chooseLimit = "Choose a resize limit for this large image.";
    // The megapixel check comes first and a resize limit doesn't lift it: 10000 × 5000 is refused
    // even with a limit of 2000. At 15 megapixels 10000 × 1500 passes, but a side over 8192 needs
    // a limit. With 8192 the height becomes 1500 × 0.8192 = 1228.8, rounded to 1229. A limit above
    // the size never enlarges, and 8000 × 1 shrunk to 100 keeps a height of 1 where rounding alone
    // would give 0.
    const Case cases[] = {
        {10000, 5000, std::nullopt, megapixels},
        {10000, 5000, 2000, megapixels},
        {10000, 1500, std::nullopt, chooseLimit},
        {10000, 1500, 8192, "", 8192, 1229},
        {10000, 1500, 1000, "", 1000, 150},
        {9000, 1000, 9000, "", 8192, 910}, // capped even when the limit is larger
        {1, 8193, std::nullopt, chooseLimit},
        {8192, 100, std::nullopt, "", 8192, 100},
        {300, 200, 1000, "", 300, 200},
        {300, 200, std::nullopt, "", 300, 200},
        {300, 200, 150, "", 150, 100},
        {10, 5, 5, "", 5, 3}, // halves away from zero
        {8000, 1, 100, "", 100, 1},
        {1, 8000, 100, "", 1, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " × " + std::to_string(c.height) + " limit " +
                     (c.limit ? std::to_string(*c.limit) : "none"));
        // Entries pile up across the loop, so without this the size check below would count
        // earlier cases too.
        written.clear();
        const Platform::Bitmap image = blank(c.width, c.height);
        const std::string failure = exportFailure(image, context(F::png, c.limit));
        if (!c.sentence.empty()) {
            EXPECT_EQ(failure, c.sentence);
            EXPECT_TRUE(written.empty());
            continue;
        }
        EXPECT_EQ(failure, "(no error)");
        ASSERT_EQ(written.size(), 1u);
        const Platform::Bitmap& out = written.front().image;
        EXPECT_EQ(out.width(), c.newWidth);
        EXPECT_EQ(out.height(), c.newHeight);
        const bool unchanged = c.newWidth == c.width && c.newHeight == c.height;
        // Compares the underlying vips images by pointer: a picture that already fits must reach
        // the encoder as the very same image, not as an equal copy.
        EXPECT_EQ(out.image() == image.image(), unchanged) << "only a smaller image is redrawn";
    }
}

TEST_F(ContributedRasterTest, RedrawKeepsTheShapeAndNeverBleedsTransparentColour) {
    struct Shape {
        int bands;
        VipsBandFormat format;
    };
    // Grey, grey with alpha, RGB, RGBA and 16-bit grey. Going from 300 × 200 to 150 forces a
    // redraw for each of them, which must not add or drop bands or reduce 16 bits to 8.
    for (const Shape shape :
         {Shape{1, VIPS_FORMAT_UCHAR}, Shape{2, VIPS_FORMAT_UCHAR}, Shape{3, VIPS_FORMAT_UCHAR},
          Shape{4, VIPS_FORMAT_UCHAR}, Shape{1, VIPS_FORMAT_USHORT}}) {
        SCOPED_TRACE(std::to_string(shape.bands) + " bands, format " + std::to_string(shape.format));
        written.clear();
        const Platform::Bitmap source = blank(300, 200, shape.bands, shape.format);
        ContributedRaster::exportImage(source, folder / "out", context(F::png, 150));
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written.front().image.bands(), source.bands());
        EXPECT_EQ(written.front().image.bits(), source.bits());
    }

    // Opaque red beside fully transparent green: mixed at the edge, red must stay pure red.
    std::vector<std::uint8_t> pixels;
    // Red fills columns 0 to 7 and transparent green columns 8 to 15. Halving to 8 × 4 puts that
    // edge exactly between two output columns, so the colours meet only where the resize filter
    // reaches beyond its own pair of source pixels. Averaging straight colours there would give
    // green a share; weighting them by alpha gives it none.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            pixels.insert(pixels.end(), x < 8 ? std::initializer_list<std::uint8_t>{255, 0, 0, 255}
                                              : std::initializer_list<std::uint8_t>{0, 255, 0, 0});
    written.clear();
    ContributedRaster::exportImage(ContributedRaster::rgba(16, 8, pixels), folder / "edge",
                                   context(F::png, 8));
    ASSERT_EQ(written.size(), 1u);
    const std::vector<std::uint8_t> out = written.front().image.samples();
    ASSERT_EQ(out.size(), 8u * 4 * 4);
    bool blended = false;
    for (std::size_t i = 0; i < out.size(); i += 4) {
        // A fully transparent pixel shows no colour, so whatever it stores is left unchecked.
        if (out[i + 3] == 0)
            continue;
        // Without at least one partly transparent pixel the colour checks would pass on a hard
        // edge and prove nothing about blending.
        blended |= out[i + 3] < 255;
        EXPECT_EQ(out[i + 1], 0) << "green bled in at byte " << i;
        // The small margin below 255 allows for rounding when colour is multiplied by alpha and
        // divided out again.
        EXPECT_GE(out[i], 250) << "red faded at byte " << i;
    }
    EXPECT_TRUE(blended) << "the edge should be partly transparent";
}

TEST_F(ContributedRasterTest, ImageFormatsAreEncodedDirectly) {
    // The encoder must get the same format and the same target path that the caller gave, with no
    // detour through the work folder.
    for (const F format : {F::png, F::jpeg, F::psd, F::webp, F::pdf, F::ico, F::tiff, F::exr}) {
        SCOPED_TRACE(std::string(format.title()));
        written.clear();
        const fs::path target = folder / ("picture." + std::string(format.fileExtension()));
        ContributedRaster::exportImage(blank(30, 20), target, context(format));
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written.front().format, format);
        EXPECT_EQ(written.front().url, target);
    }
    EXPECT_TRUE(fs::is_empty(work())) << "no decoded PNG for a direct encode";
}

TEST_F(ContributedRasterTest, CancelledBeforeOrDuringTheWriteStops) {
    // Cancelled before the export starts, the encoder isn't reached at all.
    job->cancel();
    EXPECT_EQ(exportFailure(blank(30, 20), context(F::png)), "Cancelled. No files were saved.");
    EXPECT_TRUE(written.empty()) << "nothing is written for a cancelled batch";

    // A new job is needed because the first is already cancelled. This time the cancel arrives
    // inside the encoder, so the write is recorded once and the export must look at the job again
    // after the encoder returns.
    job = std::make_shared<BakeJob>();
    onEncode = [](const ConversionContext& context) { context.job->cancel(); };
    EXPECT_EQ(exportFailure(blank(30, 20), context(F::png)), "Cancelled. No files were saved.");
    EXPECT_EQ(written.size(), 1u);
}

namespace {

using JobTestSupport::Progress;

// What the nested batch was asked to make, and by whom.
struct Derivation {
    F format;
    SourceInfo source;
    BakeOptions options;
    fs::path work;
    std::int64_t width = 0, height = 0;
};

// Measures the source during the call, while the nested batch is still using it, then writes a
// recognisable text to the target. The test later reads that text at the final path to confirm
// that the nested result was delivered.
void recordDerivation(std::vector<Derivation>& calls, const SourceInfo& source, const fs::path& target,
                      F format, const ConversionContext& context) {
    VipsImage* decoded = vips_image_new_from_file(source.url.c_str(), nullptr);
    calls.push_back({format, source, context.options, context.work,
                     decoded ? vips_image_get_width(decoded) : 0,
                     decoded ? vips_image_get_height(decoded) : 0});
    if (decoded)
        g_object_unref(decoded);
    std::ofstream(target) << "derived " << format.rawValue();
}

// Holds a reference to the fixture's calls, so it must be uninstalled before the fixture is
// destroyed.
struct DerivingImages : ImageServices {
    std::vector<Derivation>& calls;
    explicit DerivingImages(std::vector<Derivation>& calls) : calls(calls) {}
    void creative(const SourceInfo& source, const Path& target, OutputFormat format,
                  const ConversionContext& context) override {
        recordDerivation(calls, source, target, format, context);
    }
};

// The slideshow call carries no format, so mp4 is filled in here. A single picture must arrive as
// a list of one.
struct DerivingMedia : MediaServices {
    std::vector<Derivation>& calls;
    explicit DerivingMedia(std::vector<Derivation>& calls) : calls(calls) {}
    void slideshow(std::span<const SourceInfo> sources, const Path& target,
                   const ConversionContext& context) override {
        ASSERT_EQ(sources.size(), 1u);
        recordDerivation(calls, sources.front(), target, F::mp4, context);
    }
};

// An outer batch whose first source exports a picture from inside its conversion, as a reader does.
struct ExportingData : DataServices {
    std::function<void(const ConversionContext&)> onFirst;
    void convert(const SourceInfo& source, const Path& target, OutputFormat,
                 const ConversionContext& context) override {
        if (source.url.filename() == "a.json")
            onFirst(context);
        std::ofstream(target) << "{}";
    }
};

class ContributedRasterHandOff : public ContributedRasterTest {
  protected:
    void SetUp() override {
        // The base has to run too: it creates the work folder and installs the recording encoder
        // that shows whether a direct encode took place.
        ContributedRasterTest::SetUp();
        machine.addFFmpeg();
        Services::install(std::make_unique<DerivingImages>(calls));
        Services::install(std::make_unique<DerivingMedia>(calls));
        auto data = std::make_unique<ExportingData>();
        // The pointer is taken before ownership moves to Services. It stays usable until TearDown
        // installs an empty service, and it lets a test set onFirst afterwards.
        exporting = data.get();
        Services::install(std::move(data));
    }
    void TearDown() override {
        // An empty pointer of each type clears that service. All of this happens before calls and
        // the other members are destroyed.
        Services::install(std::unique_ptr<ImageServices>{});
        Services::install(std::unique_ptr<MediaServices>{});
        Services::install(std::unique_ptr<DataServices>{});
        ContributedRasterTest::TearDown();
    }

    TestSupport::BareMachine machine;
    std::vector<Derivation> calls;
    ExportingData* exporting = nullptr;
};

} // namespace

TEST_F(ContributedRasterHandOff, OtherFormatsAreMadeByOneNestedBatch) {
    for (const F format : {F::svg, F::asciiArt, F::mp4}) {
        SCOPED_TRACE(std::string(format.title()));
        calls.clear();
        written.clear();
        const fs::path target = folder / ("picture." + std::string(format.fileExtension()));
        fs::path outerWork;
        // Runs inside BakeEngine::process, so capturing locals by reference is fine as long as
        // they outlive that call. The prefix, ZIP and combine settings are filled in to show that
        // they don't leak into the nested batch, whereas the size limit and JPEG quality must come
        // through.
        exporting->onFirst = [&](const ConversionContext& outer) {
            outerWork = outer.work;
            ConversionContext context = outer;
            context.options.format = format;
            context.options.maxPixelSize = 150;
            context.options.jpegQuality = 0.5;
            context.options.renamePrefix = "pre";
            context.options.makeZIP = true;
            context.options.combine = true;
            ContributedRaster::exportImage(blank(300, 200), target, context);
        };
        Progress progress;
        const std::vector<fs::path> inputs = {folder.write("a.json", "{}"), folder.write("b.json", "[]")};
        BakeOptions outer;
        outer.format = F::yaml;
        BakeEngine::process(inputs, outer, folder / "exports", progress.job());

        EXPECT_TRUE(written.empty()) << "no direct encode";
        ASSERT_EQ(calls.size(), 1u) << "one nested batch";
        const Derivation& call = calls.front();
        EXPECT_EQ(call.format, format);
        EXPECT_EQ(call.source.url.parent_path(), outerWork);
        EXPECT_TRUE(call.source.url.filename().string().ends_with("-decoded.png"));
        EXPECT_EQ(call.source.family, FileFamily::image);
        EXPECT_EQ(call.width, 150) << "the PNG holds the fitted picture";
        EXPECT_EQ(call.height, 100);
        // The nested batch's own work folder lies two levels below the "-derived" folder, which in
        // turn sits directly in the outer work folder.
        const fs::path derivedRoot = call.work.parent_path().parent_path();
        EXPECT_EQ(derivedRoot.parent_path(), outerWork);
        EXPECT_TRUE(derivedRoot.filename().string().ends_with("-derived"));
        EXPECT_EQ(call.options.renamePrefix, "");
        EXPECT_FALSE(call.options.makeZIP);
        EXPECT_FALSE(call.options.combine);
        EXPECT_EQ(call.options.maxPixelSize, 150);
        EXPECT_EQ(call.options.jpegQuality, 0.5);

        EXPECT_EQ(TestSupport::readFile(target), "derived " + std::string(format.rawValue()))
            << "one file copied";
        // Two inputs give steps of one half. If the nested batch reported to the same listener,
        // its own values would appear between them.
        EXPECT_EQ(progress.values, (std::vector<double>{0, 0.5, 1.0}))
            << "the outer progress never goes back";
    }
}

TEST_F(ContributedRasterHandOff, NeverReplacesTheTargetAndStopsWithTheBatch) {
    // The target already exists, so delivering the nested result must fail and leave its content
    // alone.
    const fs::path target = folder.write("picture.svg", "mine");
    EXPECT_THROW(ContributedRaster::exportImage(blank(30, 20), target, context(F::svg)),
                 fs::filesystem_error);
    EXPECT_EQ(TestSupport::readFile(target), "mine");

    // A cancel while the nested batch converts ends it, and the export, with the cancel sentence.
    calls.clear();
    // The base call comes first, so the request is recorded and its output written before the job
    // is cancelled. The derived file therefore exists, and the last check shows that it still
    // isn't copied to the target.
    struct Cancelling : DerivingImages {
        using DerivingImages::DerivingImages;
        void creative(const SourceInfo& source, const Path& target, OutputFormat format,
                      const ConversionContext& context) override {
            DerivingImages::creative(source, target, format, context);
            context.job->cancel();
        }
    };
    Services::install(std::make_unique<Cancelling>(calls));
    EXPECT_EQ(exportFailure(blank(30, 20), context(F::svg)), "Cancelled. No files were saved.");
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(job->isCancelled()) << "the nested batch shares the job";
    EXPECT_FALSE(fs::exists(folder / "out"));
}

} // namespace ContributedRasterTestsFile
