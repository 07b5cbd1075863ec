/*
 * Feeds small synthetic design files to the code that pulls embedded previews out of them, and
 * compares either the extracted bytes or the exact refusal sentence. The EPS cases are assembled
 * byte by byte in memory, with one real file made by outside tools when those are installed. The
 * Clip Studio cases run a Python script that builds a SQLite database, then wrap that database in
 * chunks. Extraction writes the preview into an output folder under the source file's base name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "CodecTestSupport.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Images/DesignPreviews.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "TestSupport.h"

namespace DesignPreviewsTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;

namespace {

using TestSupport::bakeSentence;

// Overwrites four bytes in place, low byte first, so the string must already reach at + 4. An
// offset of 30 is stored as 1E 00 00 00.
void le32(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>(value >> (8 * i));
}

// A DOS EPS header followed by the preview bytes.
std::string eps(std::uint32_t offset, std::uint32_t length, const std::string& body) {
    // The header is 30 bytes long, so the body starts at offset 30. A preview offset of 30
    // therefore points at its first byte.
    std::string out(30, '\0');
    out.replace(0, 4, "\xC5\xD0\xD3\xC6");
    le32(out, 20, offset);
    le32(out, 24, length);
    return out + body;
}

// High byte first, the reverse of le32: be64(4) is seven zero bytes followed by 04.
std::string be64(std::int64_t value) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[7 - i] = static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i));
    return out;
}

// A Clip Studio file whose SQLite chunk is the database the script builds.
fs::path clip(const TemporaryFolder& folder, const std::string& name, const std::string& script) {
    const fs::path database = folder / (name + ".sqlite");
    const TestSupport::Outcome made =
        TestSupport::capture({CodecTestSupport::python, "-c", script, database.string()});
    // An ASSERT can't be used here, because it returns without a value and this function has to
    // return a path.
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string bytes = TestSupport::readFile(database);
    // After the 24-byte file header, each chunk is an eight-byte name, a big-endian length and
    // that many bytes. The Head chunk comes first, so the reader has to get past it to reach the
    // database.
    return folder.write(name + ".clip", "CSFCHUNK" + std::string(16, '\0') + "CHNKHead" + be64(4) + "abcd" +
                                            "CHNKSQLi" + be64(static_cast<std::int64_t>(bytes.size())) +
                                            bytes + "CHNKFoot" + be64(0));
}

// The script uses BLOB without defining it, so it only runs with the line withBlob puts in front.
const std::string previewTable = R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE CanvasPreview (ImageData BLOB)")
db.execute("INSERT INTO CanvasPreview VALUES (?)", (BLOB,))
db.commit()
)py";

// The argument is Python source for a bytes literal, not the bytes themselves.
std::string withBlob(const std::string& blob) {
    return "BLOB = " + blob + "\n" + previewTable;
}

TEST(DesignPreviews, EPSPreviewsAreTakenOrRefusedWithTheirSentences) {
    const TemporaryFolder folder;
    const std::string noPreview =
        "x.eps has no TIFF preview. Calyxa doesn't draw PostScript, so only EPS files "
        "saved with a preview can be converted.";
    struct Case {
        std::string bytes;
        std::string sentence;
    };
    // With "TIFF" as the body the file is 34 bytes long. Offset 30 plus length 4 ends exactly
    // there and is accepted, while 31 plus 4 makes 35 and counts as damage. A length of zero or of
    // 256 MiB is reported as a missing preview instead, and 29 bytes are too few for the header.
    for (const Case& c :
         {Case{eps(30, 4, "TIFF"), ""}, Case{eps(30, 0, "TIFF"), noPreview},
          Case{eps(30, 1u << 28, "TIFF"), noPreview}, Case{eps(31, 4, "TIFF"), "x.eps is damaged."},
          Case{eps(4000, 4, "TIFF"), "x.eps is damaged."},
          Case{eps(30, 4, "").substr(0, 29), "x.eps is damaged."}}) {
        const auto bytes = CodecTestSupport::view(c.bytes);
        if (c.sentence.empty())
            EXPECT_EQ(DesignPreviews::epsPreview(bytes, "x.eps"), "TIFF");
        else
            EXPECT_EQ(bakeSentence([&] { DesignPreviews::epsPreview(bytes, "x.eps"); }), c.sentence);
    }
}

TEST(DesignPreviews, RealEPSWithATIFFPreviewBecomesAPicture) {
    if (!TestSupport::hasProgram("epstool") || !TestSupport::hasProgram("gs"))
        GTEST_SKIP() << "epstool or ghostscript is missing";
    const TemporaryFolder folder;
    const fs::path plain =
        folder.write("plain.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 30\n"
                                  "1 0 0 setrgbcolor 0 0 40 30 rectfill showpage\n%%EOF\n");
    const fs::path with = folder / "Poster.eps";
    const TestSupport::Outcome made = TestSupport::capture(
        {"epstool", "--add-tiff-preview", "--device", "tiffg3", plain.string(), with.string()});
    // Stops the test here, since the extraction below needs the file epstool was to write.
    ASSERT_EQ(made.status, 0) << made.err << made.out;
    const fs::path tiff = DesignPreviews::extract(with, folder / "out");
    EXPECT_EQ(tiff, folder / "out" / "Poster.tiff");
    const Platform::Bitmap picture = ImageConverter::decode(SourceInspector::inspect(tiff), std::nullopt, 0);
    EXPECT_GT(picture.width(), 0);
}

TEST(DesignPreviews, ClipStudioCanvasPreviewsComeFromTheirDatabase) {
    const TemporaryFolder folder;
    // The doubled backslashes leave the escapes for Python to interpret. Only the PNG signature is
    // genuine: "rest" is no picture, so extraction must copy the blob without decoding it.
    const fs::path good = clip(folder, "Canvas", withBlob("b'\\x89PNG\\r\\n\\x1a\\n' + b'rest'"));
    const fs::path png = DesignPreviews::extract(good, folder / "out");
    EXPECT_EQ(png, folder / "out" / "Canvas.png");
    EXPECT_EQ(TestSupport::readFile(png), "\x89PNG\r\n\x1a\nrest");
    const std::vector<std::uint8_t> head(8, 0);
    EXPECT_TRUE(DesignPreviews::isClip(CodecTestSupport::view("CSFCHUNK"), "clip"));
    EXPECT_FALSE(DesignPreviews::isClip(CodecTestSupport::view("CSFCHUNX"), "clip"));

    // Every refused file is given the same output folder, which lets the check further down look
    // for leftovers there.
    const auto refused = [&folder](const fs::path& file) {
        return bakeSentence([&] { DesignPreviews::extract(file, folder / "refused"); });
    };
    // The blob starts like a JPEG, so a row that reads correctly is still refused when it isn't a
    // PNG.
    const fs::path jpeg = clip(folder, "jpeg", withBlob("b'\\xff\\xd8\\xff\\xe0' + b'JFIF'"));
    EXPECT_EQ(refused(jpeg), "jpeg.clip has no canvas preview Calyxa can read.");
    // A view in place of the table must not run anything: views are off.
    const fs::path view = clip(folder, "view", R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE VIEW CanvasPreview AS SELECT zeroblob(1000000000) AS ImageData")
db.commit()
)py");
    EXPECT_EQ(refused(view), "view.clip has no canvas preview Calyxa can read.");
    // The table exists but has no rows.
    const fs::path empty = clip(folder, "empty",
                                "import sqlite3, sys\nsqlite3.connect(sys.argv[1]).execute("
                                "'CREATE TABLE CanvasPreview (ImageData BLOB)')");
    EXPECT_EQ(refused(empty), "empty.clip has no canvas preview Calyxa can read.");
    // The database chunk claims 1000 bytes and only five follow, so its length can't be taken at
    // face value.
    const fs::path longChunk = folder.write("long.clip", "CSFCHUNKCHNKSQLi" + be64(1000) + "short");
    EXPECT_EQ(refused(longChunk), "long.clip has no canvas preview Calyxa can read.");
    // A refusal must not leave a partial picture behind.
    EXPECT_FALSE(fs::exists(folder / "refused" / "long.png"));
    const fs::path none = folder.write("none.clip", "CSFCHUNK nothing here");
    EXPECT_EQ(refused(none), "none.clip has no canvas preview Calyxa can read.");
}

} // namespace

} // namespace DesignPreviewsTestsFile
