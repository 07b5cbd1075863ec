#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"
#include "BuildPaths.h"

namespace SmallRasterBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

// The small files the fuzz targets start from, written by the programs that make each format.
fs::path seed(const std::string& name) {
    return fs::path(BuildPaths::sourceDir) / "fuzz" / "corpus" / name;
}

class SmallRasterBake : public BakeTestSupport::BakeTest {
  protected:
    // A copy in the test's folder, so the outputs land beside it.
    fs::path input(const std::string& name) {
        const fs::path copy = folder / "in" / fs::path(name).filename();
        fs::create_directories(copy.parent_path());
        fs::copy_file(seed(name), copy, fs::copy_options::overwrite_existing);
        return copy;
    }
};

TEST_F(SmallRasterBake, EveryFormatBecomesPictures) {
    struct Source {
        const char* seed;
        const char* inspection;
    };
    const std::vector<Source> sources = {
        {"pcx/indexed.pcx", "image\tPCX raster\t\n"},
        {"cursor/small.cur", "image\tWindows cursor · first icon; hotspot omitted\t\n"},
        {"cursor/animated.ani", "image\tAnimated cursor · first icon only; timing and hotspots omitted\t\n"},
        {"aseprite/two-by-two.ase", "image\tAseprite · first frame; normal raster layers\t\n"},
        {"fits/small16.fits",
         "image\tFITS · primary array order · 16-bit display scaling; WCS not applied\t\n"},
        {"nifti/small.nii", "image\tNIfTI · middle voxel-Z slice; ZIP exports slices · display-scaled\t\n"},
        {"xbm/netpbm.xbm", "image\tXBM · black and white\t\n"},
        {"xpm/netpbm.xpm", "image\tXPM · local palette colors\t\n"},
        {"qoi/qoiconv.qoi", "image\tQOI lossless image\t\n"},
        {"wbmp/netpbm.wbmp", "image\tWBMP · black and white\t\n"},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.seed);
        const fs::path file = input(s.seed);
        EXPECT_EQ(run({"inspect", file.string()}).out, s.inspection);
        for (const char* format : {"png", "jpeg"}) {
            const fs::path out = convert(file, format);
            EXPECT_TRUE(fs::exists(out) && fs::file_size(out) > 0) << out;
        }
    }
}

TEST_F(SmallRasterBake, NIfTISlicesAndCodeOutputs) {
    const fs::path volume = input("nifti/small.nii");
    const fs::path zip = convert(volume, "zip");
    const Outcome listing = TestSupport::capture({"/usr/bin/unzip", "-Z1", zip.string()});
    EXPECT_EQ(listing.out, "slice-0001.png\nslice-0002.png\nslice-0003.png\nslice-0004.png\n");

    // A code output is left to the engine's code writers: whatever they answer, no reader sentence.
    const Outcome code = run({"convert", "--format", "c", input("qoi/qoiconv.qoi").string()});
    if (code.status == 0)
        EXPECT_NE(TestSupport::readFile(code.out.substr(0, code.out.find('\n'))).find("0x71"),
                  std::string::npos);
    else
        EXPECT_NE(code.err.find("can't be converted to C / C++ header"), std::string::npos) << code.err;

    const fs::path damaged = folder / "in" / "damaged.pcx";
    std::string bytes = TestSupport::readFile(seed("pcx/indexed.pcx"));
    bytes[bytes.size() - 769] = 0x0B;
    TestSupport::writeFile(damaged, bytes);
    const Outcome refused = run({"convert", "--format", "png", damaged.string()});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("The indexed PCX image is missing its 256-color palette."), std::string::npos)
        << refused.err;
}

} // namespace

} // namespace SmallRasterBakeTestsFile
