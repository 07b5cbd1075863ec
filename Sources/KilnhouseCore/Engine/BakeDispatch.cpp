/*
 * Picks the converter for one source and calls it, trying routes in a fixed order until one takes
 * the source. Copying or resizing an original comes first, then contributed readers, a diagram's
 * drawing, installed iWork apps, choices by format, the office suite, notebooks and code
 * embedding, and last the source's family. convertByFormat and convertWithOffice tell by a bool
 * whether they took the source; failures are exceptions. Separate checks answer whether a source
 * may be converted beside others and whether it can become a format at all.
 */
#include "KilnhouseCore/Engine/BakeEngine.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Engine/StandIn.h"
#include "Platform/NewFile.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

namespace KilnhouseCore::BakeEngine {
namespace {

namespace fs = std::filesystem;
using F = OutputFormat;
using Category = OutputFormat::Category;

constexpr std::int64_t maxVideoPages = 2000;
constexpr std::uintmax_t maxTorrentBytes = 67108864;
// Platform previews of layered artwork are asked for at this longer side.
constexpr std::int64_t artPreviewSide = 4096;
// An EPS file with a binary header carries a preview picture.
constexpr std::uint8_t epsPreviewHeader[] = {0xC5, 0xD0, 0xD3, 0xC6};

// One call of convert, as every route sees it.
struct Request {
    // References and views into convert's arguments and locals, so a Request must not outlive the
    // call that built it.
    const SourceInfo& source;
    // Entry i of outputs belongs to entry i of urls; imagePages indexes both with one counter.
    std::span<const PlannedOutput> outputs;
    std::span<const Path> urls;
    const ConversionContext& context;

    OutputFormat format() const { return context.options.format; }
    // front() on an empty span is undefined, so a Request needs at least one URL.
    const Path& target() const { return urls.front(); }
    std::span<const Path> targetOnly() const { return urls.first(1); }
    std::string name() const { return source.url.filename().string(); }
    std::span<const SourceInfo> sourceOnly() const { return {&source, 1}; }
};

// The page of each planned output that has one, in order.
std::vector<std::int64_t> pageList(std::span<const PlannedOutput> outputs) {
    // Outputs without a page are left out, so the list can be shorter than outputs: pages 3, none,
    // 5 give 3, 5.
    std::vector<std::int64_t> pages;
    for (const PlannedOutput& output : outputs)
        if (output.page)
            pages.push_back(*output.page);
    return pages;
}

// One entry per planned output: its page, or the first sheet.
std::vector<std::int64_t> sheetList(std::span<const PlannedOutput> outputs) {
    // Keeps one entry for each output, in step with the URLs: pages 3, none, 5 give 3, 1, 5.
    std::vector<std::int64_t> sheets;
    for (const PlannedOutput& output : outputs)
        sheets.push_back(output.page.value_or(1));
    return sheets;
}

// Formats the office suite writes better than the system's own converters.
const std::unordered_set<OutputFormat>& officePreferred() {
    // Built once, on the first call; the language guarantees a single construction even when
    // several threads get here together.
    static const std::unordered_set<OutputFormat> formats = {F::pdf,  F::doc,  F::docx, F::odt, F::rtf,
                                                             F::epub, F::xlsx, F::xls,  F::ods, F::pptx,
                                                             F::ppt,  F::odp,  F::odg,  F::svg};
    return formats;
}

bool isOneOf(OutputFormat format, std::initializer_list<OutputFormat> formats) {
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

// None for an extension the bridge has no app for as well as for an app that isn't installed, so
// callers simply go on to the next route.
std::optional<IWorkBridge::App> installedApp(std::string_view extension) {
    const auto app = IWorkBridge::app(extension);
    if (app && Services::officePDF().iWorkInstalled(*app))
        return app;
    return std::nullopt;
}

// Every planned output counts as done when convert ends, however it ends, so that a failed
// source still moves the batch's progress on.
class ProgressOnExit {
  public:
    ProgressOnExit(BakeJob* job, std::size_t units) : job_(job), units_(units) {}
    // Runs during unwinding too, which is how a conversion that throws still counts its outputs.
    // Without a job there is nothing to count.
    ~ProgressOnExit() {
        if (job_)
            for (std::size_t unit = 0; unit < units_; ++unit)
                job_->completeUnit();
    }
    ProgressOnExit(const ProgressOnExit&) = delete;
    ProgressOnExit& operator=(const ProgressOnExit&) = delete;

  private:
    BakeJob* job_;
    std::size_t units_;
};

// Tries the office suite for one source. True means the suite's route ran to its end and the
// search for a converter is over; false leaves the source to the routes after it. An exception
// means the job was cancelled or the suite failed with no converter to fall back on.
bool convertWithOffice(const SourceInfo& source, OfficeEngine::Kind kind,
                       std::span<const PlannedOutput> outputs, std::span<const Path> urls,
                       const ConversionContext& context) {
    const OutputFormat format = context.options.format;
    OfficePDFServices& office = Services::officePDF();
    // A file per sheet is the workbook reader's work: the suite would put every sheet into each file.
    if (source.family == FileFamily::spreadsheet &&
        std::any_of(outputs.begin(), outputs.end(), [](const PlannedOutput& output) { return output.page; }))
        return false;

    // The suite exports a presentation's pictures only through a PDF of all its slides.
    if (kind == OfficeEngine::Kind::slides && format.category() == Category::image && format != F::svg) {
        // Two steps: the suite writes the slides to a scratch PDF, then the planned pages are
        // rendered from that PDF to the URLs.
        const Path slides = context.scratch("slides.pdf");
        office.officeConvert(source.url, kind, F::pdf, slides, context);
        office.renderPages(SourceInspector::inspect(slides), pageList(outputs), urls, format, context);
        return true;
    }

    // Two conditions: the suite can write this format for this kind, and either the source needs
    // the suite or the format is on the preferred list. A source that doesn't need it, bound for a
    // format off that list, skips the suite.
    if (office.officeExports(format, kind) && (source.needsOffice || officePreferred().contains(format))) {
        // Tells whether a failed suite run may be followed by the system's own converter: the
        // source must not depend on the suite, and its native routes must list the format. Asked
        // only after a failure.
        const auto ownConvertersCan = [&] {
            const auto native = source.nativeRoutes();
            return !source.needsOffice && std::find(native.begin(), native.end(), format) != native.end();
        };
        try {
            office.officeConvert(source.url, kind, format, urls.front(), context);
            return true;
        } catch (const BakeError& error) {
            // Cancelling must end the conversion; treated as an ordinary failure it could start
            // the fallback converter instead.
            if (error.isCancelled())
                throw BakeError::cancelled();
            if (!ownConvertersCan())
                throw;
        } catch (...) {
            // Exceptions of other types, such as filesystem errors, get the same choice between
            // falling back and rethrowing.
            if (!ownConvertersCan())
                throw;
        }
        // The system's own converter starts afresh, without the suite's half-made file.
        fs::remove(urls.front());
        return false;
    }

    // A presentation only the suite opens reaches text through a PowerPoint copy.
    if (kind == OfficeEngine::Kind::slides && source.needsOffice) {
        // The stem passed on below comes from the source, since the scratch copy is called deck
        // whatever the presentation's name was.
        const Path deck = context.scratch("deck.pptx");
        office.officeConvert(source.url, kind, F::pptx, deck, context);
        office.slidesText(deck, urls.front(), format, baseStem(source.url), context);
        return true;
    }
    return false;
}

// Renders the chosen PDF pages to PNG files in scratch, then hands them as image sources to the
// slideshow that writes the video. Frames keep the order of the page list.
void pdfPagesToVideo(const Request& request) {
    const SourceInfo& source = request.source;
    const ConversionContext& context = request.context;
    const std::string& range = context.options.pageRange;
    // A page count of zero still counts as one page, so without a range the list is never empty.
    const std::int64_t everyPage = std::max<std::int64_t>(source.pageCount, 1);
    // Without a range every page counts; the count is checked before that list is built, so a huge
    // page count costs nothing.
    std::vector<std::int64_t> pages;
    if (!range.empty())
        pages = pageNumbers(range, source.pageCount);
    const auto count = range.empty() ? everyPage : static_cast<std::int64_t>(pages.size());
    // Exactly 2000 pages pass; 2001 are refused before any page is rendered.
    if (count > maxVideoPages)
        throw BakeError::invalid("Choose up to " + Platform::groupedDigits(maxVideoPages) +
                                 " pages to make a video.");
    if (range.empty())
        for (std::int64_t page = 1; page <= everyPage; ++page)
            pages.push_back(page);

    const Path folder = context.scratch("pages");
    fs::create_directories(folder);
    std::vector<Path> framePaths;
    for (const std::int64_t page : pages) {
        char name[32];
        // Page 7 becomes 0007.png; the width is a minimum, so page 12345 keeps its five digits.
        // Files are named by page, not by position, and the order of the frames rests on
        // framePaths.
        std::snprintf(name, sizeof name, "%04lld.png", static_cast<long long>(page));
        framePaths.push_back(folder / name);
    }
    // A copy, so the batch's options stay as they are. Frames are rendered as PNG without a size
    // limit; the slideshow gets the original context, and with it the chosen format and limit.
    ConversionContext render = context;
    render.options.format = F::png;
    render.options.maxPixelSize.reset();
    Services::officePDF().renderPages(source, pages, framePaths, F::png, render);

    std::vector<SourceInfo> stills;
    for (const Path& frame : framePaths) {
        SourceInfo still = SourceInspector::inspect(frame);
        // Set outright rather than taken from inspection, so that each frame enters the slideshow
        // as an image.
        still.family = FileFamily::image;
        stills.push_back(std::move(still));
    }
    Services::media().slideshow(stills, request.target(), context);
}

// The formats that pick their converter whatever the family, or for one family. False leaves the
// source to the office suite and the family converters.
bool convertByFormat(const Request& request) {
    const SourceInfo& source = request.source;
    const ConversionContext& context = request.context;
    const OutputFormat format = request.format();
    const FileFamily family = source.family;
    const Path& target = request.target();

    // A case that returns false for some families sends them on to the later routes; a case
    // without a family test takes whatever source reaches it.
    switch (format) {
    case F::png:
        if (family != FileFamily::audio)
            return false;
        Services::media().convert(source, target, format, context);
        return true;
    case F::pdf:
        if (family != FileFamily::comic)
            return false;
        Services::officePDF().pdfTool(source, {}, request.targetOnly(), format, context);
        return true;
    case F::mp4:
    case F::mov:
        // A picture becomes a slideshow of one, a PDF a slideshow of its pages, and audio goes to
        // the media converter. Other families, video among them, go on to the later routes.
        if (family == FileFamily::image)
            Services::media().slideshow(request.sourceOnly(), target, context);
        else if (family == FileFamily::pdf)
            pdfPagesToVideo(request);
        else if (family == FileFamily::audio)
            Services::media().convert(source, target, format, context);
        else
            return false;
        return true;
    case F::srt:
    case F::vtt:
        if (family != FileFamily::video)
            return false;
        Services::media().convert(source, target, format, context);
        return true;
    case F::svg:
        // A PDF can have several planned pages, so it gets the page list and all URLs; a picture
        // has the one target.
        if (family == FileFamily::pdf)
            Services::officePDF().pdfTool(source, pageList(request.outputs), request.urls, format, context);
        else if (family == FileFamily::image)
            Services::image().creative(source, target, format, context);
        else
            return false;
        return true;
    case F::searchablePDF:
        Services::officePDF().searchablePDF(request.sourceOnly(), target, context);
        return true;
    case F::metadata:
    case F::frames:
    case F::m4r:
    case F::apng:
        Services::media().convert(source, target, format, context);
        return true;
    case F::morse:
    case F::braille:
    case F::utf16Text:
    case F::big5Text:
    case F::gb18030Text:
    case F::shiftJISText:
        Services::utility().convert(source, target, format, context);
        return true;
    case F::barcode:
        // The barcode is made from the document's plain text, so the text is read first and the
        // source's stem is passed beside it.
        Services::utility().fromText(Services::document().plainText(source.url), baseStem(source.url), target,
                                     format, context);
        return true;
    case F::cbz:
    case F::smallerPDF:
        // An empty page list and the single target: these formats make one file of the whole
        // source, unlike splitPDF below, which passes its pages and all URLs.
        Services::officePDF().pdfTool(source, {}, request.targetOnly(), format, context);
        return true;
    case F::splitPDF:
        Services::officePDF().pdfTool(source, pageList(request.outputs), request.urls, format, context);
        return true;
    case F::tsTypes:
    case F::swiftTypes:
    case F::goTypes:
    case F::pythonTypes:
    case F::kotlinTypes:
    case F::jsonSchema:
        Services::data().generateTypes(source, target, format, context);
        return true;
    case F::codeImage:
    case F::appIconSet:
    case F::faviconPack:
    case F::layers:
        Services::image().creative(source, target, format, context);
        return true;
    default:
        return false;
    }
}

// One conversion per planned page of a multi-page image. An output without a page takes page 1.
// Cancellation is checked before each page, so a cancelled job stops between files.
void imagePages(const Request& request) {
    for (std::size_t index = 0; index < request.outputs.size(); ++index) {
        if (request.context.job && request.context.job->isCancelled())
            throw BakeError::cancelled();
        Services::image().convert(request.source, request.outputs[index].page.value_or(1),
                                  request.urls[index], request.format(), request.context);
    }
}

// Gets an ordinary picture out of layered artwork, then converts that picture. It is a preview
// extracted from the file, one rendered by the platform or, when neither gave a file, one embedded
// in the source.
void layeredArtwork(const Request& request) {
    const SourceInfo& source = request.source;
    const ConversionContext& context = request.context;
    const Path folder = context.scratch("art");
    const Path preview = folder / (baseStem(source.url) + ".png");
    const std::vector<std::uint8_t> head = SourceInspector::header(source.url, 32);
    const std::string ext = Platform::lowercasedExtension(source.url);

    std::optional<Path> picture;
    // The length is tested first: std::equal reads four bytes from head, and a very short file may
    // not have them.
    const bool epsPreview =
        head.size() >= std::size(epsPreviewHeader) &&
        std::equal(std::begin(epsPreviewHeader), std::end(epsPreviewHeader), head.begin());
    if (Services::image().isClip(head, ext) || epsPreview) {
        // A Clip Studio preview lands at `preview`; an EPS preview is a TIFF beside it.
        Path extracted = Services::image().designPreview(source.url, folder);
        // A PNG isn't recorded here, because the existence check below looks for it at `preview`.
        // A result with another extension would be missed there, so its returned path is kept.
        if (extracted.extension() != ".png")
            picture = std::move(extracted);
    } else if (Services::officePDF().previewExtension(ext)) {
        fs::create_directories(folder);
        Services::officePDF().previewRender(source.url, preview, artPreviewSide, context.job.get());
    }
    if (!picture) {
        std::error_code ignored;
        // Also reached when the platform's render returned without making a file. The non-throwing
        // exists counts an error as absent, so that case ends in the embedded picture too.
        picture =
            fs::exists(preview, ignored) ? preview : Services::image().embeddedPicture(source.url, folder);
    }

    SourceInfo art = SourceInspector::inspect(*picture);
    art.family = FileFamily::image;
    // combine takes a span of sources, so the single picture is passed as a span of one.
    if (request.format() == F::pdf)
        Services::officePDF().combine(std::span<const SourceInfo>(&art, 1), request.target(), context);
    else
        Services::image().convert(art, 1, request.target(), request.format(), context);
}

// Last, every family has its own converter.
void convertByFamily(const Request& request) {
    // Code formats never get this far, because convert gives them to other routes first. Each case
    // below ends in a return or an exception.
    const SourceInfo& source = request.source;
    const ConversionContext& context = request.context;
    const OutputFormat format = request.format();
    const Path& target = request.target();

    switch (source.family) {
    case FileFamily::image:
        // Order matters: ASCII art and recognised text are settled before the page count. After
        // that, a source of three pages becomes one PDF or, for other formats, one file per
        // planned page, while a single picture takes the plain image conversion even for PDF.
        if (format == F::asciiArt)
            Services::image().creative(source, target, format, context);
        else if (format == F::txt)
            Services::officePDF().recognizeText(source, target, context);
        else if (source.pageCount >= 2 && format == F::pdf)
            Services::officePDF().combine(request.sourceOnly(), target, context);
        else if (source.pageCount >= 2)
            imagePages(request);
        else
            Services::image().convert(source, 1, target, format, context);
        return;
    case FileFamily::animation:
    case FileFamily::audio:
    case FileFamily::video:
        Services::media().convert(source, target, format, context);
        return;
    case FileFamily::pdf:
        // odg sits with the images, but the suite makes one editable drawing of the whole PDF.
        if (format.category() == Category::image && format != F::odg)
            Services::officePDF().renderPages(source, pageList(request.outputs), request.urls, format,
                                              context);
        else if (format == F::pdf)
            Services::officePDF().combine(request.sourceOnly(), target, context);
        else if (Services::officePDF().officeAvailable() &&
                 isOneOf(format, {F::docx, F::odt, F::pptx, F::odp, F::odg}))
            Services::officePDF().officeConvertPDF(source.url, format, target, context);
        else
            Services::officePDF().extractText(source, target, format, context);
        return;
    case FileFamily::document:
        // Audio and QR codes are made from plain text, so the document is read into a string
        // first; other formats convert from the file itself.
        if (format.category() == Category::audio || format == F::qrCode)
            Services::utility().fromText(Services::document().plainText(source.url), baseStem(source.url),
                                         target, format, context);
        else
            Services::document().convert(source, target, format, context);
        return;
    case FileFamily::ebook:
        Services::document().convert(source, target, format, context);
        return;
    case FileFamily::data:
        // Databases, contacts, calendars and translations are built from whatever the file reads as;
        // every other output needs a file inspection found sound.
        if (!isOneOf(format, {F::sqlite, F::vcf, F::ics, F::appleStrings, F::androidStrings, F::po}) &&
            source.problem)
            throw BakeError::document(*source.problem);
        Services::data().convert(source, target, format, context);
        return;
    case FileFamily::subtitle:
        Services::media().subtitleConvert(source, target, format, context);
        return;
    case FileFamily::model3D:
        Services::modelFont().modelConvert(source, target, format, context);
        return;
    case FileFamily::archive:
    case FileFamily::comic:
        Services::utility().archiveConvert(source, target, format, context);
        return;
    case FileFamily::font:
        // A PDF or PNG of a font is made by the image service; the remaining formats go to the
        // font converter.
        if (format == F::pdf || format == F::png)
            Services::image().creative(source, target, format, context);
        else
            Services::modelFont().fontConvert(source, target, format, context);
        return;
    case FileFamily::other:
    case FileFamily::encoded:
    case FileFamily::notebook:
    case FileFamily::drawing:
    case FileFamily::iwork:
        // An iWork file gets here when no earlier route took it, for example because its app isn't
        // installed.
        throw BakeError::invalid(request.name() + " can't be converted.");
    case FileFamily::spreadsheet:
        // sheetList rather than pageList: an output without a sheet number still needs an entry
        // beside its URL, and gets sheet 1.
        Services::officePDF().sheetsConvert(source, sheetList(request.outputs), request.urls, format,
                                            context);
        return;
    case FileFamily::presentation:
        Services::officePDF().slidesText(source.url, target, format, baseStem(source.url), context);
        return;
    case FileFamily::diskImage:
        // An ISO image unpacks like any archive; other disk images need the disk-image reader.
        if (!isOneOf(format, {F::dmg, F::iso}) && Platform::lowercasedExtension(source.url) == "iso")
            Services::utility().archiveConvert(source, target, format, context);
        else
            Services::utility().convert(source, target, format, context);
        return;
    case FileFamily::database:
        Services::records().convert(source, sheetList(request.outputs), request.urls, format, context);
        return;
    case FileFamily::contacts:
    case FileFamily::calendar:
        Services::data().convert(source, target, format, context);
        return;
    case FileFamily::geo:
        Services::geo().convert(source, target, format, context);
        return;
    case FileFamily::shortcut: {
        // The link is all that is converted from a shortcut, so a file without one is refused
        // here.
        const std::optional<std::string> link = Services::utility().shortcutLink(source.url);
        if (!link)
            throw BakeError::document(request.name() + " has no web address.");
        Services::utility().fromText(*link, baseStem(source.url), target, format, context);
        return;
    }
    case FileFamily::email:
        Services::document().emailConvert(source, target, format, context);
        return;
    case FileFamily::midi:
        Services::media().midi(source, target, format, context);
        return;
    case FileFamily::localization:
        // The source's extension is lowercased before the comparison, so a name in capitals is
        // refused as well.
        if (Platform::lowercasedExtension(source.url) == format.fileExtension())
            throw BakeError::invalid("That's already the file's format.");
        Services::data().localizationConvert(source, target, format, context);
        return;
    case FileFamily::mailbox:
        Services::utility().mailboxConvert(source, pageList(request.outputs), request.urls, format, context);
        return;
    case FileFamily::certificate:
        Services::utility().convert(source, target, format, context);
        return;
    case FileFamily::torrent:
        // The batch holds regular files only, so the size on disk is what reading would give.
        if (fs::file_size(source.url) > maxTorrentBytes)
            throw BakeError::document(request.name() + " is too large for a torrent file.");
        Services::utility().convert(source, target, format, context);
        return;
    case FileFamily::layeredArt:
        layeredArtwork(request);
        return;
    }
    // Reached only by a family value that no case above names, since each case returns or throws.
    throw BakeError::invalid(request.name() + " can't be converted.");
}

} // namespace

// Converts one source into its planned outputs, or throws. The order of the steps decides between
// converters able to make the same format, so moving a step changes which one wins. urls must not
// be empty, as its first entry is the target of the single-file routes.
void convert(const SourceInfo& given, std::span<const PlannedOutput> outputs, std::span<const Path> urls,
             const ConversionContext& context) {
    // Declared before the first conversion call, so that each later way out of this function
    // counts the units.
    const ProgressOnExit progress(context.job.get(), outputs.size());
    const OutputFormat format = context.options.format;
    const Path& target = urls.front();

    if (format == F::original) {
        if (!context.options.maxPixelSize)
            Platform::copyNewFile(given.url, target);
        else
            Services::image().convert(given, 1, target, originalResizeFormat(given), context);
        return;
    }

    // A contributed reader owns the files it claims, even where a family converter could make the format.
    if (Services::contributed().convert(given, outputs, urls, context))
        return;

    // A diagram's SVG is its drawing; for every other format a substitute file stands in for the source.
    if (format == F::svg &&
        Services::image().isDiagram(given.url, SourceInspector::header(given.url, 1024))) {
        StandIn::source(given, context, target);
        return;
    }
    // Kept in a local for the rest of the function: source and request refer to it, so it must
    // outlive both. Without a substitute the given source is used unchanged.
    const std::optional<SourceInfo> standIn = StandIn::source(given, context, std::nullopt);
    const SourceInfo& source = standIn ? *standIn : given;
    const Request request{source, outputs, urls, context};

    // Pages, Numbers and Keynote come first where they are installed, which is never the case here.
    if (isOneOf(format, {F::pagesDoc, F::numbersDoc, F::keynoteDoc})) {
        if (const auto app = installedApp(format.fileExtension())) {
            Services::officePDF().iWorkConvert(source.url, *app, format, target, context);
            return;
        }
    }
    // The extension looked up here is the source's, while the step above uses the format's: this
    // one opens an iWork document, that one writes one. Code formats are left for the steps below.
    if (source.family == FileFamily::iwork && format.category() != Category::code) {
        if (const auto app = installedApp(Platform::lowercasedExtension(source.url))) {
            Services::officePDF().iWorkConvert(source.url, *app, format, target, context);
            return;
        }
    }

    // Runs ahead of the office suite, so a format taken here never reaches the suite, even for an
    // office document.
    if (convertByFormat(request))
        return;

    // Goes on when the suite is absent or declines, for instance for a spreadsheet split into a
    // file per sheet, which convertByFamily then gives to sheetsConvert.
    if (source.office && Services::officePDF().officeAvailable() && format.category() != Category::code &&
        convertWithOffice(source, *source.office, outputs, urls, context))
        return;

    // Must come before the general code step, which would otherwise take Python too. A notebook's
    // other code formats are embedded like those of any family.
    if (source.family == FileFamily::notebook &&
        (format == F::python || format.category() != Category::code)) {
        Services::utility().convert(source, target, format, context);
        return;
    }
    if (format.category() == Category::code) {
        Services::utility().codeEmbed(source, target, format, context);
        return;
    }

    convertByFamily(request);
}

// Tells the batch whether this source may be converted on a worker thread. Two or more such
// sources in a row are converted in parallel; a false answer keeps the source on the batch's own
// thread.
bool convertsConcurrently(const SourceInfo& source, const BakeOptions& options) {
    // Single pictures the image library decodes, to formats it encodes: the route below is then the
    // image path alone, with no outside program, office suite or contributed reader.
    static constexpr std::string_view decoded[] = {"public.jpeg", "public.png", "public.tiff",
                                                   "org.webmproject.webp", "com.compuserve.gif"};
    const OutputFormat format = options.format;
    // An original qualifies only when it is to be resized and is a JPEG or PNG, the two types
    // originalResizeFormat accepts. A plain copy doesn't qualify.
    const bool resize = format == F::original && options.maxPixelSize &&
                        (source.imageType == "public.jpeg" || source.imageType == "public.png");
    if (!resize && !isOneOf(format, {F::jpeg, F::png, F::webp, F::tiff, F::gif}))
        return false;
    // imageType is tested for a value before it is dereferenced. Sources with two or more pages
    // are ruled out because convert sends them to combine or imagePages instead of the single
    // image conversion.
    if (source.family != FileFamily::image || source.problem || source.isVector || source.pageCount >= 2 ||
        !source.imageType || std::find(std::begin(decoded), std::end(decoded), *source.imageType) == std::end(decoded))
        return false;
    // A contributed reader that claims the source would be chosen by convert ahead of the image
    // path.
    return Services::contributed().reader(source) == nullptr;
}

// Returns when the source can become the format, otherwise throws the message for the user. Code
// formats are settled first, so a listed one passes even when inspection found a problem; decoded
// is the exception and must get past the problem check too.
void requireRoute(const SourceInfo& source, OutputFormat format) {
    const auto routes = source.routes();
    const bool isRoute = std::find(routes.begin(), routes.end(), format) != routes.end();
    const std::string name = source.url.filename().string();

    if (format.category() == Category::code && format != F::decoded && isRoute)
        return;
    if (source.problem)
        throw BakeError::invalid(*source.problem);
    // An image may become a PDF even if its routes don't list it. Being a route isn't enough: a
    // format this computer can't write gets its own message.
    if (isRoute || (format == F::pdf && source.family == FileFamily::image)) {
        if (format.isAvailable())
            return;
        throw BakeError::invalid(std::string(format.title()) + " output is not available on this computer.");
    }
    // Tested after the routes, so a file of unknown kind still passes for the formats its routes
    // list.
    if (source.family == FileFamily::other)
        throw BakeError::invalid(name + " isn't a format Calyxa can read. Use Original to copy it.");

    const std::string_view family = title(source.family);
    const std::string lower = Platform::lowercased(family);
    const bool vowel =
        !lower.empty() && std::string_view("aeio").find(lower.front()) != std::string_view::npos;
    const std::string article = vowel || family.starts_with("PDF") ? "an" : "a";
    throw BakeError::invalid(name + " is " + article + " " + std::string(family) + " and can't become " +
                             std::string(format.title()) + ".");
}

// Gives the format a resized original is written in, which is the source's own type: a JPEG stays
// a JPEG. An image with a known problem reports that problem first; types other than JPEG and PNG
// are refused with a hint to choose a format.
OutputFormat originalResizeFormat(const SourceInfo& source) {
    if (source.problem && source.family == FileFamily::image)
        throw BakeError::image(*source.problem);
    if (source.imageType == "public.jpeg")
        return F::jpeg;
    if (source.imageType == "public.png")
        return F::png;
    throw BakeError::image("Resizing Original supports PNG and JPEG files. Choose a format to convert " +
                           source.url.filename().string() + ".");
}

} // namespace KilnhouseCore::BakeEngine
