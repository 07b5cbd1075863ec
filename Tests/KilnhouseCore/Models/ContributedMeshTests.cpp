/*
 * Checks ContributedMesh from its number formatting through its limits and text layouts to files
 * on disk. Many cases begin with a small mesh built in memory and alter one thing, so a failure
 * points at that thing. Refusals are mostly compared by their full sentence, with "(no error)"
 * standing for success. The export test uses one temporary folder as both destination and work
 * folder, and its steps depend on order: the second PLY export needs the first one's file in
 * place.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/ContributedMesh.h"
#include "KilnhouseCore/Models/ModelText.h"
#include "TestSupport.h"

namespace ContributedMeshTestsFile {

using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;
namespace fs = std::filesystem;
using F = OutputFormat;

namespace {

// The validation cases expect this one sentence for each kind of bad mesh, so the case name
// printed on failure is what tells them apart.
const std::string invalid = "This model has invalid coordinates, faces or too much geometry.";

using TestSupport::bakeSentence;

ContributedMesh triangle() {
    ContributedMesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.triangles = {0, 1, 2};
    return mesh;
}

// Each call makes a new job, so cancelling one context leaves the others running.
ConversionContext contextIn(const fs::path& work, F format) {
    ConversionContext context;
    context.options.format = format;
    context.job = std::make_shared<BakeJob>();
    context.work = work;
    return context;
}

} // namespace

TEST(ContributedMesh, NumberText) {
    // The expected texts are the shortest decimals that read back as the same float, so 64/255
    // gives 0.2509804. Whole numbers keep a ".0", and very small or large values switch to an
    // exponent of at least two digits.
    const std::pair<float, std::string> floats[] = {{1.0f, "1.0"},
                                                    {-3.0f, "-3.0"},
                                                    {0.5f, "0.5"},
                                                    {1e-05f, "1e-05"},
                                                    {1e16f, "1e+16"},
                                                    {0.1f, "0.1"},
                                                    {100.0f, "100.0"},
                                                    {255.0f / 255.0f, "1.0"},
                                                    {64.0f / 255.0f, "0.2509804"},
                                                    {128.0f / 255.0f, "0.5019608"}};
    for (const auto& [value, text] : floats)
        EXPECT_EQ(ModelText::floatText(value), text) << value;
    std::string wide;
    ModelText::appendDouble(wide, 0.1);
    wide += ' ';
    ModelText::appendDouble(wide, 123456789.0);
    wide += ' ';
    ModelText::appendDouble(wide, 1e-300);
    EXPECT_EQ(wide, "0.1 123456789.0 1e-300");
}

TEST(ContributedMesh, ValidationBounds) {
    const auto withPositions = [](std::size_t count) {
        ContributedMesh mesh;
        mesh.positions.assign(count, {0, 0, 0});
        return mesh;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        // A function rather than a mesh, so that the meshes with millions of entries are built one
        // at a time, each freed after its check.
        std::function<ContributedMesh()> make;
        bool valid;
    };
    const Case cases[] = {
        {"no positions", [&] { return withPositions(0); }, false},
        {"a million positions", [&] { return withPositions(1'000'000); }, true},
        {"one more", [&] { return withPositions(1'000'001); }, false},
        {"six million indices",
         [&] {
             // Two million triangles, the most that pass. All use corner 0, so triangles without
             // area are accepted.
             auto m = triangle();
             m.triangles.assign(6'000'000, 0);
             return m;
         },
         true},
        {"6,000,003 indices",
         [&] {
             // Still a multiple of three, so the limit is what refuses it and not the grouping.
             auto m = triangle();
             m.triangles.assign(6'000'003, 0);
             return m;
         },
         false},
        {"seven indices",
         [&] {
             auto m = triangle();
             m.triangles.assign(7, 0);
             return m;
         },
         false},
        {"index equal to the count",
         [&] {
             auto m = triangle();
             m.triangles = {0, 1, 3};
             return m;
         },
         false},
        {"NaN coordinate",
         [&] {
             auto m = triangle();
             m.positions[1][2] = nan;
             return m;
         },
         false},
        {"infinite coordinate",
         [&] {
             auto m = triangle();
             m.positions[0][0] = -inf;
             return m;
         },
         false},
        {"precise infinity",
         [&] {
             // The float positions stay finite here, so the precise ones need a check of their
             // own.
             auto m = triangle();
             m.precisePositions = std::vector<Double3>(3, {0, 0, 0});
             (*m.precisePositions)[2][1] = double(inf);
             return m;
         },
         false},
        {"precise too short",
         [&] {
             auto m = triangle();
             m.precisePositions = std::vector<Double3>(2);
             return m;
         },
         false},
        {"a colour short",
         [&] {
             auto m = triangle();
             m.colors = std::vector<std::uint32_t>(2);
             return m;
         },
         false},
        {"a colour each",
         [&] {
             auto m = triangle();
             m.colors = std::vector<std::uint32_t>(3);
             return m;
         },
         true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bakeSentence([&] { c.make().validate(); }), c.valid ? "(no error)" : invalid) << c.name;
}

TEST(ContributedMesh, PLYAndOBJLayouts) {
    ContributedMesh cloud;
    cloud.positions = {{1, 2, 3}, {0.5f, -1, 1e-05f}};
    // Comparing the whole text fixes the header, the order of lines and the closing line feed; a
    // cloud still declares zero faces in PLY and has no face lines in OBJ.
    EXPECT_EQ(cloud.plyText(nullptr),
              "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
              "property float z\nelement face 0\nproperty list uchar int vertex_indices\n"
              "end_header\n1.0 2.0 3.0\n0.5 -1.0 1e-05\n");
    EXPECT_EQ(cloud.objText(nullptr), "# Calyxa geometry export\nv 1.0 2.0 3.0\nv 0.5 -1.0 1e-05\n");

    // 64-bit values print in full and change the property type.
    cloud.precisePositions = std::vector<Double3>{{0.1, 1234567.891, -2}, {1e16, 0, 3.25}};
    // The first x is 1 as a float and 0.1 here, which shows that the precise positions replace the
    // float ones.
    const std::string precise = cloud.plyText(nullptr);
    EXPECT_NE(precise.find("property double x\nproperty double y\nproperty double z\n"), std::string::npos);
    EXPECT_NE(precise.find("end_header\n0.1 1234567.891 -2.0\n1e+16 0.0 3.25\n"), std::string::npos);

    ContributedMesh colored = triangle();
    // Read from the lowest byte up, 0xFF8040FF is 255, 64, 128, 255 for red, green, blue and
    // alpha. OBJ writes the colour as fractions of 255 without alpha, so 64 becomes 0.2509804.
    colored.colors = std::vector<std::uint32_t>(3, 0xFF8040FFu);
    const std::string ply = colored.plyText(nullptr);
    EXPECT_NE(ply.find("property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n"
                       "element face 1\n"),
              std::string::npos);
    EXPECT_NE(ply.find("\n1.0 0.0 0.0 255 64 128 255\n"), std::string::npos);
    EXPECT_TRUE(ply.ends_with("\n3 0 1 2\n"));
    const std::string obj = colored.objText(nullptr);
    EXPECT_NE(obj.find("\nv 1.0 0.0 0.0 1.0 0.2509804 0.5019608\n"), std::string::npos);
    // OBJ counts vertices from 1, so the corners 0, 1, 2 that PLY lists after their count become
    // 1, 2, 3.
    EXPECT_TRUE(obj.ends_with("\nf 1 2 3\n"));
}

TEST(ContributedMesh, Export) {
    const TemporaryFolder folder;
    ContributedMesh cloud;
    cloud.positions = {{0, 0, 0}};
    const auto context = [&](F format) { return contextIn(folder.path(), format); };
    EXPECT_EQ(bakeSentence([&] { cloud.exportTo(F::glb, folder / "c.glb", context(F::glb)); }),
              "This is a point cloud without faces. Choose PLY or OBJ; mesh formats need a surface.");
    cloud.exportTo(F::ply, folder / "c.ply", context(F::ply));
    EXPECT_TRUE(fs::exists(folder / "c.ply"));
    // An existing file is never replaced.
    EXPECT_THROW(cloud.exportTo(F::ply, folder / "c.ply", context(F::ply)), fs::filesystem_error);

    ConversionContext cancelled = context(F::obj);
    cancelled.job->cancel();
    // The error itself is kept because isCancelled() can't be asked of a sentence. If nothing is
    // thrown, an ordinary document error is returned for the check below to reject.
    const BakeError error = [&] {
        try {
            triangle().exportTo(F::obj, folder / "t.obj", cancelled);
        } catch (const BakeError& e) {
            return e;
        }
        return BakeError::document("(no error)");
    }();
    EXPECT_TRUE(error.isCancelled());
    EXPECT_FALSE(fs::exists(folder / "t.obj"));
    // A cancelled job stops the writers as well.
    EXPECT_THROW(triangle().writePLY(folder / "t.ply", cancelled.job.get()), BakeError);

    // Other formats go through a scratch PLY in the work folder, vertex colours included.
    ContributedMesh colored = triangle();
    colored.colors = std::vector<std::uint32_t>(3, 0xFF0000FFu);
    colored.exportTo(F::glb, folder / "t.glb", context(F::glb));
    EXPECT_TRUE(fs::exists(folder / "t.glb"));
    // The work folder is the output folder here, so c.ply lies beside the scratch file; the longer
    // ending tells them apart. The scratch file is expected to remain after the export.
    bool scratch = false;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        scratch = scratch || entry.path().filename().string().ends_with("-mesh.ply");
    EXPECT_TRUE(scratch);
    if (fs::exists("/usr/bin/assimp")) {
        const auto info = TestSupport::capture({"/usr/bin/assimp", "info", (folder / "t.glb").string()});
        EXPECT_EQ(info.status, 0) << info.err;
        const auto at = info.out.find("Faces:");
        ASSERT_NE(at, std::string::npos) << info.out;
        // The 6 steps over "Faces:"; stol then skips blanks and stops after the number.
        EXPECT_EQ(std::stol(info.out.substr(at + 6)), 1) << info.out;
    }
}

} // namespace ContributedMeshTestsFile
