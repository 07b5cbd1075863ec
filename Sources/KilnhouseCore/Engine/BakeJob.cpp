/*
 * Tracks one batch's cancellation, child processes and progress. Cancellation and the process list
 * live in a Shared block that nested jobs hold too, so cancelling either job stops both; unit
 * counts belong to each job and have their own lock. Methods change state under a lock, release
 * it, and only then call a process or callback, which may therefore call back into the job.
 */
#include "KilnhouseCore/Engine/BakeJob.h"

#include <algorithm>

#include "KilnhouseCore/Engine/BakeError.h"

namespace KilnhouseCore {

BakeJob::BakeJob(ProgressCallback onProgress, IndeterminateCallback onIndeterminate)
    : shared_(std::make_shared<Shared>()), onProgress_(std::move(onProgress)),
      onIndeterminate_(std::move(onIndeterminate)) {}

BakeJob::BakeJob(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

bool BakeJob::isCancelled() const {
    std::lock_guard guard(shared_->lock);
    return shared_->cancelled;
}

// Adding the process and reading the flag under one lock closes the race with cancel(): either
// cancel() finds the process in its snapshot, or this call sees the flag and terminates it.
void BakeJob::attach(const std::shared_ptr<ChildProcess>& process) {
    bool cancelled;
    {
        std::lock_guard guard(shared_->lock);
        shared_->processes.push_back(process);
        cancelled = shared_->cancelled;
    }
    if (cancelled && process)
        process->terminate();
}

void BakeJob::detach(const std::shared_ptr<ChildProcess>& process) {
    std::lock_guard guard(shared_->lock);
    std::erase_if(shared_->processes, [&](const auto& entry) { return entry.get() == process.get(); });
}

void BakeJob::cancel() {
    std::vector<std::shared_ptr<ChildProcess>> snapshot;
    {
        std::lock_guard guard(shared_->lock);
        shared_->cancelled = true;
        snapshot = shared_->processes;
    }
    for (const auto& process : snapshot)
        if (process && process->isRunning())
            process->terminate();
}

void BakeJob::start(std::int64_t units) {
    {
        std::lock_guard guard(countersLock_);
        // At least one unit, so the divisions below never divide by zero.
        totalUnits_ = units > 0 ? static_cast<double>(units) : 1.0;
        completedUnits_ = 0;
    }
    deliver(0);
}

void BakeJob::completeUnit() {
    double value;
    {
        std::lock_guard guard(countersLock_);
        completedUnits_ += 1;
        value = completedUnits_ / totalUnits_;
    }
    deliver(std::min(value, 1.0));
}

// With 4 units and 1 completed, report(0.5) delivers 1.5 / 4 = 0.375. A negative or NaN fraction
// counts as 0.
void BakeJob::report(double fraction) {
    const double f = fraction > 0 ? std::min(fraction, 1.0) : 0.0;
    double value;
    {
        std::lock_guard guard(countersLock_);
        value = (completedUnits_ + f) / totalUnits_;
    }
    deliver(std::min(value, 1.0));
}

void BakeJob::beginIndeterminate() {
    bool first;
    {
        std::lock_guard guard(countersLock_);
        first = indeterminateSteps_++ == 0;
    }
    if (first && onIndeterminate_)
        onIndeterminate_(true);
}

void BakeJob::endIndeterminate() {
    bool last;
    {
        std::lock_guard guard(countersLock_);
        // An end without a begin is ignored, which keeps the count from going negative.
        if (indeterminateSteps_ == 0)
            return;
        last = --indeterminateSteps_ == 0;
    }
    if (last && onIndeterminate_)
        onIndeterminate_(false);
}

std::shared_ptr<BakeJob> BakeJob::nested() { return std::shared_ptr<BakeJob>(new BakeJob(shared_)); }

// The count rises even when this returns false, so every call needs its own leaveBatch().
bool BakeJob::enterBatch() {
    std::lock_guard guard(countersLock_);
    return batches_++ == 0;
}

void BakeJob::leaveBatch() {
    std::lock_guard guard(countersLock_);
    --batches_;
}

void BakeJob::deliver(double value) const {
    if (onProgress_)
        onProgress_(value);
}

void checkCancelled(const BakeJob* job) {
    if (job && job->isCancelled())
        throw BakeError::cancelled();
}

} // namespace KilnhouseCore
