/*
 * Converts archives with calyxa-bake and checks the outcome from outside: one zip that must keep
 * its files as a tar.gz, and one tar that must be refused. Python's standard modules write the
 * sources and read the result, so the program isn't checked against its own archive code.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"

namespace ArchiveBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

class ArchiveBake : public BakeTestSupport::BakeTest {};

TEST_F(ArchiveBake, AZipBecomesATarGzWithTheSameFiles) {
    folder.write("tree/docs/a.txt", "alpha\n");
    folder.write("tree/b.bin", std::string(5000, '\x07'));
    const fs::path zip = folder / "tree.zip";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                  "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                  "z.write(sys.argv[2] + '/docs/a.txt', 'docs/a.txt')\n"
                                  "z.write(sys.argv[2] + '/b.bin', 'b.bin')\nz.close()",
                                  zip.string(), (folder / "tree").string()}));
    const fs::path out = convert(zip, "tgz");
    // convert reports a failed run without ending the test and may then return an empty path, so
    // the test stops here before Python opens it.
    ASSERT_TRUE(fs::exists(out)) << out;
    const Outcome listing = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import sys, tarfile\nt = tarfile.open(sys.argv[1])\n"
         "print(t.extractfile('docs/a.txt').read().decode(), end='')\nprint(len(t.extractfile('b.bin').read()))",
         out.string()});
    // The first line break comes from a.txt itself, as print adds none there; 5000 is the length
    // of b.bin.
    EXPECT_EQ(listing.out, "alpha\n5000\n") << listing.err;
}

TEST_F(ArchiveBake, ClimbingEntriesAreRefusedWithTheSentence) {
    const fs::path tar = folder / "evil.tar";
    // The TarInfo is built by hand so that the climbing name goes into the archive as it stands.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                  "import io, sys, tarfile\nt = tarfile.open(sys.argv[1], 'w')\n"
                                  "i = tarfile.TarInfo('../../escaped'); i.size = 1\n"
                                  "t.addfile(i, io.BytesIO(b'x')); t.close()",
                                  tar.string()}));
    // Uses run, since convert would report the expected status 1 as a failure.
    const Outcome outcome = run({"convert", "--format", "zip", tar.string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("evil.tar couldn't be unpacked. The entry \"../../escaped\" points outside the folder."),
              std::string::npos)
        << outcome.err;
    EXPECT_FALSE(fs::exists(folder.path().parent_path() / "escaped"));
}

} // namespace

} // namespace ArchiveBakeTestsFile
