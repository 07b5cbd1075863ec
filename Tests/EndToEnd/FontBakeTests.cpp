#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"

namespace FontBakeTestsFile {

// Fonts through the calyxa-bake harness, as the application converts them.
namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

const fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const fs::path cantarell = "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf";

class FontBake : public BakeTestSupport::BakeTest {
  protected:
    fs::path copy(const fs::path& from, const std::string& name) {
        const fs::path to = folder / "in" / name;
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }
    static bool sanitized(const fs::path& font) {
        return !fs::exists("/usr/bin/ots-sanitize") ||
               TestSupport::run({"/usr/bin/ots-sanitize", font.string()});
    }
};

} // namespace

TEST_F(FontBake, TrueTypeThroughWOFF2AndBack) {
    if (!fs::exists(dejavu))
        GTEST_SKIP() << "fonts-dejavu-core is the source";
    const fs::path woff2 = convert(copy(dejavu, "Sans.ttf"), "woff2");
    EXPECT_EQ(woff2.extension(), ".woff2");
    EXPECT_EQ(TestSupport::readFile(woff2).substr(0, 4), "wOF2");
    const fs::path back = convert(copy(woff2, "Round.woff2"), "sfnt");
    EXPECT_EQ(back.extension(), ".ttf");
    EXPECT_EQ(fs::file_size(back), fs::file_size(dejavu));
    EXPECT_TRUE(sanitized(back));
}

TEST_F(FontBake, WOFFOfAnOpenTypeFontBecomesOTF) {
    if (!fs::exists(cantarell))
        GTEST_SKIP() << "fonts-cantarell is the source";
    const fs::path woff = convert(copy(cantarell, "Cantarell.otf"), "woff");
    EXPECT_EQ(woff.extension(), ".woff");
    const fs::path otf = convert(copy(woff, "Web.woff"), "sfnt");
    EXPECT_EQ(otf.extension(), ".otf");
    EXPECT_EQ(TestSupport::readFile(otf).substr(0, 4), "OTTO");
    EXPECT_TRUE(sanitized(otf));
}

TEST_F(FontBake, EmbeddedOpenTypeAndCollections) {
    if (!fs::exists(dejavu) || !fs::exists("/usr/bin/mkeot") || !fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "eot-utils and python3-fonttools make the sources";
    const fs::path eot = folder / "in" / "Sans.eot";
    fs::create_directories(eot.parent_path());
    ASSERT_TRUE(TestSupport::run(
        {"/bin/sh", "-c", "/usr/bin/mkeot \"$1\" > \"$2\"", "sh", dejavu.string(), eot.string()}));
    const fs::path ttf = convert(eot, "sfnt");
    EXPECT_EQ(ttf.extension(), ".ttf");
    EXPECT_TRUE(sanitized(ttf));

    const fs::path ttc = folder / "in" / "Pair.ttc";
    ASSERT_TRUE(
        TestSupport::run({"/usr/bin/python3", "-c",
                          "import sys\nfrom fontTools.ttLib import TTFont, TTCollection\nc = TTCollection()\n"
                          "c.fonts = [TTFont(sys.argv[2]), TTFont(sys.argv[2])]\nc.save(sys.argv[1])",
                          ttc.string(), dejavu.string()}));
    const Outcome routes = run({"routes", ttc.string()});
    EXPECT_EQ(routes.out.substr(0, routes.out.find('\n')), "zip");
    EXPECT_EQ(routes.out.find("sfnt"), std::string::npos);
    EXPECT_EQ(routes.out.find("woff"), std::string::npos);
    const fs::path zip = convert(ttc, "zip");
    EXPECT_EQ(zip.extension(), ".zip");
    const Outcome listing = TestSupport::capture(
        {"/usr/bin/python3", "-c", "import sys,zipfile\nprint(*zipfile.ZipFile(sys.argv[1]).namelist())",
         zip.string()});
    EXPECT_EQ(listing.out, "face-0001.ttf face-0002.ttf\n");

    const Outcome refused = run({"convert", "--format", "woff", ttc.string()});
    EXPECT_NE(refused.status, 0);
}

} // namespace FontBakeTestsFile
