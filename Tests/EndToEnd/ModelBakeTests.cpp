#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

class ModelBake : public BakeTestSupport::BakeTest {};

} // namespace

TEST_F(ModelBake, ModelsThroughEveryReaderAndWriter) {
    if (!fs::exists("/usr/bin/assimp"))
        GTEST_SKIP() << "assimp-utils makes the sources";
    const fs::path in = folder / "in";
    fs::create_directories(in);
    const fs::path obj = folder.write("in/box.obj", BakeTestSupport::objBox);
    ASSERT_EQ(TestSupport::capture({"/usr/bin/assimp", "export", obj.string(), (in / "box.stl").string()}).status, 0);
    ASSERT_EQ(TestSupport::capture({"/usr/bin/assimp", "export", obj.string(), (in / "box.dae").string()}).status, 0);
    fs::rename(in / "box.dae", in / "Box.DAE");

    const std::string twelve = "Faces:              12";
    const fs::path glb = convert(in / "box.stl", "glb");
    EXPECT_EQ(BakeTestSupport::assimpFaces(glb), twelve);
    fs::rename(glb, in / "fromstl.glb");
    EXPECT_EQ(BakeTestSupport::assimpFaces(convert(in / "fromstl.glb", "obj")), twelve);
    const fs::path threeMF = convert(in / "Box.DAE", "threeMF");
    EXPECT_EQ(threeMF.extension(), ".3mf");
    fs::rename(threeMF, in / "fromdae.3mf");
    EXPECT_EQ(BakeTestSupport::assimpFaces(convert(in / "fromdae.3mf", "ply")), twelve);
    const fs::path usdz = convert(obj, "usdz");
    const Outcome listing = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nprint(z.namelist()[0], z.infolist()[0].compress_type)",
         usdz.string()});
    EXPECT_EQ(listing.out, "box.usda 0\n");

    // Routes offer no USDC; a source without meshes names itself.
    const Outcome damaged = run({"convert", "--format", "glb", folder.write("in/empty.obj", "# nothing\n").string()});
    EXPECT_NE(damaged.status, 0);
    EXPECT_NE(damaged.err.find("empty.obj has no meshes to convert."), std::string::npos) << damaged.err;
}
