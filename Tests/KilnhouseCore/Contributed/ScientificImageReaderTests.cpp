/*
 * Checks that FITS and NIfTI files are turned into volumes of samples, and those volumes into
 * 16-bit grey pictures, ZIP archives or a fixed error sentence. Small files built in memory pin
 * down header rules, row order and scaling with numbers that can be worked out by hand. A Python
 * script then writes larger files through astropy and nibabel, along with the grey levels numpy
 * computes for them, and the reader's output must equal those levels exactly. That script runs
 * once for its test suite, before the tests that read its folder, and they are skipped if it
 * fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "KilnhouseCore/Contributed/ScientificImageReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "RasterTestSupport.h"
#include "TestSupport.h"

namespace ScientificImageReaderTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using Bytes = std::vector<std::uint8_t>;
using Volume = ScientificImageReader::Volume;
using TestSupport::TemporaryFolder;

namespace {

// Several different faults end in this one sentence, so a test that expects it proves a refusal
// but not which check refused.
const std::string formatSentence = "The scientific image has damaged or unsupported dimensions or samples.";

// Runs the work and hands back the error text, so a test can compare it with one EXPECT_EQ. If
// nothing is thrown, the returned "no failure" makes that comparison fail with a readable message.
// Exceptions other than BakeError pass through and fail the test by themselves.
std::string failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const BakeError& error) {
        return error.errorDescription();
    }
    return "no failure";
}

Bytes bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// The 16-bit levels of a grey bitmap, in machine order.
std::vector<std::uint16_t> levels(const Platform::Bitmap& image) {
    // EXPECT is used because the fatal ASSERT macros can't stand in a function that returns a
    // value. After a mismatch the function carries on, so the comparison in the calling test may
    // fail as well.
    EXPECT_EQ(image.bits(), 16);
    EXPECT_EQ(image.bands(), 1);
    const std::vector<std::uint8_t> samples = image.samples();
    // The bitmap hands out bytes, two to a level. Copying them into 16-bit storage avoids reading
    // the byte array through a pointer of another type.
    std::vector<std::uint16_t> out(samples.size() / 2);
    std::memcpy(out.data(), samples.data(), samples.size());
    return out;
}

// Reads the blank-separated numbers the Python script wrote. Reading stops at the first thing that
// isn't a number, and a value outside 16 bits is cut to its low 16 bits.
std::vector<std::uint16_t> numbers(const std::string& text) {
    std::vector<std::uint16_t> out;
    std::istringstream in(text);
    unsigned value = 0;
    while (in >> value)
        out.push_back(static_cast<std::uint16_t>(value));
    return out;
}

// ---- Hand-made FITS ----

std::string card(const std::string& text) {
    // A FITS header is made of 80-character records without line ends. Shorter text is filled with
    // blanks, and resize would cut longer text at 80.
    std::string c = text;
    c.resize(80, ' ');
    return c;
}

// Joins the padded cards, adds END, fills the header with blanks to a whole block and puts the
// data right behind it. The data itself isn't padded, so a file's size is the header blocks plus
// the sample bytes.
std::string fitsFile(const std::vector<std::string>& cards, const Bytes& data, std::size_t padTo = 2880) {
    std::string out;
    for (const std::string& c : cards)
        out += card(c);
    out += card("END");
    // Rounds up to a multiple of padTo and leaves an exact multiple alone: 36 cards are 2880 bytes
    // and stay so, while 37 cards are 2960 and grow to 5760.
    out.resize((out.size() + padTo - 1) / padTo * padTo, ' ');
    out.append(data.begin(), data.end());
    return out;
}

// Tests replace cards by position, so this order matters: index 1 is BITPIX and index 2 is NAXIS.
std::vector<std::string> header8(int width, int height) {
    return {"SIMPLE  =                    T", "BITPIX  =                    8",
            "NAXIS   =                    2", "NAXIS1  = " + std::to_string(width),
            "NAXIS2  = " + std::to_string(height)};
}

TEST(ScientificFITS, HeaderRulesAndSentences) {
    const auto job = std::make_shared<BakeJob>();
    // END ending exactly at 2880 puts the data there; END starting at 2880 puts it at 5760.
    std::vector<std::string> full = header8(2, 1);
    // 35 cards and END make 36 * 80 = 2880 bytes, exactly one block. The card added further down
    // pushes END to byte 2880, where it opens a second block.
    while (full.size() < 35)
        full.push_back("COMMENT filler");
    const std::string at2880 = fitsFile(full, {10, 20});
    // Makes sure the builder really produced the edge case: 2880 header bytes plus two samples.
    // Without it, a change to the padding could leave the test passing on an ordinary header.
    ASSERT_EQ(at2880.size(), 2882u);
    EXPECT_EQ(ScientificImageReader::fits(bytesOf(at2880), job).samples, (std::vector<double>{10, 20}));
    full.push_back("COMMENT one more");
    const std::string at5760 = fitsFile(full, {10, 20});
    ASSERT_EQ(at5760.size(), 5762u);
    EXPECT_EQ(ScientificImageReader::fits(bytesOf(at5760), job).samples, (std::vector<double>{10, 20}));

    // The first stored row is the bottom one.
    EXPECT_EQ(ScientificImageReader::fits(bytesOf(fitsFile(header8(2, 3), {1, 2, 3, 4, 5, 6})), job).samples,
              (std::vector<double>{5, 6, 3, 4, 1, 2}));

    // Fortran exponents, comments after the value, first occurrence wins.
    std::vector<std::string> scaled = header8(2, 1);
    scaled.push_back("BSCALE  =                1.5D0 / scale");
    scaled.push_back("BZERO   =                 -3.0");
    scaled.push_back("BSCALE  =                  9.0");
    // 2 * 1.5 - 3 is 0 and 4 * 1.5 - 3 is 3. Had the later BSCALE of 9 won, the samples would be
    // 15 and 33.
    EXPECT_EQ(ScientificImageReader::fits(bytesOf(fitsFile(scaled, {2, 4})), job).samples,
              (std::vector<double>{0, 3}));

    // The third axis has length 1, so the file holds no more samples than a flat picture. It is
    // refused for its number of axes alone.
    std::vector<std::string> threeAxes = header8(2, 1);
    threeAxes[2] = "NAXIS   =                    3";
    threeAxes.push_back("NAXIS3  =                    1");
    std::vector<std::string> badScale = header8(2, 1);
    badScale.push_back("BSCALE  = 'x'");
    std::vector<std::string> bitpix12 = header8(2, 1);
    bitpix12[1] = "BITPIX  =                   12";
    struct Case {
        const char* name;
        std::string file;
        std::string sentence;
    };
    // Each file differs from a readable one in a single respect. The last has 4001 * 4000 =
    // 16,004,000 pixels and no data, so its sentence also shows that the size is judged before
    // missing samples are noticed.
    const std::vector<Case> cases = {
        {"three axes", fitsFile(threeAxes, {1, 2}), formatSentence},
        {"BSCALE not a number", fitsFile(badScale, {1, 2}), formatSentence},
        {"BITPIX 12", fitsFile(bitpix12, {1, 2}), formatSentence},
        {"samples missing", fitsFile(header8(2, 1), {1}), formatSentence},
        {"no END", card("SIMPLE  =                    T"), formatSentence},
        {"too large", fitsFile(header8(4001, 4000), {}),
         "This image exceeds the contributed reader's 16 megapixel limit."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { ScientificImageReader::fits(bytesOf(c.file), job); }), c.sentence)
            << c.name;
}

TEST(ScientificVolume, RenderingRules) {
    const auto job = std::make_shared<BakeJob>();
    const double nan = std::nan("");
    Volume flat{3, 1, 1, {7, nan, 7}};
    // With equal finite samples there is no range to stretch, so they get the middle level,
    // 32767.5 rounded up to 32768. A NaN sample becomes 0 and doesn't count towards the range.
    EXPECT_EQ(levels(flat.image(0, std::nullopt, job)), (std::vector<std::uint16_t>{32768, 0, 32768}));
    // Infinity is left out just like NaN, which leaves this volume without a range.
    Volume none{2, 1, 1, {nan, INFINITY}};
    EXPECT_EQ(failureOf([&] { none.image(0, std::nullopt, job); }),
              "This image has no finite sample values.");
    // Slices count from 0, so index 1 is already past the end of a volume of depth 1.
    EXPECT_EQ(failureOf([&] { flat.image(1, std::nullopt, job); }), "That volume slice doesn't exist.");
    // Levels stretch over the whole volume, and a given range clamps.
    Volume two{2, 1, 2, {0, 1, 2, 4}};
    // The range is 0 to 4, taken from both slices, so sample 1 becomes 65535 / 4 = 16383.75 and
    // rounds to 16384. Scaled by its own slice, it would have been 65535.
    EXPECT_EQ(levels(two.image(0, std::nullopt, job)), (std::vector<std::uint16_t>{0, 16384}));
    EXPECT_EQ(levels(two.image(1, std::pair(1.0, 2.0), job)), (std::vector<std::uint16_t>{65535, 65535}));
    EXPECT_EQ(levels(two.image(0, std::pair(1.0, 2.0), job)), (std::vector<std::uint16_t>{0, 0}));
}

// ---- Against astropy and nibabel ----

const char* const generator = R"PY(
import sys, os, struct
import numpy as np
from astropy.io import fits
import nibabel as nib

out = sys.argv[1]

def levels(samples, name):
    finite = samples[np.isfinite(samples)]
    lo, hi = finite.min(), finite.max()
    if lo != hi:
        t = (samples - lo) / (hi - lo)
        level = np.where(t >= 1, 65535.0, np.maximum(t, 0) * 65535)
    else:
        level = np.full(samples.shape, 32767.5)
    level = np.where(np.isfinite(samples), level, 0)
    flat = np.floor(level + 0.5).astype(np.int64).ravel()
    open(os.path.join(out, name), "w").write(" ".join(str(v) for v in flat))

rows, cols = 5, 7
base = np.arange(rows * cols).reshape(rows, cols)
kinds = {8: np.uint8, 16: np.int16, 32: np.int32, 64: np.int64, -32: np.float32, -64: np.float64}
for bitpix, kind in kinds.items():
    data = ((base * 37) % 200 - (0 if bitpix == 8 else 90)).astype(kind)
    if bitpix < 0:
        data = data * 0.25
    hdu = fits.PrimaryHDU(data)
    if bitpix > 0:
        hdu.header["BSCALE"] = 1.5
        hdu.header["BZERO"] = -3.0
        hdu.header["BLANK"] = int(data.ravel()[4])
    name = "b%d.fits" % bitpix
    path = os.path.join(out, name.replace("-", "m"))
    hdu.writeto(path, overwrite=True)
    with fits.open(path, do_not_scale_image_data=True) as f:
        h = f[0].header
        raw = np.array(f[0].data).astype(np.float64)
        samples = raw.copy()
        if bitpix > 0:
            samples[np.array(f[0].data) == h["BLANK"]] = np.nan
        samples = samples * float(h.get("BSCALE", 1.0)) + float(h.get("BZERO", 0.0))
        open(path + ".header", "w").write("%d %d %d" % (h["BITPIX"], h["NAXIS1"], h["NAXIS2"]))
    # FITS stores the bottom row first; the picture's first row is the file's last.
    levels(samples[::-1], os.path.basename(path) + ".levels")

fits.PrimaryHDU(np.zeros((1, 3, 4), dtype=np.int16)).writeto(os.path.join(out, "cube.fits"), overwrite=True)

def nifti(name, data, endianness, slope=None, inter=None, datatype=None):
    header = nib.Nifti1Header(endianness=endianness)
    if datatype is not None:
        header.set_data_dtype(datatype)
    image = nib.Nifti1Image(data, np.eye(4), header=header)
    if slope is not None:
        image.header.set_slope_inter(slope, inter)
    path = os.path.join(out, name)
    nib.save(image, path)
    loaded = nib.load(path)
    raw = np.asanyarray(loaded.dataobj.get_unscaled()).astype(np.float64)
    s, i = loaded.dataobj.slope, loaded.dataobj.inter
    samples = raw * float(s) + float(i)
    if samples.ndim == 4:
        samples = samples[..., 0]
    if samples.ndim == 2:
        samples = samples[:, :, None]
    depth = samples.shape[2]
    # Our rows are the file's y, our columns its x.
    levels(samples.transpose(2, 1, 0), name + ".all")
    mid = samples[:, :, depth // 2].T
    whole = samples.transpose(2, 1, 0)
    finite = whole[np.isfinite(whole)]
    lo, hi = finite.min(), finite.max()
    t = (mid - lo) / (hi - lo)
    level = np.where(t >= 1, 65535.0, np.maximum(t, 0) * 65535)
    flat = np.floor(level + 0.5).astype(np.int64).ravel()
    open(path + ".levels", "w").write(" ".join(str(v) for v in flat))

vol = (np.arange(6 * 4 * 5).reshape(6, 4, 5) * 7 % 113).astype(np.int16)
nifti("little.nii", vol, "<")
nifti("big.nii", vol, ">")
nifti("scaled.nii", vol.astype(np.float64) * 2 + 10, "<", 2.0, 10.0, np.int16)
nifti("four.nii", vol[..., None].astype(np.float32), "<")
nifti("flat.nii", vol[:, :, 0].astype(np.uint8), ">")
nifti("twoframes.nii", np.stack([vol, vol], axis=3), "<")
)PY";

// Shares one folder of generated files among the tests of the suite, since starting Python and
// importing its libraries for each test would be slow. The tests read from that folder and write
// their own output elsewhere.
class ScientificProducers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder;
        const fs::path script = folder_->write("generate.py", generator);
        const auto made =
            TestSupport::capture({"/usr/bin/python3", script.string(), folder_->path().string()});
        // A failed script doesn't fail the suite: its error output is kept here and SetUp shows it
        // as the reason for skipping.
        ready_ = made.status == 0;
        if (!ready_)
            message_ = made.err;
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    // Runs before each test, and a skip raised here keeps the test body from running, so no test
    // looks for files that weren't made.
    void SetUp() override {
        if (!ready_)
            GTEST_SKIP() << "astropy or nibabel unavailable: " << message_;
    }
    static fs::path file(const std::string& name) { return folder_->path() / name; }

    // The members are static because the suite-wide set-up has no fixture object to store them in.
    // The folder is held by pointer so that it can be created in SetUpTestSuite and released in
    // TearDownTestSuite.
    static inline TemporaryFolder* folder_ = nullptr;
    static inline bool ready_ = false;
    static inline std::string message_;
};

TEST_F(ScientificProducers, FITSLevelsMatchNumpy) {
    const auto job = std::make_shared<BakeJob>();
    for (const char* name : {"b8.fits", "b16.fits", "b32.fits", "b64.fits", "bm32.fits", "bm64.fits"}) {
        const Volume volume = ScientificImageReader::read(file(name), job);
        // The three numbers are BITPIX, NAXIS1 and NAXIS2. BITPIX isn't compared: for the
        // floating-point files it is negative, and numbers() would return -32 as 65504.
        const std::vector<std::uint16_t> header =
            numbers(TestSupport::readFile(file(std::string(name) + ".header")));
        ASSERT_EQ(header.size(), 3u);
        EXPECT_EQ(volume.width, header[1]) << name;
        EXPECT_EQ(volume.height, header[2]) << name;
        // The script turned the rows over before writing its levels, so equality covers the
        // bottom-first order as well as BSCALE, BZERO and the BLANK samples, which count as
        // missing and come out as 0.
        EXPECT_EQ(levels(volume.image(0, std::nullopt, job)),
                  numbers(TestSupport::readFile(file(std::string(name) + ".levels"))))
            << name;
    }
    EXPECT_EQ(failureOf([&] { ScientificImageReader::read(file("cube.fits"), job); }), formatSentence);
}

TEST_F(ScientificProducers, NIfTIVolumesAndSlices) {
    const auto job = std::make_shared<BakeJob>();
    const std::string big = TestSupport::readFile(file("big.nii"));
    // The header begins with its own length, 348 or 0x015C. Seeing the high byte first proves that
    // the file is big-endian, so the loop below really tests byte swapping. The explicit length
    // keeps the leading zero bytes in the string.
    ASSERT_EQ(big.substr(0, 4), std::string("\0\0\x01\x5c", 4));
    // No slice is named here, so the reader picks the middle one: of depth 5 that is index 2. The
    // flat file has one slice, and the four-axis file is accepted because its last axis has length
    // 1, unlike the two-frame file refused below.
    for (const char* name : {"little.nii", "big.nii", "scaled.nii", "four.nii", "flat.nii"}) {
        const auto picture = ScientificImageReader::shared.image(file(name), job);
        ASSERT_TRUE(picture) << name;
        EXPECT_EQ(levels(*picture), numbers(TestSupport::readFile(file(std::string(name) + ".levels"))))
            << name;
    }
    EXPECT_EQ(ScientificImageReader::read(file("little.nii"), job).depth, 5);
    EXPECT_EQ(failureOf([&] { ScientificImageReader::read(file("twoframes.nii"), job); }), formatSentence);

    // vox_offset 352.5 is refused.
    std::string half = TestSupport::readFile(file("little.nii"));
    const float offset = 352.5f;
    // Byte 108 is where vox_offset lies in a NIfTI-1 header. The float is copied in machine order,
    // which fits little.nii when the test runs on a little-endian machine.
    std::memcpy(half.data() + 108, &offset, 4);
    EXPECT_EQ(failureOf([&] { ScientificImageReader::nifti(bytesOf(half), job); }), formatSentence);
}

TEST_F(ScientificProducers, NIfTIToZipOfSlices) {
    std::mutex lock;
    std::vector<double> progress;
    ConversionContext context;
    // The callback refers to lock and progress, so both are declared before the context that keeps
    // the job and outlive it. The mutex allows reports to come from more than one thread.
    context.job = std::make_shared<BakeJob>([&](double value) {
        std::lock_guard guard(lock);
        progress.push_back(value);
    });
    const TemporaryFolder work;
    context.work = work.path();
    context.options.format = OutputFormat::zip;
    const fs::path zip = work / "slices.zip";
    SourceInfo source(file("little.nii"));
    const std::vector<fs::path> urls = {zip};
    // The rest of the test opens the archive, so it stops here if none was written.
    ASSERT_TRUE(ScientificImageReader::shared.convert(source, {}, urls, context));

    const auto listing = TestSupport::capture({"/usr/bin/unzip", "-Z1", zip.string()});
    ASSERT_EQ(listing.status, 0);
    // unzip -Z1 prints bare names in archive order. The comparison therefore checks the order of
    // the entries as well as their count and their four-digit numbering.
    EXPECT_EQ(listing.out,
              "slice-0001.png\nslice-0002.png\nslice-0003.png\nslice-0004.png\nslice-0005.png\n");
    // At least one report per slice is expected. Equal neighbours are allowed, but a value may not
    // fall back, and the last has to be exactly 1.
    ASSERT_GE(progress.size(), 5u);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i], progress[i - 1]);
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);

    // Every slice is 16-bit grey, scaled with the volume's one range.
    const fs::path unpacked = work / "unpacked";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/unzip", "-q", zip.string(), "-d", unpacked.string()}));
    // The script wrote the whole volume slice by slice, then row by row, scaled by one range.
    // Joining the unpacked pictures in number order gives the same sequence of 5 * 4 * 6 = 120
    // levels, so a slice scaled by itself or put in the wrong place would show up.
    const std::vector<std::uint16_t> all = numbers(TestSupport::readFile(file("little.nii.all")));
    std::vector<std::uint16_t> joined;
    for (int s = 1; s <= 5; ++s) {
        char name[32];
        std::snprintf(name, sizeof name, "slice-%04d.png", s);
        VipsImage* slice = vips_image_new_from_file((unpacked / name).c_str(), nullptr);
        ASSERT_TRUE(slice);
        EXPECT_EQ(vips_image_get_format(slice), VIPS_FORMAT_USHORT);
        const auto these = levels(Platform::Bitmap(slice));
        joined.insert(joined.end(), these.begin(), these.end());
    }
    EXPECT_EQ(joined, all);

    // Two destinations are refused after the volume is read.
    const std::vector<fs::path> two = {work / "a.zip", work / "b.zip"};
    EXPECT_EQ(failureOf([&] { ScientificImageReader::shared.convert(source, {}, two, context); }),
              "This scientific image needs one output file.");
}

TEST(ScientificReader, ClaimsAndRoutes) {
    const ScientificImageReader& reader = ScientificImageReader::shared;
    EXPECT_TRUE(reader.claims("fits", bytesOf("SIMPLE  =                    T"), {}));
    EXPECT_TRUE(reader.claims("fts", bytesOf("SIMPLE  = T"), {}));
    // FITS keywords fill eight characters, so "SIMPLE" needs two blanks before the equals sign.
    // With one blank the file isn't claimed, even though the extension fits.
    EXPECT_FALSE(reader.claims("fits", bytesOf("SIMPLE = T"), {}));
    EXPECT_FALSE(reader.claims("txt", bytesOf("SIMPLE  = T"), {}));
    // 348 bytes is a complete NIfTI-1 header, and its last four bytes are the magic. "n+1" means
    // header and samples share one file. "ni1" marks a header whose samples lie in a second file,
    // and isn't claimed.
    Bytes nii(348, 0);
    std::memcpy(nii.data() + 344, "n+1\0", 4);
    EXPECT_TRUE(reader.claims("nii", nii, {}));
    std::memcpy(nii.data() + 344, "ni1\0", 4);
    EXPECT_FALSE(reader.claims("nii", nii, {}));
    SourceInfo volume(fs::path("brain.NII"));
    // The extension is passed in lower case, while extraRoutes sees just the SourceInfo, whose
    // path ends in "NII". The ZIP route must be offered all the same.
    reader.describe(volume, "nii", {});
    EXPECT_EQ(volume.detail, "NIfTI · middle voxel-Z slice; ZIP exports slices · display-scaled");
    EXPECT_EQ(reader.extraRoutes(volume), std::vector<OutputFormat>{OutputFormat::zip});
    SourceInfo sky(fs::path("sky.fits"));
    reader.describe(sky, "fits", {});
    EXPECT_EQ(sky.detail, "FITS · primary array order · 16-bit display scaling; WCS not applied");
    EXPECT_TRUE(reader.extraRoutes(sky).empty());
}

} // namespace

} // namespace ScientificImageReaderTestsFile
