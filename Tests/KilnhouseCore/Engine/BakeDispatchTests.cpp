/*
 * Checks which converter the bake engine picks for a source and a requested format, and then how
 * the real image converter treats pixels. In the dispatch tests, recording fakes take the place of
 * the converter services and report to one shared recorder. A test builds a described source, runs
 * the engine and compares the recorded calls with the route it expects. The recorder and the
 * installed services are global, so the fixture resets both around each test, and table-driven
 * tests reset the recorder again between rows. The image converter tests install no fakes; they
 * write small pictures to a temporary folder and read the results back with libvips.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <vips/vips.h>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "Platform/Vips.h"
#include "TestSupport.h"

namespace BakeDispatchTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using F = OutputFormat;
using Family = FileFamily;
using Kind = OfficeEngine::Kind;
using TestSupport::TemporaryFolder;

namespace {

// What a fake converter was handed.
struct Call {
    // The service and operation joined by a dot, such as "pdf.render". The same string is the key
    // a test uses in the recorder's failures, so a spelling must match in the fake, the expected
    // list and the failure entry.
    std::string op;
    OutputFormat format = F::original;
    // For calls that take several sources this is the first one, and it stays empty for
    // utility.fromText, which gets text and no file.
    fs::path source;
    std::vector<fs::path> urls;
    std::vector<std::int64_t> pages;
    // What it holds depends on the operation: the office kind, the title of a slide text, the
    // number of combined sources, the preview size and file name, or the text and title joined by
    // " | ".
    std::string detail;
    // Taken for the first target before the fake writes anything, so it shows whether an earlier
    // step left a file there.
    bool targetExisted = false;
    // This and the pixel limit keep their defaults when a fake passes no context, as the preview,
    // plain text and embedded picture fakes do.
    OutputFormat contextFormat = F::original;
    std::optional<std::int64_t> contextMaxPixelSize;
    std::vector<Family> families; // of the sources a combining call was handed
};

// Every fake reports here; a test may make one operation fail or act on its call.
struct Recorder {
    std::vector<Call> calls;
    // Exceptions by operation name. They are held as exception_ptr so that a test can plant errors
    // of different types, such as a BakeError or a filesystem error.
    std::map<std::string, std::exception_ptr> failures;
    // Called while the operation is still under way, after it is recorded and before its files are
    // written. The cancellation test uses it to cancel the job from inside a page.
    std::function<void(const Call&)> onCall;
    // What the fake utility service answers when asked for the address in a web shortcut; unset
    // means the shortcut has none.
    std::optional<std::string> shortcutLink;
    // When false, the preview fake records its call without a target, so no file appears. This
    // imitates a desktop preview that yields nothing.
    bool previewWritesFile = true;

    // The order of steps matters. The target is checked before it is written, the call is stored
    // before the callback and the throw so that failing operations still show up in the list, and
    // the throw comes last so that a failing fake leaves a file behind.
    void record(Call call, const ConversionContext* context = nullptr) {
        if (!call.urls.empty()) {
            std::error_code ignored;
            // The error_code form keeps a file system problem from throwing here, where it would
            // look like a converter failure.
            call.targetExisted = fs::exists(call.urls.front(), ignored);
        }
        if (context) {
            call.contextFormat = context->options.format;
            call.contextMaxPixelSize = context->options.maxPixelSize;
        }
        // Stored as a copy, because the call is still needed below for the callback, the file
        // writing and the failure lookup.
        calls.push_back(call);
        if (onCall)
            onCall(call);
        // Like the real converters, a fake writes the files it is handed.
        for (const fs::path& url : call.urls)
            if (fs::exists(url.parent_path()))
                std::ofstream(url, std::ios::binary) << "made by " << call.op;
        // By now the targets are written, so a planted failure looks like a converter that stopped
        // halfway. The fallback test depends on this to see that the leftover file is removed
        // before the next converter starts.
        if (const auto failure = failures.find(call.op); failure != failures.end())
            std::rethrow_exception(failure->second);
    }
};

// One instance for the whole program, since the fakes are handed over to Services and the tests
// keep no pointer to them. Assigning a fresh Recorder{} clears calls, failures, callback and
// settings together.
Recorder& recorder() {
    static Recorder instance;
    return instance;
}

// Builds the part of a call that does not come from a context; record() adds the context values
// and the target check.
Call call(std::string op, OutputFormat format, const fs::path& source, std::vector<fs::path> urls,
          std::vector<std::int64_t> pages = {}, std::string detail = {}) {
    Call made;
    made.op = std::move(op);
    made.format = format;
    made.source = source;
    made.urls = std::move(urls);
    made.pages = std::move(pages);
    made.detail = std::move(detail);
    return made;
}

// Copies the targets out of the view the engine passes, because the recorded call is examined
// after the engine has returned.
std::vector<fs::path> paths(Targets targets) {
    return {targets.begin(), targets.end()};
}
std::vector<std::int64_t> numbers(Pages pages) {
    return {pages.begin(), pages.end()};
}

// Describes a call that merges several sources into one target. With three frames it records the
// first frame as source, "3" as detail and three families. An empty list gives an empty source
// path instead of reading a front element that isn't there. The format starts as original, and the
// callers overwrite it from the context.
Call combining(std::string op, std::span<const SourceInfo> sources, const fs::path& target) {
    Call made = call(std::move(op), F::original, sources.empty() ? fs::path() : sources.front().url, {target},
                     {}, std::to_string(sources.size()));
    for (const SourceInfo& source : sources)
        made.families.push_back(source.family);
    return made;
}

struct FakeData : DataServices {
    void convert(const SourceInfo& s, const Path& t, OutputFormat f, const ConversionContext& c) override {
        recorder().record(call("data.convert", f, s.url, {t}), &c);
    }
    void generateTypes(const SourceInfo& s, const Path& t, OutputFormat f,
                       const ConversionContext& c) override {
        recorder().record(call("data.types", f, s.url, {t}), &c);
    }
    void localizationConvert(const SourceInfo& s, const Path& t, OutputFormat f,
                             const ConversionContext& c) override {
        recorder().record(call("data.localization", f, s.url, {t}), &c);
    }
};

struct FakeImage : ImageServices {
    void convert(const SourceInfo& s, std::int64_t page, const Path& t, OutputFormat f,
                 const ConversionContext& c) override {
        Call made = call("image.convert", f, s.url, {t}, {page});
        // The family is kept even for a single source, so that the layered artwork test can see
        // that the converter was handed a plain image and not the artwork itself.
        made.families = {s.family};
        recorder().record(made, &c);
    }
    void creative(const SourceInfo& s, const Path& t, OutputFormat f, const ConversionContext& c) override {
        recorder().record(call("image.creative", f, s.url, {t}), &c);
    }
    // Clip Studio previews are PNG files, EPS previews TIFF files, both named after the source.
    Path designPreview(const Path& path, const Path& folder) override {
        const Path preview = folder / path.stem().concat(path.extension() == ".clip" ? ".png" : ".tiff");
        // The folder must exist before record() runs, since record() skips targets whose parent
        // folder is missing. Without this the preview would be reported but not written.
        fs::create_directories(folder);
        recorder().record(call("image.designPreview", F::original, path, {preview}));
        return preview;
    }
    Path embeddedPicture(const Path& path, const Path& folder) override {
        // A fixed name unlike any source name in the tests, so a later call that reads
        // "embedded.jpg" must have come through this route.
        const Path picture = folder / "embedded.jpg";
        fs::create_directories(folder);
        recorder().record(call("image.embeddedPicture", F::original, path, {picture}));
        return picture;
    }
};

struct FakeDocument : DocumentServices {
    void convert(const SourceInfo& s, const Path& t, OutputFormat f, const ConversionContext& c) override {
        recorder().record(call("document.convert", f, s.url, {t}), &c);
    }
    void emailConvert(const SourceInfo& s, const Path& t, OutputFormat f,
                      const ConversionContext& c) override {
        recorder().record(call("document.email", f, s.url, {t}), &c);
    }
    std::string plainText(const Path& path) override {
        // There is no target, so nothing is written. The result goes back as a string, which lets
        // a test follow it into the next call: "note.txt" yields "words of note.txt", and that
        // turns up in the detail of utility.fromText.
        recorder().record(call("document.plainText", F::txt, path, {}));
        return "words of " + path.filename().string();
    }
};

struct FakeOfficePDF : OfficePDFServices {
    void combine(std::span<const SourceInfo> s, const Path& t, const ConversionContext& c) override {
        Call made = combining("pdf.combine", s, t);
        // This operation has no format parameter, so the recorded format is the one in the context
        // options.
        made.format = c.options.format;
        recorder().record(made, &c);
    }
    void searchablePDF(std::span<const SourceInfo> s, const Path& t, const ConversionContext& c) override {
        Call made = combining("pdf.searchable", s, t);
        made.format = c.options.format;
        recorder().record(made, &c);
    }
    void renderPages(const SourceInfo& s, Pages p, Targets t, OutputFormat f,
                     const ConversionContext& c) override {
        recorder().record(call("pdf.render", f, s.url, paths(t), numbers(p)), &c);
    }
    void extractText(const SourceInfo& s, const Path& t, OutputFormat f,
                     const ConversionContext& c) override {
        recorder().record(call("pdf.text", f, s.url, {t}), &c);
    }
    void officeConvert(const Path& s, Kind kind, OutputFormat f, const Path& t,
                       const ConversionContext& c) override {
        // The kind is recorded by its raw value, which is why the route table expects "text" for a
        // word-processing file opened by the suite.
        recorder().record(call("office.convert", f, s, {t}, {}, std::string(OfficeEngine::rawValue(kind))),
                          &c);
    }
    void officeConvertPDF(const Path& s, OutputFormat f, const Path& t, const ConversionContext& c) override {
        recorder().record(call("office.pdf", f, s, {t}), &c);
    }
    void slidesText(const Path& deck, const Path& t, OutputFormat f, const std::string& title,
                    const ConversionContext& c) override {
        recorder().record(call("office.slidesText", f, deck, {t}, {}, title), &c);
    }
    void iWorkConvert(const Path& s, IWorkBridge::App, OutputFormat f, const Path& t,
                      const ConversionContext& c) override {
        recorder().record(call("iwork.convert", f, s, {t}), &c);
    }
    void previewRender(const Path& s, const Path& t, std::int64_t size, BakeJob*) override {
        // Read before recording, as it decides whether the call carries a target at all. An empty
        // target list makes record() write no file, while the detail still holds the size and file
        // name asked for, for example "4096 photo.png".
        const bool writes = recorder().previewWritesFile;
        recorder().record(call("preview.render", F::png, s, writes ? std::vector{t} : std::vector<fs::path>{},
                               {}, std::to_string(size) + " " + t.filename().string()));
    }
    void sheetsConvert(const SourceInfo& s, Pages p, Targets t, OutputFormat f,
                       const ConversionContext& c) override {
        recorder().record(call("pdf.sheets", f, s.url, paths(t), numbers(p)), &c);
    }
    void pdfTool(const SourceInfo& s, Pages p, Targets t, OutputFormat f,
                 const ConversionContext& c) override {
        recorder().record(call("pdf.tool", f, s.url, paths(t), numbers(p)), &c);
    }
    void recognizeText(const SourceInfo& s, const Path& t, const ConversionContext& c) override {
        recorder().record(call("pdf.ocr", F::txt, s.url, {t}), &c);
    }
};

struct FakeMedia : MediaServices {
    void slideshow(std::span<const SourceInfo> s, const Path& t, const ConversionContext& c) override {
        Call made = combining("media.slideshow", s, t);
        made.format = c.options.format;
        recorder().record(made, &c);
    }
    void convert(const SourceInfo& s, const Path& t, OutputFormat f, const ConversionContext& c) override {
        recorder().record(call("media.convert", f, s.url, {t}), &c);
    }
    void midi(const SourceInfo& s, const Path& t, OutputFormat f, const ConversionContext& c) override {
        recorder().record(call("media.midi", f, s.url, {t}), &c);
    }
    void subtitleConvert(const SourceInfo& s, const Path& t, OutputFormat f,
                         const ConversionContext& c) override {
        recorder().record(call("media.subtitles", f, s.url, {t}), &c);
    }
};

struct FakeRecords : RecordServices {
    void convert(const SourceInfo& s, Pages p, Targets t, OutputFormat f,
                 const ConversionContext& c) override {
        recorder().record(call("records.convert", f, s.url, paths(t), numbers(p)), &c);
    }
};

struct FakeGeo : GeoServices {
    void convert(const SourceInfo& s, const Path& t, OutputFormat f, const ConversionContext& c) override {
        recorder().record(call("geo.convert", f, s.url, {t}), &c);
    }
};

struct FakeModelFont : ModelFontServices {
    void modelConvert(const SourceInfo& s, const Path& t, OutputFormat f,
                      const ConversionContext& c) override {
        recorder().record(call("model.convert", f, s.url, {t}), &c);
    }
    void fontConvert(const SourceInfo& s, const Path& t, OutputFormat f,
                     const ConversionContext& c) override {
        recorder().record(call("font.convert", f, s.url, {t}), &c);
    }
};

struct FakeUtility : UtilityServices {
    void archiveConvert(const SourceInfo& s, const Path& t, OutputFormat f,
                        const ConversionContext& c) override {
        recorder().record(call("utility.archive", f, s.url, {t}), &c);
    }
    void codeEmbed(const SourceInfo& s, const Path& t, OutputFormat f, const ConversionContext& c) override {
        recorder().record(call("utility.code", f, s.url, {t}), &c);
    }
    void convert(const SourceInfo& s, const Path& t, OutputFormat f, const ConversionContext& c) override {
        recorder().record(call("utility.convert", f, s.url, {t}), &c);
    }
    void fromText(const std::string& text, const std::string& title, const Path& t, OutputFormat f,
                  const ConversionContext& c) override {
        // The text is joined with the title, so one comparison covers both: "words of note.txt |
        // note" shows that the document's words arrived and that the title is the file name
        // without its extension.
        recorder().record(call("utility.fromText", f, {}, {t}, {}, text + " | " + title), &c);
    }
    void mailboxConvert(const SourceInfo& s, Pages p, Targets t, OutputFormat f,
                        const ConversionContext& c) override {
        recorder().record(call("utility.mailbox", f, s.url, paths(t), numbers(p)), &c);
    }
    // Answers without recording, so looking up the address does not appear in the list of
    // operations and a web link shows just utility.fromText.
    std::optional<std::string> shortcutLink(const Path&) override { return recorder().shortcutLink; }
};

// Replaces each service the engine can dispatch to. A service left out here would run its real
// converter on files that hold only placeholder text.
void installFakes() {
    Services::install(std::make_unique<FakeData>());
    Services::install(std::make_unique<FakeImage>());
    Services::install(std::make_unique<FakeDocument>());
    Services::install(std::make_unique<FakeOfficePDF>());
    Services::install(std::make_unique<FakeMedia>());
    Services::install(std::make_unique<FakeRecords>());
    Services::install(std::make_unique<FakeGeo>());
    Services::install(std::make_unique<FakeModelFont>());
    Services::install(std::make_unique<FakeUtility>());
}

// Each pointer is empty but typed, because the type is what tells one service from another; a bare
// nullptr would not say which service is meant.
void restoreDefaults() {
    Services::install(std::unique_ptr<DataServices>{});
    Services::install(std::unique_ptr<ImageServices>{});
    Services::install(std::unique_ptr<DocumentServices>{});
    Services::install(std::unique_ptr<OfficePDFServices>{});
    Services::install(std::unique_ptr<MediaServices>{});
    Services::install(std::unique_ptr<RecordServices>{});
    Services::install(std::unique_ptr<GeoServices>{});
    Services::install(std::unique_ptr<ModelFontServices>{});
    Services::install(std::unique_ptr<UtilityServices>{});
}

// A source as inspection would describe it; the file is written with `content`.
struct Source {
    // The tables fill this struct by position, so the order of the fields is part of how every row
    // reads. In {Family::pdf, "r.pdf", {}, false, 5} the empty braces mean no office kind, false
    // means the suite isn't required, and 5 is the page count.
    Family family;
    std::string name;
    std::optional<Kind> office = std::nullopt;
    bool needsOffice = false;
    std::int64_t pageCount = 0;
    std::optional<std::string> problem = std::nullopt;
    std::string content = "content";
    std::uintmax_t size = 0; // grown sparsely to this size when set
};

using OutputPages = std::vector<std::optional<std::int64_t>>;
// A single output that isn't tied to a page, the usual request for formats that take the whole
// source at once.
const OutputPages one = {std::nullopt};

// The helper fixed to BakeError, so a test can run a lambda and compare the sentence of the error
// it throws in one expectation.
const auto sentenceOf = &TestSupport::sentenceOf<BakeError>;

// A machine with neither FFmpeg nor the office suite unless a test adds them, whatever is installed
// on the computer running the tests, and with every converter replaced by a recording fake.
class BakeDispatch : public ::testing::Test {
  protected:
    // The recorder is cleared first because it outlives every test. The two folders must exist
    // before the engine runs: the fakes write only into existing folders, targets are placed in
    // Files, and Work is the scratch folder named by the context.
    void SetUp() override {
        recorder() = Recorder{};
        installFakes();
        fs::create_directories(folder / "Files");
        fs::create_directories(folder / "Work");
    }
    // Services are global, so fakes left installed would reach the image converter tests, which
    // need the real ones. Clearing the recorder also drops callbacks that refer to the finished
    // test.
    void TearDown() override {
        restoreDefaults();
        recorder() = Recorder{};
    }

    // Writes the file and then overwrites the inspected fields with those of the spec. The route
    // therefore follows the family, kind, page count and problem a row states, and not what
    // inspection would make of a file that holds just the word "content".
    SourceInfo make(const Source& spec) const {
        const fs::path url = folder.write(fs::path("In") / spec.name, spec.content);
        // Zero means the file keeps the size of its content. Otherwise it is stretched to an exact
        // byte count, which lets the torrent rows reach 64 MiB without building that much data in
        // memory.
        if (spec.size)
            fs::resize_file(url, spec.size);
        SourceInfo source(url);
        source.family = spec.family;
        source.office = spec.office;
        source.needsOffice = spec.needsOffice;
        source.pageCount = spec.pageCount;
        source.problem = spec.problem;
        return source;
    }

    // The names depend only on the position, so a test can call this again with the same count to
    // learn where the outputs went. targets(2) gives out-0 and out-1 in Files. The files
    // themselves are not created.
    std::vector<fs::path> targets(std::size_t count) const {
        std::vector<fs::path> urls;
        for (std::size_t index = 0; index < count; ++index)
            urls.push_back(folder / "Files" / ("out-" + std::to_string(index)));
        return urls;
    }

    // Every context shares the fixture's current job. A test that swaps the job for its own must
    // do so before it calls this.
    ConversionContext context(OutputFormat format) const {
        ConversionContext made{BakeOptions{}, job, folder / "Work"};
        made.options.format = format;
        return made;
    }

    // Plans one output per entry in the page list and pairs it by position with a target. For the
    // pages {2, 4}, page 2 goes to out-0 and page 4 to out-1.
    void run(const SourceInfo& source, const OutputPages& pages, const ConversionContext& ctx) const {
        std::vector<PlannedOutput> outputs;
        for (const auto& page : pages)
            outputs.push_back(PlannedOutput{0, page, "out"});
        const std::vector<fs::path> urls = targets(outputs.size());
        BakeEngine::convert(source, outputs, urls, ctx);
    }

    // Names in the order the calls were made, so comparing this list checks both the route and its
    // sequence, including that no further converter ran.
    std::vector<std::string> ops() const {
        std::vector<std::string> names;
        for (const Call& made : recorder().calls)
            names.push_back(made.op);
        return names;
    }

    TemporaryFolder folder;
    TestSupport::BareMachine machine;
    // Held by the fixture so that a test can cancel it while a bake runs or replace it with one
    // that reports progress.
    std::shared_ptr<BakeJob> job = std::make_shared<BakeJob>();
};

// One source and format with the calls they must cause. For slides as pictures, the pages {1, 3}
// lead to office.convert and then pdf.render, and the last call must get output positions 0 and 1
// and pages 1 and 3. Where a converter runs once per page, as with a three-page image, the last
// call has just position 2 and page 3.
struct RouteRow {
    const char* label;
    Source source;
    OutputFormat format;
    bool officeSuite;
    OutputPages pages;
    std::vector<std::string> ops;        // every converter call, in order
    std::vector<std::size_t> urls;       // the last call's targets, as output positions
    // Empty when the converter takes no pages. It can be shorter than the targets: splitting a PDF
    // with pages {1, none, 3} passes three targets but only pages 1 and 3. Spreadsheets and
    // databases instead turn a missing page into 1, so {2, none} becomes {2, 1}.
    std::vector<std::int64_t> callPages; // the last call's pages or sheets
    std::string detail = {};             // the last call's text, title or office kind, when it matters
};

// Walks the engine's decisions in the order of the row groups: formats that decide the route
// alone, the office suite step, notebooks and code, then the source family. Several rows come in
// pairs that differ in one condition, such as RTF with and without the suite, or a one-page and a
// three-page image as PDF. When a route is added or moved, such a pair shows which side of the
// condition changed.
TEST_F(BakeDispatch, EachBranchReachesItsConverter) {
    // clang-format off
    const RouteRow rows[] = {
        // The format switch.
        {"audio as png draws a waveform", {Family::audio, "song.mp3"}, F::png, false, one,
         {"media.convert"}, {0}, {}},
        {"comic as pdf", {Family::comic, "issue.cbz"}, F::pdf, false, one, {"pdf.tool"}, {0}, {}},
        {"image as mp4 is a slideshow of itself", {Family::image, "a.png"}, F::mp4, false, one,
         {"media.slideshow"}, {0}, {}},
        {"audio as mov", {Family::audio, "song.mp3"}, F::mov, false, one, {"media.convert"}, {0}, {}},
        {"video as srt", {Family::video, "film.mkv"}, F::srt, false, one, {"media.convert"}, {0}, {}},
        {"pdf as svg, page by page", {Family::pdf, "r.pdf", {}, false, 5}, F::svg, false, {2, 4},
         {"pdf.tool"}, {0, 1}, {2, 4}},
        {"image as svg is wrapped", {Family::image, "a.png"}, F::svg, false, one,
         {"image.creative"}, {0}, {}},
        {"searchable pdf", {Family::image, "scan.png"}, F::searchablePDF, false, one,
         {"pdf.searchable"}, {0}, {}},
        {"metadata", {Family::video, "film.mkv"}, F::metadata, false, one, {"media.convert"}, {0}, {}},
        {"frames", {Family::animation, "a.gif"}, F::frames, false, one, {"media.convert"}, {0}, {}},
        {"morse", {Family::document, "note.txt"}, F::morse, false, one, {"utility.convert"}, {0}, {}},
        {"barcode of the plain text", {Family::document, "note.txt"}, F::barcode, false, one,
         {"document.plainText", "utility.fromText"}, {0}, {}, "words of note.txt | note"},
        {"ringtone", {Family::audio, "song.mp3"}, F::m4r, false, one, {"media.convert"}, {0}, {}},
        {"animated png", {Family::video, "film.mkv"}, F::apng, false, one, {"media.convert"}, {0}, {}},
        {"comic book", {Family::pdf, "r.pdf"}, F::cbz, false, one, {"pdf.tool"}, {0}, {}},
        {"smaller pdf", {Family::pdf, "r.pdf"}, F::smallerPDF, false, one, {"pdf.tool"}, {0}, {}},
        {"split pdf skips outputs without a page", {Family::pdf, "r.pdf", {}, false, 5}, F::splitPDF, false,
         {1, std::nullopt, 3}, {"pdf.tool"}, {0, 1, 2}, {1, 3}},
        {"type declarations", {Family::data, "d.json"}, F::tsTypes, false, one, {"data.types"}, {0}, {}},
        {"code picture", {Family::document, "main.c"}, F::codeImage, false, one, {"image.creative"}, {0}, {}},
        {"photoshop layers", {Family::image, "art.psd"}, F::layers, false, one, {"image.creative"}, {0}, {}},
        {"a failed condition goes on", {Family::document, "note.txt"}, F::png, false, one,
         {"document.convert"}, {0}, {}},
        // iWork applications are never installed here.
        {"pages output without Pages", {Family::document, "letter.docx", Kind::text}, F::pagesDoc, false, one,
         {"document.convert"}, {0}, {}},
        // The office step.
        {"office-preferred format with the suite", {Family::document, "letter.docx", Kind::text}, F::rtf,
         true, one, {"office.convert"}, {0}, {}, "text"},
        {"the same without the suite", {Family::document, "letter.docx", Kind::text}, F::rtf, false, one,
         {"document.convert"}, {0}, {}},
        {"no filter leaves it to the family", {Family::document, "letter.docx", Kind::text}, F::md, true, one,
         {"document.convert"}, {0}, {}},
        {"a suite-only document, not preferred", {Family::document, "old.wpd", Kind::text, true}, F::txt,
         true, one, {"office.convert"}, {0}, {}, "text"},
        {"slides as pictures go through one pdf", {Family::presentation, "deck.pptx", Kind::slides, false, 3},
         F::png, true, {1, 3}, {"office.convert", "pdf.render"}, {0, 1}, {1, 3}},
        {"slides as svg skip that path", {Family::presentation, "deck.pptx", Kind::slides, false, 3}, F::svg,
         true, one, {"office.slidesText"}, {0}, {}, "deck"},
        {"slides only the suite opens become text through a deck",
         {Family::presentation, "old.sdd", Kind::slides, true}, F::md, true, one,
         {"office.convert", "office.slidesText"}, {0}, {}, "old"},
        {"code formats never reach the suite", {Family::document, "letter.docx", Kind::text}, F::base64, true,
         one, {"utility.code"}, {0}, {}},
        // Notebooks and code.
        {"notebook as python", {Family::notebook, "nb.ipynb"}, F::python, false, one,
         {"utility.convert"}, {0}, {}},
        {"notebook as html", {Family::notebook, "nb.ipynb"}, F::html, false, one,
         {"utility.convert"}, {0}, {}},
        {"notebook as other code", {Family::notebook, "nb.ipynb"}, F::java, false, one,
         {"utility.code"}, {0}, {}},
        {"code of an image", {Family::image, "a.png"}, F::hex, false, one, {"utility.code"}, {0}, {}},
        // The family switch.
        {"image as ascii art", {Family::image, "a.png"}, F::asciiArt, false, one,
         {"image.creative"}, {0}, {}},
        {"image as text is recognised", {Family::image, "a.png"}, F::txt, false, one, {"pdf.ocr"}, {0}, {}},
        {"multi-page image as one pdf", {Family::image, "a.tiff", {}, false, 3}, F::pdf, false, one,
         {"pdf.combine"}, {0}, {}},
        {"one-page image as pdf", {Family::image, "a.png", {}, false, 1}, F::pdf, false, one,
         {"image.convert"}, {0}, {1}},
        {"multi-page image, page by page", {Family::image, "a.tiff", {}, false, 3}, F::png, false, {1, 2, 3},
         {"image.convert", "image.convert", "image.convert"}, {2}, {3}},
        {"animation", {Family::animation, "a.gif"}, F::mp4, false, one, {"media.convert"}, {0}, {}},
        {"video", {Family::video, "film.mkv"}, F::webm, false, one, {"media.convert"}, {0}, {}},
        {"pdf pages as pictures", {Family::pdf, "r.pdf", {}, false, 4}, F::jpeg, false, {1, 4},
         {"pdf.render"}, {0, 1}, {1, 4}},
        {"pdf as pdf", {Family::pdf, "r.pdf"}, F::pdf, false, one, {"pdf.combine"}, {0}, {}},
        {"pdf to docx with the suite", {Family::pdf, "r.pdf"}, F::docx, true, one, {"office.pdf"}, {0}, {}},
        {"pdf to one drawing with the suite", {Family::pdf, "r.pdf", {}, false, 3}, F::odg, true, one, {"office.pdf"},
         {0}, {}},
        {"pdf to docx without it", {Family::pdf, "r.pdf"}, F::docx, false, one, {"pdf.text"}, {0}, {}},
        {"pdf to text", {Family::pdf, "r.pdf"}, F::txt, true, one, {"pdf.text"}, {0}, {}},
        {"document read aloud", {Family::document, "note.txt"}, F::mp3, false, one,
         {"document.plainText", "utility.fromText"}, {0}, {}, "words of note.txt | note"},
        {"document as qr code", {Family::document, "note.txt"}, F::qrCode, false, one,
         {"document.plainText", "utility.fromText"}, {0}, {}, "words of note.txt | note"},
        {"document", {Family::document, "note.txt"}, F::html, false, one, {"document.convert"}, {0}, {}},
        {"e-book", {Family::ebook, "b.epub"}, F::txt, false, one, {"document.convert"}, {0}, {}},
        {"data", {Family::data, "d.json"}, F::yaml, false, one, {"data.convert"}, {0}, {}},
        {"data with a problem still makes a database", {Family::data, "d.csv", {}, false, 0, "Bad table."},
         F::sqlite, false, one, {"data.convert"}, {0}, {}},
        {"subtitles", {Family::subtitle, "s.srt"}, F::vtt, false, one, {"media.subtitles"}, {0}, {}},
        {"3D model", {Family::model3D, "m.obj"}, F::stl, false, one, {"model.convert"}, {0}, {}},
        {"archive", {Family::archive, "a.zip"}, F::tar, false, one, {"utility.archive"}, {0}, {}},
        {"comic as an archive", {Family::comic, "issue.cbz"}, F::zip, false, one,
         {"utility.archive"}, {0}, {}},
        {"font specimen", {Family::font, "f.ttf"}, F::png, false, one, {"image.creative"}, {0}, {}},
        {"font", {Family::font, "f.ttf"}, F::woff2, false, one, {"font.convert"}, {0}, {}},
        {"spreadsheet sheets, the first when unpaged", {Family::spreadsheet, "s.xlsx"}, F::csv, false,
         {2, std::nullopt}, {"pdf.sheets"}, {0, 1}, {2, 1}},
        {"presentation text", {Family::presentation, "deck.pptx"}, F::md, false, one,
         {"office.slidesText"}, {0}, {}, "deck"},
        {"iso unpacked", {Family::diskImage, "disc.ISO"}, F::zip, false, one, {"utility.archive"}, {0}, {}},
        {"dmg unpacked by the disk-image reader", {Family::diskImage, "app.dmg"}, F::zip, false, one,
         {"utility.convert"}, {0}, {}},
        {"iso as iso", {Family::diskImage, "disc.iso"}, F::iso, false, one, {"utility.convert"}, {0}, {}},
        {"database tables", {Family::database, "db.sqlite"}, F::csv, false, {3, std::nullopt},
         {"records.convert"}, {0, 1}, {3, 1}},
        {"contacts", {Family::contacts, "c.vcf"}, F::csv, false, one, {"data.convert"}, {0}, {}},
        {"calendar", {Family::calendar, "c.ics"}, F::json, false, one, {"data.convert"}, {0}, {}},
        {"map", {Family::geo, "t.gpx"}, F::kml, false, one, {"geo.convert"}, {0}, {}},
        {"email", {Family::email, "m.eml"}, F::pdf, false, one, {"document.email"}, {0}, {}},
        {"midi", {Family::midi, "tune.mid"}, F::wav, false, one, {"media.midi"}, {0}, {}},
        {"translation", {Family::localization, "app.po"}, F::appleStrings, false, one,
         {"data.localization"}, {0}, {}},
        {"mailbox messages", {Family::mailbox, "box.mbox"}, F::eml, false, {1, 2}, {"utility.mailbox"},
         {0, 1}, {1, 2}},
        {"certificate", {Family::certificate, "c.pem"}, F::der, false, one, {"utility.convert"}, {0}, {}},
        {"torrent of exactly the limit", {Family::torrent, "t.torrent", {}, false, 0, {}, "d", 67108864},
         F::json, false, one, {"utility.convert"}, {0}, {}},
    };
    // clang-format on
    for (const RouteRow& row : rows) {
        SCOPED_TRACE(row.label);
        // Calls pile up in the shared recorder, so without a reset the second row would also see
        // those of the first.
        recorder() = Recorder{};
        // Set for every row, true or false, because the machine keeps the setting from the row
        // before.
        machine.setOfficeSuite(row.officeSuite);
        const SourceInfo source = make(row.source);
        ASSERT_NO_THROW(run(source, row.pages, context(row.format)));
        // An assertion and not an expectation, since the next line takes the last call and that
        // would be undefined on an empty list. Each row names at least one operation.
        ASSERT_EQ(ops(), row.ops);
        const Call& last = recorder().calls.back();
        std::vector<fs::path> urls;
        // Turns output positions into the paths run() used; the page count must be passed again so
        // that every position exists.
        for (std::size_t index : row.urls)
            urls.push_back(targets(row.pages.size())[index]);
        EXPECT_EQ(last.urls, urls);
        EXPECT_EQ(last.pages, row.callPages);
        EXPECT_EQ(last.format, row.format);
        // Checked just where a row gives a detail. Some fakes fill it regardless, for instance the
        // slideshow of one image records "1", and those rows leave it out.
        if (!row.detail.empty()) {
            EXPECT_EQ(last.detail, row.detail);
        }
        // The fakes have written out-0 and its neighbours, and the next row uses the same names.
        // The folder is created again because the fakes skip targets without a parent folder.
        fs::remove_all(folder / "Files");
        fs::create_directories(folder / "Files");
    }
}

// The address found in the shortcut becomes the text of the output and the file name without
// extension becomes its title, so "site.url" gives "site".
TEST_F(BakeDispatch, WebLinksCarryTheirAddress) {
    recorder().shortcutLink = "https://example.org/";
    run(make({Family::shortcut, "site.url"}), one, context(F::webloc));
    ASSERT_EQ(ops(), std::vector<std::string>{"utility.fromText"});
    EXPECT_EQ(recorder().calls[0].detail, "https://example.org/ | site");
}

// The error must match in kind as well as in wording, because the same type of exception carries
// all of these cases.
struct FailureRow {
    const char* label;
    Source source;
    OutputFormat format;
    BakeError::Kind kind;
    std::string sentence;
};

// These refusals come from the engine itself, so no converter may have been called. The torrent
// limit is 67,108,864 bytes, or 64 MiB: the route table accepts exactly that size, and one byte
// more is refused here. The PDF of 2,500 pages fails because no page range narrows it; the video
// test below takes a file of the same length with the range 1-3.
TEST_F(BakeDispatch, FailuresOfItsOwn) {
    // clang-format off
    const FailureRow rows[] = {
        {"other", {Family::other, "blob.xyz"}, F::pdf, BakeError::Kind::invalid,
         "blob.xyz can't be converted."},
        {"encoded", {Family::encoded, "a.b64"}, F::pdf, BakeError::Kind::invalid,
         "a.b64 can't be converted."},
        {"drawing", {Family::drawing, "d.dxf"}, F::png, BakeError::Kind::invalid,
         "d.dxf can't be converted."},
        {"iwork", {Family::iwork, "Report.pages"}, F::pdf, BakeError::Kind::invalid,
         "Report.pages can't be converted."},
        {"translation to its own format", {Family::localization, "Localizable.strings"}, F::appleStrings,
         BakeError::Kind::invalid, "That's already the file's format."},
        {"the extension is compared lower-cased", {Family::localization, "App.STRINGS"}, F::appleStrings,
         BakeError::Kind::invalid, "That's already the file's format."},
        {"web link without an address", {Family::shortcut, "site.url"}, F::webloc, BakeError::Kind::document,
         "site.url has no web address."},
        {"torrent over the limit", {Family::torrent, "big.torrent", {}, false, 0, {}, "d", 67108865}, F::json,
         BakeError::Kind::document, "big.torrent is too large for a torrent file."},
        {"data with a problem", {Family::data, "d.csv", {}, false, 0, "Row 3 has too many fields."}, F::json,
         BakeError::Kind::document, "Row 3 has too many fields."},
        {"too many pdf pages for a video", {Family::pdf, "long.pdf", {}, false, 2500}, F::mp4,
         BakeError::Kind::invalid, "Choose up to 2,000 pages to make a video."},
    };
    // clang-format on
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.label);
        recorder() = Recorder{};
        const SourceInfo source = make(row.source);
        try {
            run(source, one, context(row.format));
            // Records the failure without leaving the test, so the remaining rows are still tried.
            ADD_FAILURE() << "no error";
        } catch (const BakeError& error) {
            EXPECT_EQ(error.kind(), row.kind);
            EXPECT_EQ(error.errorDescription(), row.sentence);
        }
        EXPECT_TRUE(recorder().calls.empty());
    }
}

// The planted error hits the first of three pages. Its kind and sentence must arrive as the
// converter made them, without being wrapped or replaced.
TEST_F(BakeDispatch, ConverterErrorsPassUnchanged) {
    recorder().failures["image.convert"] =
        std::make_exception_ptr(BakeError::image("Could not decode a.tiff."));
    try {
        run(make({Family::image, "a.tiff", {}, false, 3}), {1, 2, 3}, context(F::png));
        FAIL() << "no error";
    } catch (const BakeError& error) {
        EXPECT_EQ(error.kind(), BakeError::Kind::image);
        EXPECT_EQ(error.errorDescription(), "Could not decode a.tiff.");
    }
    // The first failure ends the walk; no second route is tried.
    EXPECT_EQ(ops(), std::vector<std::string>{"image.convert"});
}

// The suite's converter fails in every row. If the document family has its own way to the format,
// the engine goes on to it and the bake succeeds. It must pass the error on if only the suite can
// read the file, or if the user cancelled, since a fallback would then carry on with work that was
// called off.
TEST_F(BakeDispatch, FailedSuiteRunFallsBackOnlyWhenTheSystemCanMakeTheFormat) {
    struct Row {
        const char* label;
        Source source;
        OutputFormat format;
        std::exception_ptr failure;
        std::vector<std::string> ops;
        std::optional<BakeError::Kind> kind; // none: the fallback converter made it
        std::string sentence;
    };
    const auto suiteFailed = std::make_exception_ptr(BakeError::document("The office suite stopped."));
    // An error that is not a BakeError, used to show that falling back does not depend on the
    // exception type. If the engine let it through, the handler below would not catch it and the
    // test would fail.
    const auto fileError = std::make_exception_ptr(
        fs::filesystem_error("no space", std::make_error_code(std::errc::no_space_on_device)));
    // clang-format off
    const Row rows[] = {
        {"native format falls back", {Family::document, "letter.docx", Kind::text}, F::rtf, suiteFailed,
         {"office.convert", "document.convert"}, std::nullopt, ""},
        {"any error falls back", {Family::document, "letter.docx", Kind::text}, F::pdf, fileError,
         {"office.convert", "document.convert"}, std::nullopt, ""},
        {"a file only the suite reads reports the error", {Family::document, "old.wpd", Kind::text, true},
         F::rtf, suiteFailed, {"office.convert"}, BakeError::Kind::document, "The office suite stopped."},
        {"cancellation is never a reason to fall back", {Family::document, "letter.docx", Kind::text}, F::rtf,
         std::make_exception_ptr(BakeError::cancelled()), {"office.convert"}, BakeError::Kind::cancelled,
         "Cancelled. No files were saved."},
    };
    // clang-format on
    machine.setOfficeSuite(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        recorder() = Recorder{};
        // Planted after the reset, which would otherwise wipe it.
        recorder().failures["office.convert"] = row.failure;
        const SourceInfo source = make(row.source);
        // Stays empty when nothing is thrown, which is what the rows with a successful fallback
        // expect; the sentence stays empty in the same way.
        std::optional<BakeError::Kind> kind;
        std::string sentence;
        try {
            run(source, one, context(row.format));
        } catch (const BakeError& error) {
            kind = error.kind();
            sentence = error.errorDescription();
        }
        EXPECT_EQ(ops(), row.ops);
        EXPECT_EQ(kind, row.kind);
        EXPECT_EQ(sentence, row.sentence);
        if (!row.kind) {
            // The suite's half-made file was gone before the system's converter started.
            EXPECT_FALSE(recorder().calls.back().targetExisted);
        }
        // The fake suite and the fallback both write out-0. A file left from this row would make
        // the next row's target seem to exist already.
        fs::remove_all(folder / "Files");
        fs::create_directories(folder / "Files");
    }
}

// Three pages cost a single run of the suite: it makes one PDF in the work folder, and one render
// call then draws all the pages from it. The intermediate file must stay out of Files, which holds
// just the outputs.
TEST_F(BakeDispatch, SlidesBecomePicturesThroughOnePDFInTheWorkFolder) {
    machine.setOfficeSuite(true);
    run(make({Family::presentation, "deck.pptx", Kind::slides, false, 3}), {1, 2, 3}, context(F::png));
    ASSERT_EQ(ops(), (std::vector<std::string>{"office.convert", "pdf.render"}));
    const fs::path slides = recorder().calls[0].urls.front();
    EXPECT_EQ(slides.parent_path(), folder / "Work");
    EXPECT_TRUE(slides.filename().string().ends_with("-slides.pdf"));
    EXPECT_EQ(recorder().calls[0].format, F::pdf);
    // Ties the two steps together: the renderer reads the PDF the suite has just written, not the
    // original presentation.
    EXPECT_EQ(recorder().calls[1].source, slides);
}

// The slide text reader can't open this source itself, so the suite first turns it into a PPTX in
// the work folder and the text is taken from that. The recorded format of the first call is
// therefore PPTX, although the user asked for text.
TEST_F(BakeDispatch, SuiteOnlySlidesBecomeTextThroughADeck) {
    machine.setOfficeSuite(true);
    run(make({Family::presentation, "old.sdd", Kind::slides, true}), one, context(F::txt));
    ASSERT_EQ(ops(), (std::vector<std::string>{"office.convert", "office.slidesText"}));
    const fs::path deck = recorder().calls[0].urls.front();
    EXPECT_EQ(deck.parent_path(), folder / "Work");
    EXPECT_TRUE(deck.filename().string().ends_with("-deck.pptx"));
    EXPECT_EQ(recorder().calls[0].format, F::pptx);
    EXPECT_EQ(recorder().calls[1].source, deck);
}

// A PDF becomes a video in two steps: the chosen pages are rendered as PNG frames, then the frames
// are joined as a slideshow. Frame names come from the page number, padded to at least four
// digits, so page 1 is 0001.png and page 12345 is 12345.png. A document with an unknown page count
// of 0 and no range still gives page 1.
TEST_F(BakeDispatch, PDFPagesBecomeAVideoOfNumberedFrames) {
    struct Row {
        std::int64_t pageCount;
        std::string range;
        std::vector<std::int64_t> pages;
        std::vector<std::string> frames;
    };
    const Row rows[] = {
        {2500, "1-3", {1, 2, 3}, {"0001.png", "0002.png", "0003.png"}},
        {20000, "12345", {12345}, {"12345.png"}},
        {0, "", {1}, {"0001.png"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.range);
        recorder() = Recorder{};
        ConversionContext ctx = context(F::mp4);
        // The range is applied before the page limit is checked, so 1-3 of a 2,500-page file
        // counts as three pages.
        ctx.options.pageRange = row.range;
        ctx.options.maxPixelSize = 640;
        run(make({Family::pdf, "r.pdf", {}, false, row.pageCount}), one, ctx);
        ASSERT_EQ(ops(), (std::vector<std::string>{"pdf.render", "media.slideshow"}));
        const Call& render = recorder().calls[0];
        EXPECT_EQ(render.pages, row.pages);
        EXPECT_EQ(render.format, F::png);
        EXPECT_EQ(render.contextFormat, F::png);
        // The user's limit of 640 is taken out for rendering and appears again in the slideshow
        // call below, so the size is applied once, to the video, and not to the frames as well.
        EXPECT_EQ(render.contextMaxPixelSize, std::nullopt);
        std::vector<std::string> names;
        for (const fs::path& frame : render.urls) {
            // Frames get a folder of their own inside the work folder, as plain numbers would
            // collide if two sources were baked into the same place.
            EXPECT_EQ(frame.parent_path().parent_path(), folder / "Work");
            EXPECT_TRUE(frame.parent_path().filename().string().ends_with("-pages"));
            names.push_back(frame.filename().string());
        }
        EXPECT_EQ(names, row.frames);
        const Call& slideshow = recorder().calls[1];
        EXPECT_EQ(slideshow.urls, targets(1));
        // Each frame is passed on as an image source, one per page, whatever the family of the
        // document they came from.
        EXPECT_EQ(slideshow.families, std::vector<Family>(row.pages.size(), Family::image));
        EXPECT_EQ(slideshow.source, render.urls.front());
        EXPECT_EQ(slideshow.contextMaxPixelSize, 640);
    }
}

// Layered artwork has no converter of its own here; the engine looks for a picture of it and
// converts that. Clip Studio and EPS files have a preview reader, some other formats go through
// the desktop's preview, and the picture embedded in the file is the last resort. The fourth row
// shows the step from one to the next: the preview is tried, no file appears, and embedded.jpg is
// used.
TEST_F(BakeDispatch, LayeredArtworkFindsItsPicture) {
    struct Row {
        const char* label;
        Source source;
        OutputFormat format;
        bool previewWritesFile;
        std::vector<std::string> ops;
        std::string picture; // the file the last call converts
    };
    // The length is given explicitly: four header bytes and eleven characters make 15. The space
    // after the last escape also matters, because the b of "binary" is a hex digit and would
    // otherwise be read as part of it.
    const std::string eps("\xC5\xD0\xD3\xC6 binary eps", 15);
    // clang-format off
    const Row rows[] = {
        {"clip studio preview", {Family::layeredArt, "sketch.clip", {}, false, 0, {}, "CSFCHUNK and more"},
         F::png, true, {"image.designPreview", "image.convert"}, "sketch.png"},
        {"eps preview as pdf", {Family::layeredArt, "poster.eps", {}, false, 0, {}, eps}, F::pdf, true,
         {"image.designPreview", "pdf.combine"}, "poster.tiff"},
        {"desktop preview", {Family::layeredArt, "photo.afphoto"}, F::jpeg, true,
         {"preview.render", "image.convert"}, "photo.png"},
        {"desktop preview missing", {Family::layeredArt, "photo.afphoto"}, F::jpeg, false,
         {"preview.render", "image.embeddedPicture", "image.convert"}, "embedded.jpg"},
        {"no preview at all", {Family::layeredArt, "art.xyzart"}, F::png, true,
         {"image.embeddedPicture", "image.convert"}, "embedded.jpg"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        recorder() = Recorder{};
        // Must follow the reset, which turns this back to true.
        recorder().previewWritesFile = row.previewWritesFile;
        run(make(row.source), one, context(row.format));
        ASSERT_EQ(ops(), row.ops);
        const Call& last = recorder().calls.back();
        // The last call has to read the picture that was found, not the artwork. The checks below
        // also place that picture in a folder of its own under the work folder.
        EXPECT_EQ(last.source.filename(), row.picture);
        EXPECT_TRUE(last.source.parent_path().filename().string().ends_with("-art"));
        EXPECT_EQ(last.source.parent_path().parent_path(), folder / "Work");
        // The family changes from layered art to image on the way. Otherwise the picture would be
        // treated as artwork again.
        EXPECT_EQ(last.families, std::vector<Family>{Family::image});
        EXPECT_EQ(last.urls, targets(1));
        if (row.ops.front() == "preview.render") {
            EXPECT_EQ(recorder().calls.front().detail, "4096 photo.png");
        }
    }
}

// Each planned output is worth an equal share of the progress, so four pages report 0.25, 0.5,
// 0.75 and 1.0. The reports must be the same when the first page fails: the outputs that were not
// made are counted too, so a failed source can't leave the total short of the end.
TEST_F(BakeDispatch, ProgressCountsEveryPlannedOutputHoweverItEnds) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "throws at the first page" : "returns");
        recorder() = Recorder{};
        std::vector<double> reports;
        // Replaces the fixture's job before context() is called below, since the context takes
        // whichever job is current.
        job = std::make_shared<BakeJob>([&reports](double value) { reports.push_back(value); });
        job->start(4);
        // Drops whatever starting the job may have reported, so that the list holds just the steps
        // of the conversion.
        reports.clear();
        if (fails)
            recorder().failures["image.convert"] =
                std::make_exception_ptr(BakeError::image("Could not decode a.tiff."));
        const SourceInfo source = make({Family::image, "a.tiff", {}, false, 4});
        if (fails)
            EXPECT_THROW(run(source, {1, 2, 3, 4}, context(F::png)), BakeError);
        else
            EXPECT_NO_THROW(run(source, {1, 2, 3, 4}, context(F::png)));
        EXPECT_EQ(reports, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    }
}

// The job is cancelled while the first page is being made. That page is still finished and
// written, and the check before the second page stops the walk. The engine leaves the first file
// in place at this level, which the last two expectations show.
TEST_F(BakeDispatch, CancellingStopsImagePagesBeforeTheNextPage) {
    recorder().onCall = [this](const Call&) { job->cancel(); };
    try {
        run(make({Family::image, "a.tiff", {}, false, 3}), {1, 2, 3}, context(F::png));
        FAIL() << "no error";
    } catch (const BakeError& error) {
        EXPECT_TRUE(error.isCancelled());
    }
    EXPECT_EQ(ops(), std::vector<std::string>{"image.convert"});
    EXPECT_TRUE(fs::exists(targets(3)[0]));
    EXPECT_FALSE(fs::exists(targets(3)[1]));
}

TEST_F(BakeDispatch, OriginalIsCopiedByteForByte) {
    std::string bytes;
    // Since 7 and 256 share no factor, the values run through all 256 bytes before repeating. Zero
    // bytes and line endings are among them, so a copy that treated the file as text would be
    // noticed.
    for (int value = 0; value < 70000; ++value)
        bytes.push_back(static_cast<char>(value * 7 % 256));
    // A copy needs no converter, whatever the family, even for a file inspection found fault with.
    const SourceInfo source = make({Family::other, "blob.bin", {}, false, 0, "Not readable.", bytes});
    run(source, one, context(F::original));
    EXPECT_EQ(TestSupport::readFile(targets(1)[0]), bytes);
    EXPECT_TRUE(recorder().calls.empty());
}

// The target's name is the first one run() will use. The copy must fail with a file system error
// and leave the existing content alone, even though the engine was told to write there.
TEST_F(BakeDispatch, OriginalNeverReplacesAFile) {
    const fs::path target = folder.write("Files/out-0", "already here");
    EXPECT_THROW(run(make({Family::image, "a.png"}), one, context(F::original)), fs::filesystem_error);
    EXPECT_EQ(TestSupport::readFile(target), "already here");
}

// A pixel limit turns Original from a plain copy into a conversion to the source's own format.
// That format is taken from the image type, and just PNG and JPEG qualify; HEIC is refused with a
// hint before any converter is called.
TEST_F(BakeDispatch, ResizedOriginalKeepsItsFormat) {
    struct Row {
        std::string name;
        std::optional<std::string> imageType;
        std::optional<F> format;
        std::string sentence;
    };
    const Row rows[] = {
        {"a.png", "public.png", F::png, ""},
        {"a.jpg", "public.jpeg", F::jpeg, ""},
        {"photo.heic", "public.heic", std::nullopt,
         "Resizing Original supports PNG and JPEG files. Choose a format to convert photo.heic."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        recorder() = Recorder{};
        SourceInfo source = make({Family::image, row.name});
        source.imageType = row.imageType;
        ConversionContext ctx = context(F::original);
        ctx.options.maxPixelSize = 100;
        if (!row.format) {
            EXPECT_EQ(sentenceOf([&] { run(source, one, ctx); }), row.sentence);
            EXPECT_TRUE(recorder().calls.empty());
            continue;
        }
        run(source, one, ctx);
        ASSERT_EQ(ops(), std::vector<std::string>{"image.convert"});
        EXPECT_EQ(recorder().calls[0].format, *row.format);
        // A source without pages is converted as page 1.
        EXPECT_EQ(recorder().calls[0].pages, std::vector<std::int64_t>{1});
    }
}

// Calls the format decision directly. A problem is reported ahead of the format check for images,
// while an animation with a problem and a PNG type still gives PNG. A missing type is refused in
// the same words as an unsupported one.
TEST_F(BakeDispatch, OriginalResizeFormat) {
    struct Row {
        const char* label;
        Family family;
        std::optional<std::string> imageType;
        std::optional<std::string> problem;
        std::optional<F> format;
        std::string sentence;
    };
    const std::string refused =
        "Resizing Original supports PNG and JPEG files. Choose a format to convert x.img.";
    const Row rows[] = {
        {"png", Family::image, "public.png", std::nullopt, F::png, ""},
        {"jpeg", Family::image, "public.jpeg", std::nullopt, F::jpeg, ""},
        {"gif", Family::image, "com.compuserve.gif", std::nullopt, std::nullopt, refused},
        {"no type", Family::pdf, std::nullopt, std::nullopt, std::nullopt, refused},
        {"image with a problem", Family::image, "public.png", "x.img is damaged.", std::nullopt,
         "x.img is damaged."},
        {"a problem counts only for images", Family::animation, "public.png", "Too many frames.", F::png, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // No file is written for this path, so the answer has to come from the fields set below.
        SourceInfo source("/nowhere/x.img");
        source.family = row.family;
        source.imageType = row.imageType;
        source.problem = row.problem;
        if (row.format) {
            EXPECT_EQ(BakeEngine::originalResizeFormat(source), *row.format);
            continue;
        }
        try {
            BakeEngine::originalResizeFormat(source);
            ADD_FAILURE() << "no error";
        } catch (const BakeError& error) {
            EXPECT_EQ(error.kind(), BakeError::Kind::image);
            EXPECT_EQ(error.errorDescription(), row.sentence);
        }
    }
}

// Claims JPEG as the one writable type. This makes the answer for TIFF the same on every computer,
// whatever the installed image library can write.
struct JpegWriter : ImageServices {
    std::unordered_set<std::string> writableTypeIdentifiers() override { return {"public.jpeg"}; }
};

// The check must let a possible pair through silently and otherwise explain the refusal. The rows
// show which reason wins: a damaged image is refused with its own problem, except when its raw
// bytes are turned into code. A known route that lacks a helper or writer is called unavailable on
// this computer, and a pair without a route names both formats. PDF output of an image passes
// although the writer below offers only JPEG.
TEST_F(BakeDispatch, RequireRouteSentences) {
    struct Row {
        const char* label;
        Source source;
        OutputFormat format;
        std::string sentence; // empty: the source can become the format
    };
    const std::string damaged = "a.png is damaged.";
    // clang-format off
    const Row rows[] = {
        {"a route", {Family::document, "note.txt"}, F::html, ""},
        {"an image can always become pdf", {Family::image, "a.png"}, F::pdf, ""},
        {"a writable image format", {Family::image, "a.png"}, F::jpeg, ""},
        {"code despite a problem", {Family::image, "a.png", {}, false, 0, damaged}, F::base64, ""},
        {"decoding is refused with the problem", {Family::image, "a.png", {}, false, 0, damaged}, F::decoded,
         damaged},
        {"a problem", {Family::image, "a.png", {}, false, 0, damaged}, F::png, damaged},
        {"a route that needs a missing helper", {Family::audio, "song.mp3"}, F::mp3,
         "MP3 output is not available on this computer."},
        {"an image format the writer lacks", {Family::image, "a.png"}, F::tiff,
         "TIFF output is not available on this computer."},
        {"other files", {Family::other, "blob.xyz"}, F::pdf,
         "blob.xyz isn't a format Calyxa can read. Use Original to copy it."},
        {"PDF takes an", {Family::pdf, "report.pdf"}, F::mp3, "report.pdf is an PDF and can't become MP3."},
        {"MIDI takes a", {Family::midi, "tune.mid"}, F::docx,
         "tune.mid is a MIDI file and can't become Word (.docx)."},
        {"a vowel takes an", {Family::ebook, "b.epub"}, F::stl, "b.epub is an e-book and can't become STL."},
        {"iWork takes an", {Family::iwork, "Report.pages"}, F::pdf,
         "Report.pages is an iWork document and can't become PDF."},
        {"a consonant takes a", {Family::document, "note.txt"}, F::stl,
         "note.txt is a document and can't become STL."},
    };
    // clang-format on
    Services::install(std::make_unique<JpegWriter>());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The sources are real files, but the fields set from the row decide the outcome, as in
        // the dispatch tests.
        const SourceInfo source = make(row.source);
        if (row.sentence.empty()) {
            EXPECT_NO_THROW(BakeEngine::requireRoute(source, row.format));
            continue;
        }
        try {
            BakeEngine::requireRoute(source, row.format);
            ADD_FAILURE() << "no error";
        } catch (const BakeError& error) {
            EXPECT_EQ(error.kind(), BakeError::Kind::invalid);
            EXPECT_EQ(error.errorDescription(), row.sentence);
        }
    }
}

// --- The raster path, on real pictures ---

struct Unref {
    // Lets unique_ptr drop the reference a libvips call handed out. unique_ptr skips the deleter
    // when it holds null, so a failed load needs no special case.
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// Gives an empty pointer when the file can't be read, and callers assert on it before using the
// image.
Image load(const fs::path& path) {
    Platform::ensureVips();
    Image image(vips_image_new_from_file(path.c_str(), nullptr));
    // libvips collects messages in a buffer shared by the whole process, so a failed load here
    // would otherwise show up in the text of a later error.
    vips_error_clear();
    return image;
}

// libvips notes which loader read the file. This tells the real format of an output, where the
// extension would only repeat the requested name. The result is empty when the note is missing.
std::string loaderOf(VipsImage* image) {
    const char* loader = nullptr;
    return vips_image_get_string(image, "vips-loader", &loader) == 0 && loader ? loader : "";
}

// Reads the band values of one point, or gives an empty list on failure. Callers compare the
// length first, so a failed read can't pass as a match.
std::vector<double> pixel(VipsImage* image, int x, int y) {
    double* values = nullptr;
    int count = 0;
    if (vips_getpoint(image, &values, &count, x, y, nullptr) != 0)
        return {};
    std::vector<double> result(values, values + count);
    // libvips allocates the array and leaves it to the caller, so it is freed once the values are
    // copied.
    g_free(values);
    return result;
}

// A 300 × 200 picture: fully transparent black with alpha, and recorded as turned (orientation 6).
void writeFixture(const fs::path& path, int bands, int orientation) {
    // The assertions in this helper need it to return void, and a failing one ends just the
    // helper. With four bands every value is zero, alpha included, which makes the picture fully
    // transparent; with three it is plain black.
    Platform::ensureVips();
    VipsImage* black = nullptr;
    ASSERT_EQ(vips_black(&black, 300, 200, "bands", bands, nullptr), 0);
    Image image(black);
    VipsImage* copied = nullptr;
    ASSERT_EQ(vips_copy(image.get(), &copied, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
    // Releasing the previous image here is fine because a libvips result keeps its own reference
    // to its input.
    image.reset(copied);
    VipsImage* cast = nullptr;
    ASSERT_EQ(vips_cast_uchar(image.get(), &cast, nullptr), 0);
    image.reset(cast);
    // Orientation 1 means upright, so there is nothing to record for it.
    if (orientation != 1)
        vips_image_set_int(image.get(), "orientation", orientation);
    ASSERT_EQ(vips_image_write_to_file(image.get(), path.c_str(), nullptr), 0);
}

// The size and type are stated by the caller, not measured. The refusal test uses this to claim
// 12,000 × 9,000 pixels for a small text file.
SourceInfo picture(const fs::path& path, std::int64_t width, std::int64_t height, const char* type) {
    SourceInfo source(path);
    source.family = FileFamily::image;
    source.pixelWidth = width;
    source.pixelHeight = height;
    source.imageType = type;
    return source;
}

class ImageConverterTest : public ::testing::Test {
  protected:
    // The fixture installs no fakes, so a conversion with this context runs the real image code.
    ConversionContext context(OutputFormat format, std::optional<std::int64_t> maxPixelSize) const {
        ConversionContext made{BakeOptions{}, std::make_shared<BakeJob>(), folder / "Work"};
        made.options.format = format;
        made.options.maxPixelSize = maxPixelSize;
        return made;
    }
    TemporaryFolder folder;
};

// Goes through the engine with the format Original, so it covers both the choice of the format and
// the resizing.
TEST_F(ImageConverterTest, ResizedOriginalFitsTheLimitAndNeverGrows) {
    if (!TestSupport::hasProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Row {
        const char* name;
        const char* type;
        std::optional<std::int64_t> limit;
        int width, height;
        const char* loader;
    };
    // The longer side is brought down to the limit and the other follows in proportion: 300 × 200
    // within 100 gives 200 × 100 / 300 = 66.7, rounded to 67. Within 1000 the picture keeps its
    // 300 × 200.
    const Row rows[] = {
        {"red.png", "public.png", 100, 100, 67, "pngload"},
        {"red.jpg", "public.jpeg", 100, 100, 67, "jpegload"},
        {"red.png", "public.png", 150, 150, 100, "pngload"},
        {"red.jpg", "public.jpeg", 1000, 300, 200, "jpegload"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " within " + std::to_string(*row.limit));
        const fs::path input = folder / row.name;
        // Some rows share an input, so it is generated the first time and used again after that.
        if (!fs::exists(input)) {
            ASSERT_TRUE(TestSupport::makeWithFFmpeg(
                input, {"-f", "lavfi", "-i", "color=red:s=300x200", "-frames:v", "1"}));
        }
        // The limit is part of the name, as red.png and red.jpg each appear twice and an output
        // may not replace a file.
        const fs::path output = folder / ("out-" + std::to_string(*row.limit) + "-" + row.name);
        ConversionContext ctx = context(F::original, row.limit);
        BakeEngine::convert(picture(input, 300, 200, row.type),
                            std::vector<PlannedOutput>{{0, std::nullopt, "o"}}, std::vector<fs::path>{output},
                            ctx);
        const Image image = load(output);
        ASSERT_TRUE(image);
        EXPECT_EQ(vips_image_get_width(image.get()), row.width);
        EXPECT_EQ(vips_image_get_height(image.get()), row.height);
        EXPECT_EQ(loaderOf(image.get()), row.loader);
    }
}

// JPEG has no alpha channel, so transparent pixels must be laid on white; otherwise the black
// stored under them would show. PNG keeps its four bands and the zeros in them.
TEST_F(ImageConverterTest, TransparencyBecomesWhiteOnlyInJPEG) {
    const fs::path input = folder / "clear.png";
    writeFixture(input, 4, 1);
    struct Row {
        OutputFormat format;
        int bands;
        std::vector<double> corner;
    };
    const Row rows[] = {
        {F::jpeg, 3, {255, 255, 255}},
        {F::png, 4, {0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format.rawValue());
        const fs::path output = folder / ("out." + std::string(row.format.fileExtension()));
        ImageConverter::convert(picture(input, 300, 200, "public.png"), 1, output, row.format,
                                context(row.format, std::nullopt));
        const Image image = load(output);
        ASSERT_TRUE(image);
        EXPECT_EQ(vips_image_get_bands(image.get()), row.bands);
        const std::vector<double> corner = pixel(image.get(), 0, 0);
        // Guards the loop below, which reads both lists with one index, and catches a failed pixel
        // read, which comes back empty.
        ASSERT_EQ(corner.size(), row.corner.size());
        for (std::size_t band = 0; band < corner.size(); ++band)
            EXPECT_NEAR(corner[band], row.corner[band], 2); // JPEG may be off by a little
    }
}

// Orientation 6 stands for a quarter turn, so the stored 300 × 200 picture is really 200 × 300.
// Within a limit of 150 that becomes 100 × 150. Without the turn the result would be 150 × 100, so
// the two sizes also prove that the turn was applied.
TEST_F(ImageConverterTest, TurnsUprightAndStripsMetadata) {
    const fs::path input = folder / "turned.jpg";
    writeFixture(input, 3, 6);
    const Image fixture = load(input);
    int recorded = 1;
    // Makes sure the input really carries the orientation, since the test would say nothing about
    // turning if the writer had dropped it.
    ASSERT_EQ(vips_image_get_int(fixture.get(), "orientation", &recorded), 0);
    ASSERT_EQ(recorded, 6);

    const fs::path output = folder / "upright.jpg";
    ImageConverter::convert(picture(input, 300, 200, "public.jpeg"), 1, output, F::jpeg,
                            context(F::jpeg, 150));
    const Image image = load(output);
    ASSERT_TRUE(image);
    EXPECT_EQ(vips_image_get_width(image.get()), 100);
    EXPECT_EQ(vips_image_get_height(image.get()), 150);
    EXPECT_EQ(vips_image_get_typeof(image.get(), "exif-data"), 0u);
    // A type of 0 means the field is absent. A leftover orientation would make viewers turn the
    // already upright picture once more.
    EXPECT_EQ(vips_image_get_typeof(image.get(), "orientation"), 0u);
}

// Noise hardly compresses, so its file size reacts strongly to the quality setting. The quality
// runs on a scale up to 1.0, and the file at 1.0 must be more than three times as large as the one
// at 0.1.
TEST_F(ImageConverterTest, QualityFollowsTheOptions) {
    const fs::path input = folder / "noise.png";
    Platform::ensureVips();
    VipsImage* noise = nullptr;
    ASSERT_EQ(vips_gaussnoise(&noise, 200, 200, "mean", 128.0, "sigma", 60.0, nullptr), 0);
    Image image(noise);
    VipsImage* cast = nullptr;
    // The noise is computed as floating point around 128 and some values fall outside 0 to 255;
    // the cast clips them to 8-bit pixels that PNG can store.
    ASSERT_EQ(vips_cast_uchar(image.get(), &cast, nullptr), 0);
    image.reset(cast);
    ASSERT_EQ(vips_image_write_to_file(image.get(), input.c_str(), nullptr), 0);

    std::vector<std::uintmax_t> sizes;
    for (const double quality : {0.1, 1.0}) {
        ConversionContext ctx = context(F::jpeg, std::nullopt);
        ctx.options.jpegQuality = quality;
        // Uses the number of finished files as the name, giving q0.jpg and q1.jpg.
        const fs::path output = folder / ("q" + std::to_string(sizes.size()) + ".jpg");
        ImageConverter::convert(picture(input, 200, 200, "public.png"), 1, output, F::jpeg, ctx);
        sizes.push_back(fs::file_size(output));
    }
    EXPECT_LT(sizes[0] * 3, sizes[1]);
}

// The input is text, so any attempt to decode it would end in "Could not decode big.png." The
// other sentences therefore prove that their checks come first. At 12,000 × 9,000 the picture has
// 108 megapixels and is refused despite a resize limit. Exactly 100 megapixels passes that check
// but then needs a limit, as 10,000 is above 8,192 on a side. A size of 0 × 0 is refused like one
// that is too large.
TEST_F(ImageConverterTest, RefusalsBeforeAnyPixelIsRead) {
    struct Row {
        const char* label;
        std::int64_t width, height;
        std::optional<std::int64_t> limit;
        OutputFormat format;
        std::optional<std::string> problem;
        std::string sentence;
    };
    const Row rows[] = {
        {"a problem", 300, 200, std::nullopt, F::png, "big.png is damaged.", "big.png is damaged."},
        {"above 100 megapixels", 12000, 9000, 2000, F::png, std::nullopt,
         "big.png exceeds the 100 megapixel image limit."},
        {"no size", 0, 0, 2000, F::png, std::nullopt, "big.png exceeds the 100 megapixel image limit."},
        {"exactly 100 megapixels still needs a limit", 10000, 10000, std::nullopt, F::png, std::nullopt,
         "Choose a resize limit to convert images larger than 8192 pixels on a side."},
        {"not a picture", 300, 200, std::nullopt, F::png, std::nullopt, "Could not decode big.png."},
    };
    const fs::path input = folder.write("big.png", "just some text, no picture");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SourceInfo source = picture(input, row.width, row.height, "public.png");
        source.problem = row.problem;
        const fs::path output = folder / "out.png";
        EXPECT_EQ(sentenceOf([&] {
                      ImageConverter::convert(source, 1, output, row.format, context(row.format, row.limit));
                  }),
                  row.sentence);
        // A refusal must not leave an empty or partial file, including in the last row, where the
        // converter gets as far as decoding.
        EXPECT_FALSE(fs::exists(output));
    }
}

// The converter itself refuses an existing target, so the rule holds even when it is called
// without the engine. The old content has to survive the attempt.
TEST_F(ImageConverterTest, NeverReplacesAFile) {
    const fs::path input = folder / "clear.png";
    writeFixture(input, 4, 1);
    const fs::path output = folder.write("taken.png", "mine");
    EXPECT_EQ(sentenceOf([&] {
                  ImageConverter::convert(picture(input, 300, 200, "public.png"), 1, output, F::png,
                                          context(F::png, std::nullopt));
              }),
              "Could not create taken.png.");
    EXPECT_EQ(TestSupport::readFile(output), "mine");
}

// A diagram counts as an image, but the image converter can't read its format, so the engine first
// draws it as an SVG.
TEST_F(BakeDispatch, DiagramsAreConvertedThroughTheirDrawing) {
    const std::string scene =
        R"({"type":"excalidraw","elements":[{"type":"rectangle","width":10,"height":10}]})";
    fs::create_directories(folder / "Work");
    const SourceInfo board = make({Family::image, "Board.excalidraw", {}, false, 0, {}, scene});

    run(board, one, context(F::png));
    ASSERT_EQ(ops(), std::vector<std::string>{"image.convert"});
    // The converter is handed the drawing from the work folder instead of the diagram. It keeps
    // the source's base name, so Board.excalidraw arrives as Board.svg.
    const fs::path standIn = recorder().calls[0].source;
    EXPECT_EQ(standIn.filename(), "Board.svg");
    EXPECT_TRUE(standIn.parent_path().filename().string().ends_with("-diagram"));

    // Asked for as SVG, the drawing is the output; no converter is involved.
    recorder() = Recorder{};
    run(board, one, context(F::svg));
    EXPECT_TRUE(recorder().calls.empty());
    EXPECT_TRUE(TestSupport::readFile(targets(1)[0]).starts_with("<svg "));

    recorder() = Recorder{};
    // The markup is cut off before its closing tags. The error has to come from reading the
    // diagram, before an image converter is called.
    const SourceInfo broken = make({Family::image, "Broken.drawio", {}, false, 0, {}, "<mxfile><diagram>"});
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { run(broken, one, context(F::png)); }),
              "Broken.drawio isn't a readable draw.io diagram.");
    EXPECT_TRUE(recorder().calls.empty());
}

} // namespace

} // namespace BakeDispatchTestsFile
