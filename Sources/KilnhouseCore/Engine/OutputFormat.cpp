/*
 * Answers questions about an output format from a constant table built from the header's macro
 * list, where a format's number is its row. Names, titles, extensions and categories are plain row
 * lookups. Availability adds live questions to ffmpeg, the office engine, the iWork apps and the
 * image writer, so its answer can change between calls. The explanation for a chosen source family
 * has two routes: PDF goes through its own switch, other formats walk an ordered rule table, and
 * the row's own text is the fallback.
 */
#include "KilnhouseCore/Engine/OutputFormat.h"

#include <utility>

#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace KilnhouseCore {
namespace {

using Category = OutputFormat::Category;

// One row of the catalog. The views point at string literals, so text handed out from a row stays
// valid for the whole run of the program.
struct Entry {
    std::string_view rawValue;
    std::string_view title;
    std::string_view fileExtension;
    Category category;
    std::string_view explanation;
};

// The macro list that numbers the enumerators also fills these rows, so row i describes the case
// with value i and no separate mapping is needed. For example, jpeg is second in the list and
// becomes row 1, with the raw value "jpeg" made from the enumerator's name by the # operator.
constexpr Entry catalog[] = {
#define CALYXA_FORMAT_ENTRY(name, title, ext, category, explanation) \
    {#name, title, ext, Category::category, explanation},
    CALYXA_OUTPUT_FORMATS(CALYXA_FORMAT_ENTRY)
#undef CALYXA_FORMAT_ENTRY
};
// The count in the header is written by hand; this stops the build when a format is added or
// removed without changing it.
static_assert(std::size(catalog) == OutputFormat::count);

// Indexes without a bounds check, so it relies on the format holding a declared case.
const Entry& entry(OutputFormat format) { return catalog[format.index()]; }

} // namespace

// The switch has no default label, so a compiler that checks switches over enums can point out a
// category that was added without a title.
std::string_view OutputFormat::CategoryInfo::title(Category category) {
    switch (category) {
    case Category::image:
        return "Images";
    case Category::document:
        return "Documents & Text";
    case Category::audio:
        return "Audio";
    case Category::video:
        return "Video";
    case Category::data:
        return "Data";
    case Category::subtitle:
        return "Subtitles";
    case Category::model:
        return "3D Models";
    case Category::archive:
        return "Archives";
    case Category::font:
        return "Fonts";
    case Category::code:
        return "Code & Encodings";
    }
    // Reached only for a number that is no declared category; the ten cases above have all
    // returned.
    return "";
}

std::string_view OutputFormat::CategoryInfo::rawValue(Category category) {
    // Looked up by the category's number, so the order must follow the declaration of Category:
    // audio is 2 and names[2] is "audio". Swapping two names would still compile and mislabel both
    // categories.
    static constexpr std::string_view names[] = {"image", "document", "audio",   "video", "data",
                                                 "subtitle", "model",  "archive", "font",  "code"};
    return names[static_cast<std::size_t>(category)];
}

const std::array<OutputFormat::Category, 10>& OutputFormat::CategoryInfo::allCases() {
    // Static storage is what keeps the returned reference valid after the function ends.
    static constexpr std::array<Category, 10> cases = {Category::image, Category::document, Category::audio,
                                                       Category::video, Category::data,     Category::subtitle,
                                                       Category::model, Category::archive,  Category::font,
                                                       Category::code};
    return cases;
}

std::string_view OutputFormat::rawValue() const { return entry(*this).rawValue; }

// Scans the rows in order; the number of the matching row is the case's value, hence the cast.
// Enumerator names are unique, so the first hit is the only one, and an empty string matches
// nothing.
std::optional<OutputFormat> OutputFormat::fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < count; ++i)
        if (catalog[i].rawValue == raw)
            return OutputFormat(static_cast<Case>(i));
    return std::nullopt;
}

std::string_view OutputFormat::title() const { return entry(*this).title; }
std::string_view OutputFormat::fileExtension() const { return entry(*this).fileExtension; }
OutputFormat::Category OutputFormat::category() const { return entry(*this).category; }
std::string_view OutputFormat::detail() const { return entry(*this).explanation; }

// Formats that reach the default have no identifier, so isAvailable() doesn't consult the image
// writer about them. WebP is one of these and is judged by ffmpeg instead.
std::optional<std::string_view> OutputFormat::typeIdentifier() const {
    switch (value_) {
    case jpeg:
        return "public.jpeg";
    case png:
        return "public.png";
    case heic:
        return "public.heic";
    case tiff:
        return "public.tiff";
    case bmp:
        return "com.microsoft.bmp";
    case gif:
        return "com.compuserve.gif";
    case pdf:
        return "com.adobe.pdf";
    case avif:
        return "public.avif";
    case jpeg2000:
        return "public.jpeg-2000";
    case ico:
        return "com.microsoft.ico";
    case icns:
        return "com.apple.icns";
    case tga:
        return "com.truevision.tga-image";
    case exr:
        return "com.ilm.openexr-image";
    case psd:
        return "com.adobe.photoshop-image";
    default:
        return std::nullopt;
    }
}

bool OutputFormat::flattensTransparency() const { return value_ == jpeg || value_ == heic || value_ == bmp; }

// Goes from the particular to the general: named exceptions first, then whole categories, then the
// image writer's list. A format that none of these steps catches counts as available.
bool OutputFormat::isAvailable() const {
    switch (value_) {
    // These three are image formats without a type identifier, so the checks below would let them
    // through as available even with no ffmpeg present.
    case apng:
    case frames:
    case webp:
        return ProcessRunner::ffmpeg().has_value();
    case pagesDoc:
        return Services::officePDF().iWorkInstalled(IWorkBridge::App::pages);
    case numbersDoc:
        return Services::officePDF().iWorkInstalled(IWorkBridge::App::numbers);
    case keynoteDoc:
        return Services::officePDF().iWorkInstalled(IWorkBridge::App::keynote);
    // Only these formats depend on the office engine alone. Word, OpenDocument text and .xlsx
    // aren't listed and end up available without it.
    case xls:
    case ods:
    case ppt:
    case odp:
    case odg:
        return Services::officePDF().officeAvailable();
    // Answered before the identifier check, which would otherwise make PDF depend on what the
    // image writer lists.
    case pdf:
        return true;
    // Either engine is enough; Keynote is asked about only when the office engine is absent.
    case pptx:
        return Services::officePDF().officeAvailable() ||
               Services::officePDF().iWorkInstalled(IWorkBridge::App::keynote);
    default:
        break;
    }
    // Testing the category also catches formats declared far from their kind, such as prores and
    // m4r.
    if (category() == Category::audio || category() == Category::video)
        return ProcessRunner::ffmpeg().has_value();
    if (auto identifier = typeIdentifier())
        return Services::image().writableTypeIdentifiers().contains(std::string(*identifier));
    // Reached by formats such as json, zip or txt, and by original, for which no outside tool is
    // asked.
    return true;
}

OutputFormat OutputFormat::at(std::int64_t position) {
    // The range is tested on the wide integer before the cast, because Case is one byte: 263 would
    // otherwise wrap to 7, which is pdf.
    if (position < 0 || position >= static_cast<std::int64_t>(count))
        return original;
    return static_cast<Case>(position);
}

namespace {
// OutputFormat has no default constructor, so the array can't be created empty and filled in a
// loop; expanding the index pack gives every element its value at once, at compile time.
template <std::size_t... I>
constexpr std::array<OutputFormat, sizeof...(I)> everyCase(std::index_sequence<I...>) {
    return {OutputFormat(static_cast<OutputFormat::Case>(I))...};
}
} // namespace

const std::array<OutputFormat, OutputFormat::count>& OutputFormat::allCases() {
    static constexpr std::array<OutputFormat, count> cases = everyCase(std::make_index_sequence<count>{});
    return cases;
}

// Keeps catalog order and repeats the checks on each call. The result is never empty, since
// original and pdf are available unconditionally.
std::vector<OutputFormat> OutputFormat::available() {
    std::vector<OutputFormat> result;
    for (OutputFormat format : allCases())
        if (format.isAvailable())
            result.push_back(format);
    return result;
}

namespace {

using Family = FileFamily;

// These texts are named because several rules or the PDF switch share them; changing one changes
// every place that uses it.
constexpr std::string_view animatedGIF = "Animated GIF · 12 fps, up to 640 px · long clips get large.";
constexpr std::string_view animatedWebP = "Animated WebP · 15 fps, up to 640 px · smaller than GIF.";
constexpr std::string_view editablePages =
    "Editable pages with text boxes and pictures · fonts may differ, so check line breaks.";
constexpr std::string_view editableSlides = "Each page becomes an editable slide or drawing.";
constexpr std::string_view stringConstant = "Source code holding this text exactly, as a string constant.";
constexpr std::string_view bookChapters = "Reads the book's chapters in order · page design may change.";
constexpr std::string_view printableTable = "A printable table · wide sheets are scaled to fit the page.";
constexpr std::string_view specimenSheet = "A specimen sheet showing the alphabet and sizes.";
constexpr std::string_view asInOriginalApp = "Slides or pages laid out as they look in the original app.";
constexpr std::string_view notebookCells = "Cells in order with their text outputs · images aren't kept.";
constexpr std::string_view eachTable = "Saves each table as its own file.";
constexpr std::string_view rowPerEntry = "One row per entry, ready for a spreadsheet.";
constexpr std::string_view emailMessage =
    "The message with sender, date and subject · remote images aren't loaded.";
constexpr std::string_view midiInstruments = "Plays the music with the computer's built-in instruments.";
constexpr std::string_view translationTable = "One row per text, one column per language, for translators.";
constexpr std::string_view mailboxMessages = "One file per message in the mailbox.";

// The pdf explanation; empty where a PDF of that family says nothing worth a line.
std::string_view pdfDetail(std::optional<Family> family) {
    // With no family chosen, PDF keeps its own catalog text.
    if (!family)
        return catalog[OutputFormat::pdf].explanation;
    switch (*family) {
    case Family::image:
        return catalog[OutputFormat::pdf].explanation;
    case Family::pdf:
        return "Saves the chosen pages as a new PDF. Combine merges files in order.";
    case Family::document:
        // The promise about layout is made only while the office engine is present; without it the
        // empty text means no explanation is shown.
        return Services::officePDF().officeAvailable() ? "Laid out like the original · fonts may be substituted."
                                                        : "";
    case Family::ebook:
        return bookChapters;
    case Family::data:
    case Family::spreadsheet:
        return printableTable;
    case Family::font:
        return specimenSheet;
    case Family::presentation:
    case Family::drawing:
        return asInOriginalApp;
    case Family::notebook:
        return notebookCells;
    case Family::database:
        return eachTable;
    case Family::contacts:
    case Family::calendar:
        return rowPerEntry;
    case Family::email:
        return emailMessage;
    case Family::midi:
        return midiInstruments;
    case Family::localization:
        return translationTable;
    case Family::mailbox:
        return mailboxMessages;
    case Family::comic:
        return "All pages of the comic, in reading order, as one PDF.";
    case Family::iwork: // the app that would export it doesn't exist here
    case Family::animation:
    case Family::audio:
    case Family::video:
    case Family::subtitle:
    case Family::model3D:
    case Family::archive:
    case Family::other:
    case Family::encoded:
    case Family::diskImage:
    case Family::geo:
    case Family::shortcut:
    case Family::certificate:
    case Family::torrent:
    case Family::layeredArt:
        return "";
    }
    // Covers a number outside the listed families, with the same meaning as an empty text above.
    return "";
}

// The cases are template arguments, so each instance is a plain function taking one format and
// fits the function pointer in Rule.
template <OutputFormat::Case... cases> bool is(OutputFormat format) {
    return ((format == cases) || ...);
}
template <OutputFormat::Case... cases> bool allBut(OutputFormat format) {
    return !is<cases...>(format);
}
template <Category category> bool in(OutputFormat format) {
    return format.category() == category;
}
// The ten language formats are declared one after another, c to kotlin.
bool sourceCode(OutputFormat format) {
    // Relies on declaration order: a format inserted between c and kotlin would be treated as
    // source code. The later swiftTypes or goTypes lie outside the range although they share the
    // code category.
    return format >= OutputFormat::c && format <= OutputFormat::kotlin;
}
// Matches whatever is left, so it belongs last among a family's rules; rules of that family placed
// after it would never be reached.
bool any(OutputFormat) {
    return true;
}
// Asks when the rule is tried, so the table can be constant while the answer follows the machine.
// Without the office engine, odt from a PDF falls to the document rule, which speaks of extracted
// text.
bool odtWithOffice(OutputFormat format) {
    return format == OutputFormat::odt && Services::officePDF().officeAvailable();
}

// A rule without text keeps the format's own explanation, shielding it from the broader rules below it.
struct Rule {
    Family family;
    // A plain function pointer, called only once the family has matched.
    bool (*matches)(OutputFormat);
    // No value means the format's own text, which differs from an empty string: that would show
    // nothing.
    std::optional<std::string_view> text;
};
// Example: video to frames stops here and keeps "Every frame as a PNG"; without the rule, the
// image rule after it would promise one still frame.
constexpr std::optional<std::string_view> ownText;

// For each family, the first matching rule wins; a family with no match keeps the format's own text.
constexpr Rule rules[] = {
    {Family::image, is<OutputFormat::mp4, OutputFormat::mov>,
     "One frame per picture, nothing added · combine pictures for one video."},
    {Family::image, is<OutputFormat::txt>,
     "Recognizes text on this computer (OCR) · check the result for mistakes."},
    {Family::image, is<OutputFormat::svg>, "An SVG that carries the picture · pixels, not traced shapes."},

    {Family::animation, is<OutputFormat::gif>, animatedGIF},
    {Family::animation, is<OutputFormat::webp>, animatedWebP},
    {Family::animation, in<Category::video>, "Turns the animation into a video · loops play once."},

    // odg is an image format, but the office suite makes it an editable drawing, not a page picture.
    {Family::pdf, is<OutputFormat::pptx, OutputFormat::odp, OutputFormat::odg>, editableSlides},
    {Family::pdf, in<Category::image>, "Each page becomes its own image at the chosen resolution."},
    {Family::pdf, is<OutputFormat::docx>, editablePages},
    {Family::pdf, odtWithOffice, editablePages},
    {Family::pdf, in<Category::document>,
     "Extracts the text · scanned pages are read with on-device OCR · layout isn't kept."},
    {Family::pdf, is<OutputFormat::mp4, OutputFormat::mov>, "One frame per page, nothing added."},

    {Family::audio, is<OutputFormat::png>, "A picture of the sound's waveform."},
    {Family::audio, is<OutputFormat::mp4, OutputFormat::mov>,
     "A video of the sound: its cover picture, or a moving waveform."},

    {Family::video, is<OutputFormat::gif>, animatedGIF},
    {Family::video, is<OutputFormat::webp>, animatedWebP},
    // Every frame and an animation are what these two are for, not a single still.
    {Family::video, is<OutputFormat::frames, OutputFormat::apng>, ownText},
    {Family::video, in<Category::image>, "Saves one still frame from the middle of the video."},
    {Family::video, in<Category::audio>, "Extracts the audio track · the picture is dropped."},
    {Family::video, is<OutputFormat::srt, OutputFormat::vtt>, "Saves the video's first subtitle track."},

    {Family::document, in<Category::audio>, "Reads the text aloud with the computer's voice."},
    {Family::document, is<OutputFormat::txt>, "Plain text · all formatting is lost."},
    {Family::document, sourceCode, stringConstant},

    {Family::ebook, any, bookChapters},

    {Family::data, is<OutputFormat::md>, "A Markdown table for READMEs and notes."},
    {Family::data, sourceCode, stringConstant},

    {Family::subtitle, is<OutputFormat::txt>, "Keeps the spoken lines only · timings are dropped."},
    {Family::subtitle, sourceCode, stringConstant},

    {Family::font, is<OutputFormat::png>, specimenSheet},

    {Family::spreadsheet, allBut<OutputFormat::xlsx>,
     "Saves each sheet as its own file · formulas become their last values."},

    {Family::presentation, in<Category::image>, "Each slide becomes its own image."},
    {Family::presentation, is<OutputFormat::pptx, OutputFormat::ppt, OutputFormat::odp>,
     "Converted by the office engine · layouts may shift slightly."},
    {Family::presentation, any, "Extracts the text of each slide · layout and pictures aren't kept."},

    {Family::notebook, is<OutputFormat::python>, "A Python script with # %% cells · outputs are dropped."},
    {Family::notebook, in<Category::code>, ownText},
    {Family::notebook, any, notebookCells},

    {Family::drawing, is<OutputFormat::png>, "The first page as a picture."},

    {Family::database, any, eachTable},

    {Family::contacts, any, rowPerEntry},
    {Family::calendar, any, rowPerEntry},

    {Family::email, is<OutputFormat::zip>, "Saves every attachment, in one ZIP."},
    {Family::email, any, emailMessage},

    {Family::midi, any, midiInstruments},

    {Family::localization, in<Category::code>, ownText},
    {Family::localization, any, translationTable},

    {Family::mailbox, any, mailboxMessages},

    {Family::certificate, is<OutputFormat::txt>, "Readable certificate details: names, dates, fingerprints."},

    {Family::layeredArt, is<OutputFormat::jpeg, OutputFormat::png>,
     "The flattened picture inside the file, or the preview Linux draws for it · not separate layers."},
};

} // namespace

std::string OutputFormat::detail(std::optional<FileFamily> family) const {
    // Must come before the rules, because catch-all rules such as the one for ebooks would
    // describe a plain copy as a conversion.
    if (value_ == original)
        return std::string(detail());
    // PDF is a document format, so the rules would say that saving a PDF as PDF extracts its text;
    // its own switch is used instead.
    if (value_ == pdf)
        return std::string(pdfDetail(family));
    if (!family)
        return std::string(detail());
    // Order decides: for a video source, gif meets its own rule before the general image rule and
    // gets the animation text, while png falls through to the still-frame text.
    for (const Rule& rule : rules)
        if (rule.family == *family && rule.matches(*this))
            return std::string(rule.text.value_or(detail()));
    return std::string(detail());
}

} // namespace KilnhouseCore
