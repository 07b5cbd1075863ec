/*
 * Checks how a BakeJob turns unit counts and fractions into progress, how it announces steps of
 * unknown length, and how a cancel reaches the child processes attached to it. Recorder and
 * FakeProcess stand in for the listener and the children, so a test drives the job directly and
 * then reads what they collected. Tests that look at progress call start first, because it sets
 * the unit count and reports 0. The last test covers the plain records that planning and
 * conversion pass around.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"

namespace BakeJobTestsFile {

using namespace KilnhouseCore;

namespace {

// Keeps the reported values in call order. The callback points back at its Recorder, so the
// Recorder must be declared before the job and outlive it.
struct Recorder {
    std::mutex lock;
    std::vector<double> values;
    BakeJob::ProgressCallback callback() {
        return [this](double value) {
            std::lock_guard guard(lock);
            values.push_back(value);
        };
    }
};

// A child without a real process. Once terminated it counts as exited, so a later cancel skips it
// unless the test sets running back to true. The fields are atomic because the threaded test can
// reach them from two threads.
class FakeProcess : public ChildProcess {
  public:
    bool isRunning() const override { return running; }
    void terminate() override {
        ++terminations;
        running = false;
    }
    std::atomic<bool> running{true};
    std::atomic<int> terminations{0};
};

} // namespace

TEST(BakeErrorTests, SentencesReachTheUserUnchanged) {
    EXPECT_EQ(BakeError::cancelled().errorDescription(), "Cancelled. No files were saved.");
    EXPECT_TRUE(BakeError::cancelled().isCancelled());
    const auto invalid = BakeError::invalid("Choose a local output folder.");
    EXPECT_EQ(invalid.errorDescription(), "Choose a local output folder.");
    EXPECT_STREQ(invalid.what(), "Choose a local output folder.");
    EXPECT_EQ(invalid.kind(), BakeError::Kind::invalid);
    EXPECT_FALSE(invalid.isCancelled());
}

TEST(BakeJobTests, ProgressArithmetic) {
    Recorder recorder;
    BakeJob job(recorder.callback());
    job.start(0); // no outputs still counts as one unit
    job.completeUnit();
    job.completeUnit();
    job.start(4);
    job.report(-0.5);
    job.report(0.5);
    job.completeUnit();
    job.report(2.0);
    job.report(std::numeric_limits<double>::quiet_NaN());
    // Each value is (finished units + fraction) / units, with the fraction held to 0..1. After
    // start(4), -0.5 counts as 0, 0.5 gives 0.5 / 4 = 0.125, a finished unit gives 0.25, 2.0
    // counts as 1 and gives 2 / 4 = 0.5, and NaN counts as 0, so 0.25 again. The second 1.0 shows
    // that a surplus unit doesn't pass the end.
    EXPECT_EQ(recorder.values, (std::vector<double>{0, 1.0, 1.0, 0, 0, 0.125, 0.25, 0.5, 0.25}));
}

TEST(BakeJobTests, ReportCapsAtOne) {
    Recorder recorder;
    BakeJob job(recorder.callback());
    job.start(1);
    job.completeUnit();
    job.report(0.9);
    // (1 + 0.9) / 1 would be 1.9, so the sum is capped as well as the fraction.
    EXPECT_EQ(recorder.values.back(), 1.0);
}

TEST(BakeJobTests, StepsOfUnknownLengthAreToldOnceAndNest) {
    std::vector<std::string> events;
    auto job =
        std::make_shared<BakeJob>([&](double value) { events.push_back(std::to_string(value).substr(0, 4)); },
                                  [&](bool started) { events.push_back(started ? "busy" : "done"); });
    job->start(2);
    job->endIndeterminate(); // an end without a begin says nothing
    {
        // Only the outermost step is told: busy when the first one opens, done when the last one,
        // here outer, is destroyed at the closing brace.
        const IndeterminateStep outer(job.get());
        const IndeterminateStep inner(job.get());
    }
    job->completeUnit();
    const IndeterminateStep none(nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"0.00", "busy", "done", "0.50"}));
}

TEST(BakeJobTests, CancelTerminatesRunningChildrenAndLateOnes) {
    BakeJob job;
    auto running = std::make_shared<FakeProcess>();
    auto finished = std::make_shared<FakeProcess>();
    finished->running = false;
    auto neverAttached = std::make_shared<FakeProcess>();
    job.attach(running);
    job.attach(finished);
    job.detach(neverAttached); // harmless
    job.cancel();
    EXPECT_TRUE(job.isCancelled());
    EXPECT_EQ(running->terminations, 1);
    EXPECT_EQ(finished->terminations, 0) << "an exited child is not signalled";

    running->running = true; // still alive: a second cancel asks again
    job.cancel();
    EXPECT_EQ(running->terminations, 2);

    auto late = std::make_shared<FakeProcess>();
    job.attach(late);
    EXPECT_EQ(late->terminations, 1) << "a child attached after cancel is stopped at once";

    job.detach(running);
    // Set back to alive, so only the detach can explain why the count stays at 2.
    running->running = true;
    job.cancel();
    EXPECT_EQ(running->terminations, 2) << "detached children are no longer the job's";
}

TEST(BakeJobTests, CallbackRunsOutsideTheLock) {
    // A callback that calls back into the job would deadlock if it ran under the lock.
    std::shared_ptr<BakeJob> job;
    int calls = 0;
    job = std::make_shared<BakeJob>([&](double) {
        ++calls;
        (void)job->isCancelled();
    });
    job->start(2);
    job->completeUnit();
    job->report(0.5);
    EXPECT_EQ(calls, 3);
}

TEST(BakeJobTests, CancelFromAnotherThreadWhileProgressFlows) {
    std::atomic<int> reports{0};
    BakeJob job([&](double value) {
        EXPECT_LE(value, 1.0);
        ++reports;
    });
    // start reports once on this thread before the others exist, so reports is above 0 even if the
    // cancel comes before the worker's first round.
    job.start(100000);
    std::vector<std::shared_ptr<FakeProcess>> children;
    for (int i = 0; i < 50; ++i)
        children.push_back(std::make_shared<FakeProcess>());

    std::thread worker([&] {
        for (int i = 0; i < 100000 && !job.isCancelled(); ++i) {
            auto& child = children[static_cast<std::size_t>(i) % children.size()];
            job.attach(child);
            job.report(0.5);
            job.completeUnit();
            job.detach(child);
        }
    });
    std::thread canceller([&] { job.cancel(); });
    canceller.join();
    // Both threads hold the job by reference and must be joined before it goes out of scope.
    worker.join();
    EXPECT_TRUE(job.isCancelled());
    EXPECT_GT(reports.load(), 0);
}

TEST(BakeJobTests, NestedJobSharesCancellationButKeepsItsOwnCounters) {
    Recorder recorder;
    BakeJob outer(recorder.callback());
    outer.start(2);
    outer.completeUnit();
    auto inner = outer.nested();
    // With shared counters this start would reset outer's progress. Outer stays at 1 of 2 units,
    // so its next report is (1 + 0.5) / 2 = 0.75.
    inner->start(10);
    inner->completeUnit();
    outer.report(0.5);
    EXPECT_EQ(recorder.values, (std::vector<double>{0, 0.5, 0.75})) << "the nested batch reports nothing";

    auto child = std::make_shared<FakeProcess>();
    inner->attach(child);
    outer.cancel();
    EXPECT_TRUE(inner->isCancelled());
    EXPECT_EQ(child->terminations, 1);
}

TEST(BakeRecordsTests, DefaultsAndIdentity) {
    const BakeOptions options;
    EXPECT_EQ(options.format, OutputFormat::original);
    EXPECT_FALSE(options.maxPixelSize.has_value());
    EXPECT_EQ(options.renamePrefix, "");
    EXPECT_FALSE(options.makeZIP);
    EXPECT_EQ(options.jpegQuality, 0.9);
    EXPECT_EQ(options.pdfDPI, 150);
    EXPECT_EQ(options.pageRange, "");
    EXPECT_FALSE(options.combine);
    EXPECT_EQ(options.frameRate, 1);

    // An absent page or source differs from every present one, also in hashing.
    const PlannedOutput whole{0, std::nullopt, "a.png"};
    const PlannedOutput firstPage{0, 1, "a.png"};
    const PlannedOutput combined{std::nullopt, std::nullopt, "a.png"};
    EXPECT_NE(whole, firstPage);
    EXPECT_NE(whole, combined);
    const std::hash<PlannedOutput> hash;
    EXPECT_NE(hash(whole), hash(firstPage));
    EXPECT_NE(hash(whole), hash(combined));

    const ConversionContext context{options, std::make_shared<BakeJob>(), "/work"};
    const auto first = context.scratch("slides.pdf");
    EXPECT_EQ(first.parent_path(), "/work");
    EXPECT_TRUE(first.filename().string().ends_with("-slides.pdf"));
    // 47 characters: a 36-character part that differs from call to call, the hyphen, and the 10
    // characters of slides.pdf.
    EXPECT_EQ(first.filename().string().size(), 36 + 1 + 10);
    EXPECT_NE(first, context.scratch("slides.pdf"));
}

} // namespace BakeJobTestsFile
