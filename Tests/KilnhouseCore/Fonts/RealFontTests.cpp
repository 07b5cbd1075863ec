/*
 * Fonts installed on the machine are converted between plain sfnt, WOFF, WOFF2, EOT and
 * collections, and outside programs then compare each result with its source. The first two tests
 * call FontConverter through the fixture's convert with a flavor given by hand. The third goes
 * through ContributedFontReader, which has to describe a source before converting it. Results are
 * written to the fixture's temporary folder, and the scripts answer "same" on a line of its own
 * when two fonts agree. Missing fonts are passed over, so what a run covers depends on the
 * packages installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "BuildPaths.h"
#include "KilnhouseCore/Contributed/ContributedFontReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/FontConverter.h"
#include "TestSupport.h"

namespace RealFontTestsFile {

// Real fonts from Debian's packages through every container, checked by independent decoders and
// validators: the reference WOFF2 tools, woff-tools, the OpenType sanitizer, fontTools and fontconfig.
namespace fs = std::filesystem;
using namespace KilnhouseCore;
using TestSupport::Outcome;

namespace {

const fs::path python = "/usr/bin/python3";
const fs::path scripts = fs::path(BuildPaths::fixtures) / "fonts";

// The paths must be absolute, because fs::exists looks at the file system and doesn't search PATH.
bool hasAll(std::initializer_list<const char*> programs) {
    for (const char* program : programs)
        if (!fs::exists(program))
            return false;
    return true;
}

using TestSupport::bakeSentence;

// GoogleTest builds a new fixture object for each test, so tests don't see each other's output
// files.
class RealFonts : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. mkeot and fc-scan aren't in this list
        // because the third test looks for them itself and leaves out just the steps that need
        // them.
        if (!hasAll({"/usr/bin/python3", "/usr/bin/ots-sanitize", "/usr/bin/woff2_decompress",
                     "/usr/bin/woff2sfnt"}))
            GTEST_SKIP() << "needs python3-fonttools, opentype-sanitizer, woff2 and woff-tools";
    }
    // Returns the path of the new file for the next step to read. An exception from the converter
    // isn't caught here, so it fails the running test. Two calls in one test need different names
    // if both results are still wanted.
    fs::path convert(const fs::path& source, const std::string& flavor, OutputFormat format,
                     const std::string& name) {
        SourceInfo info(source);
        // The flavor is the caller's word for the source's container, such as "woff2"; nothing
        // here works it out from the file.
        info.fontFlavor = flavor;
        const fs::path out = folder / name;
        FontConverter::convert(info, out, format);
        return out;
    }
    // Standard output and standard error are joined, so a Python traceback or a warning makes the
    // result differ from "same\n" and shows up in the failure message. That is why the exit status
    // isn't looked at.
    static std::string script(const char* name, const fs::path& a, const fs::path& b,
                              const char* option = nullptr) {
        std::vector<std::string> command = {python.string(), (scripts / name).string(), a.string(),
                                            b.string()};
        // With a null option the script gets exactly two arguments, not an empty third one.
        if (option)
            command.push_back(option);
        const Outcome outcome = TestSupport::capture(command);
        return outcome.out + outcome.err;
    }
    // The sanitizer's own messages go into the failure text. An EXPECT lets the remaining steps
    // for the same font run after a rejection.
    static void sanitized(const fs::path& font) {
        const Outcome outcome = TestSupport::capture({"/usr/bin/ots-sanitize", font.string()});
        EXPECT_EQ(outcome.status, 0) << font << ": " << outcome.out << outcome.err;
    }
    TestSupport::TemporaryFolder folder;
};

// `flavor` is what the converter is told about the source, while `extension` is what it must
// answer when the font is unpacked again.
struct Source {
    const char* path;
    const char* flavor;
    const char* extension;
};

} // namespace

TEST_F(RealFonts, DesktopFontsThroughWOFFAndWOFF2) {
    const Source sources[] = {
        {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "ttf", "ttf"},
        {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "ttf", "ttf"},
        {"/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf", "ttf", "ttf"},
        {"/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf", "otf", "otf"},
    };
    // Counts the fonts found, so that a machine with none of them reports a skip instead of a pass
    // that tested nothing.
    int tried = 0;
    for (const Source& source : sources) {
        if (!fs::exists(source.path))
            continue;
        ++tried;
        // The stem begins the converted files' names, which keeps one font's results apart from
        // the next one's in the shared folder.
        const std::string stem = fs::path(source.path).stem().string();
        const fs::path woff2 = convert(source.path, source.flavor, OutputFormat::woff2, stem + ".woff2");
        const fs::path woff = convert(source.path, source.flavor, OutputFormat::woff, stem + ".woff");
        // The glyph transform keeps outlines and metrics, not glyf's bytes.
        EXPECT_EQ(script("same_tables.py", source.path, woff2, "--outlines"), "same\n") << stem;
        // WOFF 1.0 compresses tables without transforming them, so this comparison needs no
        // allowance for rewritten outlines.
        EXPECT_EQ(script("same_tables.py", source.path, woff), "same\n") << stem;

        // The reference decoder rebuilds our WOFF2 to the same font; woff-tools decodes our WOFF without a
        // checksum warning.
        fs::copy_file(woff2, folder / "ref.woff2", fs::copy_options::overwrite_existing);
        // woff2_decompress takes no output name: it writes next to its input with the extension
        // .ttf, so ref.woff2 becomes ref.ttf, for the CFF font too. Copying to a fixed name makes
        // the result easy to find.
        EXPECT_EQ(TestSupport::capture({"/usr/bin/woff2_decompress", (folder / "ref.woff2").string()}).status,
                  0);
        EXPECT_EQ(script("same_tables.py", source.path, folder / "ref.ttf", "--outlines"), "same\n") << stem;
        sanitized(folder / "ref.ttf");
        // Without this, a failed decompression of the next font would leave the previous ref.ttf
        // in place to be compared.
        fs::remove(folder / "ref.ttf");
        const Outcome decoded = TestSupport::capture({"/usr/bin/woff2sfnt", woff.string()});
        EXPECT_EQ(decoded.status, 0);
        // The decoded font goes to standard output, so standard error must stay empty. A warning
        // there counts as a failure even when the status is 0.
        EXPECT_EQ(decoded.err, "") << stem;

        // Back to plain sfnt, named by the outlines.
        for (const auto& [from, flavor] : {std::pair{woff2, "woff2"}, {woff, "woff"}}) {
            // "woff2" or "woff" names the container and says nothing about the outlines, so the
            // expected "ttf" or "otf" has to be found in the font itself.
            SourceInfo info(from);
            info.fontFlavor = flavor;
            EXPECT_EQ(FontConverter::outputExtension(info), source.extension);
            // The container is part of the name, as in DejaVuSans-woff2.ttf and
            // DejaVuSans-woff.ttf, so the second round doesn't replace the first one's file.
            const fs::path back =
                convert(from, flavor, OutputFormat::sfnt, stem + "-" + flavor + "." + source.extension);
            // A font that went through WOFF2 may have its glyphs written differently and is
            // compared by outlines. One that went through WOFF has no such excuse.
            EXPECT_EQ(script("same_tables.py", source.path, back,
                             std::string(flavor) == "woff2" ? "--outlines" : nullptr),
                      "same\n")
                << back;
            sanitized(back);
        }
        // An sfnt source can also be written as sfnt directly, with no compressed container in
        // between.
        sanitized(
            convert(source.path, source.flavor, OutputFormat::sfnt, stem + "-plain." + source.extension));
    }
    if (tried == 0)
        GTEST_SKIP() << "needs fonts-dejavu-core, fonts-liberation2, fonts-cantarell or fonts-font-awesome";
}

TEST_F(RealFonts, ReferenceEncodedWOFF2OutlinesAreRebuilt) {
    // KaTeX's web fonts come from the reference encoder with the glyf transform; fontTools makes more,
    // with and without transforms.
    std::vector<fs::path> woff2s;
    for (const char* name : {"KaTeX_Main-Regular", "KaTeX_AMS-Regular", "KaTeX_Math-Italic"})
        if (fs::exists(fs::path("/usr/share/fonts/truetype/katex") / (std::string(name) + ".woff2")))
            woff2s.push_back(fs::path("/usr/share/fonts/truetype/katex") / (std::string(name) + ".woff2"));
    const fs::path katexTTF = "/usr/share/fonts/truetype/katex/KaTeX_Main-Regular.ttf";
    if (fs::exists(katexTTF)) {
        // One TrueType font gives three WOFF2 files: t.woff2 with fontTools' default glyf and loca
        // transforms, n.woff2 with none, and h.woff2 with hmtx transformed as well.
        const std::string make =
            "import sys\nfrom fontTools.ttLib.woff2 import compress\n"
            "compress(sys.argv[1], sys.argv[2])\n"
            "compress(sys.argv[1], sys.argv[3], transform_tables=set())\n"
            "compress(sys.argv[1], sys.argv[4], transform_tables={'glyf', 'loca', 'hmtx'})\n";
        const Outcome made = TestSupport::capture(
            {python.string(), "-c", make, katexTTF.string(), (folder / "t.woff2").string(),
             (folder / "n.woff2").string(), (folder / "h.woff2").string()});
        // The files are read straight away, so a failed run of fontTools has to end the test here.
        ASSERT_EQ(made.status, 0) << made.err;
        // t.woff2 and n.woff2 join the loop below. h.woff2 is handled on its own, because an
        // outline comparison wouldn't look at the side bearings that its hmtx leaves out.
        woff2s.push_back(folder / "t.woff2");
        woff2s.push_back(folder / "n.woff2");
        // The transformed metrics come back as fontTools reads them.
        EXPECT_EQ(script("same_tables.py", folder / "h.woff2",
                         convert(folder / "h.woff2", "woff2", OutputFormat::sfnt, "h.ttf"), "--outlines"),
                  "same\n");
    }
    // Reached with an empty list only if neither the web fonts nor the TrueType file were found.
    // The skip also leaves out the WOFF 1.0 part below.
    if (woff2s.empty())
        GTEST_SKIP() << "needs fonts-katex";
    for (const fs::path& woff2 : woff2s) {
        const fs::path ttf = convert(woff2, "woff2", OutputFormat::sfnt, woff2.stem().string() + ".ttf");
        // The original TrueType file isn't needed here: the rebuilt font is held against what the
        // script reads from the WOFF2 file itself.
        EXPECT_EQ(script("same_outlines.py", ttf, woff2), "same\n") << woff2;
        sanitized(ttf);
    }
    // The WOFF 1.0 files of the same package.
    const fs::path katexWOFF = "/usr/share/fonts/truetype/katex/KaTeX_Main-Regular.woff";
    if (fs::exists(katexWOFF)) {
        EXPECT_EQ(
            script("same_tables.py", katexWOFF, convert(katexWOFF, "woff", OutputFormat::sfnt, "katex.ttf")),
            "same\n");
    }
}

TEST_F(RealFonts, EmbeddedOpenTypeAndCollections) {
    // One context serves every conversion in this test; `run` changes the output format in it
    // before each call.
    ConversionContext context;
    context.job = std::make_shared<BakeJob>();
    context.work = folder.path();
    // Describes the source, converts it to the single path `out` and returns the error's sentence,
    // or "(no error)". The describe step must come first, since convert works from the same info
    // object.
    auto run = [&](const fs::path& source, OutputFormat format, const fs::path& out) {
        SourceInfo info(source);
        // Drops the dot, so ".eot" is passed as "eot". The source must have an extension, because
        // substr(1) throws on an empty string.
        ContributedFontReader::shared.describe(info, source.extension().string().substr(1), {});
        context.options.format = format;
        const std::vector<fs::path> urls = {out};
        return bakeSentence([&] { ContributedFontReader::shared.convert(info, {}, urls, context); });
    };

    const fs::path glyphicons = "/usr/share/fonts-glyphicons/glyphicons-halflings-regular.eot";
    if (fs::exists(glyphicons)) {
        EXPECT_EQ(
            run(glyphicons, OutputFormat::sfnt, folder / "g.ttf"),
            "MTX-compressed EOT fonts aren't supported. Export an uncompressed EOT or TrueType font first.");
    }
    const fs::path awesome = "/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.eot";
    if (fs::exists(awesome)) {
        // The output is read by the next steps, so a failed conversion stops the test instead of
        // adding errors about a missing file.
        ASSERT_EQ(run(awesome, OutputFormat::sfnt, folder / "fa.ttf"), "(no error)");
        sanitized(folder / "fa.ttf");
        // The package has the same font as a TrueType file, which serves as the reference for the
        // unwrapped EOT.
        EXPECT_EQ(script("same_tables.py", "/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.ttf",
                         folder / "fa.ttf"),
                  "same\n");
    }
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (fs::exists("/usr/bin/mkeot") && fs::exists(dejavu)) {
        const fs::path eot = folder / "dejavu.eot";
        // mkeot writes the font to standard output, so a shell is needed for the redirection. The
        // paths come in as $1 and $2 after "sh" fills $0, which means that spaces or quotes in
        // them need no escaping.
        const Outcome made = TestSupport::capture(
            {"/bin/sh", "-c", "/usr/bin/mkeot \"$1\" > \"$2\"", "sh", dejavu.string(), eot.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(run(eot, OutputFormat::sfnt, folder / "dv.ttf"), "(no error)");
        EXPECT_EQ(script("same_tables.py", dejavu, folder / "dv.ttf"), "same\n");
        // An EOT can also go straight to WOFF; the tables must survive that path as well.
        ASSERT_EQ(run(eot, OutputFormat::woff, folder / "dv.woff"), "(no error)");
        EXPECT_EQ(script("same_tables.py", dejavu, folder / "dv.woff"), "same\n");
    }

    // A TrueType and a CFF collection made by fontTools, sharing tables between faces.
    const std::string make = "import sys\nfrom fontTools.ttLib import TTFont, TTCollection\n"
                             "c = TTCollection()\nc.fonts = [TTFont(p) for p in "
                             "sys.argv[2:]]\nc.save(sys.argv[1], shareTables=True)\n";
    // `faces` lists the source fonts in the order they get inside the collection, and `extension`
    // is the one each unpacked face must have.
    struct Collection {
        const char* name;
        std::vector<std::string> faces;
        const char* extension;
    };
    const Collection collections[] = {
        {"dejavu.ttc",
         {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
          "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
         "ttf"},
        {"cantarell.otc",
         {"/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf",
          "/usr/share/fonts/opentype/cantarell/Cantarell-Bold.otf"},
         "otf"},
    };
    for (const Collection& collection : collections) {
        // A collection needs all of its faces. If one is missing, the other collection is still
        // tried.
        if (!std::ranges::all_of(collection.faces, [](const std::string& f) { return fs::exists(f); }))
            continue;
        // The script takes the output path first and the faces after it. Their order sets the face
        // indexes used in the comparison.
        std::vector<std::string> command = {python.string(), "-c", make, (folder / collection.name).string()};
        command.insert(command.end(), collection.faces.begin(), collection.faces.end());
        ASSERT_EQ(TestSupport::capture(command).status, 0);
        const fs::path zip = folder / (std::string(collection.name) + ".zip");
        ASSERT_EQ(run(folder / collection.name, OutputFormat::zip, zip), "(no error)");
        const fs::path faces = folder / (std::string(collection.name) + "-faces");
        // The names are printed before anything is unpacked, so the output shows both what the
        // archive holds and in which order.
        const Outcome unpacked = TestSupport::capture(
            {python.string(), "-c",
             "import "
             "sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nprint(*z.namelist())\nz.extractall(sys.argv[2])",
             zip.string(), faces.string()});
        const std::string extension = collection.extension;
        EXPECT_EQ(unpacked.out, "face-0001." + extension + " face-0002." + extension + "\n");
        for (std::size_t i = 0; i < collection.faces.size(); ++i) {
            // File names count from 1 and the index after # counts from 0: for i = 0,
            // cantarell.otc#0 is compared with face-0001.otf. The fixed "000" is enough for up to
            // nine faces.
            const fs::path face = faces / ("face-000" + std::to_string(i + 1) + "." + extension);
            const std::string inCollection = (folder / collection.name).string() + "#" + std::to_string(i);
            EXPECT_EQ(script("same_tables.py", inCollection, face), "same\n") << face;
            sanitized(face);
            if (fs::exists("/usr/bin/fc-scan")) {
                const Outcome family =
                    TestSupport::capture({"/usr/bin/fc-scan", "--format", "%{family}", face.string()});
                // A substring is enough, as fontconfig may list more than one family name. The
                // first letter of the collection's name tells which family to expect.
                EXPECT_NE(family.out.find(collection.name[0] == 'd' ? "DejaVu Sans" : "Cantarell"),
                          std::string::npos)
                    << family.out;
            }
        }
    }
}

} // namespace RealFontTestsFile
