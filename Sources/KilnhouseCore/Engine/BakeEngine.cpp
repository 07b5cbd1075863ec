#include "KilnhouseCore/Engine/BakeEngine.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>

#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "Platform/FileDescriptor.h"
#include "Platform/FileSystem.h"
#include "Platform/Text.h"
#include "Platform/UUID.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::BakeEngine {
namespace {

// Our file URLs are absolute paths; anything else (a relative path, a web address) isn't local.
bool isFileURL(const Path& path) { return path.is_absolute(); }

// A batch holds a lock on its staging folder while it runs; the lock goes with the process, however
// it ends.
Platform::FileDescriptor lockStaging(const Path& staging, bool wait) {
    Platform::FileDescriptor fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid() && ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0)
        return Platform::FileDescriptor();
    return fd;
}

// Staging folders that still hold their Work folder were left by a run that never finished (a crash,
// a kill); those no running batch holds go, once per process and exports folder. Finished ones, which
// the managed destination keeps, have no Work folder.
void removeStaleStaging(const Path& outputRoot) {
    static std::mutex lock;
    static std::set<Path> swept;
    {
        std::lock_guard guard(lock);
        if (!swept.insert(outputRoot).second)
            return;
    }
    const auto unfinished = [](const Path& staging) {
        std::error_code ignored;
        return fs::symlink_status(staging / "Work", ignored).type() == fs::file_type::directory;
    };
    std::vector<Path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(outputRoot, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("Bake-") && unfinished(it->path()))
            candidates.push_back(it->path());
    for (const Path& staging : candidates) {
        // Checked again under the lock: a batch that held it may have finished meanwhile.
        const Platform::FileDescriptor held = lockStaging(staging, false);
        std::error_code ignored;
        if (held.valid() && unfinished(staging))
            fs::remove_all(staging, ignored);
    }
}

bool isMedia(const SourceInfo& source) {
    return source.family == FileFamily::audio || source.family == FileFamily::video;
}

// Kinds and sizes; gives the batch total. Reads resource values only.
std::int64_t checkSources(std::span<const SourceInfo> sources, OutputFormat format) {
    std::int64_t total = 0;
    for (const SourceInfo& source : sources) {
        const auto values = Platform::resourceValues(source.url);
        const bool acceptedPackage = values.isPackage && source.family == FileFamily::iwork;
        if (values.isSymbolicLink || !(values.isRegularFile || acceptedPackage))
            throw BakeError::invalid(source.url.filename().string() +
                                     " is not a regular file. Add files rather than folders or symbolic links.");
        const auto size = static_cast<std::int64_t>(values.fileSize.value_or(0));
        if (isMedia(source) && format != OutputFormat::original) {
            if (size > maxMediaInputBytes)
                throw BakeError::invalid(source.url.filename().string() + " exceeds the 16 GB file limit.");
        } else if (size > maxInputBytes) {
            throw BakeError::invalid(source.url.filename().string() + " exceeds the 512 MB file limit.");
        }
        total += size;
    }
    return total;
}

void checkFreeSpace(const Path& outputRoot, std::int64_t inputBytes) {
    const std::int64_t needed = inputBytes + spareBytes;
    const auto available = Platform::availableCapacityForImportantUsage(outputRoot);
    if (!available || *available < 1)
        return;
    if (*available < needed)
        throw BakeError::invalid("There isn't enough free space for this batch: it needs about " +
                                 Platform::byteCount(needed) + ". Free some space or convert fewer files at once.");
}

void throwIfCancelled(const BakeJob& job) {
    if (job.isCancelled())
        throw BakeError::cancelled();
}

std::vector<StagedFile> convertCombined(const BakePlan& plan, const Path& files, const ConversionContext& context) {
    const Path target = files / plan.outputs.front().name;
    const auto& sources = plan.sources;
    const OutputFormat format = context.options.format;
    if (isVideoWithSubtitles(sources)) {
        const SourceInfo* video = nullptr;
        const SourceInfo* subtitles = nullptr;
        for (const SourceInfo& source : sources) {
            if (!video && source.family == FileFamily::video)
                video = &source;
            if (!subtitles && source.family == FileFamily::subtitle)
                subtitles = &source;
        }
        Services::media().addSubtitles(*video, *subtitles, target, context);
    } else if (format == OutputFormat::pdf) {
        Services::officePDF().combine(sources, target, context);
    } else if (format == OutputFormat::searchablePDF) {
        Services::officePDF().searchablePDF(sources, target, context);
    } else if (std::any_of(sources.begin(), sources.end(),
                           [](const SourceInfo& s) { return s.family != FileFamily::image; })) {
        Services::media().concatenate(sources, target, context);
    } else {
        Services::media().slideshow(sources, target, context);
    }
    context.job->completeUnit();
    // A converter that returns without its file would otherwise be reported as a success.
    if (!fs::exists(fs::symlink_status(target)))
        throw BakeError::invalid(target.filename().string() + " wasn't created.");
    return {StagedFile{target, std::nullopt}};
}

// One source's planned outputs and where they go.
struct SourceGroup {
    std::int64_t index;
    std::vector<PlannedOutput> outputs;
    std::vector<Path> urls;
};

// Appends a converted source's files, in their order; a file its converter didn't make ends the batch.
// Files the engine copied itself (`copied`) are there once convert returns, and need no look.
void stage(const SourceGroup& group, std::vector<StagedFile>& staged, bool copied = false) {
    for (const Path& url : group.urls) {
        if (!copied && !fs::exists(fs::symlink_status(url)))
            throw BakeError::invalid(url.filename().string() + " wasn't created.");
        staged.push_back({url, group.index});
    }
}

// Cores this process may run on.
std::size_t availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// Converts consecutive sources on a few threads at once. Every conversion gets a nested job, which
// shares the batch's cancellation; the batch's own thread takes the results in input order and only
// then counts their units, so progress, staged files and the error that ends the batch are those of
// converting the sources one after another. Leaving, it lets no new conversion start and waits for
// those still running, so that nothing writes into a staging folder being removed.
class ConcurrentRun {
  public:
    ConcurrentRun(const BakePlan& plan, std::span<const SourceGroup> groups, const ConversionContext& context)
        : plan_(plan), groups_(groups), context_(context), slots_(groups.size()) {
        const std::size_t workers = std::min({availableCores(), maxConcurrentConversions, groups.size()});
        threads_.reserve(workers);
        for (std::size_t worker = 0; worker < workers; ++worker) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (...) {
                // The threads already started carry the run; without any it can't run at all.
                if (threads_.empty())
                    throw;
                break;
            }
        }
    }
    ~ConcurrentRun() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        for (std::thread& thread : threads_)
            thread.join();
    }
    ConcurrentRun(const ConcurrentRun&) = delete;
    ConcurrentRun& operator=(const ConcurrentRun&) = delete;

    void collect(std::vector<StagedFile>& staged) {
        const BakeJob& job = *context_.job;
        for (std::size_t at = 0; at < groups_.size(); ++at) {
            Slot slot;
            {
                std::unique_lock guard(lock_);
                finished_.wait(guard, [&] { return slots_[at].state != State::waiting; });
                slot = slots_[at];
            }
            throwIfCancelled(job);
            if (slot.state == State::skipped)
                throw BakeError::cancelled();
            for (std::size_t unit = 0; unit < groups_[at].outputs.size(); ++unit)
                context_.job->completeUnit();
            if (slot.error)
                std::rethrow_exception(slot.error);
            stage(groups_[at], staged);
        }
    }

  private:
    enum class State { waiting, converted, skipped };
    struct Slot {
        State state = State::waiting;
        std::exception_ptr error;
    };

    void work() {
        ConversionContext context = context_;
        context.job = context_.job->nested();
        for (;;) {
            std::size_t at;
            {
                std::lock_guard guard(lock_);
                if (next_ == groups_.size())
                    return;
                at = next_++;
                if (stopping_ || failed_ || context.job->isCancelled()) {
                    slots_[at].state = State::skipped;
                    finished_.notify_all();
                    continue;
                }
            }
            const SourceGroup& group = groups_[at];
            std::exception_ptr error;
            try {
                convert(plan_.sources[static_cast<std::size_t>(group.index)], group.outputs, group.urls, context);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard guard(lock_);
            slots_[at] = {State::converted, error};
            // A failure ends the batch, so the sources after it need not start.
            failed_ = failed_ || error;
            finished_.notify_all();
        }
    }

    const BakePlan& plan_;
    std::span<const SourceGroup> groups_;
    const ConversionContext& context_;
    std::mutex lock_;
    std::condition_variable finished_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;
    bool stopping_ = false;
    bool failed_ = false;
    std::vector<std::thread> threads_;
};

std::vector<StagedFile> convertEach(const BakePlan& plan, const Path& files, const ConversionContext& context) {
    std::map<std::int64_t, std::vector<PlannedOutput>> byIndex;
    for (const PlannedOutput& output : plan.outputs)
        byIndex[output.sourceIndex.value_or(0)].push_back(output);
    std::vector<SourceGroup> groups;
    for (auto& [index, outputs] : byIndex) {
        if (index < 0 || index >= static_cast<std::int64_t>(plan.sources.size()))
            continue;
        std::vector<Path> urls;
        urls.reserve(outputs.size());
        for (const PlannedOutput& output : outputs)
            urls.push_back(files / output.name);
        groups.push_back({index, std::move(outputs), std::move(urls)});
    }
    const auto concurrent = [&](const SourceGroup& group) {
        return convertsConcurrently(plan.sources[static_cast<std::size_t>(group.index)], context.options);
    };

    // An original kept at its size is copied by the engine, which fails rather than return without it.
    const bool copied = context.options.format == OutputFormat::original && !context.options.maxPixelSize;
    std::vector<StagedFile> staged;
    staged.reserve(plan.outputs.size());
    for (std::size_t at = 0; at < groups.size();) {
        std::size_t end = at;
        while (end < groups.size() && concurrent(groups[end]))
            ++end;
        if (end - at >= 2) {
            throwIfCancelled(*context.job);
            ConcurrentRun run(plan, std::span(groups).subspan(at, end - at), context);
            run.collect(staged);
            at = end;
            continue;
        }
        const SourceGroup& group = groups[at++];
        throwIfCancelled(*context.job);
        convert(plan.sources[static_cast<std::size_t>(group.index)], group.outputs, group.urls, context);
        stage(group, staged, copied);
    }
    return staged;
}

// Marks the job busy for the outermost batch; a batch run inside another counts on a nested job.
class BatchScope {
  public:
    explicit BatchScope(const std::shared_ptr<BakeJob>& job)
        : job_(job), outermost_(job->enterBatch()), effective_(outermost_ ? job : job->nested()) {}
    ~BatchScope() { job_->leaveBatch(); }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;
    const std::shared_ptr<BakeJob>& job() const { return effective_; }

  private:
    std::shared_ptr<BakeJob> job_;
    bool outermost_;
    std::shared_ptr<BakeJob> effective_;
};

} // namespace

std::vector<SourceInfo> inspect(std::span<const Path> urls, const BakeJob* job) {
    std::vector<SourceInfo> sources;
    sources.reserve(urls.size());
    for (const Path& url : urls) {
        if (job && job->isCancelled())
            break;
        sources.push_back(SourceInspector::inspect(url));
    }
    return sources;
}

std::string validate(std::int64_t count, std::span<const Path> urls, const BakeOptions& options) {
    if (!std::isfinite(options.jpegQuality) || options.jpegQuality < 0.1 || options.jpegQuality > 1.0)
        throw BakeError::invalid("Quality must be between 10% and 100%.");
    if (options.pdfDPI < 36 || options.pdfDPI > 1200)
        throw BakeError::invalid("Choose a resolution between 36 and 1200 DPI.");
    if (options.frameRate < 1 || options.frameRate > 60)
        throw BakeError::invalid("Choose a frame rate between 1 and 60 per second.");
    if (count < 1 || count > maxInputs)
        throw BakeError::invalid("Add between 1 and " + Platform::groupedDigits(maxInputs) + " files per batch.");
    for (const Path& url : urls)
        if (!isFileURL(url))
            throw BakeError::invalid("Only local files can be baked.");
    if (options.maxPixelSize && (*options.maxPixelSize < 1 || *options.maxPixelSize > 8192))
        throw BakeError::invalid("Choose a longest side between 1 and 8192 pixels.");
    const std::string& prefix = options.renamePrefix;
    if (prefix.find_first_of("/\\:") != std::string::npos || Platform::containsControlCharacter(prefix))
        throw BakeError::invalid("The rename prefix cannot contain path separators, colons, or control characters.");
    std::string trimmed(Platform::trimmed(prefix));
    if (trimmed == "." || trimmed == ".." || trimmed.starts_with(".") || trimmed.size() >= 161)
        throw BakeError::invalid("Use a prefix under 161 UTF-8 bytes that does not begin with a dot.");
    return trimmed;
}

BakeResult process(std::span<const Path> inputs, const BakeOptions& options, const Path& outputRoot,
                   const std::shared_ptr<BakeJob>& job) {
    const std::vector<SourceInfo> sources = inspect(inputs, job.get());
    throwIfCancelled(*job);
    return process(sources, options, outputRoot, job);
}

BakeResult process(std::span<const SourceInfo> sources, const BakeOptions& options, const Path& outputRoot,
                   const std::shared_ptr<BakeJob>& outerJob) {
    BatchScope scope(outerJob);
    const std::shared_ptr<BakeJob>& job = scope.job();

    std::vector<Path> inputs;
    inputs.reserve(sources.size());
    for (const SourceInfo& source : sources)
        inputs.push_back(source.url);
    throwIfCancelled(*job);
    validate(static_cast<std::int64_t>(sources.size()), inputs, options);
    if (!isFileURL(outputRoot))
        throw BakeError::invalid("Choose a local output folder.");
    checkFreeSpace(outputRoot, checkSources(sources, options.format));
    const BakePlan plan = BakeEngine::plan(sources, options);

    fs::create_directories(outputRoot);
    removeStaleStaging(outputRoot);
    const Path staging = outputRoot / ("Bake-" + Platform::uuidString());
    if (!fs::create_directory(staging))
        throw fs::filesystem_error("The staging folder already exists", staging,
                                   std::make_error_code(std::errc::file_exists));
    // Taken before Work exists, so a sweep in another process never takes this folder for stale.
    const Platform::FileDescriptor held = lockStaging(staging, true);
    const Path files = staging / "Files";
    const Path work = staging / "Work";
    try {
        fs::create_directory(files);
        fs::create_directory(work);
        const ConversionContext context{options, job, work};
        job->start(static_cast<std::int64_t>(plan.outputs.size()));

        std::vector<StagedFile> staged = options.combine && !plan.outputs.empty()
                                             ? convertCombined(plan, files, context)
                                             : convertEach(plan, files, context);
        std::error_code ignored;
        fs::remove_all(work, ignored);
        throwIfCancelled(*job);

        BakeResult result{staging, std::move(staged), {}};
        for (const StagedFile& item : result.items)
            result.outputs.push_back(item.url);
        // An archive of nothing would only be an empty file to publish.
        if (options.makeZIP && !result.outputs.empty()) {
            const Path archive = staging / "Calyxa.zip";
            makeArchive(files, archive, job.get());
            result.items = {StagedFile{archive, std::nullopt}};
        }
        return result;
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throwIfCancelled(*job);
        throw;
    }
}

} // namespace KilnhouseCore::BakeEngine
