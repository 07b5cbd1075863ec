/*
 * Carries one selection of files from loading through inspection, format choice and planning to a
 * finished batch or its undo. State changes on the main thread; slow work runs on background
 * threads with copies of its inputs and posts a closure back. Two counters guard against late
 * results: one for loads, covering inspection and preview, and one for plans. A load leads to
 * inspection, inspection to a plan, and a batch starts only from a plan without an error. While a
 * batch runs, loading, planning and undo are refused. The setters store values and signal; they
 * don't start a new plan themselves.
 */
#include "Kilnhouse/Shell/KilnModel.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QMetaObject>
#include <QMimeDatabase>
#include <QPixmap>
#include <QPointer>
#include <QScreen>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <system_error>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ExportPublisher.h"
#include "Platform/Failure.h"
#include "Platform/Places.h"
#include "Platform/Vips.h"

namespace fs = std::filesystem;

namespace Kilnhouse {

using KilnhouseCore::BakeError;
using KilnhouseCore::BakeJob;
using KilnhouseCore::BakeOptions;
using KilnhouseCore::FileFamily;
using KilnhouseCore::OutputFormat;
using KilnhouseCore::PlannedOutput;
using KilnhouseCore::SourceInfo;
namespace BakeEngine = KilnhouseCore::BakeEngine;
namespace ExportPublisher = KilnhouseCore::ExportPublisher;

namespace {

using Clock = std::chrono::steady_clock;
using Category = OutputFormat::Category;

constexpr std::array<FileFamily, 3> resizableFamilies{FileFamily::image, FileFamily::video,
                                                      FileFamily::animation};
// Serves two decisions: refreshPlan turns combining on for photos going to one of these, and
// picksFrameRate offers a frame rate for them.
constexpr std::array<OutputFormat::Case, 2> videoSlideshowFormats{OutputFormat::mp4, OutputFormat::mov};
constexpr std::array<OutputFormat::Case, 2> animationFormats{OutputFormat::gif, OutputFormat::webp};
// The thumbnail's size in points; the screen's scale makes it pixels.
constexpr int thumbnailPoints = 140;

template <class List, class Value> bool contains(const List& list, const Value& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Writes the field and says whether it changed. Doubles count as changed when either is not a number.
template <class T> bool change(T& field, T value) {
    if (field == value)
        return false;
    field = std::move(value);
    return true;
}

// Absolute, without "." and ".." components, and without a trailing separator, so that one file
// reached two ways is one input.
fs::path standardized(const fs::path& file) {
    std::error_code ignored;
    // Apart from the current folder this works on the text alone: /home/u/./pics/../a/ becomes
    // /home/u/a/ and then /home/u/a. Links aren't resolved, so two links to one file remain two
    // inputs.
    fs::path path = fs::absolute(file, ignored).lexically_normal();
    // The second test spares the root folder, which has no file name either but no shorter form.
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    return path;
}

// Both directions go through QFile's file name encoding, so qtPath and stdPath agree on how bytes
// and text correspond.
QString qtPath(const fs::path& file) {
    return QFile::decodeName(file.c_str());
}

fs::path stdPath(const QString& file) {
    return fs::path(QFile::encodeName(file).toStdString());
}

// Results go back to the main thread through the application object: the model may be gone by then,
// and each receiver checks its own weak reference.
void postToMain(std::function<void()> work) {
    // Without an application object there is no event loop to deliver to, and the result is
    // dropped.
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    // The queued connection defers the work even when the caller is already on the main thread, so
    // a result is never applied inside the call that started it.
    QMetaObject::invokeMethod(
        application, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

// Read on the main thread before the preview work starts, and handed to the worker as a number. A
// run without a screen gets 2.
qreal screenScale() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return 2;
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 2;
}

// A picture of the file when the image reader knows its type; null otherwise.
QImage thumbnail(const fs::path& file, qreal scale) {
    QImageReader reader(qtPath(file));
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // At scale 2 the side is 280 pixels, so a 4000 by 3000 picture is fitted to 280 by 210. A
    // picture already within the square is read as it is, never enlarged, and so is one whose size
    // the reader can't tell.
    const int side = static_cast<int>(thumbnailPoints * scale);
    if (!size.isValid() || (size.width() <= side && size.height() <= side))
        return reader.read();
    const QSize fitted = size.scaled(side, side, Qt::KeepAspectRatio);
    // Scaling while reading mangles 1-bit and palette pictures, which are small whole: those are read
    // at their size and scaled from full colour.
    const QImage::Format stored = reader.imageFormat();
    if (stored == QImage::Format_Mono || stored == QImage::Format_MonoLSB || stored == QImage::Format_Indexed8)
        return reader.read()
            .convertToFormat(QImage::Format_ARGB32)
            .scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    reader.setScaledSize(fitted);
    return reader.read();
}

// The icon theme's picture for the file's type; null without a theme that has one.
QImage fileIcon(const fs::path& file, qreal scale) {
    // QIcon and QPixmap need a GUI application and its main thread, which is why loadPaths calls
    // this from the posted half of the preview work and not from the worker.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return {};
    const QMimeType type = QMimeDatabase().mimeTypeForFile(qtPath(file));
    // The exact type's icon is preferred, and the generic one for its kind stands in when the
    // theme lacks it.
    const QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull())
        return {};
    return icon.pixmap(QSize(thumbnailPoints, thumbnailPoints), scale).toImage();
}

std::string counted(std::size_t count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The order of the tests decides: a combined result packed into a ZIP is announced as a ZIP, and a
// size limit matters only for Original.
std::string completionTitleFor(const BakeOptions& options) {
    if (options.makeZIP)
        return "ZIP created";
    if (options.combine)
        return "Combined";
    if (options.format == OutputFormat::original)
        return options.maxPixelSize ? "Resized" : "Copies saved";
    return "Converted";
}

// Changes the letters a to z alone, so the result doesn't depend on the locale and bytes of other
// UTF-8 characters pass untouched.
std::string uppercased(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return upper;
}

} // namespace

// Counts the background threads still at work. It is shared with each of them and not owned by the
// model alone, because a thread still uses the lock and the condition at the moment the destructor
// is let go.
struct KilnModel::Tasks {
    std::mutex lock;
    std::condition_variable finished;
    int running = 0;
};

KilnModel::KilnModel(std::unique_ptr<KilnSettings> settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), tasks_(std::make_shared<Tasks>()) {
    // libvips sets VIPSHOME in the environment when it first starts. Started here, on the main thread
    // before any worker exists, that write can't race the interface reading the environment.
    try {
        Platform::ensureVips();
    } catch (const Platform::Failure&) {
        // Each image operation reports the library's failure in its own sentence.
    }
    // Reads from settings_, so the model must be given a settings object and not null.
    applyDefaults();
}

KilnModel::~KilnModel() {
    // Cancelling comes first so that the wait below needn't last for the whole batch. The wait
    // blocks the main thread until no counted thread is left; closures already queued then find
    // their weak pointer empty and do nothing.
    if (job_)
        job_->cancel();
    std::unique_lock guard(tasks_->lock);
    tasks_->finished.wait(guard, [this] { return tasks_->running == 0; });
}

// --- Loading ---

void KilnModel::load(const QList<QUrl>& urls) {
    std::vector<Path> files;
    for (const QUrl& url : urls)
        if (url.isLocalFile())
            files.push_back(stdPath(url.toLocalFile()));
    loadPaths(std::move(files));
}

void KilnModel::load(const std::vector<Path>& paths) {
    loadPaths(paths);
}

void KilnModel::loadPaths(std::vector<Path> files) {
    if (working_)
        return;
    // Each selection starts from the saved defaults. The prefix, page range, ZIP and combine
    // choices belong to one selection and aren't carried to the next.
    applyDefaults();
    setPrefix({});
    setPageRange({});
    setZip(false);
    setCombine(false);

    std::vector<Path> unique;
    // Keeps the first appearance and the order: a, b, ./a gives a, b. The order matters later,
    // since the first input supplies the preview.
    for (const Path& file : files)
        if (Path path = standardized(file); !contains(unique, path))
            unique.push_back(std::move(path));
    setInputs(std::move(unique));

    setSources({});
    setRoutes({});
    setOutputs({});
    setPlannedNames({});
    setPlannedOutputs({});
    setOutputFolder(std::nullopt);
    setPlanError(std::nullopt);
    setPreviewImage({});
    setMessage({});
    setCompletionTitle({});
    setSourceDetail({});

    const std::uint64_t loadRevision = ++loadRevision_;
    // A plan still being made for the former selection no longer matches and is dropped on
    // arrival. The load counter does the same for its inspection and preview.
    ++revision_;
    if (inputs_.empty()) {
        setPlanning(false);
        return;
    }
    // Planning stays on from here through the inspection until a plan arrives, so prepare refuses
    // to start in the meantime.
    setPlanning(true);
    setInspecting(true);

    const QPointer<KilnModel> model(this);
    // The worker gets its own copy of the inputs and only passes the weak pointer along; the model
    // is looked at in the posted part, on the main thread.
    runInBackground([model, inputs = inputs_, loadRevision] {
        std::vector<SourceInfo> sources = BakeEngine::inspect(inputs);
        postToMain([model, sources = std::move(sources), loadRevision] {
            if (model && model->loadRevision_ == loadRevision)
                model->applyInspection(sources);
        });
    });

    const qreal scale = screenScale();
    // The preview covers the first file alone and doesn't wait for the inspection, so either of
    // the two may arrive first.
    runInBackground([model, first = inputs_.front(), loadRevision, scale] {
        QImage image = thumbnail(first, scale);
        postToMain([model, image, first, loadRevision, scale] {
            if (model && model->loadRevision_ == loadRevision)
                model->setPreviewImage(image.isNull() ? fileIcon(first, scale) : image);
        });
    });
}

void KilnModel::chooseFiles() {
    // Without an installed panel nothing happens, and a panel that returns no list leaves the
    // selection as it was.
    if (working_ || !openPanel_)
        return;
    if (const std::optional<QList<QUrl>> urls = openPanel_(OpenPanelRequest{}))
        load(*urls);
}

void KilnModel::applyInspection(std::vector<SourceInfo> sources) {
    // The order matters: routes are computed from the stored sources, the inspecting flag must be
    // down or refreshPlan stops early, and the format must be settled before the plan reads it.
    setSources(std::move(sources));
    setRoutes(BakeEngine::commonRoutes(sources_));
    setInspecting(false);
    chooseFormatForSelection();
    setSourceDetail(sources_.size() == 1 ? sources_.front().detail : selectionSummary());
    refreshPlan();
}

// --- Format choice ---

void KilnModel::applyDefaults() {
    // The flag tells setFormatIndex that this isn't the user's choice. Without it, refreshPlan
    // would remember a default as the preferred format for the file family.
    applyingFormat_ = true;
    setFormatIndex(static_cast<std::int64_t>(Format::at(settings_->defaultFormat()).index()));
    applyingFormat_ = false;
    userChoseFormat_ = false;
    setMaxSide(settings_->defaultSize());
    setJpegQuality(settings_->quality());
    setPdfDPI(settings_->pdfDPI());
    setFrameRate(settings_->frameRate());
}

void KilnModel::setFormatAutomatically(Format chosen) {
    applyingFormat_ = true;
    setFormatIndex(static_cast<std::int64_t>(chosen.index()));
    applyingFormat_ = false;
}

void KilnModel::chooseFormatForSelection() {
    const Format current = format();
    const std::optional<FileFamily> fam = family();
    // The default for photos stays whenever every photo can become it.
    if (fam == FileFamily::image && (current == OutputFormat::original || contains(routes_, current)))
        return;
    if (fam && !routes_.empty()) {
        // The order is the preference: the format remembered for this family, then the first
        // suggestion. A remembered format that this selection can't reach is passed over, and with
        // no usable candidate the choice falls to Original.
        std::vector<Format> candidates;
        if (const std::optional<Format> remembered = settings_->rememberedFormat(*fam))
            candidates.push_back(*remembered);
        if (const std::vector<Format> suggestions = suggested(); !suggestions.empty())
            candidates.push_back(suggestions.front());
        Format chosen = OutputFormat::original;
        for (Format candidate : candidates)
            if (contains(routes_, candidate)) {
                chosen = candidate;
                break;
            }
        setFormatAutomatically(chosen);
    } else if (!contains(routes_, current)) {
        setFormatAutomatically(OutputFormat::original);
    }
    userChoseFormat_ = false;
}

// No value means either an empty selection or a mixed one. Callers that must tell them apart look
// at sources_ as well.
std::optional<FileFamily> KilnModel::family() const {
    if (sources_.empty())
        return std::nullopt;
    const FileFamily first = sources_.front().family;
    const bool shared =
        std::all_of(sources_.begin(), sources_.end(), [&](const SourceInfo& s) { return s.family == first; });
    return shared ? std::optional(first) : std::nullopt;
}

// The first source gives the list and its order, and the common routes filter it, so each
// suggestion can be reached by the whole selection.
std::vector<OutputFormat> KilnModel::suggested() const {
    if (sources_.empty())
        return {};
    std::vector<Format> list;
    for (Format format : sources_.front().suggested())
        if (contains(routes_, format))
            list.push_back(format);
    return list;
}

// One source with pages is enough, so the page range also applies to a mixed selection holding a
// single PDF or a multi-page image.
bool KilnModel::hasPages() const {
    return std::any_of(sources_.begin(), sources_.end(), [](const SourceInfo& s) {
        return s.family == FileFamily::pdf || (s.family == FileFamily::image && s.pageCount > 1);
    });
}

bool KilnModel::canCombine() const {
    return format() != OutputFormat::original && BakeEngine::canCombine(sources_, format());
}

std::string KilnModel::selectionSummary() const {
    const std::optional<FileFamily> fam = family();
    if (!fam) {
        // std::set orders UTF-8 by bytes, which is code-point order.
        std::set<std::string> titles;
        // The set lists each title once, however many files share it.
        for (const SourceInfo& source : sources_)
            titles.emplace(KilnhouseCore::title(source.family));
        std::string summary = "Mixed: ";
        for (auto it = titles.begin(); it != titles.end(); ++it)
            summary += (it == titles.begin() ? "" : ", ") + *it;
        return summary;
    }
    if (*fam == FileFamily::pdf) {
        std::int64_t pages = 0;
        for (const SourceInfo& source : sources_)
            pages += source.pageCount;
        return std::to_string(sources_.size()) + " PDFs \u00B7 " + std::to_string(pages) + " pages";
    }
    // Titles that already say "file" ("data file", "file") aren't doubled: 2 data files, not 2 data file files.
    std::string title(KilnhouseCore::title(*fam));
    // Cutting the five characters of " file" turns "data file" into "data", and the ending added
    // below gives "2 data files". A bare "file" becomes empty and gives "2 files".
    if (title == "file")
        title.clear();
    else if (title.ends_with(" file"))
        title.resize(title.size() - 5);
    return std::to_string(sources_.size()) + (title.empty() ? "" : " " + title) + " files";
}

// Planning and the batch both take their options from here, so a batch runs with the same rules
// its plan was made with.
BakeOptions KilnModel::options() const {
    BakeOptions options;
    options.format = format();
    // Zero stands for no limit and leaves the engine's value unset.
    if (maxSide_ != 0)
        options.maxPixelSize = maxSide_;
    options.renamePrefix = prefix_;
    options.makeZIP = zip_;
    options.jpegQuality = jpegQuality_;
    options.pdfDPI = pdfDPI_;
    // The stored page range and combine flag may outlive the selection or format they suit. Here
    // they are masked, so the engine doesn't see a range without pages or a combination it can't
    // make.
    options.pageRange = hasPages() ? pageRange_ : std::string();
    options.combine = combine_ && canCombine();
    options.frameRate = frameRate_;
    return options;
}

// --- Planning ---

void KilnModel::refreshPlan() {
    if (working_)
        return;
    // Makes plans in progress stale. If plan 7 is running when an option changes, this call
    // becomes 8; the result of 7 is dropped whether it arrives before or after that of 8.
    const std::uint64_t revision = ++revision_;
    setOutputs({});
    setPlannedNames({});
    setPlannedOutputs({});
    setOutputFolder(std::nullopt);
    setPlanError(std::nullopt);
    setMessage({});
    setCompletionTitle({});
    // During inspection planning is left on without starting work, because applyInspection calls
    // this again when the sources are known.
    if (inputs_.empty() || inspecting_) {
        setPlanning(!inputs_.empty());
        return;
    }

    const std::optional<FileFamily> fam = family();
    const Format chosen = format();
    // Only a format the user picked for a selection of one family is remembered, and never
    // Original. chooseFormatForSelection offers it again for the next files of that family.
    if (userChoseFormat_ && fam && chosen != OutputFormat::original)
        settings_->remember(chosen, *fam);
    // Photos going to a video format become one slideshow. This happens at every such plan and
    // must come before the options are copied for the worker below.
    if (fam == FileFamily::image && contains(videoSlideshowFormats, chosen) && canCombine())
        setCombine(true);
    setPlanning(true);

    const QPointer<KilnModel> model(this);
    // The settings are read here on the main thread, so the worker needs nothing from them.
    const bool beside = settings_->destination() == KilnDestination::besideOriginal;
    runInBackground([model, sources = sources_, options = options(), inputs = inputs_, beside, revision] {
        std::function<void()> apply;
        try {
            const KilnhouseCore::BakePlan plan = BakeEngine::plan(sources, options);
            // Beside the originals the names come from the publisher, which is given the inputs as
            // well; in the exports folder the plan's own names stand.
            std::vector<std::string> names =
                beside ? ExportPublisher::predictedNames(plan, inputs) : plan.names();
            std::vector<PlannedOutput> outputs = plan.outputs;
            // Trims the outputs to the number of names, so the loop stays within both lists: five
            // outputs with one name leave one output.
            outputs.resize(std::min(outputs.size(), names.size()));
            for (std::size_t i = 0; i < outputs.size(); ++i)
                outputs[i].name = names[i];
            apply = [model, outputs = std::move(outputs), names = std::move(names)] {
                model->setPlannedOutputs(outputs);
                model->setPlannedNames(names);
            };
        } catch (const BakeError& error) {
            // A failure becomes the plan error, which prepare treats as a bar. The engine's own
            // error is caught first, since it has a sentence for the user.
            apply = [model, sentence = error.errorDescription()] { model->setPlanError(sentence); };
        } catch (const std::exception& error) {
            apply = [model, sentence = std::string(error.what())] { model->setPlanError(sentence); };
        }
        postToMain([model, apply = std::move(apply), revision] {
            // This must come before apply, whose closures use the model without testing it again.
            if (!model || model->revision_ != revision)
                return;
            apply();
            model->setPlanning(false);
            // Called last, with planning already off, so a callback that calls prepare isn't
            // turned away by the planning test.
            if (model->didPlan)
                model->didPlan();
        });
    });
}

// --- Running and publishing ---

void KilnModel::prepare() {
    // An empty list of planned outputs is let through only when a ZIP is to be made.
    if (inputs_.empty() || working_ || planning_ || inspecting_ || planError_ ||
        (plannedOutputs_.empty() && !zip_))
        return;
    // From here loading, planning and undo are refused, which keeps the inputs and the plan in
    // step with the batch until it ends.
    setWorking(true);
    setProgress(0);
    setIndeterminate(false);
    setLastFailure(std::nullopt);
    // A steady clock, so setting the system time doesn't distort the duration. The end is read
    // when the result is applied on the main thread, so the wait in its queue counts too.
    const Clock::time_point start = Clock::now();
    setMessage("Converting\u2026");

    const QPointer<KilnModel> model(this);
    const BakeOptions options = this->options();
    const bool beside = settings_->destination() == KilnDestination::besideOriginal;
    const Path exports = Platform::Places::exportsFolder();
    // Reports come from the batch's thread or an outside program's reader thread; each becomes its own
    // main-thread task.
    auto job = std::make_shared<BakeJob>(
        [model](double fraction) {
            postToMain([model, fraction] {
                if (model)
                    model->applyProgress(fraction);
            });
        },
        [model](bool value) {
            postToMain([model, value] {
                if (model)
                    model->applyIndeterminate(value);
            });
        });
    // Kept so that the destructor can cancel the batch; the worker holds its own share of the job.
    job_ = job;

    // The sources the plan was made from, so the batch doesn't inspect every file again.
    const bool inspected = sources_.size() == inputs_.size() &&
                           std::equal(sources_.begin(), sources_.end(), inputs_.begin(),
                                      [](const SourceInfo& source, const Path& input) { return source.url == input; });
    runInBackground([model, inputs = inputs_, sources = inspected ? sources_ : std::vector<SourceInfo>{}, options,
                     beside, exports, job, start] {
        std::function<void()> apply;
        try {
            const KilnhouseCore::BakeResult result = sources.empty()
                                                         ? BakeEngine::process(inputs, options, exports, job)
                                                         : BakeEngine::process(sources, options, exports, job);
            std::vector<Path> files;
            std::optional<Path> folder;
            // In the exports folder the result stays where the engine made it. Beside the
            // originals its directory is only a staging place and is removed after publishing.
            if (!beside) {
                files = result.files();
                folder = result.directory;
            } else {
                std::error_code ignored;
                // When publishing fails, the staging directory is removed and the same exception
                // goes on to the handlers below, which turn it into the batch's message. Errors of
                // the clean-up are ignored, so they don't replace the outcome.
                try {
                    files = ExportPublisher::publish(result, inputs);
                } catch (...) {
                    fs::remove_all(result.directory, ignored);
                    throw;
                }
                fs::remove_all(result.directory, ignored);
                // With copies in several folders, the folder of the first one stands for all.
                if (!files.empty())
                    folder = files.front().parent_path();
            }
            apply = [model, files = std::move(files), folder = std::move(folder), options, start] {
                model->finishBatch(files, folder, options,
                                   std::chrono::duration<double>(Clock::now() - start).count());
            };
        } catch (const BakeError& error) {
            apply = [model, sentence = error.errorDescription(), cancelled = error.isCancelled(), start] {
                model->failBatch(sentence, cancelled,
                                 std::chrono::duration<double>(Clock::now() - start).count());
            };
        } catch (const std::exception& error) {
            apply = [model, sentence = std::string(error.what()), start] {
                model->failBatch(sentence, false,
                                 std::chrono::duration<double>(Clock::now() - start).count());
            };
        }
        // No revision is compared, unlike for plans: the working flag has kept the selection from
        // changing since the batch began.
        postToMain([model, apply = std::move(apply)] {
            if (model)
                apply();
        });
    });
}

void KilnModel::applyProgress(double fraction) {
    // Outside programs report from their own threads, so a report can still arrive after the end;
    // it must not move the progress of a finished batch.
    if (!working_)
        return;
    // Steps under half a percent and reports below the shown value are not shown; the end always is.
    if (fraction >= 1.0 || fraction - progress_ >= 0.005)
        setProgress(fraction);
}

void KilnModel::applyIndeterminate(bool value) {
    if (working_)
        setIndeterminate(value);
}

void KilnModel::finishBatch(std::vector<Path> files, std::optional<Path> folder, const BakeOptions& options,
                            double seconds) {
    // Stored first, because the recents and the count in the message below are taken from
    // outputs_.
    setOutputs(std::move(files));
    setOutputFolder(std::move(folder));
    settings_->addRecents(outputs_);
    setCompletionTitle(completionTitleFor(options));
    setMessage("Saved " + counted(outputs_.size(), "file", "files") + ". Originals unchanged.");
    setLastDuration(seconds);
    job_.reset();
    setIndeterminate(false);
    // The job is released and working goes off before didFinish, so the callback finds a complete
    // result and may start the next load or batch.
    setWorking(false);
    if (didFinish)
        didFinish();
}

void KilnModel::failBatch(const std::string& sentence, bool cancelled, double seconds) {
    setMessage(sentence);
    // A cancelled batch still shows its sentence but leaves no failure behind, so whoever reads
    // the last failure can tell the two ends apart. The plan is kept in both cases, and prepare
    // can be called again.
    setLastFailure(cancelled ? std::nullopt : std::optional(sentence));
    setLastDuration(seconds);
    job_.reset();
    setIndeterminate(false);
    setWorking(false);
    if (didFinish)
        didFinish();
}

// --- Undo ---

void KilnModel::undoLastConversion() {
    if (working_ || outputs_.empty())
        return;
    const QPointer<KilnModel> model(this);
    runInBackground([model, files = outputs_] {
        std::vector<Path> moved;
        std::optional<std::string> error;
        // One file that can't be moved doesn't stop the others. The first error is kept for the
        // message, and only files that reached the Trash are listed as moved.
        for (const Path& path : files) {
            QFile file(qtPath(path));
            if (file.moveToTrash())
                moved.push_back(path);
            else if (!error)
                error = file.errorString().toStdString();
        }
        postToMain([model, moved, error] {
            if (model)
                model->finishUndo(moved, error);
        });
    });
}

void KilnModel::finishUndo(const std::vector<Path>& moved, const std::optional<std::string>& error) {
    // Copies that couldn't be moved stay among the recents, though the outputs below are cleared
    // for all of them.
    settings_->removeRecents(moved);
    setOutputs({});
    setOutputFolder(std::nullopt);
    setCompletionTitle({});
    // Planning comes before the message because refreshPlan clears it. A new plan is needed since
    // names beside the originals may be free again.
    refreshPlan();
    if (error)
        setMessage("Couldn't move every copy to the Trash: " + *error);
    else
        setMessage("Moved " + counted(moved.size(), "copy", "copies") +
                   " to the Trash. Originals unchanged.");
}

void KilnModel::runInBackground(std::function<void()> work) const {
    // An installed runner takes the place of the threads. Its work isn't counted, so the
    // destructor doesn't wait for it.
    if (runner_) {
        runner_(std::move(work));
        return;
    }
    {
        // Counted before the thread starts; otherwise the destructor could find zero and finish
        // while the thread was about to begin.
        std::lock_guard guard(tasks_->lock);
        ++tasks_->running;
    }
    // The thread takes its own share of the counter and nothing of the model. As with any
    // std::thread, an exception that leaves the work ends the process.
    std::thread([tasks = tasks_, work = std::move(work)] {
        work();
        std::lock_guard guard(tasks->lock);
        --tasks->running;
        tasks->finished.notify_all();
    }).detach();
}

// --- Derived titles and notes ---

std::string KilnModel::actionTitle() const {
    const Format chosen = format();
    const std::optional<FileFamily> fam = family();
    // The stored flag alone isn't enough, since it can stay on for a format that can't be joined.
    const bool joining = canCombine() && combine_;
    std::string title;
    // The tests run from the special to the general and the first match wins, so joining photos
    // into a PDF is named as combining, not as a slideshow or a plain conversion.
    if (chosen == OutputFormat::original)
        title = maxSide_ > 0 ? "Resize Copies" : "Create Copies";
    else if (joining && chosen == OutputFormat::pdf)
        title = "Combine into PDF";
    else if (joining && fam != FileFamily::image)
        title = "Join into " + std::string(chosen.title());
    else if (joining)
        title = "Make " + std::string(chosen.title()) + " Slideshow";
    else if (fam == FileFamily::video && chosen.category() == Category::audio)
        title = "Extract " + std::string(chosen.title()) + " Audio";
    else if ((fam == FileFamily::pdf || fam == FileFamily::presentation) && chosen != OutputFormat::pdf &&
             chosen.category() == Category::document)
        title = "Extract Text (" + uppercased(chosen.fileExtension()) + ")";
    else if (chosen == OutputFormat::txt && fam == FileFamily::image)
        title = "Recognize Text";
    else
        title = "Convert to " + std::string(chosen.title());
    if (!zip_)
        return title;
    // With neither a conversion nor a size limit, packing is all that happens, so the ZIP is the
    // whole title and not an addition to it.
    if (chosen == OutputFormat::original && maxSide_ == 0)
        return "Create ZIP";
    return title + " + ZIP";
}

std::optional<std::string> KilnModel::routeNote() const {
    // There is a note only once an inspection has left the selection without a common route. The
    // most specific reason is tried first: the single file's own problem, then a mix of families,
    // then an unsupported kind.
    if (inspecting_ || sources_.empty() || !routes_.empty())
        return std::nullopt;
    if (sources_.size() == 1 && sources_.front().problem)
        return sources_.front().problem;
    if (!family())
        return "These files have no format in common. Convert each kind separately, or copy them as they "
               "are.";
    if (sources_.size() == 1)
        return "Calyxa can't convert this kind of file yet. Original copies it unchanged.";
    return "Calyxa can't convert these files yet. Original copies them unchanged.";
}

std::string KilnModel::destinationDescription() const {
    if (settings_->destination() == KilnDestination::managed)
        return "Calyxa exports folder";
    // A ZIP or a joined result is described by the first original, even when the inputs come from
    // several folders.
    if (zip_ || (canCombine() && combine_))
        return "Beside the first original";
    // Counts distinct parent folders: /a/x and /a/y give one, /a/x and /b/y give two. Inputs were
    // standardized on loading, so one folder isn't counted twice for being written differently.
    std::set<Path> folders;
    for (const Path& input : inputs_)
        folders.insert(input.parent_path());
    if (folders.size() >= 2)
        return "Beside each original";
    return inputs_.size() == 1 ? "Beside the original" : "Beside the originals";
}

bool KilnModel::hasPDF() const {
    return std::any_of(sources_.begin(), sources_.end(),
                       [](const SourceInfo& s) { return s.family == FileFamily::pdf; });
}

bool KilnModel::rendersPages() const {
    // Original is excluded by name, so copying a PDF doesn't count as rendering whatever category
    // Original reports.
    return hasPDF() && format().category() == Category::image && format() != OutputFormat::original;
}

bool KilnModel::canResize() const {
    const Format chosen = format();
    // all_of is true for an empty list, so without sources resizing is offered for any format but
    // audio.
    const auto every = [&](auto test) { return std::all_of(sources_.begin(), sources_.end(), test); };
    if (chosen == OutputFormat::original)
        return every([](const SourceInfo& s) { return s.family == FileFamily::image; });
    if (chosen.category() == Category::audio)
        return false;
    if (every([](const SourceInfo& s) { return contains(resizableFamilies, s.family); }))
        return true;
    // A PDF has no side to limit by itself, but its pages do once they are rendered as pictures.
    return rendersPages();
}

bool KilnModel::picksFrameRate() const {
    const Format chosen = format();
    const auto every = [&](auto test) { return std::all_of(sources_.begin(), sources_.end(), test); };
    // The explicit test for sources is needed because all_of accepts an empty list. Video formats
    // need no combining here, while an animation has a frame rate to pick only when photos are
    // joined.
    if (contains(videoSlideshowFormats, chosen))
        return !sources_.empty() && every([](const SourceInfo& s) {
            return s.family == FileFamily::image || s.family == FileFamily::pdf;
        });
    return contains(animationFormats, chosen) && canCombine() && combine_ &&
           every([](const SourceInfo& s) { return s.family == FileFamily::image; });
}

std::int64_t KilnModel::frameCount() const {
    // A joined selection counts one frame for each source, so five photos give 5. Otherwise only
    // the first source is looked at, and anything but a PDF counts as one.
    if (combine_ && canCombine())
        return static_cast<std::int64_t>(sources_.size());
    if (sources_.empty() || sources_.front().family != FileFamily::pdf)
        return 1;
    const std::int64_t pages = sources_.front().pageCount;
    if (!pageRange_.empty()) {
        try {
            return static_cast<std::int64_t>(BakeEngine::pageNumbers(pageRange_, pages).size());
        } catch (const BakeError&) {
            // A range the engine refuses counts as no range.
        }
    }
    // A page count of 0 or 1 gives one frame; a ten-page PDF without a usable range gives 10.
    return pages < 2 ? 1 : pages;
}

// --- Setters ---

void KilnModel::setFormatIndex(std::int64_t value) {
    if (!change(formatIndex_, value))
        return;
    // Set before the signal, so a receiver that plans at once already sees whose choice it was.
    if (!applyingFormat_)
        userChoseFormat_ = true;
    emit formatIndexChanged();
}

void KilnModel::setFrameRate(std::int64_t value) {
    if (!change(frameRate_, value))
        return;
    // Goes straight into the settings, unlike the other options here, so a changed frame rate
    // outlasts the selection. applyDefaults reads it back on the next load.
    settings_->setFrameRate(value);
    emit frameRateChanged();
}

// Signals without comparing, so receivers are told of every inspection even when it found the same
// as before.
void KilnModel::setSources(std::vector<SourceInfo> value) {
    sources_ = std::move(value);
    emit sourcesChanged();
}

void KilnModel::setPreviewImage(QImage value) {
    // The same picture object, not equal pixels, counts as no change.
    if (previewImage_.isNull() == value.isNull() && previewImage_.cacheKey() == value.cacheKey())
        return;
    previewImage_ = std::move(value);
    emit previewImageChanged();
}

// This setter and those below signal only when the value differs, so a receiver that writes the
// same value back doesn't start a loop.
void KilnModel::setMaxSide(std::int64_t value) {
    if (change(maxSide_, value))
        emit maxSideChanged();
}
void KilnModel::setPrefix(std::string value) {
    if (change(prefix_, std::move(value)))
        emit prefixChanged();
}
void KilnModel::setZip(bool value) {
    if (change(zip_, value))
        emit zipChanged();
}
void KilnModel::setJpegQuality(double value) {
    if (change(jpegQuality_, value))
        emit jpegQualityChanged();
}
void KilnModel::setPdfDPI(std::int64_t value) {
    if (change(pdfDPI_, value))
        emit pdfDPIChanged();
}
void KilnModel::setPageRange(std::string value) {
    if (change(pageRange_, std::move(value)))
        emit pageRangeChanged();
}
void KilnModel::setCombine(bool value) {
    if (change(combine_, value))
        emit combineChanged();
}
void KilnModel::setMessage(std::string value) {
    if (change(message_, std::move(value)))
        emit messageChanged();
}
void KilnModel::setInputs(std::vector<Path> value) {
    if (change(inputs_, std::move(value)))
        emit inputsChanged();
}
void KilnModel::setRoutes(std::vector<Format> value) {
    if (change(routes_, std::move(value)))
        emit routesChanged();
}
void KilnModel::setPlannedNames(std::vector<std::string> value) {
    if (change(plannedNames_, std::move(value)))
        emit plannedNamesChanged();
}
void KilnModel::setPlannedOutputs(std::vector<PlannedOutput> value) {
    if (change(plannedOutputs_, std::move(value)))
        emit plannedOutputsChanged();
}
void KilnModel::setCompletionTitle(std::string value) {
    if (change(completionTitle_, std::move(value)))
        emit completionTitleChanged();
}
// The batch endings call this after outputs and message are in place, so receivers of the signal
// read the finished result.
void KilnModel::setWorking(bool value) {
    if (change(working_, value))
        emit workingChanged();
}
void KilnModel::setPlanning(bool value) {
    if (change(planning_, value))
        emit planningChanged();
}
void KilnModel::setInspecting(bool value) {
    if (change(inspecting_, value))
        emit inspectingChanged();
}
void KilnModel::setProgress(double value) {
    if (change(progress_, value))
        emit progressChanged();
}
void KilnModel::setIndeterminate(bool value) {
    if (change(indeterminate_, value))
        emit indeterminateChanged();
}
void KilnModel::setOutputs(std::vector<Path> value) {
    if (change(outputs_, std::move(value)))
        emit outputsChanged();
}
void KilnModel::setOutputFolder(std::optional<Path> value) {
    if (change(outputFolder_, std::move(value)))
        emit outputFolderChanged();
}
void KilnModel::setLastDuration(double value) {
    if (change(lastDuration_, value))
        emit lastDurationChanged();
}
void KilnModel::setLastFailure(std::optional<std::string> value) {
    if (change(lastFailure_, std::move(value)))
        emit lastFailureChanged();
}
// Having a value is what counts: prepare refuses even for an empty sentence, and only no value
// clears the way.
void KilnModel::setPlanError(std::optional<std::string> value) {
    if (change(planError_, std::move(value)))
        emit planErrorChanged();
}
void KilnModel::setSourceDetail(std::string value) {
    if (change(sourceDetail_, std::move(value)))
        emit sourceDetailChanged();
}

} // namespace Kilnhouse
