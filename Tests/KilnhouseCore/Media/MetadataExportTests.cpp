/*
 * Checks the JSON reports that MetadataExport writes about media, PDF and image files, largely by
 * comparing them with what ffprobe, pdfinfo and vipsheader say of the same file. A typical test
 * makes a source file, sets the SourceInfo's family by hand, gives the context a BakeJob, calls
 * convert and parses the written report. Comparisons are skipped where their tool is missing,
 * while the checks on layout, bytes and refused kinds run without one. Failures are checked by
 * their sentence or by what is left at the destination.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Media/MetadataExport.h"
#include "TestSupport.h"

namespace MetadataExportTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using TestSupport::sentenceOf;

namespace {

// Objects compared without regard to member order.
DataValue sorted(const std::string& json) {
    // Serialising puts the keys in order, so parsing that text again gives members in the same
    // order whatever the input's was. This leans on serialise, whose ordering has its own test
    // below.
    return JSONText(MetadataExport::serialise(JSONText(json).parse())).parse();
}

// The keys must appear as a, c, z, x, y, b. The last comparison shows that what is nested in a is
// written before its sibling b. The slash in image/png must not gain a backslash, though JSON
// would allow one.
TEST(MetadataExport, KeysSortedAtEveryLevelSlashesKeptOneLineFeed) {
    const std::string text = MetadataExport::serialise(
        JSONText(R"({"b":1,"a":{"z":[{"y":1,"x":"image/png"}],"c":true}})").parse());
    EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n")) << text;
    EXPECT_NE(text.find("\"image/png\""), std::string::npos) << text;
    const auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\""); };
    EXPECT_LT(at("a"), at("c"));
    EXPECT_LT(at("c"), at("z"));
    EXPECT_LT(at("x"), at("y"));
    EXPECT_LT(at("z"), at("b"));
}

class MetadataReports : public ::testing::Test {
  protected:
    // Runs before each test, so no job is shared between tests.
    void SetUp() override { context.job = std::make_shared<BakeJob>(); }
    TestSupport::TemporaryFolder folder;
    ConversionContext context;
};

TEST_F(MetadataReports, VideoMediaEqualsFFprobe) {
    if (!ProcessRunner::tool("ffprobe") || !TestSupport::hasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path clip = folder / "clip.mp4";
    ASSERT_TRUE(TestSupport::makeWithFFmpeg(
        clip, {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.2", "-f", "lavfi", "-i",
               "sine=duration=0.2", "-c:v", "libx264", "-c:a", "aac", "-shortest"}));
    SourceInfo source(clip);
    source.family = FileFamily::video;
    const fs::path report = folder / "clip.json";
    MetadataExport::convert(source, report, context);
    const DataValue written = JSONText(TestSupport::readFile(report)).parse();
    // Asks ffprobe directly for format, streams and chapters, so the report's media member has to
    // carry all three.
    const std::string own =
        TestSupport::capture({"ffprobe", "-v", "error", "-print_format", "json", "-show_format",
                              "-show_streams", "-show_chapters", "file:" + clip.string()})
            .out;
    ASSERT_TRUE(written.isObject());
    // Will point into written's own members, so written has to stay alive and unchanged until the
    // final comparison.
    const DataValue* media = nullptr;
    std::string keys;
    for (const auto& member : written.members()) {
        // Collects the keys in written order, each followed by a space, so that one search can
        // show file, kind, media and modified standing next to each other.
        keys += member.first.str() + " ";
        if (member.first == "media")
            media = &member.second;
        if (member.first == "bytes") {
            EXPECT_EQ(member.second.text(), std::to_string(fs::file_size(clip)));
        }
    }
    EXPECT_TRUE(keys.starts_with("bytes ")) << keys;
    EXPECT_NE(keys.find("file kind media modified "), std::string::npos) << keys;
    ASSERT_NE(media, nullptr);
    // ffprobe lists members in an order of its own, so its output is sorted before the two are
    // compared.
    EXPECT_EQ(*media, sorted(own));
}

TEST_F(MetadataReports, Failures) {
    const fs::path existing = folder.write("kept.json", "mine");
    SourceInfo text(folder.write("notes.txt", "hello"));
    text.family = FileFamily::document;
    // Stands before the skip because refusing a document needs no ffprobe.
    EXPECT_EQ(sentenceOf<BakeError>([&] { MetadataExport::convert(text, folder / "n.json", context); }),
              "There's no metadata to read for this kind of file.");
    if (!ProcessRunner::tool("ffprobe"))
        GTEST_SKIP() << "ffprobe is not installed";
    SourceInfo audio(folder.write("broken.mp3", "not audio"));
    audio.family = FileFamily::audio;
    EXPECT_EQ(sentenceOf<BakeError>([&] { MetadataExport::convert(audio, folder / "b.json", context); }),
              "The media details couldn't be read.");
    // A source that can't be read must not leave an empty or partial report behind.
    EXPECT_FALSE(fs::exists(folder / "b.json"));
    if (TestSupport::hasProgram("ffmpeg")) {
        const fs::path tone = folder / "tone.wav";
        ASSERT_TRUE(TestSupport::makeWithFFmpeg(tone, {"-f", "lavfi", "-i", "sine=duration=0.1"}));
        SourceInfo wav(tone);
        wav.family = FileFamily::audio;
        // The source is a proper wav this time, so it is the destination that makes convert throw:
        // the file already exists and must keep its text.
        EXPECT_ANY_THROW(MetadataExport::convert(wav, existing, context));
        EXPECT_EQ(TestSupport::readFile(existing), "mine");
    }
}

} // namespace

namespace {

// Checks the report against fixed values for a three-page document first, so the test still says
// something where pdfinfo is missing, and then against pdfinfo.
TEST(MetadataReportsPDF, AgreesWithPdfinfo) {
    TestSupport::TemporaryFolder folder;
    const fs::path pdf = folder.write("three.pdf", TestSupport::pdfBytes(3));
    SourceInfo source(pdf);
    source.family = FileFamily::pdf;
    ConversionContext context;
    context.job = std::make_shared<BakeJob>();
    MetadataExport::convert(source, folder / "three.json", context);
    const DataValue report = JSONText(TestSupport::readFile(folder / "three.json")).parse();
    // A key missing from the report leaves its string empty, which fails the checks below.
    std::string pages, version, encrypted, kind;
    for (const auto& member : report.members()) {
        if (member.first == "pages")
            pages = member.second.text();
        if (member.first == "pdfVersion")
            version = member.second.text();
        // Put in pdfinfo's own words, so the same string serves both comparisons.
        if (member.first == "encrypted")
            encrypted = member.second.boolValue() ? "yes" : "no";
        if (member.first == "kind")
            kind = member.second.text();
    }
    EXPECT_EQ(pages, "3");
    EXPECT_EQ(version, "1.4");
    EXPECT_EQ(encrypted, "no");
    EXPECT_FALSE(kind.empty());
    if (TestSupport::hasProgram("pdfinfo")) {
        const std::string info = TestSupport::capture({"pdfinfo", pdf.string()}).out;
        const auto field = [&](const std::string& name) {
            // The line feed in front ties the name to the start of a line. For Pages, the value is
            // looked for from at + 7, past the line feed, five letters and the colon; the padding
            // spaces are then skipped and the rest of the line is taken.
            const std::size_t at = info.find("\n" + name + ":");
            if (at == std::string::npos)
                return std::string("(absent)");
            const std::size_t start = info.find_first_not_of(' ', at + name.size() + 2);
            return info.substr(start, info.find('\n', start) - start);
        };
        EXPECT_EQ(field("Pages"), pages);
        EXPECT_EQ(field("PDF version"), version);
        EXPECT_EQ(field("Encrypted"), encrypted);
    }
    // Starts like a PDF, but no document follows. The sentence names the file without its folder.
    SourceInfo broken(folder.write("broken.pdf", "%PDF-1.4 nothing"));
    broken.family = FileFamily::pdf;
    EXPECT_EQ(sentenceOf<BakeError>([&] { MetadataExport::convert(broken, folder / "b.json", context); }),
              "Could not open broken.pdf.");
}

} // namespace

namespace {

// The longest run written as hex is 64 bytes, here 128 lower-case digits; one byte more and the
// size is written instead. The buffer holds 65 bytes, so the longest call stays inside it.
TEST(MetadataBytes, SixtyFourAsHexSixtyFiveBySize) {
    const std::string bytes(65, '\xab');
    std::string hex;
    for (int i = 0; i < 64; ++i)
        hex += "ab";
    EXPECT_EQ(MetadataExport::bytesValue(bytes.data(), 64).text(), hex);
    EXPECT_EQ(MetadataExport::bytesValue(bytes.data(), 65).text(), "<65 bytes>");
    EXPECT_EQ(MetadataExport::bytesValue(bytes.data(), 0).text(), "");
}

// The member of an object, or null.
DataValue member(const DataValue& object, std::string_view key) {
    // The first match wins if a key is repeated. The result is returned by value, so the object
    // may be a temporary, as in the EXIF test.
    for (const auto& m : object.members())
        if (m.first == key)
            return m.second;
    return DataValue::null();
}

TEST(MetadataReportsImages, AgreeWithVipsheader) {
    if (!TestSupport::hasProgram("ffmpeg") || !TestSupport::hasProgram("vipsheader"))
        GTEST_SKIP() << "ffmpeg or vipsheader is not installed";
    TestSupport::TemporaryFolder folder;
    ConversionContext context;
    context.job = std::make_shared<BakeJob>();
    const fs::path jpeg = folder / "still.jpg";
    const fs::path gif = folder / "moving.gif";
    ASSERT_TRUE(
        TestSupport::makeWithFFmpeg(jpeg, {"-f", "lavfi", "-i", "testsrc2=size=96x64", "-frames:v", "1"}));
    ASSERT_TRUE(
        TestSupport::makeWithFFmpeg(gif, {"-f", "lavfi", "-i", "testsrc2=size=48x32:rate=10:duration=0.3"}));
    // The GIF has 3 frames because 0.3 seconds at 10 pictures a second makes three; the still has
    // 1.
    const struct {
        fs::path file;
        FileFamily family;
        const char* type;
        const char* frames;
    } cases[] = {{jpeg, FileFamily::image, "public.jpeg", "1"},
                 {gif, FileFamily::animation, "com.compuserve.gif", "3"}};
    for (const auto& c : cases) {
        SourceInfo source(c.file);
        source.family = c.family;
        // Set by hand like the family, and expected back unchanged as the report's type.
        source.imageType = c.type;
        const fs::path out = folder / (c.file.stem().string() + ".json");
        MetadataExport::convert(source, out, context);
        const DataValue report = JSONText(TestSupport::readFile(out)).parse();
        EXPECT_EQ(member(report, "type").text(), c.type);
        EXPECT_EQ(member(report, "frames").text(), c.frames) << c.file;
        const DataValue image = member(report, "image");
        ASSERT_TRUE(image.isObject());
        for (const char* field : {"width", "height", "bands"}) {
            std::string expected = TestSupport::capture({"vipsheader", "-f", field, c.file.string()}).out;
            // vipsheader ends its answer with a line feed, which would spoil the comparison with
            // the bare number from the report.
            while (!expected.empty() && expected.back() == '\n')
                expected.pop_back();
            EXPECT_EQ(member(image, field).text(), expected) << c.file << " " << field;
        }
        EXPECT_TRUE(member(report, "container").isObject());
    }
}

TEST(MetadataReportsImages, EXIFBlobIsWrittenBySize) {
    if (!TestSupport::hasProgram("ffmpeg") || !TestSupport::hasProgram("exiftool"))
        GTEST_SKIP() << "ffmpeg or exiftool is not installed";
    TestSupport::TemporaryFolder folder;
    ConversionContext context;
    context.job = std::make_shared<BakeJob>();
    const fs::path jpeg = folder / "camera.jpg";
    ASSERT_TRUE(
        TestSupport::makeWithFFmpeg(jpeg, {"-f", "lavfi", "-i", "testsrc2=size=32x32", "-frames:v", "1"}));
    // The two values alone hold 67 characters, 11 and 56, so the EXIF block exceeds the 64 bytes
    // that would still be written as hex.
    ASSERT_TRUE(TestSupport::run({"exiftool", "-q", "-overwrite_original", "-Make=Kiln Camera",
                                  "-Artist=Someone with a long enough name to pass sixty-four bytes",
                                  jpeg.string()}));
    SourceInfo source(jpeg);
    source.family = FileFamily::image;
    MetadataExport::convert(source, folder / "camera.json", context);
    const DataValue image = member(JSONText(TestSupport::readFile(folder / "camera.json")).parse(), "image");
    const DataValue exif = member(image, "exif-data");
    ASSERT_TRUE(exif.isString());
    EXPECT_TRUE(exif.text().starts_with("<") && exif.text().ends_with(" bytes>")) << exif.text();
    // The block itself appears as a size, so the camera's name has to come from another place in
    // the report.
    EXPECT_NE(TestSupport::readFile(folder / "camera.json").find("Kiln Camera"), std::string::npos);
}

} // namespace

} // namespace MetadataExportTestsFile
