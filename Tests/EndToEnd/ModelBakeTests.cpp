/*
 * Runs the bake harness on 3D models and has other programs judge the results. The first test
 * feeds outputs back in as sources, so the harness must read what it wrote, and counts the box's
 * faces along the way. The second forks the harness with a shell script in the importer's place,
 * signals it mid-import, and checks that the importer ends too. The pid file links the two sides:
 * the script writes it, and the test waits for it before sending the signal.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BakeTestSupport.h"
#include "TestSupport.h"

namespace ModelBakeTestsFile {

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
    // The upper-case extension makes the reader choice independent of letter case.
    fs::rename(in / "box.dae", in / "Box.DAE");

    // A box has six sides of two triangles each, 6 * 2 = 12. The whole line is compared, padding
    // included.
    const std::string twelve = "Faces:              12";
    const fs::path glb = convert(in / "box.stl", "glb");
    EXPECT_EQ(BakeTestSupport::assimpFaces(glb), twelve);
    fs::rename(glb, in / "fromstl.glb");
    EXPECT_EQ(BakeTestSupport::assimpFaces(convert(in / "fromstl.glb", "obj")), twelve);
    // The harness calls the format threeMF, while the file it writes must end in .3mf.
    const fs::path threeMF = convert(in / "Box.DAE", "threeMF");
    EXPECT_EQ(threeMF.extension(), ".3mf");
    fs::rename(threeMF, in / "fromdae.3mf");
    EXPECT_EQ(BakeTestSupport::assimpFaces(convert(in / "fromdae.3mf", "ply")), twelve);
    const fs::path usdz = convert(obj, "usdz");
    // A USDZ package keeps its scene layer as the first entry, uncompressed; compress_type 0 is
    // zipfile's code for a stored entry.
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

// Stopping the harness mid-import, by a terminate request or a kill, never leaves the importer running;
// a terminate request cancels the batch, which leaves no staging folder.
TEST_F(ModelBake, StoppingTheHarnessEndsTheImport) {
    const fs::path stl = folder.write("in/tri.stl", "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n"
                                                    "vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n");
    // The script writes its pid under another name and then renames it, so the file never appears
    // half written. Its exec keeps the pid, so the number in the file is that of the sleeping
    // process.
    const fs::path pidFile = folder / "importer.pid";
    // An importer that never finishes and says who it is.
    folder.addProgram("helpers/calyxa-meshimport", "#!/bin/sh\necho $$ > '" + pidFile.string() + ".new'\nmv '" +
                                                       pidFile.string() + ".new' '" + pidFile.string() +
                                                       "'\nexec sleep 600\n");
    const TestSupport::ScopedVariable helpers("KILNHOUSE_HELPERS", (folder / "helpers").string());
    const fs::path root = folder / "exports";
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        // Without this, the SIGKILL round would read the pid left by the SIGTERM round.
        fs::remove(pidFile);
        const std::vector<std::string> arguments = {BuildPaths::bake, "convert", "--format", "glb",
                                                    "--managed",      root.string(), stl.string()};
        // These pointers lead into the strings of arguments, which must stay unchanged until
        // execv; the loop therefore takes references, not copies.
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const pid_t bake = ::fork();
        ASSERT_GE(bake, 0);
        if (bake == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        while (!fs::exists(pidFile))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const pid_t importer = std::stoi(TestSupport::readFile(pidFile));
        // The importer is the harness's child, so waitpid can't wait for it here. A pidfd can, and
        // as it is opened before the signal it keeps naming this process even if the number is
        // reused.
        const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, importer, 0));
        ASSERT_GE(pidFd, 0);
        ::kill(bake, signal);
        int status = 0;
        ::waitpid(bake, &status, 0);
        pollfd ended{pidFd, POLLIN, 0};
        // The 60 second limit is well below the script's 600 second sleep, so the sleep running
        // out can't pass for a stopped import.
        const bool gone = ::poll(&ended, 1, 60000) == 1; // at once, or never
        ::close(pidFd);
        if (!gone)
            ::kill(importer, SIGKILL);
        EXPECT_TRUE(gone) << "the importer outlived the harness";
        // SIGKILL can't be caught, so an exit code and a clean-up are expected after SIGTERM
        // alone.
        if (signal == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            bool staged = false;
            // The iterator throws if root is missing, so the harness must have created it before
            // it stopped.
            for (const auto& entry : fs::directory_iterator(root))
                staged = staged || entry.path().filename().string().starts_with("Bake-");
            EXPECT_FALSE(staged);
        }
    }
}

} // namespace ModelBakeTestsFile
