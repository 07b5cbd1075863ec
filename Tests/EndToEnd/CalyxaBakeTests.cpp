/*
 * Drives the calyxa-bake program through inspect, routes, plan and convert, and checks its exit
 * status, printed lines and files. CalyxaBake is the common fixture; CalyxaBakeData and
 * CalyxaBakeImages extend it for conversions between data formats and between picture formats.
 * Results are read from standard output, one per line, while progress and failure sentences are
 * looked for in standard error. Tests that need an outside program to make or compare files are
 * skipped when it isn't installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"

namespace CalyxaBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;
using TestSupport::TemporaryFolder;

namespace {

// A final line break adds no empty entry: "a\nb\n" gives two lines and empty text gives none, so
// the size can be compared with the number of saved files.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

class CalyxaBake : public BakeTestSupport::BakeTest {
  protected:
    std::string path(const std::string& name) const { return (folder / name).string(); }
};

TEST_F(CalyxaBake, InspectPrintsFamilyDetailAndProblem) {
    folder.write("notes.json", "{\"a\": 1}\n");
    folder.write("set.ttf", "ttcf\0\0\0\0");
    const Outcome outcome = run({"inspect", path("notes.json"), path("set.ttf")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Each line holds family, detail and problem separated by tabs; a file without a problem still
    // ends with the second tab.
    EXPECT_EQ(lines(outcome.out),
              (std::vector<std::string>{"data\tJSON data\t",
                                        "font\tTTC font\tFont collections can't be converted yet."}));
}

TEST_F(CalyxaBake, RoutesAreWhatEveryFileCanBecome) {
    folder.write("a.json", "{}\n");
    folder.write("b.ttf", "ttcf\0\0\0\0");
    // Later tests turn JSON into YAML, yet yaml isn't expected here: the list holds only what both
    // files can become.
    const Outcome outcome = run({"routes", path("a.json"), path("b.ttf")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // A source with a problem offers only the code and encoding formats.
    EXPECT_EQ(lines(outcome.out),
              (std::vector<std::string>{"c", "java", "swift", "python", "javascript", "typescript", "rust",
                                        "go", "csharp", "kotlin", "base64", "hex", "dataURI"}));
}

TEST_F(CalyxaBake, OriginalCopiesLandBesideTheOriginalsUnderFreeNames) {
    folder.write("in/report.txt", "hello\n");
    // The explicit length of 20 keeps the zero bytes, which would otherwise end the string after
    // three. Together they are a complete gzip stream with no content.
    folder.write("in/archive.tar.gz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20));
    // plan prints the names that convert is then expected to use. The originals hold the plain
    // names, so both copies get "-2", placed before the whole ".tar.gz".
    const Outcome plan =
        run({"plan", "--format", "original", path("in/report.txt"), path("in/archive.tar.gz")});
    ASSERT_EQ(plan.status, 0) << plan.err;
    EXPECT_EQ(lines(plan.out), (std::vector<std::string>{"report-2.txt", "archive-2.tar.gz"}));

    const Outcome convert =
        run({"convert", "--format", "original", path("in/report.txt"), path("in/archive.tar.gz")});
    ASSERT_EQ(convert.status, 0) << convert.err;
    // convert prints full paths where plan printed bare names.
    EXPECT_EQ(lines(convert.out),
              (std::vector<std::string>{path("in/report-2.txt"), path("in/archive-2.tar.gz")}));
    std::ifstream copy(folder / "in/report-2.txt");
    std::string text;
    std::getline(copy, text);
    EXPECT_EQ(text, "hello");
    // Progress goes to standard error, which leaves nothing but paths on standard output.
    EXPECT_NE(convert.err.find("progress 1.000"), std::string::npos) << convert.err;
    // The staging folder goes once the copies are published.
    const fs::path exports = folder / "data/Brindlewood/Calyxa/Exports";
    // Either state passes: a folder that was never made or one that was emptied. It lies under the
    // test's folder because the fixture points XDG_DATA_HOME there.
    EXPECT_TRUE(!fs::exists(exports) || fs::is_empty(exports));
}

TEST_F(CalyxaBake, ManagedBatchStaysInTheExportsRoot) {
    folder.write("a.txt", "a\n");
    folder.write("b.txt", "b\n");
    const Outcome outcome = run({"convert", "--format", "original", "--zip", "--managed", path("exports"),
                                 path("a.txt"), path("b.txt")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto saved = lines(outcome.out);
    // With --zip, two sources give one printed path, that of the archive.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(fs::path(saved[0]).filename(), "Calyxa.zip");
    // The archive sits in a folder of its own inside the managed root, hence two steps up to reach
    // "exports".
    EXPECT_EQ(fs::path(saved[0]).parent_path().parent_path(), folder / "exports");
    // The loose copies stay beside the archive under Files, while Work must be gone.
    EXPECT_TRUE(fs::exists(fs::path(saved[0]).parent_path() / "Files/a.txt"));
    EXPECT_FALSE(fs::exists(fs::path(saved[0]).parent_path() / "Work"));
}

TEST_F(CalyxaBake, FailuresPrintTheUsersSentence) {
    folder.write("a.txt", "a\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string sentence;
    };
    // Each sentence is sought anywhere in standard error, so a case may give just the stable part,
    // such as the file name or the text after a path. The second case sets --dpi as well but
    // expects the sentence about quality.
    const std::vector<Case> cases = {
        {{"convert", "--format", "original", "--prefix", "a/b", path("a.txt")},
         "The rename prefix cannot contain path separators, colons, or control characters."},
        {{"convert", "--format", "original", "--quality", "2", "--dpi", "1300", path("a.txt")},
         "Quality must be between 10% and 100%."},
        {{"convert", "--format", "original", "https://example.com/a.txt"}, "Only local files can be baked."},
        {{"convert", "--format", "original", path("missing.txt")}, "missing.txt"},
        {{"convert", "--format", "original", path(".")},
         " is not a regular file. Add files rather than folders or symbolic links."},
        {{"plan", "--format", "splitPDF", path("a.txt")}, "PDF (one per page)"},
        // The harness's own advice, and a name with a line break kept on the sentence's line.
        {{"convert", "--format", "png", path("blob.xyz")},
         "blob.xyz isn't a format Calyxa can read. Use --format original to copy it.\n"},
        {{"convert", "--format", "png", path("two\nlines.xyz")},
         "two\\nlines.xyz isn't a format Calyxa can read. Use --format original to copy it.\n"},
    };
    // The table above only names these files, so writing them now is early enough. The length of
    // 11 keeps the leading zero byte, without which the string would be empty.
    folder.write("blob.xyz", std::string("\x00\x01\x02\xff binary", 11));
    folder.write("two\nlines.xyz", std::string("\x00\x01\x02\xff binary", 11));
    for (const Case& c : cases) {
        const Outcome outcome = run(c.arguments);
        // The last argument, the source in each case, tells which row failed.
        EXPECT_EQ(outcome.status, 1) << c.arguments.back();
        EXPECT_NE(outcome.err.find(c.sentence), std::string::npos) << outcome.err;
    }
    // Checked once after all the cases, so a staging folder left by one of them shows up here.
    EXPECT_FALSE(fs::exists(folder / "data/Brindlewood/Calyxa/Exports") &&
                 !fs::is_empty(folder / "data/Brindlewood/Calyxa/Exports"))
        << "no staging folder is left behind";
}

TEST_F(CalyxaBake, OriginalWithALongestSideResizesPictures) {
    if (!TestSupport::hasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg makes the picture";
    ASSERT_TRUE(TestSupport::makeWithFFmpeg(folder / "wide.png",
                                            {"-f", "lavfi", "-i", "color=blue:s=400x200", "-frames:v", "1"}));
    const Outcome outcome = run(
        {"convert", "--format", "original", "--max-side", "100", "--managed", path("out"), path("wide.png")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The longest side goes from 400 to 100, a quarter, so the height goes from 200 to 50. The
    // output is inspected by the program itself and must still be a PNG.
    const Outcome inspected = run({"inspect", lines(outcome.out).at(0)});
    EXPECT_EQ(inspected.out, "image\tPNG · 100 × 50 px\t\n");
}

} // namespace

namespace {

// Its convert hides the base fixture's: this one saves under the managed root and returns a
// string, so the result of one step can be the source of the next.
class CalyxaBakeData : public CalyxaBake {
  protected:
    // Converts one file into the managed root and returns the staged output.
    std::string convert(const std::string& input, const std::string& format) {
        const Outcome outcome = run({"convert", "--format", format, "--managed", path("exports"), input});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const auto saved = lines(outcome.out);
        // Empty when nothing was saved, because front() on an empty list would be undefined.
        return saved.empty() ? std::string() : saved.front();
    }
};

} // namespace

TEST_F(CalyxaBakeData, JsonThroughYamlAndTomlComesBackEqual) {
    // The big number is above the signed 64-bit maximum, 9223372036854775807, but fits in 64
    // unsigned bits. The note holds ": " and " #", which mean a key and a comment in YAML unless
    // the text is quoted.
    const std::string original =
        folder.write("settings.json", "{\"name\": \"Calyxa\", \"version\": 1, \"ratio\": 0.5, \"big\": 12345678901234567890, "
                                      "\"tags\": [\"a\", \"b\"], \"nested\": {\"ok\": true, \"note\": \"x: y # z\"}}\n")
            .string();
    const std::string yaml = convert(original, "yaml");
    const std::string toml = convert(yaml, "toml");
    const std::string json = convert(toml, "json");
    ASSERT_FALSE(json.empty());
    if (!TestSupport::hasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "python3 compares the values";
    // Compares parsed values, so key order and spacing don't matter. Python also holds 1 and 1.0
    // equal, so a whole number that came back as a float would pass.
    const Outcome same = TestSupport::capture(
        {"/usr/bin/python3", "-c", "import json,sys; a,b=(json.load(open(p)) for p in sys.argv[1:]); print(a==b)",
         original, json});
    EXPECT_EQ(same.out, "True\n") << same.err;
}

TEST_F(CalyxaBakeData, ParseErrorsNameTheFile) {
    // The array and the object are left open, so the parser meets the end of the file too early.
    folder.write("broken.json", "{\"a\": [1, 2,\n");
    const Outcome outcome = run({"convert", "--format", "yaml", "--managed", path("exports"), path("broken.json")});
    EXPECT_EQ(outcome.status, 1);
    const auto said = lines(outcome.err);
    ASSERT_FALSE(said.empty());
    // rfind with position 0 matches only at the start of the line. The parser's own words after
    // the colon are left open; the last line is used because progress may come before it.
    EXPECT_EQ(said.back().rfind("broken.json isn't valid JSON: ", 0), 0u) << outcome.err;
}

namespace {

class CalyxaBakeImages : public CalyxaBake {
  protected:
    // A 40 x 30 PNG whose left half is transparent.
    std::string transparentPNG() {
        const std::string input = path("clear.png");
        // Made once per test folder; later calls return the same file.
        if (!fs::exists(input)) {
            // Both corners belong to the rectangle, so it covers columns 20 to 39, half of the 40.
            EXPECT_TRUE(TestSupport::run({"/usr/bin/convert", "-size", "40x30", "xc:none", "-fill", "red", "-draw",
                                          "rectangle 20,0 39,29", input}));
        }
        return input;
    }
};

TEST_F(CalyxaBakeImages, ATransparentPNGBecomesEveryImageFormat) {
    if (!TestSupport::hasProgram("/usr/bin/convert"))
        GTEST_SKIP() << "ImageMagick makes the picture";
    const std::string input = transparentPNG();
    struct Row {
        std::string format;
        std::string inspected; // what inspecting the output says; empty where our inspector can't read it
        // Set for formats whose row may be passed over when the program answers that it has no
        // such image output.
        bool ownWriter = false;
    };
    // The expected lines leave out the final line break, which is added at the comparison. ico and
    // icns expect 32 × 32 although the source is 40 × 30.
    const Row rows[] = {
        {"jpeg", "image\tJPEG · 40 × 30 px\t"}, {"png", "image\tPNG · 40 × 30 px\t"},
        {"heic", "image\tHEIC · 40 × 30 px\t"}, {"tiff", "image\tTIFF · 40 × 30 px\t"},
        {"gif", "image\tGIF · 40 × 30 px\t"},   {"pdf", "pdf\tPDF · 1 page\t"},
        {"avif", "image\tAVIF · 40 × 30 px\t"}, {"jpeg2000", "image\tJP2 · 40 × 30 px\t"},
        {"webp", "image\tWEBP · 40 × 30 px\t"}, {"bmp", "image\tBMP · 40 × 30 px\t", true},
        {"ico", "image\tICO · 32 × 32 px\t", true}, {"icns", "image\tICNS · 32 × 32 px\t", true},
        {"tga", "image\tTGA · 40 × 30 px\t", true}, {"exr", "image\tEXR · 40 × 30 px\t", true},
        {"psd", "image\tPSD · 40 × 30 px\t", true},
    };
    const std::vector<std::string> routes = lines(run({"routes", input}).out);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        // Stands before the skips below, so a format must be offered even where its conversion
        // isn't tried.
        EXPECT_NE(std::find(routes.begin(), routes.end(), row.format), routes.end()) << "not offered";
        if (row.format == "webp" && !TestSupport::hasProgram("ffmpeg"))
            continue;
        // A folder for each format keeps the outputs of different rows apart.
        const Outcome outcome = run({"convert", "--format", row.format, "--managed", path("out-" + row.format), input});
        if (row.ownWriter && outcome.err.find("Choose an image output format.") != std::string::npos)
            continue; // that writer is not built into this tree yet
        // A failed assertion ends the whole test, so the rows after it aren't tried.
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const std::vector<std::string> saved = lines(outcome.out);
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(run({"inspect", saved.front()}).out, row.inspected + "\n");
    }
}

TEST_F(CalyxaBakeImages, AMultiPageTIFFBecomesOnePNGPerPage) {
    if (!TestSupport::hasProgram("/usr/bin/convert"))
        GTEST_SKIP() << "ImageMagick makes the picture";
    const std::string input = path("pages.tif");
    // The two pages differ in size, which lets the inspected output show that each page became its
    // own file and that their order was kept.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/convert", "-size", "30x20", "xc:red", "-size", "50x40", "xc:blue", input}));
    const Outcome outcome = run({"convert", "--format", "png", "--managed", path("out"), input});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<std::string> saved = lines(outcome.out);
    // Must hold before the entries are read by index below.
    ASSERT_EQ(saved.size(), 2u);
    // Page numbers start at 1 and are padded to two digits here.
    EXPECT_EQ(fs::path(saved[0]).filename(), "pages-page-01.png");
    EXPECT_EQ(run({"inspect", saved[0]}).out, "image\tPNG · 30 × 20 px\t\n");
    EXPECT_EQ(run({"inspect", saved[1]}).out, "image\tPNG · 50 × 40 px\t\n");
}

} // namespace

} // namespace CalyxaBakeTestsFile
