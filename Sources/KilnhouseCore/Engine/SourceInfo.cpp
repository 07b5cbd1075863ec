/*
 * Works out which output formats an inspected source may become, and in what order, from static
 * tables that pair a file family and a condition with a list of formats. SourceInfo::routes()
 * builds on familyRoutes(), which builds on nativeRoutes(): the native table comes first, then
 * iWork and office suite formats, then a contributed reader's changes, and the embed formats last.
 * suggested() runs a separate table through the same collect() and holds() pair, with no check
 * against the routes. Results aren't stored, so each call asks the services again what is
 * available. Family names and the fixed extension sets live here too, as static data returned by
 * reference or view.
 */
#include "KilnhouseCore/Engine/SourceInfo.h"

#include <algorithm>

#include "KilnhouseCore/Engine/ContributedReader.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "Platform/Paths.h"

namespace fs = std::filesystem;

namespace KilnhouseCore {
namespace {

// The views point at string literals, so rawValue() and title() can return them without tying the
// caller to any object's lifetime.
struct FamilyName {
    // Repeats what the row's position already says, so that the order can be checked at compile
    // time and a search by raw value has something to return.
    FileFamily family;
    // Respelling one makes fileFamilyFromRawValue() return nothing for settings stored under the
    // old spelling.
    std::string_view rawValue;
    // Never parsed back, so the wording is free to differ from the raw value, as "data file" does
    // from "data".
    std::string_view title;
};

// A new family needs an enumerator, a row here at the same position and a higher fileFamilyCount,
// since the count is a plain number and isn't derived from the enumeration.
constexpr std::array<FamilyName, fileFamilyCount> familyNames = {{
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
}};

// Rows are looked up by position, so they must follow the declaration order.
constexpr bool namesInDeclarationOrder() {
    // A row missing at the end is caught as well: the array fills it with zeros, so position 32
    // would hold family 0 (image), and 0 differs from 32.
    for (std::size_t i = 0; i < familyNames.size(); ++i)
        if (static_cast<std::size_t>(familyNames[i].family) != i)
            return false;
    return true;
}
static_assert(namesInDeclarationOrder());

// The index isn't checked, so the value must be a declared enumerator. Text from settings has to
// come through fileFamilyFromRawValue() rather than a cast number.
const FamilyName& familyName(FileFamily family) {
    return familyNames[static_cast<std::size_t>(family)];
}

using Formats = std::vector<OutputFormat>;

// A fact about a source that decides whether a block of routes or suggestions applies.
enum class When : std::uint8_t {
    always,
    photoshopImage,
    officeSuitePresent,
    hasAudio,
    withoutAudio,
    hasSubtitles,
    hasPages,
    needsOffice,
    codeText,
    text,
    barcodeSizedText,
    qrCodeSizedText,
    legacyEbook,
    isoImage,
    otherDiskImage,
    openRaster,
    // The three "installed" facts need both a matching extension and the application itself; the
    // three "file" facts further down look at the extension alone.
    pagesInstalled,
    numbersInstalled,
    keynoteInstalled,
    keynoteFile,
    numbersFile,
    pagesOrUnknownFile,
};

// An unreadable size counts as too large.
bool sizeBelow(const fs::path& path, std::uintmax_t limit) {
    // With an error code the size query reports a missing file through the code instead of
    // throwing out of routes() or suggested().
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    // The limit itself is excluded, so callers pass the largest accepted size plus one. The size
    // is in bytes, not characters.
    return !error && size < limit;
}

// An extension that belongs to no iWork application gives an empty result, which equals none of
// the applications.
bool isApp(std::string_view ext, IWorkBridge::App app) {
    return IWorkBridge::app(ext) == app;
}

// The extension is tested first, so the service is asked about an application only for a file of
// that application's own type.
bool installedApp(std::string_view ext, IWorkBridge::App app) {
    return isApp(ext, app) && Services::officePDF().iWorkInstalled(app);
}

// The extension must be lower case and without its dot, because the comparisons are exact: "ISO"
// would count as another kind of disk image.
bool holds(When when, const SourceInfo& info, const std::string& ext) {
    using IWorkBridge::App;
    // There is no default case, which lets a compiler with switch warnings on point out a new fact
    // that has no answer here.
    switch (when) {
    case When::always:
        return true;
    case When::photoshopImage:
        // An image type that was never set compares unequal, so such a picture gets no layers
        // route.
        return info.imageType == "com.adobe.photoshop-image";
    case When::officeSuitePresent:
        return Services::officePDF().officeAvailable();
    case When::hasAudio:
        return info.hasAudio;
    case When::withoutAudio:
        return !info.hasAudio;
    case When::hasSubtitles:
        return info.hasSubtitles;
    case When::hasPages:
        return info.pageCount > 0;
    case When::needsOffice:
        return info.needsOffice;
    case When::codeText:
        return info.isText && Services::utility().isCodeExtension(ext);
    case When::text:
        return info.isText;
    // Code 128 and QR code hold only so many characters.
    case When::barcodeSizedText:
        // Up to 200 bytes pass. Text of two-byte UTF-8 characters therefore fits with 100 of them
        // (200 bytes) but not with 101 (202 bytes).
        return info.isText && sizeBelow(info.url, 201);
    case When::qrCodeSizedText:
        // The same test with a higher limit: 2900 bytes pass and 2901 don't. Text short enough for
        // a barcode is thus offered the QR code too.
        return info.isText && sizeBelow(info.url, 2901);
    case When::legacyEbook:
        // The ebook family's epub route hangs on this list, so an e-book with another extension
        // isn't offered epub by the native table.
        return ext == "mobi" || ext == "azw" || ext == "azw3" || ext == "prc" || ext == "pdb";
    case When::isoImage:
        return ext == "iso";
    case When::otherDiskImage:
        // The exact opposite of isoImage, so one and only one of the two disk image blocks
        // applies, even to a file with no extension.
        return ext != "iso";
    case When::openRaster:
        return ext == "ora";
    case When::pagesInstalled:
        return installedApp(ext, App::pages);
    case When::numbersInstalled:
        return installedApp(ext, App::numbers);
    case When::keynoteInstalled:
        return installedApp(ext, App::keynote);
    case When::keynoteFile:
        return isApp(ext, App::keynote);
    case When::numbersFile:
        return isApp(ext, App::numbers);
    case When::pagesOrUnknownFile:
        // A file of the iWork family whose extension maps to no application is treated like a
        // Pages file, so it still gets docx as a suggestion beside pdf.
        return isApp(ext, App::pages) || !IWorkBridge::app(ext);
    }
    // Reached only by a value outside the enumeration; the block is then left out.
    return false;
}

// Formats added for a family when a fact holds; a family's blocks are taken in table order.
struct Block {
    FileFamily family;
    When when;
    Formats formats;
};

// Appends without looking for duplicates, so blocks of one family that can hold together must not
// share a format. A family with no matching block gives an empty list, as drawing and other do in
// the native table.
Formats collect(const std::vector<Block>& table, const SourceInfo& info, const std::string& ext) {
    Formats result;
    for (const Block& block : table)
        if (block.family == info.family && holds(block.when, info, ext))
            result.insert(result.end(), block.formats.begin(), block.formats.end());
    return result;
}

// Order here is the order of the routes, which is why video has two unconditional blocks: stills
// and metadata follow the sound and subtitle formats. A video with sound and no subtitles collects
// 11 + 8 + 4 = 23 formats. The table is built on the first call and lives until the program ends,
// so the reference stays valid.
const std::vector<Block>& nativeTable() {
    using enum OutputFormat::Case;
    using Family = FileFamily;
    // clang-format off
    static const std::vector<Block> table = {
        {Family::image, When::always, {jpeg, png, heic, tiff, webp, avif, pdf, gif, bmp, jpeg2000, ico, icns, tga,
                                       exr, psd, svg, appIconSet, faviconPack, txt, searchablePDF, metadata,
                                       asciiArt, mp4, mov}},
        {Family::image, When::photoshopImage, {layers}},
        {Family::animation, When::always, {gif, webp, apng, mp4, mov, webm, hevc, frames}},
        {Family::pdf, When::always, {png, jpeg, heic, tiff, webp, avif, bmp, jpeg2000, pdf, smallerPDF, splitPDF,
                                     searchablePDF, cbz, txt, rtf, docx, html, md, metadata, mp4, mov}},
        {Family::pdf, When::officeSuitePresent, {odt, pptx, odp, odg, svg}},
        {Family::audio, When::always, {mp3, m4a, wav, aiff, flac, alac, ogg, opus, aac, wma, m4r, mp4, mov, png,
                                       metadata}},
        {Family::video, When::always, {mp4, hevc, mov, prores, m4v, mkv, webm, avi, gif, webp, apng}},
        {Family::video, When::hasAudio, {mp3, m4a, wav, aiff, flac, ogg, opus, aac}},
        {Family::video, When::hasSubtitles, {srt, vtt}},
        {Family::video, When::always, {jpeg, png, frames, metadata}},
        {Family::document, When::always, {pdf, docx, doc, rtf, odt, html, txt, md, epub, latex, rst, asciidoc,
                                          mediawiki, org}},
        {Family::document, When::codeText, {codeImage}},
        {Family::document, When::text, {m4a, mp3, wav, aiff, morse, braille, utf16Text, big5Text, gb18030Text,
                                        shiftJISText}},
        {Family::document, When::barcodeSizedText, {barcode}},
        {Family::document, When::qrCodeSizedText, {qrCode}},
        {Family::ebook, When::always, {pdf, docx, rtf, odt, html, txt, md}},
        {Family::ebook, When::legacyEbook, {epub}},
        {Family::data, When::always, {json, jsonl, sql, tsTypes, swiftTypes, goTypes, pythonTypes, kotlinTypes,
                                      jsonSchema, yaml, xml, toml, plist, csv, tsv, xlsx, md, html, pdf, ini, env,
                                      sqlite, vcf, ics, appleStrings, androidStrings, po}},
        {Family::subtitle, When::always, {srt, vtt, txt}},
        {Family::model3D, When::always, {usdz, glb, threeMF, usda, obj, stl, ply}},
        {Family::archive, When::always, {zip, sevenZip, tar, tgz, txz, tbz}},
        {Family::font, When::always, {woff2, woff, sfnt, pdf, png}},
        {Family::spreadsheet, When::always, {csv, tsv, json, yaml, html, pdf}},
        {Family::presentation, When::always, {txt, md, docx, rtf, pdf, html}},
        {Family::encoded, When::always, {decoded}},
        {Family::notebook, When::always, {python, md, html, pdf, docx, txt}},
        {Family::diskImage, When::isoImage, {dmg, zip, sevenZip, tar, tgz}},
        {Family::diskImage, When::otherDiskImage, {iso, zip}},
        {Family::database, When::always, {csv, tsv, json, yaml, xlsx, html, pdf, sql}},
        {Family::contacts, When::always, {csv, tsv, json, xlsx, html, pdf}},
        {Family::calendar, When::always, {csv, tsv, json, xlsx, html, pdf}},
        {Family::geo, When::always, {gpx, kml, geojson, tcx, csv, xlsx}},
        {Family::shortcut, When::always, {webloc, urlShortcut, desktopEntry, html, txt}},
        {Family::email, When::always, {pdf, txt, html, md, docx, rtf, zip}},
        {Family::midi, When::always, {wav, aiff, mp3, m4a, flac, alac, ogg, opus}},
        {Family::localization, When::always, {csv, xlsx, json, appleStrings, androidStrings, po, tsv}},
        {Family::iwork, When::pagesInstalled, {pdf, docx, epub, txt, rtf}},
        {Family::iwork, When::numbersInstalled, {pdf, xlsx}},
        {Family::iwork, When::keynoteInstalled, {pdf, pptx, mov}},
        {Family::mailbox, When::always, {eml, pdf, txt, html, md}},
        {Family::certificate, When::always, {pem, der, txt}},
        {Family::torrent, When::always, {json, yaml}},
        {Family::comic, When::always, {pdf, zip, sevenZip}},
        {Family::layeredArt, When::always, {png, jpeg, heic, tiff, webp, pdf}},
        {Family::layeredArt, When::openRaster, {layers}},
    };
    // clang-format on
    return table;
}

// Conditions depend on the file, not on what is installed, so an iWork file is offered pdf even
// where its application is absent and the native table gives it nothing.
const std::vector<Block>& suggestionTable() {
    using enum OutputFormat::Case;
    using Family = FileFamily;
    // The two video rows exclude each other: a clip with sound gets mp4, mp3 and m4a, a silent one
    // mp4 and gif. Adding an unconditional video row would repeat formats, as collect() doesn't
    // filter them.
    static const std::vector<Block> table = {
        {Family::image, When::always, {jpeg, png}},
        {Family::animation, When::always, {mp4, gif}},
        {Family::pdf, When::always, {png, jpeg}},
        {Family::audio, When::always, {mp3, m4a}},
        {Family::video, When::hasAudio, {mp4, mp3, m4a}},
        {Family::video, When::withoutAudio, {mp4, gif}},
        {Family::document, When::always, {pdf, docx}},
        {Family::ebook, When::always, {pdf, docx}},
        {Family::data, When::always, {json, csv}},
        {Family::subtitle, When::always, {srt, vtt}},
        {Family::model3D, When::always, {usdz, stl}},
        {Family::archive, When::always, {zip, sevenZip}},
        {Family::font, When::always, {woff, sfnt}},
        {Family::other, When::always, {base64, hex}},
        {Family::spreadsheet, When::always, {csv, json}},
        {Family::presentation, When::always, {txt, docx}},
        {Family::encoded, When::always, {decoded}},
        {Family::notebook, When::always, {python, pdf}},
        {Family::drawing, When::always, {pdf, png}},
        {Family::diskImage, When::isoImage, {dmg, zip}},
        {Family::diskImage, When::otherDiskImage, {iso, zip}},
        {Family::database, When::always, {csv, xlsx}},
        {Family::contacts, When::always, {csv, xlsx}},
        {Family::calendar, When::always, {csv, xlsx}},
        {Family::geo, When::always, {gpx, kml}},
        {Family::shortcut, When::always, {webloc, urlShortcut}},
        {Family::email, When::always, {pdf, txt}},
        {Family::midi, When::always, {mp3, wav}},
        {Family::localization, When::always, {xlsx, csv}},
        {Family::iwork, When::always, {pdf}},
        {Family::iwork, When::keynoteFile, {pptx}},
        {Family::iwork, When::numbersFile, {xlsx}},
        {Family::iwork, When::pagesOrUnknownFile, {docx}},
        {Family::mailbox, When::always, {eml, pdf}},
        {Family::certificate, When::always, {txt, pem}},
        {Family::torrent, When::always, {json, yaml}},
        {Family::comic, When::always, {pdf, zip}},
        {Family::layeredArt, When::always, {png, jpeg}},
    };
    return table;
}

// The iWork format a family's own types can be saved as, when the application is here.
struct IWorkExport {
    FileFamily family;
    // Compared exactly with the lowercased extension, so entries must be lower case and have no
    // dot.
    std::vector<std::string_view> extensions;
    OutputFormat format;
};

// Family and extension must both match: a document ending in "md" gets no Pages format. An
// extension should stand in one row per family and format, because familyRoutes() appends these
// without a duplicate check.
const std::vector<IWorkExport>& iworkExports() {
    static const std::vector<IWorkExport> table = {
        {FileFamily::document, {"docx", "doc", "rtf", "txt", "text"}, OutputFormat::pagesDoc},
        {FileFamily::spreadsheet, {"xlsx", "xls"}, OutputFormat::numbersDoc},
        {FileFamily::data, {"csv", "tsv"}, OutputFormat::numbersDoc},
        {FileFamily::presentation, {"pptx", "ppt"}, OutputFormat::keynoteDoc},
    };
    return table;
}

// What the office suite adds beyond its own export list for a kind of document.
struct OfficeExtra {
    // Matched against SourceInfo::office, not the file family, so a row applies only to a source
    // whose office kind was set.
    OfficeEngine::Kind kind;
    When when;
    Formats formats;
};

const std::vector<OfficeExtra>& officeExtras() {
    using enum OutputFormat::Case;
    using OfficeEngine::Kind;
    // The text formats for slides repeat part of the native presentation row. They are needed
    // because nativeRoutes() returns nothing when needsOffice is set, so that row is never read
    // for such a file.
    static const std::vector<OfficeExtra> table = {
        {Kind::slides, When::hasPages, {png, jpeg, heic, tiff}},
        {Kind::slides, When::needsOffice, {txt, md, docx, rtf}},
        // The suite's export list never holds png, and a drawing has no native routes.
        {Kind::drawing, When::always, {png}},
    };
    return table;
}

// Saving an office document or a translation file in its own type would only rewrite it.
bool isOwnType(OutputFormat format, FileFamily family, std::string_view ext) {
    using enum OutputFormat::Case;
    // Only formats in this list are dropped for matching the source. Others stay, so a PDF can
    // still be written as a PDF.
    static constexpr OutputFormat officeTypes[] = {docx, doc,  odt, rtf, xlsx, xls,
                                                   ods,  pptx, ppt, odp, odg,  epub};
    // Compares extensions, not kinds of content: a "doc" source loses the format that writes "doc"
    // files but keeps docx.
    if (format.fileExtension() != ext)
        return false;
    // For a translation file the list doesn't matter: whatever format writes its extension goes,
    // so one ending in "csv" loses csv.
    return family == FileFamily::localization ||
           std::ranges::find(officeTypes, format) != std::end(officeTypes);
}

// Formats already in the list keep their place and new ones go to the end: pdf, docx plus docx,
// odt gives pdf, docx, odt. Repeats within the added range are dropped too, since each format is
// searched for after the previous one was added.
template <typename Range> void appendMissing(Formats& list, const Range& formats) {
    for (OutputFormat format : formats)
        if (std::ranges::find(list, format) == list.end())
            list.push_back(format);
}

} // namespace

std::string_view rawValue(FileFamily family) {
    return familyName(family).rawValue;
}

// The match is exact and case-sensitive: "pdf" is found, "PDF" is not. The caller decides what an
// unknown value falls back to.
std::optional<FileFamily> fileFamilyFromRawValue(std::string_view raw) {
    for (const FamilyName& row : familyNames)
        if (row.rawValue == raw)
            return row.family;
    return std::nullopt;
}

std::string_view title(FileFamily family) {
    return familyName(family).title;
}

const std::array<FileFamily, fileFamilyCount>& allFileFamilies() {
    // Derived from the name table at compile time, so it follows declaration order and can't drift
    // from the rows.
    static constexpr std::array<FileFamily, fileFamilyCount> families = [] {
        std::array<FileFamily, fileFamilyCount> list{};
        for (std::size_t i = 0; i < fileFamilyCount; ++i)
            list[i] = familyNames[i].family;
        return list;
    }();
    return families;
}

// The length is part of the return type, so adding a format means changing the number in the
// declaration as well as here.
const std::array<OutputFormat, 13>& SourceInfo::embedRoutes() {
    using enum OutputFormat::Case;
    static constexpr std::array<OutputFormat, 13> formats = {
        c, java, swift, python, javascript, typescript, rust, go, csharp, kotlin, base64, hex, dataURI};
    return formats;
}

std::vector<OutputFormat> SourceInfo::routes() const {
    const auto& embed = embedRoutes();
    // Returns before any table or service is consulted, so a source that couldn't be inspected
    // properly never reaches a reader.
    if (problem)
        return {embed.begin(), embed.end()};
    Formats result = familyRoutes();
    if (const ContributedReader* reader = Services::contributed().reader(*this)) {
        // Goes in before the allowed list is asked for, and that list replaces everything. A
        // reader that returns both must therefore repeat its extra formats in the allowed list to
        // keep them.
        appendMissing(result, reader->extraRoutes(*this));
        // No value means no restriction, while a present but empty list is obeyed and leaves only
        // the embed formats.
        if (auto allowed = reader->allowedRoutes(*this))
            result = std::move(*allowed);
    }
    // Comes after the replacement, so a reader can't remove these formats. They also guarantee a
    // result of at least 13 entries when every earlier step gave nothing.
    appendMissing(result, embed);
    return result;
}

std::vector<OutputFormat> SourceInfo::familyRoutes() const {
    const std::string ext = Platform::lowercasedExtension(url);
    Formats result = nativeRoutes();
    // These come straight after the native formats and before those of the office suite. They
    // don't depend on needsOffice, so an old "doc" file can be offered the Pages format even
    // without the suite.
    for (const IWorkExport& row : iworkExports())
        if (row.family == family && std::ranges::find(row.extensions, ext) != row.extensions.end() &&
            row.format.isAvailable())
            result.push_back(row.format);
    // Without the suite a file that needs it gets nothing from this step or from nativeRoutes(),
    // which can leave routes() with little more than the embed formats.
    if (office && Services::officePDF().officeAvailable()) {
        // A format the native table already supplied keeps its earlier position and isn't listed
        // twice.
        appendMissing(result, Services::officePDF().officeRoutes(*office));
        for (const OfficeExtra& extra : officeExtras())
            if (extra.kind == *office && holds(extra.when, *this, ext))
                appendMissing(result, extra.formats);
    }
    // Runs last because the native table and the suite's list may each bring in the source's own
    // type. Formats that a contributed reader adds later, in routes(), don't pass through this
    // filter.
    std::erase_if(result, [&](OutputFormat format) { return isOwnType(format, family, ext); });
    return result;
}

std::vector<OutputFormat> SourceInfo::nativeRoutes() const {
    // The office suite supplies every route of a file only it can read.
    if (needsOffice)
        return {};
    return collect(nativeTable(), *this, Platform::lowercasedExtension(url));
}

// Looks at neither problem nor needsOffice, so a source with a problem still gets its family's
// usual suggestions. A caller that wants only possible ones has to compare them with routes().
std::vector<OutputFormat> SourceInfo::suggested() const {
    return collect(suggestionTable(), *this, Platform::lowercasedExtension(url));
}

namespace SourceInspector {

// Covers types such as docx, epub and kmz, which are ZIP containers under their own extension. The
// lookup goes by name alone and says nothing about the content.
const std::unordered_set<std::string>& documentPackageExtensions() {
    static const std::unordered_set<std::string> set = {"docx",    "xlsx", "xlsm", "pptx",  "odt",
                                                        "ods",     "odp",  "epub", "kepub", "pages",
                                                        "numbers", "key",  "kmz",  "xps",   "oxps"};
    return set;
}

// Sound and video share one set, so membership doesn't tell them apart. It doesn't prove a media
// file either: "ts" is also the usual extension of TypeScript source.
const std::unordered_set<std::string>& mediaExtensions() {
    static const std::unordered_set<std::string> set = {
        // sound
        "mp3", "m4a", "m4b", "aac", "wav", "aif", "aiff", "aifc", "caf", "flac", "ogg", "oga", "opus", "wma",
        "ac3", "eac3", "amr", "ape", "wv", "mka", "dts", "mp2", "au", "snd",
        // video
        "mp4", "m4v", "mov", "qt", "mkv", "webm", "avi", "wmv", "asf", "flv", "f4v", "mpg", "mpeg", "m2v",
        "ts", "mts", "m2ts", "3gp", "3g2", "vob", "ogv", "mxf", "dv", "hevc", "h264", "y4m", "bik", "smk",
        "swf", "lrv", "insv"};
    return set;
}

// Overlaps the package set, since docx and odt are in both, so code that tests several sets gets a
// result that depends on the order of its tests.
const std::unordered_set<std::string>& documentExtensions() {
    static const std::unordered_set<std::string> set = {"txt", "text",     "rtf", "doc",   "docx",
                                                        "odt", "html",     "htm", "xhtml", "webarchive",
                                                        "md",  "markdown", "log"};
    return set;
}

// Wider than the model formats in the native table: fbx, dae and abc, for instance, are recognised
// here but aren't offered there as output.
const std::unordered_set<std::string>& modelExtensions() {
    static const std::unordered_set<std::string> set = {"obj", "stl", "ply", "usd",  "usda", "usdc", "usdz",
                                                        "abc", "dae", "scn", "gltf", "glb",  "3mf",  "fbx"};
    return set;
}

} // namespace SourceInspector

} // namespace KilnhouseCore
