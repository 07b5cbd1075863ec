/*
 * Checks the output format catalogue against hand-written tables: positions, raw names,
 * categories, titles, extensions and type identifiers, then which formats a machine can produce
 * and how each is explained for a given input family. The catalogue tests need no setup and
 * compare fixed facts. The availability and explanation tests run on a simulated machine that
 * starts without tools. They add FFmpeg, an office suite or an image writer partway through and
 * ask the same formats again, so the order of steps inside those tests matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "TestSupport.h"

namespace OutputFormatTestsFile {

using namespace KilnhouseCore;
using Category = OutputFormat::Category;
using Family = FileFamily;

namespace {

// A machine with no FFmpeg, no office suite and an image writer that can write nothing, whatever is
// installed on the computer running the tests.
class BareMachineFixture : public ::testing::Test {
  protected:
    // Runs after each test body, even when an assertion failed, and before the machine member is
    // destroyed. A writer installed by a test is replaced here by an empty pointer, so it does not
    // stay installed for the tests that follow.
    void TearDown() override { Services::install(std::unique_ptr<ImageServices>{}); }

    // GoogleTest builds a new fixture object for every test, so each one starts with its own
    // machine and adds FFmpeg or the office suite itself.
    TestSupport::BareMachine machine;
};

// The two empty subclasses share the setup but give the tests separate suite names, so either
// group can be filtered and reported on its own.
class OutputFormatAvailability : public BareMachineFixture {};
class OutputFormatExplanation : public BareMachineFixture {};

// Overrides just the list of writable types, so a test can see which formats depend on that list.
// One entry is enough: jpeg must stay available while png, whose identifier is absent, must drop
// out.
struct JpegOnlyWriter : ImageServices {
    std::unordered_set<std::string> writableTypeIdentifiers() override { return {"public.jpeg"}; }
};

} // namespace

// Position and format must convert both ways without loss. Inserting a case moves every later one,
// which changes the position under which those formats are found.
TEST(OutputFormatCatalog, PositionsRoundTrip) {
    const auto& all = OutputFormat::allCases();
    // An assertion that stops the test, because the boundary values below are derived from this
    // count. A new case means updating 147 here, the last position 146, the first invalid position
    // 147 and the count of its category.
    ASSERT_EQ(all.size(), 147u);
    for (std::size_t position = 0; position < all.size(); ++position) {
        EXPECT_EQ(all[position].index(), position);
        EXPECT_EQ(OutputFormat::at(static_cast<std::int64_t>(position)), all[position]);
    }
    // The highest valid position. tcx belongs to the data category although other categories
    // follow data in category order, so positions are not grouped by category.
    EXPECT_EQ(OutputFormat::at(146), OutputFormat::tcx);
    // Positions outside 0 to 146 give original instead of failing. The values just past each end
    // catch off-by-one errors, and the 64-bit extremes catch a range check made after narrowing
    // the number.
    for (std::int64_t outside :
         {std::int64_t{-1}, std::int64_t{147}, std::numeric_limits<std::int64_t>::max(),
          std::numeric_limits<std::int64_t>::min()})
        EXPECT_EQ(OutputFormat::at(outside), OutputFormat::original) << outside;
}

TEST(OutputFormatCatalog, RawValueIsTheCaseName) {
    // The catalogue macro is expanded with a local macro that uses only the name argument, once as
    // the enumerator and once as text. For jpeg this yields OutputFormat::jpeg paired with "jpeg".
    // A case added to the catalogue is therefore covered without touching this test.
    const std::pair<OutputFormat, std::string_view> names[] = {
#define CALYXA_FORMAT_NAME(name, title, ext, category, explanation) {OutputFormat::name, #name},
        CALYXA_OUTPUT_FORMATS(CALYXA_FORMAT_NAME)
#undef CALYXA_FORMAT_NAME
    };
    for (const auto& [format, name] : names) {
        EXPECT_EQ(format.rawValue(), name);
        EXPECT_EQ(OutputFormat::fromRawValue(name), format) << name;
    }
    // The raw value is spelled like the case, not like the file extension, which is "7z" for this
    // format.
    EXPECT_EQ(OutputFormat::fromRawValue("sevenZip"), OutputFormat::sevenZip);
    // Lookup is an exact, case-sensitive match: an extension, other capitals or a trailing space
    // are not accepted. Unlike lookup by position, an unknown name gives no value rather than
    // original.
    for (std::string_view unknown : {"7z", "JPEG", "jpg", "", "tcx "})
        EXPECT_EQ(OutputFormat::fromRawValue(unknown), std::nullopt) << unknown;
}

TEST(OutputFormatCatalog, Categories) {
    // First and last mean the order of the full catalogue, searched from either end, with formats
    // of other categories possibly lying between them.
    struct Row {
        Category category;
        std::string_view rawValue, title;
        int count;
        OutputFormat first, last;
    };
    // Rows stand in the order the category list must have, since they are compared by index. The
    // counts add up to the whole catalogue: 26 + 32 + 11 + 8 + 28 + 2 + 8 + 9 + 3 + 20 = 147.
    const Row rows[] = {
        {Category::image, "image", "Images", 26, OutputFormat::original, OutputFormat::layers},
        {Category::document, "document", "Documents & Text", 32, OutputFormat::pdf, OutputFormat::org},
        {Category::audio, "audio", "Audio", 11, OutputFormat::mp3, OutputFormat::m4r},
        {Category::video, "video", "Video", 8, OutputFormat::mp4, OutputFormat::prores},
        {Category::data, "data", "Data", 28, OutputFormat::json, OutputFormat::tcx},
        {Category::subtitle, "subtitle", "Subtitles", 2, OutputFormat::srt, OutputFormat::vtt},
        {Category::model, "model", "3D Models", 8, OutputFormat::usdz, OutputFormat::threeMF},
        {Category::archive, "archive", "Archives", 9, OutputFormat::zip, OutputFormat::cbz},
        {Category::font, "font", "Fonts", 3, OutputFormat::woff, OutputFormat::woff2},
        {Category::code, "code", "Code & Encodings", 20, OutputFormat::c, OutputFormat::jsonSchema},
    };
    const auto& categories = OutputFormat::CategoryInfo::allCases();
    // Stops the test on a mismatch, so that indexing the category list by row number below stays
    // in range.
    ASSERT_EQ(categories.size(), std::size(rows));
    const auto& all = OutputFormat::allCases();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(categories[i], row.category);
        EXPECT_EQ(OutputFormat::CategoryInfo::rawValue(row.category), row.rawValue);
        EXPECT_EQ(OutputFormat::CategoryInfo::title(row.category), row.title);
        // Holds the current row by reference, which is fine because it is used only within the
        // same pass of the loop.
        auto inCategory = [&](OutputFormat format) { return format.category() == row.category; };
        EXPECT_EQ(std::count_if(all.begin(), all.end(), inCategory), row.count);
        EXPECT_EQ(*std::find_if(all.begin(), all.end(), inCategory), row.first);
        // Searching from the back finds the last member directly. For data this is tcx, the final
        // entry of the catalogue.
        EXPECT_EQ(*std::find_if(all.rbegin(), all.rend(), inCategory), row.last);
    }
}

TEST(OutputFormatCatalog, TitlesAndExtensions) {
    // Extensions carry no leading dot and may have several parts, such as "tar.gz" or "d.ts". They
    // are not unique: mp4 and hevc both use "mp4", so an extension cannot be turned back into one
    // format. An empty one, as for original, sfnt and decoded, means the format has no fixed
    // extension of its own.
    struct Row {
        OutputFormat format;
        std::string_view title, extension;
    };
    const Row rows[] = {
        // first and last of each category
        {OutputFormat::original, "Original", ""},
        {OutputFormat::layers, "Layers (ZIP of PNGs)", "zip"},
        {OutputFormat::pdf, "PDF", "pdf"},
        {OutputFormat::org, "Org", "org"},
        {OutputFormat::mp3, "MP3", "mp3"},
        {OutputFormat::m4r, "iPhone ringtone", "m4r"},
        {OutputFormat::mp4, "MP4", "mp4"},
        {OutputFormat::prores, "MOV (ProRes)", "mov"},
        {OutputFormat::json, "JSON", "json"},
        {OutputFormat::tcx, "TCX (Garmin)", "tcx"},
        {OutputFormat::srt, "SRT", "srt"},
        {OutputFormat::vtt, "VTT", "vtt"},
        {OutputFormat::usdz, "USDZ", "usdz"},
        {OutputFormat::threeMF, "3MF (3D printing)", "3mf"},
        {OutputFormat::zip, "ZIP", "zip"},
        {OutputFormat::cbz, "Comic book (CBZ)", "cbz"},
        {OutputFormat::woff, "WOFF", "woff"},
        {OutputFormat::woff2, "WOFF2", "woff2"},
        {OutputFormat::c, "C / C++ header", "h"},
        {OutputFormat::jsonSchema, "JSON Schema", "schema.json"},
        // titles and extensions that differ from the case name
        {OutputFormat::png, "PNG", "png"},
        {OutputFormat::webm, "WEBM", "webm"},
        {OutputFormat::sevenZip, "7-Zip", "7z"},
        {OutputFormat::hevc, "MP4 (HEVC)", "mp4"},
        {OutputFormat::alac, "Apple Lossless", "m4a"},
        {OutputFormat::der, "Certificate (DER)", "cer"},
        {OutputFormat::tsTypes, "TypeScript types", "d.ts"},
        {OutputFormat::tgz, "TAR.GZ", "tar.gz"},
        {OutputFormat::sfnt, "TTF / OTF", ""},
        {OutputFormat::decoded, "Decoded file", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.format.title(), row.title) << row.format.rawValue();
        EXPECT_EQ(row.format.fileExtension(), row.extension) << row.format.rawValue();
    }
}

TEST(OutputFormatCatalog, ImageWriterFacts) {
    // The complete list of formats with a type identifier, not a sample. The loop below expects no
    // value for every format left out, so giving another format an identifier fails until it is
    // added here.
    const std::map<OutputFormat::Case, std::string_view> identifiers = {
        {OutputFormat::jpeg, "public.jpeg"},          {OutputFormat::png, "public.png"},
        {OutputFormat::heic, "public.heic"},          {OutputFormat::tiff, "public.tiff"},
        {OutputFormat::bmp, "com.microsoft.bmp"},     {OutputFormat::gif, "com.compuserve.gif"},
        {OutputFormat::pdf, "com.adobe.pdf"},         {OutputFormat::avif, "public.avif"},
        {OutputFormat::jpeg2000, "public.jpeg-2000"}, {OutputFormat::ico, "com.microsoft.ico"},
        {OutputFormat::icns, "com.apple.icns"},       {OutputFormat::tga, "com.truevision.tga-image"},
        {OutputFormat::exr, "com.ilm.openexr-image"}, {OutputFormat::psd, "com.adobe.photoshop-image"},
    };
    for (OutputFormat format : OutputFormat::allCases()) {
        const auto known = identifiers.find(format);
        const std::optional<std::string_view> expected =
            known == identifiers.end() ? std::nullopt : std::optional(known->second);
        EXPECT_EQ(format.typeIdentifier(), expected) << format.rawValue();
        // Just these three drop transparency. Checking the flag across the whole catalogue also
        // catches a format that starts flattening by mistake, png for instance.
        const bool flattens =
            format == OutputFormat::jpeg || format == OutputFormat::heic || format == OutputFormat::bmp;
        EXPECT_EQ(format.flattensTransparency(), flattens) << format.rawValue();
    }
}

TEST_F(OutputFormatAvailability, FFmpegFormats) {
    // Mixes image, audio and video formats, since the dependency on FFmpeg does not follow
    // category. The same list is checked before and after FFmpeg is added, so every entry has to
    // change from unavailable to available.
    const OutputFormat needFFmpeg[] = {OutputFormat::webp,  OutputFormat::mp3,    OutputFormat::m4r,
                                       OutputFormat::mp4,   OutputFormat::prores, OutputFormat::apng,
                                       OutputFormat::frames};
    for (OutputFormat format : needFFmpeg)
        EXPECT_FALSE(format.isAvailable()) << format.rawValue();
    // A control: a machine without FFmpeg must not make everything unavailable.
    EXPECT_TRUE(OutputFormat(OutputFormat::pdf).isAvailable());

    machine.addFFmpeg();
    for (OutputFormat format : needFFmpeg)
        EXPECT_TRUE(format.isAvailable()) << format.rawValue();
}

TEST_F(OutputFormatAvailability, OfficeFormats) {
    const OutputFormat needSuite[] = {OutputFormat::xls, OutputFormat::ods, OutputFormat::ppt,
                                      OutputFormat::odp, OutputFormat::odg, OutputFormat::pptx};
    // Kept apart from the suite formats because the office suite does not unlock them. They are
    // checked after the suite is present, the point at which a wrong grouping would show.
    const OutputFormat appleApps[] = {OutputFormat::pagesDoc, OutputFormat::numbersDoc,
                                      OutputFormat::keynoteDoc};
    for (OutputFormat format : needSuite)
        EXPECT_FALSE(format.isAvailable()) << format.rawValue();
    // Written without the suite.
    for (OutputFormat format : {OutputFormat::docx, OutputFormat::odt, OutputFormat::xlsx, OutputFormat::svg})
        EXPECT_TRUE(format.isAvailable()) << format.rawValue();

    // Changes the machine for the rest of the test, so the checks that need the suite to be absent
    // have to come before it.
    machine.setOfficeSuite(true);
    for (OutputFormat format : needSuite)
        EXPECT_TRUE(format.isAvailable()) << format.rawValue();
    for (OutputFormat format : appleApps)
        EXPECT_FALSE(format.isAvailable()) << format.rawValue();
}

TEST_F(OutputFormatAvailability, ImageFormatsFollowTheImageWriter) {
    // The raster layer writes every image type.
    EXPECT_TRUE(OutputFormat(OutputFormat::jpeg).isAvailable());
    EXPECT_TRUE(OutputFormat(OutputFormat::png).isAvailable());
    EXPECT_TRUE(OutputFormat(OutputFormat::heic).isAvailable());

    // Ownership of the writer passes to Services. From here the identifiers it reports decide:
    // "public.jpeg" is in the set, so jpeg stays, while "public.png" is not, so png becomes
    // unavailable although it was available a few lines earlier.
    Services::install(std::make_unique<JpegOnlyWriter>());
    EXPECT_TRUE(OutputFormat(OutputFormat::jpeg).isAvailable());
    EXPECT_FALSE(OutputFormat(OutputFormat::png).isAvailable());
    // pdf has an identifier the writer lacks; webp has none and waits for FFmpeg.
    EXPECT_TRUE(OutputFormat(OutputFormat::pdf).isAvailable());
    EXPECT_FALSE(OutputFormat(OutputFormat::webp).isAvailable());

    // The full list must agree with the single checks under the same writer. original is offered
    // though it has no type identifier to look up, png is left out because of the writer, and mp4
    // because FFmpeg was never added.
    const auto available = OutputFormat::available();
    EXPECT_TRUE(std::is_sorted(available.begin(), available.end()));
    auto offered = [&](OutputFormat format) {
        return std::find(available.begin(), available.end(), format) != available.end();
    };
    EXPECT_TRUE(offered(OutputFormat::original));
    EXPECT_TRUE(offered(OutputFormat::jpeg));
    EXPECT_FALSE(offered(OutputFormat::png));
    EXPECT_FALSE(offered(OutputFormat::mp4));
}

TEST_F(OutputFormatExplanation, WordedForTheFamily) {
    // Says in which pass a row applies: either means both, the other two limit it to the pass
    // without or with the suite.
    enum class Suite { either, missing, installed };
    struct Row {
        OutputFormat format;
        std::optional<Family> family;
        std::string_view expected;
        // The default lets most rows leave this out. A text that depends on the suite needs two
        // rows, as pdf for documents has: empty when the suite is missing, a sentence about layout
        // when it is installed.
        Suite suite = Suite::either;
    };
    // Texts expected by several rows are named once, so a change of wording is made in one place.
    const std::string_view stringConstant = "Source code holding this text exactly, as a string constant.";
    const std::string_view ownSourceCode = "Source code holding this file's exact bytes · up to 16 MB.";
    const std::string_view stillFrame = "Saves one still frame from the middle of the video.";
    const std::string_view editablePages =
        "Editable pages with text boxes and pictures · fonts may differ, so check line breaks.";
    const std::string_view extractsText =
        "Extracts the text · scanned pages are read with on-device OCR · layout isn't kept.";
    const std::string_view editableSlides = "Each page becomes an editable slide or drawing.";
    const std::string_view perSheet = "Saves each sheet as its own file · formulas become their last values.";
    const std::string_view cells = "Cells in order with their text outputs · images aren't kept.";
    const std::string_view message =
        "The message with sender, date and subject · remote images aren't loaded.";
    const std::string_view translators = "One row per text, one column per language, for translators.";
    const std::string_view bookChapters = "Reads the book's chapters in order · page design may change.";

    // Expected texts are matched exactly, punctuation included. No family stands for the format's
    // general text, and a family without special wording falls back to it: jpeg for comics expects
    // the same sentence as jpeg with no family. An empty text is a real expectation, not a gap, as
    // with pdf for video.
    const Row rows[] = {
        {OutputFormat::original, std::nullopt,
         "Copies each file as it is. Resizing applies to JPEG and PNG."},
        {OutputFormat::original, Family::video,
         "Copies each file as it is. Resizing applies to JPEG and PNG."},
        {OutputFormat::jpeg, std::nullopt, "Smaller photos · lossy · transparency becomes white."},
        {OutputFormat::keynoteDoc, std::nullopt,
         "Opens in Apple's app and saves an editable copy · uses the app on this computer."},

        // pdf by family
        {OutputFormat::pdf, std::nullopt, "One image per PDF page, or Combine into one PDF."},
        {OutputFormat::pdf, Family::image, "One image per PDF page, or Combine into one PDF."},
        {OutputFormat::pdf, Family::pdf,
         "Saves the chosen pages as a new PDF. Combine merges files in order."},
        {OutputFormat::pdf, Family::document, "", Suite::missing},
        {OutputFormat::pdf, Family::document, "Laid out like the original · fonts may be substituted.",
         Suite::installed},
        {OutputFormat::pdf, Family::ebook, bookChapters},
        {OutputFormat::pdf, Family::spreadsheet,
         "A printable table · wide sheets are scaled to fit the page."},
        {OutputFormat::pdf, Family::drawing, "Slides or pages laid out as they look in the original app."},
        {OutputFormat::pdf, Family::midi, "Plays the music with the computer's built-in instruments."},
        {OutputFormat::pdf, Family::comic, "All pages of the comic, in reading order, as one PDF."},
        {OutputFormat::pdf, Family::iwork, ""},
        {OutputFormat::pdf, Family::video, ""},
        {OutputFormat::pdf, Family::layeredArt, ""},
        {OutputFormat::pdf, Family::torrent, ""},

        {OutputFormat::mov, Family::image,
         "One frame per picture, nothing added · combine pictures for one video."},
        {OutputFormat::txt, Family::image,
         "Recognizes text on this computer (OCR) · check the result for mistakes."},
        {OutputFormat::svg, Family::image, "An SVG that carries the picture · pixels, not traced shapes."},
        {OutputFormat::png, Family::image, "Lossless image · preserves transparency."},

        {OutputFormat::gif, Family::animation, "Animated GIF · 12 fps, up to 640 px · long clips get large."},
        {OutputFormat::webp, Family::animation, "Animated WebP · 15 fps, up to 640 px · smaller than GIF."},
        {OutputFormat::webm, Family::animation, "Turns the animation into a video · loops play once."},
        {OutputFormat::apng, Family::animation,
         "Animated PNG · full colour, unlike GIF · 15 fps up to 640 px."},

        {OutputFormat::jpeg, Family::pdf, "Each page becomes its own image at the chosen resolution."},
        {OutputFormat::docx, Family::pdf, editablePages},
        {OutputFormat::odt, Family::pdf, extractsText, Suite::missing},
        {OutputFormat::odt, Family::pdf, editablePages, Suite::installed},
        {OutputFormat::ppt, Family::pdf, extractsText},
        {OutputFormat::pptx, Family::pdf, editableSlides},
        {OutputFormat::odp, Family::pdf, editableSlides},
        {OutputFormat::odg, Family::pdf, editableSlides},
        {OutputFormat::mp4, Family::pdf, "One frame per page, nothing added."},
        {OutputFormat::xlsx, Family::pdf, "Excel workbook · one sheet with a bold header row."},

        {OutputFormat::png, Family::audio, "A picture of the sound's waveform."},
        {OutputFormat::mp4, Family::audio, "A video of the sound: its cover picture, or a moving waveform."},
        {OutputFormat::mkv, Family::audio, "Keeps every stream without re-encoding when possible."},

        {OutputFormat::gif, Family::video, "Animated GIF · 12 fps, up to 640 px · long clips get large."},
        {OutputFormat::webp, Family::video, "Animated WebP · 15 fps, up to 640 px · smaller than GIF."},
        {OutputFormat::jpeg, Family::video, stillFrame},
        {OutputFormat::png, Family::video, stillFrame},
        {OutputFormat::frames, Family::video, "Every frame as a PNG, in a ZIP · up to 3,000 frames."},
        {OutputFormat::apng, Family::video, "Animated PNG · full colour, unlike GIF · 15 fps up to 640 px."},
        {OutputFormat::m4r, Family::video, "Extracts the audio track · the picture is dropped."},
        {OutputFormat::vtt, Family::video, "Saves the video's first subtitle track."},
        {OutputFormat::mp4, Family::video, "H.264 video · plays almost everywhere."},

        {OutputFormat::mp3, Family::document, "Reads the text aloud with the computer's voice."},
        {OutputFormat::txt, Family::document, "Plain text · all formatting is lost."},
        {OutputFormat::c, Family::document, stringConstant},
        {OutputFormat::kotlin, Family::document, stringConstant},
        {OutputFormat::base64, Family::document, "The exact bytes as Base64 text · about a third larger."},

        {OutputFormat::json, Family::ebook, bookChapters},
        {OutputFormat::md, Family::data, "A Markdown table for READMEs and notes."},
        {OutputFormat::rust, Family::data, stringConstant},
        {OutputFormat::txt, Family::subtitle, "Keeps the spoken lines only · timings are dropped."},
        {OutputFormat::go, Family::subtitle, stringConstant},
        {OutputFormat::png, Family::font, "A specimen sheet showing the alphabet and sizes."},
        {OutputFormat::woff2, Family::font, "Newest web font format · smallest files · same outlines."},

        {OutputFormat::xlsx, Family::spreadsheet, "Excel workbook · one sheet with a bold header row."},
        {OutputFormat::csv, Family::spreadsheet, perSheet},
        {OutputFormat::ods, Family::spreadsheet, perSheet},

        {OutputFormat::png, Family::presentation, "Each slide becomes its own image."},
        {OutputFormat::ppt, Family::presentation,
         "Converted by the office engine · layouts may shift slightly."},
        {OutputFormat::txt, Family::presentation,
         "Extracts the text of each slide · layout and pictures aren't kept."},

        {OutputFormat::python, Family::notebook, "A Python script with # %% cells · outputs are dropped."},
        {OutputFormat::java, Family::notebook, ownSourceCode},
        {OutputFormat::hex, Family::notebook, "The exact bytes as a hex dump (xxd style)."},
        {OutputFormat::md, Family::notebook, cells},

        {OutputFormat::png, Family::drawing, "The first page as a picture."},
        {OutputFormat::svg, Family::drawing, "Scalable vector drawing for the web."},
        {OutputFormat::csv, Family::database, "Saves each table as its own file."},
        {OutputFormat::csv, Family::contacts, "One row per entry, ready for a spreadsheet."},
        {OutputFormat::json, Family::calendar, "One row per entry, ready for a spreadsheet."},
        {OutputFormat::zip, Family::email, "Saves every attachment, in one ZIP."},
        {OutputFormat::txt, Family::email, message},
        {OutputFormat::wav, Family::midi, "Plays the music with the computer's built-in instruments."},
        {OutputFormat::swiftTypes, Family::localization,
         "Type definitions that match this data's shape · optional fields marked."},
        {OutputFormat::csv, Family::localization, translators},
        {OutputFormat::docx, Family::iwork, "Word document · editable · complex layouts may shift."},
        {OutputFormat::eml, Family::mailbox, "One file per message in the mailbox."},
        {OutputFormat::txt, Family::certificate, "Readable certificate details: names, dates, fingerprints."},
        {OutputFormat::pem, Family::certificate,
         "The same certificate in another container · private keys are never converted."},
        {OutputFormat::png, Family::layeredArt,
         "The flattened picture inside the file, or the preview Linux draws for it · not separate layers."},
        {OutputFormat::layers, Family::layeredArt, "Each layer as its own transparent PNG, in a ZIP."},
        {OutputFormat::jpeg, Family::comic, "Smaller photos · lossy · transparency becomes white."},
    };

    // The missing pass has to run first, because the machine starts without the suite and the loop
    // only ever switches it on. Rows marked either are checked in both passes, which proves that
    // their text does not depend on the suite.
    for (Suite suite : {Suite::missing, Suite::installed}) {
        if (suite == Suite::installed)
            machine.setOfficeSuite(true);
        for (const Row& row : rows) {
            if (row.suite != Suite::either && row.suite != suite)
                continue;
            // The message adds the format, the family as its number and the suite state, because
            // one assertion serves the whole table and its line alone would not identify the
            // failing row.
            EXPECT_EQ(row.format.detail(row.family), row.expected)
                << row.format.rawValue() << " for family "
                << (row.family ? std::to_string(static_cast<int>(*row.family)) : "none")
                << (suite == Suite::installed ? " with" : " without") << " the office suite";
        }
    }
}

TEST_F(OutputFormatExplanation, FamiliesWithoutRulesKeepTheFormatsOwnText) {
    // For these inputs the text must equal the one given when no family is passed. The empty entry
    // checks that passing no value explicitly is the same as omitting the argument.
    const std::optional<Family> families[] = {
        std::nullopt, Family::model3D,  Family::archive, Family::other, Family::encoded, Family::diskImage,
        Family::geo,  Family::shortcut, Family::torrent, Family::comic, Family::iwork};
    for (const auto& family : families) {
        for (OutputFormat format : OutputFormat::allCases()) {
            // pdf is worded by family even here: comics get a sentence of their own, and iwork and
            // torrent get an empty text, so it would not match its general text. The table test
            // covers it instead.
            if (format == OutputFormat::pdf)
                continue;
            EXPECT_EQ(format.detail(family), format.detail()) << format.rawValue();
        }
    }
}

TEST_F(OutputFormatExplanation, NoTextNamesTheOtherPlatformOrBreaksTheSeparator) {
    // With the suite present, texts that are empty or different without it are scanned in their
    // installed wording, such as pdf for documents.
    machine.setOfficeSuite(true);
    std::vector<std::optional<Family>> families = {std::nullopt};
    // Builds every family from its number, which relies on the enumerators running from zero
    // without gaps up to fileFamilyCount. A new family is then included automatically.
    for (std::size_t i = 0; i < fileFamilyCount; ++i)
        families.push_back(static_cast<Family>(i));
    for (const auto& family : families) {
        for (OutputFormat format : OutputFormat::allCases()) {
            const std::string text = format.detail(family);
            for (std::string_view foreign : {"this Mac", "the Mac's", "macOS draws", "macOS asks"})
                EXPECT_EQ(text.find(foreign), std::string::npos) << text;
            // Offsets count bytes, and the middle dot takes two in UTF-8. In "PDF · x" it starts
            // at 4, so the spaces must be at 3 and 6, that is dot - 1 and dot + 2. Resuming at dot
            // + 1 lands on its second byte, which cannot match again, so each separator is visited
            // once.
            for (std::size_t dot = text.find("·"); dot != std::string::npos; dot = text.find("·", dot + 1)) {
                // The bounds are tested first, so no byte outside the text is read. They also make
                // a separator at the very start or end of a text fail.
                EXPECT_TRUE(dot > 0 && text[dot - 1] == ' ') << text;
                EXPECT_TRUE(dot + 2 < text.size() && text[dot + 2] == ' ') << text;
            }
        }
    }
}

} // namespace OutputFormatTestsFile
