/*
 * Writes a folder of small sample files once, runs SourceInspector::inspect on them and compares
 * the family, the detail line and the problem text with tables of expected rows. The tests share
 * that folder and only read from it, so their order doesn't matter. Samples are written from
 * literal bytes, or made by ffmpeg and sqlite3 where those programs are installed. A new sample
 * needs two entries: a write in SetUpTestSuite and a row in the table that checks it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KilnhouseCore/Engine/SourceInspector.h"
#include "TestSupport.h"

namespace SourceInspectorTestsFile {

using namespace KilnhouseCore;
using TestSupport::pdfBytes;
using TestSupport::TemporaryFolder;

namespace {

// A ustar header for one empty file, then the two zero blocks that end the archive.
std::string tarBytes() {
    // Starts as 512 zero bytes. The replacements below put in as many bytes as they take out,
    // since a shorter or longer one would shift the fields behind it.
    std::string header(512, '\0');
    header.replace(0, 5, "a.txt");
    header.replace(100, 7, "0000644");
    header.replace(124, 11, "00000000000");
    header.replace(136, 11, "00000000000");
    header[156] = '0';
    // The explicit length keeps the zero byte after "ustar". A plain literal would end there,
    // insert five bytes for six and move the rest of the header.
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    // The checksum is defined over a header whose own checksum field holds eight spaces, so they
    // must be in place before the sum is taken.
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    // Summed as unsigned bytes. For this header the sum is 2860, which is 5454 in octal, so the
    // field gets "005454".
    for (unsigned char c : header)
        sum += c;
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    // Writes six octal digits and a zero byte over the first seven spaces. The eighth space stays
    // and completes the field.
    header.replace(148, 7, std::string(checksum, 6) + '\0');
    return header + std::string(1024, '\0');
}

// One table row. An empty problem stands for a record without one. The fields are filled by
// position, so their order here is the column order of the tables.
struct Expected {
    std::string file;
    std::string family;
    std::string detail;
    std::string problem;
};

class SourceInspectorCascade : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, which spares the tests from making the media
    // files again.
    static void SetUpTestSuite() {
        folder = new TemporaryFolder();
        const auto& f = *folder;
        f.write("doc.pdf", pdfBytes(1));
        f.write("scan.dat", pdfBytes(3)); // a PDF under another name
        f.write("empty.pdf", pdfBytes(0));
        // Keeps the PDF's first 120 bytes at most, so the file still begins like a PDF while its
        // table expects the damaged message.
        f.write("broken.pdf", pdfBytes(2).substr(0, 120));
        f.write("notes.json", "{\"a\": [1, 2, 3]}\n");
        f.write("list.yaml", "a: 1\nb: [2, 3]\n");
        f.write("table.csv", "a,b\n1,2\n");
        // The length of 4 is needed because the data starts with a zero byte; without it the
        // string would be empty.
        f.write("binary.json", std::string("\x00\x01\x02\xff", 4));
        f.write("archive.tar", tarBytes());
        // A ZIP without members is just its end record: the 4-byte signature and 18 bytes of zero
        // counts, sizes and offsets, 22 bytes in all.
        f.write("empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        // A bare 14-byte MIDI header: a body length of 6, format 0, one track and 96 ticks per
        // quarter note. No track data follows.
        f.write("song.mid", std::string("MThd\0\0\0\x06\0\0\0\x01\0\x60", 14));
        f.write("font.ttf", std::string("\0\x01\0\0\0\x0c\0\x80", 8));
        f.write("set.ttf", "ttcf\0\0\0\0");
        // The width of 24.5 tests rounding: the table expects 25, not the 24 that cutting off or
        // rounding to even would give.
        f.write("icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24.5\" height=\"16\"/>");
        f.write("bad.svg", "<svg");
        f.write("mail.eml", "From: a@example.com\nSubject: Hi\nMIME-Version: 1.0\n\nBody\n");
        f.write("people.vcf", "BEGIN:VCARD\nVERSION:3.0\nFN:Ada\nEND:VCARD\n");
        f.write("days.ics", "BEGIN:VCALENDAR\nVERSION:2.0\nEND:VCALENDAR\n");
        f.write(".env.local", "KEY=value\n");
        f.write("settings.conf", "a = 1\n");
        f.write("request.pem",
                "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n");
        f.write("site.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
        // A bencoded dictionary with one entry: the 8-byte key "announce", the 3-byte value "url",
        // and the closing e.
        f.write("file.torrent", "d8:announce3:urle");
        f.write("bad.torrent", "x");
        f.write("log.jsonl", "{\"a\":1}\n{\"a\":2}\n");
        f.write("captions.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
        f.write("readme.md", "# Title\n");
        f.write("plain", "just text\n");
        f.write("blob", std::string("\x00\xff\x10", 3));
        // The accented letters are single bytes, which isn't valid UTF-8, yet the file is expected
        // to be a document. The last literal is split because \xe9 followed directly by e would be
        // read as one longer hex escape.
        f.write("latin.txt", "caf\xe9 au lait, cr\xe8me br\xfbl\xe9" "e\n");
        f.write("LATIN", "caf\xe9 au lait\r\n");
        // The same kind of high byte as in latin.txt, but among control characters, which keeps
        // the file in the family "other".
        f.write("controls", "\x01\x02\xe9\x03 not text");
        // 0x81 has no character in Windows-1252. That one byte separates this file from latin.txt:
        // the table expects "other" here.
        f.write("unassigned.txt", "caf\x81\xe9 au lait\n");
        f.write("drawing.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n");
        f.write("manual.ps", "%!PS-Adobe-2.0\n%%Pages: 38\nshowpage\n");
        // An EPS header under a .txt name. The table expects the EPS message, so the content is
        // looked at even when the extension says plain text.
        f.write("printed.txt", "%!PS-Adobe-3.0 EPSF-3.0\nshowpage\n");
        f.write("page.mht", "MIME-Version: 1.0\nContent-Type: multipart/related\n");
        // Shares its extension with model.stl below. One is a subtitle file and the other a 3D
        // model, so the bytes have to decide.
        f.write("clip.stl", "850STL1.0 subtitles");
        f.write("model.stl", "solid cube\nendsolid cube\n");
        f.write("fake.cbz", "not a zip");
        f.write("inbox.mbox", "From a@b Mon Jan 1 00:00:00 2024\nSubject: 1\n\nx\n");
        f.write("empty.mbox", "");
        f.write("mail.msg", "plain text, not a compound file");
        f.write("deck.key", "%PDF-1.4 inside a Keynote name");
        f.write(
            "payload.b64",
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC\n");
        f.write("notebook.ipynb", "{\"cells\": [], \"nbformat\": 4}\n");
        // The smallest BSON document: a little-endian length of 5 that counts itself, then the
        // closing zero byte.
        f.write("data.bson", std::string("\x05\0\0\0\0", 5));
        f.write("image.iso", "");
        f.write("gpx.gpx", "<gpx></gpx>\n");
        f.write("doom.wad", "IWAD\x01\0\0\0");
        f.write("sounds.sf2", std::string("RIFF\x04\0\0\0sfbk", 12));
        // These samples are optional. Without the programs the files don't exist, and the test
        // that lists them skips itself.
        if (TestSupport::hasProgram("ffmpeg")) {
            using TestSupport::makeWithFFmpeg;
            makeWithFFmpeg(f / "tone.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"});
            makeWithFFmpeg(f / "silent.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "2",
                                              "-pix_fmt", "yuv420p"});
            makeWithFFmpeg(f / "red.png", {"-f", "lavfi", "-i", "color=red:s=64x48", "-frames:v", "1"});
            makeWithFFmpeg(f / "red.jpg", {"-f", "lavfi", "-i", "color=red:s=64x48", "-frames:v", "1"});
            // 0.6 seconds at 5 frames per second gives the 3 frames the table expects.
            makeWithFFmpeg(f / "moving.gif", {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5", "-t", "0.6"});
        }
        if (TestSupport::hasProgram("sqlite3"))
            TestSupport::run({"sqlite3", folder->path().string() + "/store.db",
                              "CREATE TABLE people(name TEXT); CREATE TABLE pets(name TEXT);"});
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }

    // Checks rows one by one with non-fatal expectations, so one wrong file doesn't hide the
    // results of the others. The file name is added to each message because the failing line is
    // the same for the whole table.
    static void check(const std::vector<Expected>& rows) {
        for (const Expected& row : rows) {
            const auto path = *folder / row.file;
            // A missing file still yields a plain record from inspect, as the last test shows, so
            // without this check a fixture that wasn't written would look like a wrong
            // classification.
            if (!std::filesystem::exists(path)) {
                ADD_FAILURE() << row.file << " wasn't generated";
                continue;
            }
            const SourceInfo info = SourceInspector::inspect(path);
            EXPECT_EQ(rawValue(info.family), row.family) << row.file;
            EXPECT_EQ(info.detail, row.detail) << row.file;
            EXPECT_EQ(info.problem.value_or(""), row.problem) << row.file;
        }
    }

    // A static pointer because the suite's set-up and tear-down are static functions; it is null
    // outside the time between them.
    static TemporaryFolder* folder;
};

TemporaryFolder* SourceInspectorCascade::folder = nullptr;

// Pairs of rows show whether name or content wins: scan.dat is a PDF despite its name, while
// deck.key stays a Keynote document although it starts like a PDF.
TEST_F(SourceInspectorCascade, FilesWrittenByTheTest) {
    check({
        {"doc.pdf", "pdf", "PDF · 1 page", ""},
        {"scan.dat", "pdf", "PDF · 3 pages", ""},
        {"empty.pdf", "pdf", "PDF", "empty.pdf has no pages."},
        {"broken.pdf", "pdf", "PDF", "broken.pdf is a damaged or unreadable PDF."},
        {"deck.key", "iwork", "Keynote document",
         "Keynote isn't installed, so this document can't be converted here."},
        {"notes.json", "data", "JSON data", ""},
        {"list.yaml", "data", "YAML data", ""},
        {"table.csv", "data", "CSV data", ""},
        {"binary.json", "other", "JSON data", "binary.json isn't readable text."},
        {"archive.tar", "archive", "TAR archive", ""},
        {"empty.zip", "archive", "ZIP archive", ""},
        {"fake.cbz", "other", "CBZ", ""},
        {"song.mid", "midi", "MIDI music", ""},
        {"font.ttf", "font", "TTF font", ""},
        // A collection under a single font's name; the font reader takes .ttc and .otc files.
        {"set.ttf", "font", "TTC font", "Font collections can't be converted yet."},
        {"icon.svg", "image", "SVG · 25 × 16 pt", ""},
        // Unreadable as a picture, it is still XML text to the MIME database.
        {"bad.svg", "document", "SVG document", ""},
        {"clip.stl", "subtitle", "EBU broadcast subtitles", ""},
        {"model.stl", "model3D", "STL model", ""},
        {"page.mht", "document", "Saved web page (MHTML)", ""},
        {"mail.eml", "email", "Email", ""},
        {"mail.msg", "other", "MSG", ""},
        {"inbox.mbox", "mailbox", "Mailbox · 1 messages", ""},
        {"empty.mbox", "mailbox", "Mailbox · 0 messages", "empty.mbox has no messages."},
        {"people.vcf", "contacts", "Contacts", ""},
        {"days.ics", "calendar", "Calendar", ""},
        {".env.local", "data", ".ENV data", ""},
        {"settings.conf", "data", "CONF data", ""},
        {"request.pem", "certificate", "Certificate request", ""},
        {"site.crt", "certificate", "Certificate", ""},
        {"file.torrent", "torrent", "Torrent file", ""},
        {"bad.torrent", "other", "TORRENT", ""},
        {"log.jsonl", "data", "JSON Lines data", ""},
        {"captions.srt", "subtitle", "SRT subtitles", ""},
        {"readme.md", "document", "MD document", ""},
        {"plain", "document", "Text", ""},
        {"latin.txt", "document", "TXT document", ""},
        {"LATIN", "document", "Text", ""},
        {"controls", "other", "File", ""},
        {"unassigned.txt", "other", "TXT", ""},
        {"drawing.eps", "other", "EPS",
         "drawing.eps has no TIFF preview. Calyxa doesn't draw PostScript, so only EPS files saved with a preview "
         "can be converted."},
        {"manual.ps", "other", "PS", ""},
        {"printed.txt", "other", "TXT",
         "printed.txt has no TIFF preview. Calyxa doesn't draw PostScript, so only EPS files saved with a preview "
         "can be converted."},
        {"blob", "other", "File", ""},
        {"payload.b64", "encoded", "Encoded · holds a .png file", ""},
        {"notebook.ipynb", "notebook", "Jupyter notebook", ""},
        {"data.bson", "data", "BSON data", ""},
        {"image.iso", "diskImage", "Disc image", ""},
        {"gpx.gpx", "geo", "GPX map data", ""},
        {"doom.wad", "archive", "Doom game data (WAD)", ""},
        {"sounds.sf2", "archive", "SoundFont instrument bank · samples as WAV", ""},
    });
}

TEST_F(SourceInspectorCascade, FilesMadeByOutsidePrograms) {
    // Both programs are required together, because check reports a file that wasn't generated as a
    // failure.
    if (!TestSupport::hasProgram("ffmpeg") || !TestSupport::hasProgram("sqlite3"))
        GTEST_SKIP() << "ffmpeg and sqlite3 make these fixtures";
    check({
        {"tone.mp3", "audio", "0:02 · MP3", ""},
        {"silent.mp4", "video", "0:02 · 160 × 120 · H264 · No sound", ""},
        {"red.png", "image", "PNG · 64 × 48 px", ""},
        {"red.jpg", "image", "JPEG · 64 × 48 px", ""},
        {"moving.gif", "animation", "GIF · 32 × 32 px · 3 frames", ""},
        {"store.db", "database", "SQLite · 2 tables", ""},
    });
}

TEST_F(SourceInspectorCascade, TextOfUnknownFilesIsStillMarked) {
    EXPECT_TRUE(SourceInspector::inspect(*folder / "plain").isText);
    EXPECT_FALSE(SourceInspector::inspect(*folder / "blob").isText);
    // A path that doesn't exist gives a usable record instead of an exception: the detail comes
    // from the extension in capitals, and the text flag stays off.
    const SourceInfo missing = SourceInspector::inspect(*folder / "missing.dat");
    EXPECT_EQ(missing.family, FileFamily::other);
    EXPECT_EQ(missing.detail, "DAT");
    EXPECT_FALSE(missing.isText);
}

} // namespace

} // namespace SourceInspectorTestsFile
