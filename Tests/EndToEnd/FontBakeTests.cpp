/*
 * Converts installed fonts to web formats and back through the bake program, then checks the
 * results by file signature, extension and a table-by-table comparison. Each source is copied or
 * generated below the test's folder before conversion, and the result of one conversion often
 * becomes the input of the next. The comparison and the collection rely on Python with fontTools.
 * Tests skip when their fonts or required tools are missing, while further readers are consulted
 * only if present.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "BuildPaths.h"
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
    // Puts the font at the given name below the in directory and returns that path for convert. An
    // earlier copy of the same name is overwritten, and the directory is made first because
    // copy_file doesn't do so.
    fs::path copy(const fs::path& from, const std::string& name) {
        const fs::path to = folder / "in" / name;
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }
    // Every table but glyf and loca byte for byte (hmtx included), and every glyph's outline, as fontTools
    // reads them: "same" or the first difference.
    static std::string sameFont(const fs::path& original, const fs::path& other) {
        const Outcome outcome = TestSupport::capture(
            {"/usr/bin/python3", (fs::path(BuildPaths::fixtures) / "fonts" / "same_tables.py").string(),
             "--outlines", original.string(), other.string()});
        return outcome.out + outcome.err;
    }
    // Also true when the sanitizer isn't installed, so callers can expect it without a check of
    // their own.
    static bool sanitized(const fs::path& font) {
        return !fs::exists("/usr/bin/ots-sanitize") ||
               TestSupport::run({"/usr/bin/ots-sanitize", font.string()});
    }
};

} // namespace

TEST_F(FontBake, FontsThroughWOFF2AndBack) {
    if (!TestSupport::run({"/usr/bin/python3", "-c", "import fontTools"}))
        GTEST_SKIP() << "python3-fonttools compares the fonts";
    struct Case {
        fs::path source;
        const char* name;
        const char* extension;
    };
    // The last column is the extension expected after the round trip. The target sfnt fits both
    // kinds of font, so the engine has to choose .ttf or .otf from the font itself.
    const Case cases[] = {{dejavu, "Sans.ttf", ".ttf"}, {cantarell, "Cantarell.otf", ".otf"}};
    // Counts the fonts found, so that a machine with neither is reported as skipped and not as
    // passed.
    int tried = 0;
    for (const Case& row : cases) {
        if (!fs::exists(row.source))
            continue;
        ++tried;
        const fs::path woff2 = convert(copy(row.source, row.name), "woff2");
        EXPECT_EQ(woff2.extension(), ".woff2");
        EXPECT_EQ(TestSupport::readFile(woff2).substr(0, 4), "wOF2");
        // Sans.ttf comes back in as Round-Sans.woff2, a name of its own beside the first source.
        const fs::path back =
            convert(copy(woff2, "Round-" + fs::path(row.name).stem().string() + ".woff2"), "sfnt");
        EXPECT_EQ(back.extension(), row.extension);
        EXPECT_EQ(sameFont(row.source, back), "same\n") << row.name;
        EXPECT_TRUE(sanitized(back));

        // An independent reader rebuilds the same font from our file.
        if (!fs::exists("/usr/bin/woff2_decompress"))
            continue;
        // woff2_decompress writes next to its input and uses the .ttf ending even for the OpenType
        // font, so both rows read Reference.ttf. Each pass overwrites the files of the one before,
        // which is why the comparison happens inside the loop.
        const fs::path theirs = folder / "reference" / "Reference.woff2";
        fs::create_directories(theirs.parent_path());
        fs::copy_file(woff2, theirs, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(TestSupport::run({"/usr/bin/woff2_decompress", theirs.string()}));
        EXPECT_EQ(sameFont(row.source, theirs.parent_path() / "Reference.ttf"), "same\n") << row.name;
    }
    if (tried == 0)
        GTEST_SKIP() << "fonts-dejavu-core or fonts-cantarell is the source";
}

TEST_F(FontBake, WOFFOfAnOpenTypeFontBecomesOTF) {
    if (!fs::exists(cantarell))
        GTEST_SKIP() << "fonts-cantarell is the source";
    const fs::path woff = convert(copy(cantarell, "Cantarell.otf"), "woff");
    EXPECT_EQ(woff.extension(), ".woff");
    const fs::path otf = convert(copy(woff, "Web.woff"), "sfnt");
    EXPECT_EQ(otf.extension(), ".otf");
    // OTTO is the signature of an OpenType font with CFF outlines, so the outlines haven't been
    // relabelled as TrueType.
    EXPECT_EQ(TestSupport::readFile(otf).substr(0, 4), "OTTO");
    EXPECT_TRUE(sanitized(otf));
}

TEST_F(FontBake, EmbeddedOpenTypeAndCollections) {
    if (!fs::exists(dejavu) || !fs::exists("/usr/bin/mkeot") || !fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "eot-utils and python3-fonttools make the sources";
    const fs::path eot = folder / "in" / "Sans.eot";
    fs::create_directories(eot.parent_path());
    // mkeot's output is redirected, which takes a shell. The argument after the script fills $0,
    // so the font is $1 and the result $2, and the quotes keep paths with spaces whole.
    ASSERT_TRUE(TestSupport::run(
        {"/bin/sh", "-c", "/usr/bin/mkeot \"$1\" > \"$2\"", "sh", dejavu.string(), eot.string()}));
    const fs::path ttf = convert(eot, "sfnt");
    EXPECT_EQ(ttf.extension(), ".ttf");
    EXPECT_TRUE(sanitized(ttf));

    const fs::path ttc = folder / "in" / "Pair.ttc";
    // Saves two faces loaded from the same font. The collection's path is the first argument and
    // the font's the second.
    ASSERT_TRUE(
        TestSupport::run({"/usr/bin/python3", "-c",
                          "import sys\nfrom fontTools.ttLib import TTFont, TTCollection\nc = TTCollection()\n"
                          "c.fonts = [TTFont(sys.argv[2]), TTFont(sys.argv[2])]\nc.save(sys.argv[1])",
                          ttc.string(), dejavu.string()}));
    const Outcome routes = run({"routes", ttc.string()});
    // The routes command lists one target on each line, and zip must lead.
    EXPECT_EQ(routes.out.substr(0, routes.out.find('\n')), "zip");
    EXPECT_EQ(routes.out.find("sfnt"), std::string::npos);
    // Searching for woff rules out woff2 as well, since it contains the same letters.
    EXPECT_EQ(routes.out.find("woff"), std::string::npos);
    const fs::path zip = convert(ttc, "zip");
    EXPECT_EQ(zip.extension(), ".zip");
    // The names are printed on one line with spaces between them, so the comparison fixes their
    // number, order and numbering at once.
    const Outcome listing = TestSupport::capture(
        {"/usr/bin/python3", "-c", "import sys,zipfile\nprint(*zipfile.ZipFile(sys.argv[1]).namelist())",
         zip.string()});
    EXPECT_EQ(listing.out, "face-0001.ttf face-0002.ttf\n");

    // A target that the routes leave out must also be refused when it is asked for directly.
    const Outcome refused = run({"convert", "--format", "woff", ttc.string()});
    EXPECT_NE(refused.status, 0);
}

} // namespace FontBakeTestsFile
