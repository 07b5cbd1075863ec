/*
 * Checks the file families, a new SourceInfo's defaults, the extension sets, and above all which
 * output formats routes() and suggested() offer. Route tests build records by hand, setting the
 * family and the fields that inspection would fill in, so no real media is needed. Formats are
 * compared as space-separated strings, which makes both order and membership count. Each expected
 * route list is assembled by joined from its parts and ends with embed. The fixture switches the
 * office suite on or off before routes are asked for, since that changes the answer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Office/OfficeEngine.h"
#include "TestSupport.h"

namespace SourceInfoTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

namespace {

// Formats as their raw names joined by spaces, so a failure shows the whole list.
std::string names(const std::vector<OutputFormat>& formats) {
    // The space goes only between names, and an empty list gives an empty string. Exact spacing
    // matters because the result is compared with what joined builds.
    std::string text;
    for (OutputFormat format : formats)
        text += (text.empty() ? "" : " ") + std::string(format.rawValue());
    return text;
}

// The parts' formats in order, skipping empty parts.
std::string joined(std::initializer_list<std::string> parts) {
    // Empty parts add no space, so joining an empty string with embed gives exactly embed. That
    // lets a row with no routes of its own use an empty string.
    std::string text;
    for (const std::string& part : parts)
        if (!part.empty())
            text += (text.empty() ? "" : " ") + part;
    return text;
}

// These formats end every route list checked here, even for a damaged or unknown file, and have to
// appear in this order.
const std::string embed =
    "c java swift python javascript typescript rust go csharp kotlin base64 hex dataURI";

const std::string imageRoutes = "jpeg png heic tiff webp avif pdf gif bmp jpeg2000 ico icns tga exr psd svg "
                                "appIconSet faviconPack txt searchablePDF metadata asciiArt mp4 mov";
// Neighbouring literals are glued together, so every line but the last ends with a space; without
// it two names would merge into one.
const std::string pdfRoutes =
    "png jpeg heic tiff webp avif bmp jpeg2000 pdf smallerPDF splitPDF searchablePDF "
    "cbz txt rtf docx html md metadata mp4 mov";
// The video list is in three pieces because sound and subtitle formats are inserted between the
// moving pictures and the stills when the source has them.
const std::string videoPictures = "mp4 hevc mov prores m4v mkv webm avi gif webp apng";
const std::string videoSound = "mp3 m4a wav aiff flac ogg opus aac";
const std::string videoStills = "jpeg png frames metadata";
const std::string documentRoutes = "pdf docx doc rtf odt html txt md epub latex rst asciidoc mediawiki org";
const std::string textRoutes = "m4a mp3 wav aiff morse braille utf16Text big5Text gb18030Text shiftJISText";

} // namespace

TEST(SourceInfoTests, FamiliesInDeclarationOrderWithRawValuesAndTitles) {
    struct Row {
        FileFamily family;
        std::string_view raw;
        std::string_view title;
    };
    // The order is part of the check: row i has to match entry i of allFileFamilies(). Raw values
    // convert back to their family, while titles may differ from them and don't convert back, as
    // with ebook and "e-book".
    const Row rows[] = {
        {FileFamily::image, "image", "image"},
        {FileFamily::animation, "animation", "animation"},
        {FileFamily::pdf, "pdf", "PDF"},
        {FileFamily::audio, "audio", "audio"},
        {FileFamily::video, "video", "video"},
        {FileFamily::document, "document", "document"},
        {FileFamily::ebook, "ebook", "e-book"},
        {FileFamily::data, "data", "data file"},
        {FileFamily::subtitle, "subtitle", "subtitles"},
        {FileFamily::model3D, "model3D", "3D model"},
        {FileFamily::archive, "archive", "archive"},
        {FileFamily::font, "font", "font"},
        {FileFamily::other, "other", "file"},
        {FileFamily::spreadsheet, "spreadsheet", "spreadsheet"},
        {FileFamily::presentation, "presentation", "presentation"},
        {FileFamily::encoded, "encoded", "encoded file"},
        {FileFamily::notebook, "notebook", "notebook"},
        {FileFamily::drawing, "drawing", "drawing"},
        {FileFamily::diskImage, "diskImage", "disk image"},
        {FileFamily::database, "database", "database"},
        {FileFamily::contacts, "contacts", "contacts file"},
        {FileFamily::calendar, "calendar", "calendar"},
        {FileFamily::geo, "geo", "map file"},
        {FileFamily::shortcut, "shortcut", "web link"},
        {FileFamily::email, "email", "email"},
        {FileFamily::midi, "midi", "MIDI file"},
        {FileFamily::localization, "localization", "translation file"},
        {FileFamily::iwork, "iwork", "iWork document"},
        {FileFamily::mailbox, "mailbox", "mailbox"},
        {FileFamily::certificate, "certificate", "certificate"},
        {FileFamily::torrent, "torrent", "torrent file"},
        {FileFamily::comic, "comic", "comic book"},
        {FileFamily::layeredArt, "layeredArt", "artwork"},
    };
    // Has to stop the test on a mismatch, because the loop indexes both lists with the same i and
    // could run past the end of the shorter one.
    ASSERT_EQ(std::size(rows), allFileFamilies().size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(allFileFamilies()[i], rows[i].family);
        EXPECT_EQ(rawValue(rows[i].family), rows[i].raw);
        EXPECT_EQ(title(rows[i].family), rows[i].title);
        EXPECT_EQ(fileFamilyFromRawValue(rows[i].raw), rows[i].family);
    }
    // Raw values match exactly: no titles, other casing or padding.
    for (std::string_view unknown : {"", "Image", "PDF", "e-book", "model3d", "image ", "layered art"})
        EXPECT_EQ(fileFamilyFromRawValue(unknown), std::nullopt) << unknown;
}

TEST(SourceInfoTests, NewRecordHoldsDefaults) {
    // The route tests start from these defaults and set only a few fields, so a changed default
    // may alter their results as well. Note that a new record counts one frame but no pages.
    const SourceInfo info("/tmp/in.bin");
    EXPECT_EQ(info.url, fs::path("/tmp/in.bin"));
    EXPECT_EQ(info.family, FileFamily::other);
    EXPECT_EQ(info.detail, "");
    EXPECT_EQ(info.problem, std::nullopt);
    EXPECT_EQ(info.pageCount, 0);
    EXPECT_EQ(info.frameCount, 1);
    EXPECT_EQ(info.pixelWidth, 0);
    EXPECT_EQ(info.pixelHeight, 0);
    EXPECT_EQ(info.duration, 0);
    EXPECT_EQ(info.frameRate, 0);
    EXPECT_FALSE(info.hasAudio || info.hasVideo || info.hasSubtitles || info.isVector);
    EXPECT_EQ(info.imageType, std::nullopt);
    EXPECT_EQ(info.fontFlavor, std::nullopt);
    EXPECT_TRUE(info.sheets.empty());
    EXPECT_EQ(info.office, std::nullopt);
    EXPECT_FALSE(info.needsOffice || info.isText);
    EXPECT_EQ(info.decodedExtension, std::nullopt);
}

TEST(SourceInfoTests, ExtensionSetsAreCompleteAndLowerCase) {
    struct Row {
        const char* name;
        const std::unordered_set<std::string>& set;
        // An exact count, so adding or dropping an extension fails here until the number is
        // updated.
        std::size_t size;
    };
    const Row rows[] = {
        {"documentPackageExtensions", SourceInspector::documentPackageExtensions(), 15},
        {"mediaExtensions", SourceInspector::mediaExtensions(), 55},
        {"documentExtensions", SourceInspector::documentExtensions(), 13},
        {"modelExtensions", SourceInspector::modelExtensions(), 14},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.set.size(), row.size) << row.name;
        for (const std::string& ext : row.set)
            EXPECT_EQ(ext.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ."), std::string::npos)
                << row.name << ": " << ext;
    }
}

// Sources live in a temporary folder, and each test decides whether the office suite is present;
// the environment and the program lookup are restored afterwards.
class SourceInfoRoutesTests : public ::testing::Test {
  protected:
    void SetUp() override { setOfficeSuite(false); }

    void setOfficeSuite(bool present) const {
        // The assertion makes sure OfficeEngine notices the switch at once. One test flips it
        // between rows, and a remembered answer would compare a row with the wrong list.
        machine.setOfficeSuite(present);
        ASSERT_EQ(OfficeEngine::isAvailable(), present);
    }

    // Creates only the record, not a file on disk. The family comes from the caller, but the name
    // still matters because routes can depend on the extension: sketch.ora offers layers and
    // sketch.kra doesn't.
    SourceInfo source(const std::string& name, FileFamily family) const {
        SourceInfo info(folder / name);
        info.family = family;
        return info;
    }

    void writeFile(const std::string& name, std::size_t size) const {
        temporary.write(name, std::string(size, 'a'));
    }

    const TestSupport::TemporaryFolder temporary;
    // Initialised from temporary, so it has to stay declared after it; members are built in
    // declaration order.
    const fs::path folder = temporary.path();
    TestSupport::BareMachine machine;
};

namespace {

// One source: its name, family and the fields inspection would set, with the routes expected before the
// code and encoding formats, and the suggestions.
struct RouteCase {
    const char* file;
    FileFamily family;
    // A plain function pointer, so the lambdas in the tables can't capture anything. nullptr
    // leaves the record as source made it.
    void (*adjust)(SourceInfo&);
    // Written without embed, which expectRoutes appends; an empty string therefore means embed
    // alone, not an empty list.
    std::string routes;
    std::string suggested = {}; // empty: not checked
};

// info is passed by value, so adjust changes a private copy and the caller's record stays as it
// was. adjust has to run before routes(), since fields such as hasAudio decide the list.
void expectRoutes(const RouteCase& row, SourceInfo info) {
    SCOPED_TRACE(std::string(row.file) + " as " + std::string(rawValue(row.family)));
    if (row.adjust)
        row.adjust(info);
    EXPECT_EQ(names(info.routes()), joined({row.routes, embed}));
    if (!row.suggested.empty()) {
        EXPECT_EQ(names(info.suggested()), row.suggested);
    }
}

} // namespace

TEST_F(SourceInfoRoutesTests, FamilyTablesWithoutTheOfficeSuite) {
    // Some rows differ in a single point. silent.mp4 gets pictures and stills, and talk.mp4 gains
    // the sound formats through hasAudio. disk.iso isn't offered iso and disk.dmg isn't offered
    // dmg, yet song.mp3 and scan.pdf may be converted to their own format. DISK.ISO and
    // talk.KEYNOTE show that the case of the extension is ignored.
    const RouteCase rows[] = {
        {"photo.jpg", FileFamily::image, nullptr, imageRoutes, "jpeg png"},
        {"layers.psd", FileFamily::image, [](SourceInfo& s) { s.imageType = "com.adobe.photoshop-image"; },
         joined({imageRoutes, "layers"}), "jpeg png"},
        {"scan.pdf", FileFamily::pdf, nullptr, pdfRoutes, "png jpeg"},
        {"song.mp3", FileFamily::audio, nullptr,
         "mp3 m4a wav aiff flac alac ogg opus aac wma m4r mp4 mov png metadata", "mp3 m4a"},
        // Without Numbers a table file is never offered as a Numbers document.
        {"records.csv", FileFamily::data, nullptr,
         "json jsonl sql tsTypes swiftTypes goTypes pythonTypes kotlinTypes jsonSchema yaml xml toml plist "
         "csv tsv xlsx md html pdf ini env sqlite vcf ics appleStrings androidStrings po",
         "json csv"},
        {"bundle.zip", FileFamily::archive, nullptr, "zip sevenZip tar tgz txz tbz", "zip sevenZip"},
        {"silent.mp4", FileFamily::video, nullptr, joined({videoPictures, videoStills}), "mp4 gif"},
        {"talk.mp4", FileFamily::video, [](SourceInfo& s) { s.hasAudio = true; },
         joined({videoPictures, videoSound, videoStills}), "mp4 mp3 m4a"},
        {"captioned.mkv", FileFamily::video, [](SourceInfo& s) { s.hasSubtitles = true; },
         joined({videoPictures, "srt vtt", videoStills}), "mp4 gif"},
        {"film.mkv", FileFamily::video,
         [](SourceInfo& s) {
             s.hasAudio = true;
             s.hasSubtitles = true;
         },
         joined({videoPictures, videoSound, "srt vtt", videoStills}), "mp4 mp3 m4a"},
        {"disk.iso", FileFamily::diskImage, nullptr, "dmg zip sevenZip tar tgz", "dmg zip"},
        {"DISK.ISO", FileFamily::diskImage, nullptr, "dmg zip sevenZip tar tgz", "dmg zip"},
        {"disk.dmg", FileFamily::diskImage, nullptr, "iso zip", "iso zip"},
        // A translation file is never rewritten into its own type.
        {"messages.po", FileFamily::localization, nullptr, "csv xlsx json appleStrings androidStrings tsv",
         "xlsx csv"},
        {"strings.xml", FileFamily::localization, nullptr, "csv xlsx json appleStrings po tsv", "xlsx csv"},
        {"sketch.ora", FileFamily::layeredArt, nullptr, "png jpeg heic tiff webp pdf layers", "png jpeg"},
        {"sketch.kra", FileFamily::layeredArt, nullptr, "png jpeg heic tiff webp pdf", "png jpeg"},
        {"book.AZW3", FileFamily::ebook, nullptr, "pdf docx rtf odt html txt md epub", "pdf docx"},
        {"book.fb2", FileFamily::ebook, nullptr, "pdf docx rtf odt html txt md", "pdf docx"},
        {"page.html", FileFamily::document, [](SourceInfo& s) { s.isText = true; },
         joined({documentRoutes, "codeImage", textRoutes}), "pdf docx"},
        {"blob.bin", FileFamily::other, nullptr, "", "base64 hex"},
        // iWork applications never exist here: no routes, but the suggestions still name their formats.
        {"talk.key", FileFamily::iwork, nullptr, "", "pdf pptx"},
        {"talk.KEYNOTE", FileFamily::iwork, nullptr, "", "pdf pptx"},
        {"budget.numbers", FileFamily::iwork, nullptr, "", "pdf xlsx"},
        {"letter.pages", FileFamily::iwork, nullptr, "", "pdf docx"},
        {"unnamed.zip", FileFamily::iwork, nullptr, "", "pdf docx"},
    };
    for (const RouteCase& row : rows)
        expectRoutes(row, source(row.file, row.family));
}

TEST_F(SourceInfoRoutesTests, OfficeSuiteRoutesFollowTheNativeOnes) {
    using OfficeEngine::Kind;
    struct Row {
        bool suitePresent;
        RouteCase source;
    };
    // Compare the rows for one file. report.docx as office text keeps its native list, org
    // included. With needsOffice the list shrinks to the suite's formats, and without the suite
    // nothing is left but embed. budget.xlsx keeps its native routes either way and gains xls and
    // ods when the suite is there.
    const Row rows[] = {
        // A document the system reads itself: the suite's text formats are already native ones.
        {true,
         {"report.docx", FileFamily::document, [](SourceInfo& s) { s.office = Kind::text; },
          "pdf doc rtf odt html txt md epub latex rst asciidoc mediawiki org"}},
        {true,
         {"report.docx", FileFamily::document,
          [](SourceInfo& s) {
              s.office = Kind::text;
              s.needsOffice = true;
          },
          "pdf doc odt rtf html txt epub"}},
        {false,
         {"report.docx", FileFamily::document,
          [](SourceInfo& s) {
              s.office = Kind::text;
              s.needsOffice = true;
          },
          ""}},
        {true,
         {"budget.xlsx", FileFamily::spreadsheet, [](SourceInfo& s) { s.office = Kind::sheet; },
          "csv tsv json yaml html pdf xls ods"}},
        {false,
         {"budget.xlsx", FileFamily::spreadsheet, [](SourceInfo& s) { s.office = Kind::sheet; },
          "csv tsv json yaml html pdf"}},
        {true,
         {"deck.pptx", FileFamily::presentation,
          [](SourceInfo& s) {
              // Page pictures depend on the page count where the suite does the work: of the two
              // deck.ppt rows below, only the one with 3 pages lists png jpeg heic tiff. This deck
              // has 12 and gets them too.
              s.office = Kind::slides;
              s.pageCount = 12;
          },
          "txt md docx rtf pdf html ppt odp png jpeg heic tiff"}},
        {true,
         {"deck.ppt", FileFamily::presentation,
          [](SourceInfo& s) {
              s.office = Kind::slides;
              s.needsOffice = true;
          },
          "pdf pptx odp txt md docx rtf"}},
        {true,
         {"DECK.PPT", FileFamily::presentation,
          [](SourceInfo& s) {
              s.office = Kind::slides;
              s.needsOffice = true;
              s.pageCount = 3;
          },
          "pdf pptx odp png jpeg heic tiff txt md docx rtf"}},
        {true,
         {"plan.vsd", FileFamily::drawing,
          [](SourceInfo& s) {
              s.office = Kind::drawing;
              s.needsOffice = true;
          },
          "pdf odg svg png", "pdf png"}},
        {true,
         {"plan.odg", FileFamily::drawing,
          [](SourceInfo& s) {
              s.office = Kind::drawing;
              s.needsOffice = true;
          },
          "pdf svg png"}},
        {false,
         {"plan.odg", FileFamily::drawing,
          [](SourceInfo& s) {
              s.office = Kind::drawing;
              s.needsOffice = true;
          },
          ""}},
        // A PDF gains the suite's formats without an office kind of its own.
        {true, {"scan.pdf", FileFamily::pdf, nullptr, joined({pdfRoutes, "odt pptx odp odg svg"})}},
    };
    for (const Row& row : rows) {
        // Has to happen for every row, since SetUp ran once for the whole test and the rows switch
        // back and forth.
        setOfficeSuite(row.suitePresent);
        expectRoutes(row.source, source(row.source.file, row.source.family));
    }
}

TEST_F(SourceInfoRoutesTests, TextSizeDecidesBarcodeAndQrCode) {
    struct Row {
        std::optional<std::size_t> bytes; // none: the file doesn't exist
        std::string codes;
    };
    // The sizes sit on both sides of each limit. 200 bytes still get a barcode and 201 don't; 2900
    // still get a QR code and 2901 don't. A missing file gets neither, even though isText is set.
    const Row rows[] = {
        {150, "barcode qrCode"},
        {200, "barcode qrCode"},
        {201, "qrCode"},
        {2000, "qrCode"},
        {2900, "qrCode"},
        {2901, ""},
        {3000, ""},
        {std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes ? std::to_string(*row.bytes) + " bytes" : "missing file");
        const std::string name = "notes-" + (row.bytes ? std::to_string(*row.bytes) : "missing") + ".txt";
        if (row.bytes)
            writeFile(name, *row.bytes);
        SourceInfo info = source(name, FileFamily::document);
        info.isText = true;
        // Codes come after the text formats and before embed; an empty codes string drops out in
        // joined.
        EXPECT_EQ(names(info.routes()), joined({documentRoutes, textRoutes, row.codes, embed}));
    }
    // Only readable text is offered as text.
    writeFile("short.md", 150);
    // At 150 bytes the file is small enough for both codes, but with isText false neither they nor
    // the text formats are offered.
    EXPECT_EQ(names(source("short.md", FileFamily::document).routes()), joined({documentRoutes, embed}));
}

TEST_F(SourceInfoRoutesTests, ProblemLeavesOnlyTheEmbedRoutes) {
    // With the suite on, the missing routes can only be due to the problem, not to an absent
    // suite.
    setOfficeSuite(true);
    const RouteCase rows[] = {
        {"photo.jpg", FileFamily::image, nullptr, ""},
        {"report.docx", FileFamily::document, [](SourceInfo& s) { s.office = OfficeEngine::Kind::text; }, ""},
        {"plan.vsd", FileFamily::drawing,
         [](SourceInfo& s) {
             s.office = OfficeEngine::Kind::drawing;
             s.needsOffice = true;
         },
         ""},
        {"talk.key", FileFamily::iwork, nullptr, "", "pdf pptx"},
        {"blob.bin", FileFamily::other, nullptr, ""},
    };
    for (const RouteCase& row : rows) {
        SourceInfo info = source(row.file, row.family);
        // Set before expectRoutes copies the record, and the adjust functions don't touch it. A
        // problem doesn't clear the suggestions: talk.key still names pdf and pptx.
        info.problem = "This file is damaged.";
        expectRoutes(row, info);
    }
}

} // namespace SourceInfoTestsFile
