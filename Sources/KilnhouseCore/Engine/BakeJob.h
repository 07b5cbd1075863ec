#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace KilnhouseCore {

// A running child process as the job sees it; the outside-program runner provides the real one.
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;
    virtual bool isRunning() const = 0;
    // Asks the process (and what it started) to stop; never blocks for long.
    virtual void terminate() = 0;
};

// The cancellable state of one batch, shared by the batch's thread, output readers and the UI.
// Every field is guarded by the lock, and the lock is never held while calling out.
class BakeJob {
  public:
    using ProgressCallback = std::function<void(double)>;
    // True when a step of unknown length begins, false when it ends.
    using IndeterminateCallback = std::function<void(bool)>;

    explicit BakeJob(ProgressCallback onProgress = {}, IndeterminateCallback onIndeterminate = {});
    BakeJob(const BakeJob&) = delete;
    BakeJob& operator=(const BakeJob&) = delete;

    bool isCancelled() const;
    void attach(const std::shared_ptr<ChildProcess>& process);
    void detach(const std::shared_ptr<ChildProcess>& process);
    void cancel();

    void start(std::int64_t units);
    void completeUnit();
    // Progress within the current unit, as a fraction.
    void report(double fraction);

    // A step that can't tell how far it has come (an outside program that reports nothing) runs
    // between these, so the listener shows work going on instead of a fraction standing still.
    // Steps may nest; only the outermost begin and end are passed on.
    void beginIndeterminate();
    void endIndeterminate();

    // A job for a batch run inside this one: it is cancelled with this job and shares its child
    // processes, but counts its own units and reports nothing, so the outer progress never jumps back.
    std::shared_ptr<BakeJob> nested();

    // A batch marks the job busy while it runs; false means a batch already runs on this job.
    bool enterBatch();
    void leaveBatch();

  private:
    void deliver(double value) const;

    struct Shared {
        mutable std::mutex lock;
        bool cancelled = false;
        std::vector<std::shared_ptr<ChildProcess>> processes;
    };
    explicit BakeJob(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    mutable std::mutex countersLock_;
    double completedUnits_ = 0;
    double totalUnits_ = 1;
    int batches_ = 0;
    int indeterminateSteps_ = 0;
    ProgressCallback onProgress_;
    IndeterminateCallback onIndeterminate_;
};

// Marks the job's step of unknown length for as long as it lives; a missing job is fine.
class IndeterminateStep {
  public:
    explicit IndeterminateStep(BakeJob* job) : job_(job) {
        if (job_)
            job_->beginIndeterminate();
    }
    ~IndeterminateStep() {
        if (job_)
            job_->endIndeterminate();
    }
    IndeterminateStep(const IndeterminateStep&) = delete;
    IndeterminateStep& operator=(const IndeterminateStep&) = delete;

  private:
    BakeJob* job_;
};

// Throws BakeError::cancelled once the job is cancelled; long work calls it between steps. A null job
// never is.
void checkCancelled(const BakeJob* job);
inline void checkCancelled(const std::shared_ptr<BakeJob>& job) {
    checkCancelled(job.get());
}

} // namespace KilnhouseCore
