#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

class ModelBake : public ::testing::Test {
  protected:
    Outcome run(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {CALYXA_BAKE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return TestSupport::capture(command);
    }
    fs::path convert(const fs::path& source, const std::string& format) {
        const Outcome outcome = run({"convert", "--format", format, source.string()});
        EXPECT_EQ(outcome.status, 0) << source << " " << format << ": " << outcome.err;
        return outcome.out.substr(0, outcome.out.find('\n'));
    }
    // Faces as assimp counts them after reading the file.
    static std::string faces(const fs::path& file) {
        const std::string info = TestSupport::capture({"/usr/bin/assimp", "info", file.string()}).out;
        const auto at = info.find("Faces:");
        return at == std::string::npos ? info : info.substr(at, info.find('\n', at) - at);
    }

    TestSupport::TemporaryFolder folder;
    TestSupport::ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
};

// A box of 12 triangles.
const char* const box = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 2\nv 1 0 2\nv 1 1 2\nv 0 1 2\n"
                        "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\nf 1 2 6\nf 1 6 5\nf 2 3 7\nf 2 7 6\n"
                        "f 3 4 8\nf 3 8 7\nf 4 1 5\nf 4 5 8\n";

} // namespace

TEST_F(ModelBake, ModelsThroughEveryReaderAndWriter) {
    if (!fs::exists("/usr/bin/assimp"))
        GTEST_SKIP() << "assimp-utils makes the sources";
    const fs::path in = folder / "in";
    fs::create_directories(in);
    const fs::path obj = folder.write("in/box.obj", box);
    ASSERT_EQ(TestSupport::capture({"/usr/bin/assimp", "export", obj.string(), (in / "box.stl").string()}).status, 0);
    ASSERT_EQ(TestSupport::capture({"/usr/bin/assimp", "export", obj.string(), (in / "box.dae").string()}).status, 0);
    fs::rename(in / "box.dae", in / "Box.DAE");

    const std::string twelve = "Faces:              12";
    const fs::path glb = convert(in / "box.stl", "glb");
    EXPECT_EQ(faces(glb), twelve);
    fs::rename(glb, in / "fromstl.glb");
    EXPECT_EQ(faces(convert(in / "fromstl.glb", "obj")), twelve);
    const fs::path threeMF = convert(in / "Box.DAE", "threeMF");
    EXPECT_EQ(threeMF.extension(), ".3mf");
    fs::rename(threeMF, in / "fromdae.3mf");
    EXPECT_EQ(faces(convert(in / "fromdae.3mf", "ply")), twelve);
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
