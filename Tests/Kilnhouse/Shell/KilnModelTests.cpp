/*
 * Takes a KilnModel through the life of a batch, from loading and inspection to planning, running
 * and undo, and checks the state it exposes on the way. The fixture gives a test its own folders,
 * settings and model. Tests about results use real threads and poll with waitFor; tests about
 * order install a HeldWork runner, which queues background tasks so they can be finished by index
 * in a chosen order. The usual sequence is load, set options, refreshPlan, then prepare: the
 * option setters start no plan themselves, and prepare does nothing while a plan is pending or has
 * failed.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QImage>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "ModelTestSupport.h"
#include "Platform/Places.h"
#include "TestSupport.h"

namespace KilnModelTestsFile {

using namespace TestSupport;
using Kilnhouse::KilnDestination;
using Kilnhouse::KilnModel;
using Kilnhouse::KilnSettings;
using KilnhouseCore::FileFamily;
using KilnhouseCore::OutputFormat;

using namespace ModelTestSupport;

namespace {

// A missing folder counts as empty, so callers can check that nothing was left behind without
// creating it first. The result is sorted because directory iteration has no defined order.
std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    if (fs::exists(folder))
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The names follow the order of the full paths, so files in different subfolders may not come out
// in alphabetical order.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::path& file : filesIn(folder))
        names.push_back(file.filename().string());
    return names;
}

// A private home, data folder (exports and Trash) and settings store for every test.
class KilnModelTest : public ::testing::Test, protected PrivateHome {
  protected:
    // Runs once before the first test, so the application object exists before a model is built
    // and events can be delivered.
    static void SetUpTestSuite() { AppTestSupport::ensureApplication(); }

    // The callbacks only count. They capture this, which is sound because the fixture owns the
    // model and outlives its use.
    KilnModelTest() {
        model = ModelTestSupport::privateModel(folder.path());
        model->didFinish = [this] { ++finished; };
        model->didPlan = [this] { ++planned; };
    }

    // Writes to the input folder unless another is named, and returns the path. The 8 by 6 size is
    // what the preview test expects back.
    fs::path png(const std::string& name, const fs::path& where = {}) const {
        const fs::path file = (where.empty() ? in : where) / name;
        fs::create_directories(file.parent_path());
        QImage image(8, 6, QImage::Format_RGB32);
        image.fill(Qt::red);
        EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
        return file;
    }
    // The file's own name goes into its content, so two files differ and a copy can be matched to
    // its source.
    fs::path json(const std::string& name, const fs::path& where = {}) const {
        const fs::path file = (where.empty() ? in : where) / name;
        fs::create_directories(file.parent_path());
        return writeFile(file, R"({"name": ")" + name + R"(", "n": 1})");
    }
    fs::path pdf(const std::string& name, int pages) const { return writeFile(in / name, pdfBytes(pages)); }

    // Loads on real threads and waits until inspection and planning have settled.
    void loadAndSettle(const std::vector<fs::path>& files) {
        model->load(files);
        // Both flags are needed, because a finished inspection starts a plan. A failed assertion
        // here leaves only this helper, and the calling test carries on.
        ASSERT_TRUE(waitFor([&] { return !model->inspecting() && !model->planning(); }));
    }
    // Relies on refreshPlan raising planning() before it returns; otherwise the wait would end at
    // once and the test would read the old plan.
    void replan() {
        model->refreshPlan();
        ASSERT_TRUE(waitFor([&] { return !model->planning(); }));
    }
    void runBatch() {
        model->prepare();
        // Catches a refused prepare, which would otherwise look like a batch that had already
        // finished.
        ASSERT_TRUE(model->working());
        ASSERT_TRUE(waitFor([&] { return !model->working(); }));
    }

    KilnSettings& settings() const { return model->settings(); }

    std::unique_ptr<KilnModel> model;
    int finished = 0;
    int planned = 0;
};

// --- Loading ---

TEST_F(KilnModelTest, LoadKeepsEachFileOnceInOrderOfArrival) {
    const fs::path a = json("a.json");
    const fs::path b = json("b.json");
    // With the work held back, the list can be checked as load itself leaves it, before any
    // inspection result arrives.
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    // Five URLs come down to two files. The web address is dropped, the path through "." and
    // "sub/.." resolves to a.json, and the repeats of both files are ignored. The first arrival
    // sets the order, so b comes before a.
    model->load(QList<QUrl>{
        QUrl::fromLocalFile(QString::fromStdString(b.string())),
        QUrl("https://example.com/a.json"),
        QUrl::fromLocalFile(QString::fromStdString((in / "." / "sub" / ".." / "a.json").string())),
        QUrl::fromLocalFile(QString::fromStdString(b.string())),
        QUrl::fromLocalFile(QString::fromStdString(a.string())),
    });
    EXPECT_EQ(model->inputs(), (std::vector<fs::path>{b, a}));
    EXPECT_TRUE(model->planning());
    EXPECT_TRUE(model->inspecting());
    EXPECT_EQ(held.tasks.size(), 2u); // inspection and thumbnail
}

TEST_F(KilnModelTest, LoadWithoutFileURLsEmptiesTheBatch) {
    loadAndSettle({json("a.json")});
    ASSERT_FALSE(model->plannedNames().empty());
    // Sets a prefix so that its reset by the next load can be seen.
    model->setPrefix("x-");
    // Neither URL is a local file. The load still counts and replaces the old batch with an empty
    // one, instead of being ignored.
    model->load(QList<QUrl>{QUrl("https://example.com/a.json"), QUrl("mailto:someone@example.com")});
    EXPECT_TRUE(model->inputs().empty());
    EXPECT_TRUE(model->sources().empty());
    EXPECT_TRUE(model->routes().empty());
    EXPECT_TRUE(model->plannedNames().empty());
    EXPECT_TRUE(model->plannedOutputs().empty());
    EXPECT_FALSE(model->planning());
    EXPECT_EQ(model->prefix(), "");
    EXPECT_EQ(model->sourceDetail(), "");
}

TEST_F(KilnModelTest, ALaterLoadWinsOverAnEarlierInspectionThatArrivesLast) {
    const fs::path first = json("first.json");
    const fs::path second = png("second.png");
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->load(std::vector<fs::path>{first});
    model->load(std::vector<fs::path>{second});
    // A load queues its inspection and then its thumbnail: tasks 0 and 1 belong to the first load,
    // 2 and 3 to the second.
    ASSERT_EQ(held.tasks.size(), 4u);
    held.run(2); // the second load's inspection
    ASSERT_EQ(model->sources().size(), 1u);
    EXPECT_EQ(model->sources()[0].url, second);
    EXPECT_FALSE(model->inspecting());
    held.run(0); // the first load's inspection, now stale
    held.run(1); // and its thumbnail
    ASSERT_EQ(model->sources().size(), 1u);
    EXPECT_EQ(model->sources()[0].url, second);
    // The stale thumbnail was discarded and the current one hasn't run yet, so there is no picture
    // at this point.
    EXPECT_TRUE(model->previewImage().isNull());
    held.run(3);
    EXPECT_FALSE(model->previewImage().isNull()); // the PNG's own picture
}

TEST_F(KilnModelTest, TheOpenPanelLoadsWhatTheUserPicks) {
    const fs::path a = json("a.json");
    std::vector<KilnModel::OpenPanelRequest> shown;
    // The panel callback captures this by reference, so changing it later changes what the next
    // call answers.
    std::optional<QList<QUrl>> answer = QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(a.string()))};
    model->setOpenPanel([&](const KilnModel::OpenPanelRequest& request) {
        shown.push_back(request);
        return answer;
    });
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->chooseFiles();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Choose files to bake");
    EXPECT_EQ(shown[0].prompt, "Bake Files");
    EXPECT_TRUE(shown[0].allowsMultipleFiles);
    EXPECT_FALSE(shown[0].allowsFolders);
    EXPECT_EQ(model->inputs(), std::vector<fs::path>{a});

    // Cancelling the panel keeps the batch.
    answer.reset();
    // Comparing the revision rules out a reload of the same file, which would leave the same
    // inputs.
    const std::uint64_t loads = model->loadRevision();
    model->chooseFiles();
    EXPECT_EQ(model->loadRevision(), loads);
    EXPECT_EQ(model->inputs(), std::vector<fs::path>{a});
}

TEST_F(KilnModelTest, EverythingButCancellingIsRefusedWhileABatchIsWorking) {
    const fs::path a = json("a.json");
    loadAndSettle({a});
    model->setFormatIndex(indexOf(OutputFormat::original));
    replan();
    // Installed only after the plan has settled, so the batch is the one task it holds.
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->prepare();
    ASSERT_TRUE(model->working());
    ASSERT_EQ(held.tasks.size(), 1u);
    EXPECT_EQ(model->message(), "Converting\u2026");

    // Taken before the refused calls. An equal revision afterwards shows that none of them touched
    // the state, even briefly.
    const std::uint64_t revision = model->revision();
    const std::uint64_t loadRevision = model->loadRevision();
    model->load(std::vector<fs::path>{json("b.json")});
    model->refreshPlan();
    model->prepare();
    model->undoLastConversion();
    bool panelShown = false;
    model->setOpenPanel([&](const KilnModel::OpenPanelRequest&) {
        panelShown = true;
        return std::optional<QList<QUrl>>();
    });
    model->chooseFiles();
    EXPECT_FALSE(panelShown);
    EXPECT_EQ(model->inputs(), std::vector<fs::path>{a});
    EXPECT_EQ(model->revision(), revision);
    EXPECT_EQ(model->loadRevision(), loadRevision);
    // Still the batch alone: no inspection, plan, second run or undo was queued.
    EXPECT_EQ(held.tasks.size(), 1u);

    held.run(0);
    EXPECT_FALSE(model->working());
    EXPECT_EQ(model->message(), "Saved 1 file. Originals unchanged.");
    EXPECT_EQ(finished, 1);
}

// --- Format choice ---

TEST_F(KilnModelTest, FormatChoiceAfterInspection) {
    struct Case {
        const char* name;
        OutputFormat defaultFormat;
        std::optional<std::pair<OutputFormat, FileFamily>> remembered;
        bool images;                          // else data files
        std::optional<OutputFormat> expected; // none: the first suggestion
    };
    // The default wins if the batch can use it, then the format remembered for the same family,
    // then the first suggestion. An original default is kept for photos but passed over for data:
    // with toml remembered, the JSON files get toml. With webp remembered for images, they get the
    // first suggestion.
    const std::vector<Case> cases = {
        {"photos keep original", OutputFormat::original, std::pair(OutputFormat::webp, FileFamily::image),
         true, OutputFormat::original},
        {"photos keep a default they can become", OutputFormat::jpeg,
         std::pair(OutputFormat::webp, FileFamily::image), true, OutputFormat::jpeg},
        {"photos take the remembered format", OutputFormat::qrCode,
         std::pair(OutputFormat::webp, FileFamily::image), true, OutputFormat::webp},
        {"photos take the first suggestion", OutputFormat::qrCode, std::nullopt, true, std::nullopt},
        {"data takes the remembered format", OutputFormat::original,
         std::pair(OutputFormat::toml, FileFamily::data), false, OutputFormat::toml},
        {"a memory of another family is not used", OutputFormat::original,
         std::pair(OutputFormat::webp, FileFamily::image), false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the default left by the case before, so the order of the cases doesn't matter.
        settings().resetPreferences();
        settings().setDefaultFormat(indexOf(c.defaultFormat));
        if (c.remembered)
            settings().remember(c.remembered->first, c.remembered->second);
        if (c.images)
            loadAndSettle({png("one.png"), png("two.png")});
        else
            loadAndSettle({json("one.json"), json("two.json")});
        ASSERT_FALSE(model->suggested().empty());
        // The first suggestion is known only after loading, so the table leaves it empty and it is
        // filled in here.
        const OutputFormat expected = c.expected.value_or(model->suggested().front());
        EXPECT_EQ(model->format().rawValue(), expected.rawValue());
        // A format picked by the model must not count as the user's choice.
        EXPECT_FALSE(model->userChoseFormat());
        // Forget the memory for the next case.
        QSettings(QString::fromStdString((folder / "Calyxa.conf").string()), QSettings::IniFormat).clear();
    }
}

TEST_F(KilnModelTest, MixedFamiliesFallBackToOriginalOrKeepACommonFormat) {
    settings().setDefaultFormat(indexOf(OutputFormat::jpeg));
    // JPEG suits the photo but not the data file, so the default can't apply to the batch as a
    // whole.
    loadAndSettle({png("a.png"), json("b.json")});
    EXPECT_EQ(model->family(), std::nullopt);
    EXPECT_EQ(model->format(), OutputFormat::original);
    // The families aren't listed in order of arrival: the image was loaded first, yet the data
    // file is named first.
    EXPECT_EQ(model->sourceDetail(), "Mixed: data file, image");

    // What a photo and a data file share is never a photo format, so it can't be the default either.
    ASSERT_FALSE(model->routes().empty());
    // The routes of a mixed batch are what its files have in common; the last one serves as a
    // sample.
    const OutputFormat common = model->routes().back();
    settings().setDefaultFormat(indexOf(common));
    // The setting refuses the format and reads back as index 0, so the next load falls back to
    // original again.
    EXPECT_EQ(settings().defaultFormat(), 0);
    loadAndSettle({png("a.png"), json("b.json")});
    EXPECT_EQ(model->format(), OutputFormat::original);
}

TEST_F(KilnModelTest, AUserChoiceIsRememberedForTheFamilyAtTheNextPlanButNeverOriginal) {
    loadAndSettle({json("a.json")});
    model->setFormatIndex(indexOf(OutputFormat::yaml));
    EXPECT_TRUE(model->userChoseFormat());
    replan();
    EXPECT_EQ(settings().rememberedFormat(FileFamily::data), OutputFormat::yaml);

    // Original says nothing about a preferred target, so choosing it leaves the earlier yaml in
    // place.
    model->setFormatIndex(indexOf(OutputFormat::original));
    replan();
    EXPECT_EQ(settings().rememberedFormat(FileFamily::data), OutputFormat::yaml);

    // While inspecting nothing is remembered.
    HeldWork held;
    // The held inspection keeps the new batch unidentified, so there is no settled family to file
    // toml under.
    model->setBackgroundRunner(held.runner());
    model->load(std::vector<fs::path>{json("b.json")});
    model->setFormatIndex(indexOf(OutputFormat::toml));
    model->refreshPlan();
    EXPECT_EQ(settings().rememberedFormat(FileFamily::data), OutputFormat::yaml);
    EXPECT_TRUE(model->planning());
}

TEST_F(KilnModelTest, FrameRateIsWrittenBackOnlyWhenItChanges) {
    int writes = 0;
    QObject::connect(&settings(), &KilnSettings::frameRateChanged, [&] { ++writes; });
    // Setting the current value again must emit nothing; a signal here would mean a needless write
    // to the settings.
    model->setFrameRate(settings().frameRate());
    EXPECT_EQ(writes, 0);
    // Expects exactly one signal, so the test depends on the starting rate being something other
    // than 24.
    model->setFrameRate(24);
    EXPECT_EQ(settings().frameRate(), 24);
    EXPECT_EQ(writes, 1);
}

// --- Planning ---

TEST_F(KilnModelTest, OnlyTheLatestPlanRequestIsApplied) {
    json("notes.json");
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->load(std::vector<fs::path>{in / "notes.json"});
    // Task 1 is the thumbnail, which this test leaves unrun.
    held.run(0); // inspection; its plan is held as task 2
    ASSERT_EQ(held.tasks.size(), 3u);
    model->setFormatIndex(indexOf(OutputFormat::original));
    // The slash makes this plan fail, so the test can also tell whether an outdated error gets
    // through.
    model->setPrefix("bad/prefix");
    model->refreshPlan(); // task 3: fails
    model->setPrefix("late");
    model->refreshPlan(); // task 4
    ASSERT_EQ(held.tasks.size(), 5u);

    // Runs the newest plan first, so the two older ones arrive late.
    held.run(4);
    ASSERT_EQ(model->plannedNames().size(), 1u);
    const std::string name = model->plannedNames()[0];
    EXPECT_TRUE(name.starts_with("late")) << name;
    EXPECT_FALSE(model->planning());
    EXPECT_EQ(planned, 1);
    // Neither late result may change the names or set planError, and didPlan must not be called
    // again: the count stays at 1.
    held.run(3);
    held.run(2);
    EXPECT_EQ(model->plannedNames(), std::vector<std::string>{name});
    ASSERT_EQ(model->plannedOutputs().size(), 1u);
    EXPECT_EQ(model->plannedOutputs()[0].name, name);
    EXPECT_EQ(model->planError(), std::nullopt);
    EXPECT_EQ(planned, 1);
}

// Beside the original the name notes.json is taken, so the copy becomes notes-2.json. A managed
// batch goes elsewhere, where nothing clashes, and keeps the plain name.
TEST_F(KilnModelTest, PlannedNamesAvoidTheOriginalsOnlyWhenSavedBesideThem) {
    loadAndSettle({json("notes.json")});
    model->setFormatIndex(indexOf(OutputFormat::original));
    replan();
    EXPECT_EQ(model->plannedNames(), std::vector<std::string>{"notes-2.json"});
    settings().setDestination(KilnDestination::managed);
    replan();
    EXPECT_EQ(model->plannedNames(), std::vector<std::string>{"notes.json"});
}

TEST_F(KilnModelTest, APlanErrorBlocksTheBatchUntilTheNextGoodPlan) {
    loadAndSettle({json("a.json")});
    // A slash can't be part of a file name, so planning fails with a message instead of writing to
    // another folder.
    model->setPrefix("bad/prefix");
    replan();
    ASSERT_TRUE(model->planError());
    EXPECT_FALSE(model->planError()->empty());
    // Planning is over by now, so it is the error alone that makes prepare refuse.
    model->prepare();
    EXPECT_FALSE(model->working());
    model->setPrefix("");
    replan();
    EXPECT_EQ(model->planError(), std::nullopt);
}

// --- Running and publishing ---

TEST_F(KilnModelTest, ABatchBesideTheOriginalsPublishesAndLeavesNoStagingBehind) {
    const fs::path a = json("a.json");
    const fs::path b = json("b.json");
    loadAndSettle({a, b});
    model->setFormatIndex(indexOf(OutputFormat::original));
    replan();
    std::vector<double> shown;
    // Connected after the plan has settled, so the list holds just the values of the run.
    QObject::connect(model.get(), &KilnModel::progressChanged, [&] { shown.push_back(model->progress()); });
    runBatch();

    EXPECT_EQ(model->message(), "Saved 2 files. Originals unchanged.");
    EXPECT_EQ(model->completionTitle(), "Copies saved");
    // The results follow the order of the inputs, and both take the suffix because their plain
    // names are in use.
    EXPECT_EQ(model->outputs(), (std::vector<fs::path>{in / "a-2.json", in / "b-2.json"}));
    EXPECT_EQ(model->outputFolder(), in);
    EXPECT_EQ(readFile(in / "a-2.json"), readFile(a));
    EXPECT_EQ(model->progress(), 1.0);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), 1.0);
    EXPECT_EQ(model->lastFailure(), std::nullopt);
    EXPECT_EQ(model->job(), nullptr);
    EXPECT_GE(model->lastDuration(), 0.0);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(settings().recents(), model->outputs());
    // An empty exports folder shows that the run left no working files there after the copies were
    // put beside the originals.
    EXPECT_TRUE(filesIn(Platform::Places::exportsFolder()).empty());

    // Any later option change drops the shown results; the files stay.
    model->setPrefix("x-");
    // The results are dropped by the refresh, and the message goes with them.
    model->refreshPlan();
    EXPECT_TRUE(model->outputs().empty());
    EXPECT_EQ(model->message(), "");
    EXPECT_TRUE(fs::exists(in / "a-2.json"));
}

TEST_F(KilnModelTest, AManagedBatchLeavesItsResultsInTheExportsFolder) {
    settings().setDestination(KilnDestination::managed);
    loadAndSettle({json("a.json")});
    model->setFormatIndex(indexOf(OutputFormat::original));
    model->setZip(true);
    replan();
    runBatch();
    // The message and the title describe the run differently: one counts the file, the other names
    // the archive.
    EXPECT_EQ(model->message(), "Saved 1 file. Originals unchanged.");
    EXPECT_EQ(model->completionTitle(), "ZIP created");
    ASSERT_EQ(model->outputs().size(), 1u);
    ASSERT_TRUE(model->outputFolder());
    // The batch gets a folder of its own directly under the exports folder, with a name starting
    // with "Bake-".
    EXPECT_EQ(model->outputFolder()->parent_path(), Platform::Places::exportsFolder());
    EXPECT_TRUE(model->outputFolder()->filename().string().starts_with("Bake-"));
    EXPECT_TRUE(fs::exists(model->outputs()[0]));
    // The original is still alone in its folder, so nothing was written beside it.
    EXPECT_EQ(namesIn(in), std::vector<std::string>{"a.json"});
}

TEST_F(KilnModelTest, ACancelledBatchSavesNothingAndRecordsNoFailure) {
    loadAndSettle({json("a.json")});
    model->setFormatIndex(indexOf(OutputFormat::original));
    replan();
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->prepare();
    // The job exists from prepare until the batch ends, and cancelling goes through it.
    ASSERT_NE(model->job(), nullptr);
    // Cancelled before the held task starts, so the work finds the request already in place and
    // the outcome doesn't depend on timing.
    model->job()->cancel();
    held.run(0);
    EXPECT_FALSE(model->working());
    EXPECT_EQ(model->message(), "Cancelled. No files were saved.");
    // A cancellation isn't a failure, but it does end the batch: didFinish is still called once.
    EXPECT_EQ(model->lastFailure(), std::nullopt);
    EXPECT_EQ(model->job(), nullptr);
    EXPECT_TRUE(model->outputs().empty());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(namesIn(in), std::vector<std::string>{"a.json"});
    EXPECT_TRUE(filesIn(Platform::Places::exportsFolder()).empty());
}

TEST_F(KilnModelTest, ProgressShowsOnlyStepsOfHalfAPercentAndTheEnd) {
    loadAndSettle({json("a.json")});
    model->setFormatIndex(indexOf(OutputFormat::original));
    replan();
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->prepare();
    ASSERT_NE(model->job(), nullptr);
    std::vector<double> shown;
    QObject::connect(model.get(), &KilnModel::progressChanged, [&] { shown.push_back(model->progress()); });
    // 0.1 is shown. 0.102 is only 0.002 further and is skipped, while 0.106 is 0.006 further and
    // passes the 0.005 step. 0.05 would move backwards and is dropped, and 1.0 is shown as the
    // end.
    for (double fraction : {0.1, 0.102, 0.106, 0.05, 1.0})
        model->job()->report(fraction);
    deliver();
    EXPECT_EQ(shown, (std::vector<double>{0.1, 0.106, 1.0}));
    // The model lets go of its job when the batch ends, so this copy keeps the job alive for the
    // late report below.
    const std::shared_ptr<KilnhouseCore::BakeJob> job = model->job();
    held.run(0);
    EXPECT_FALSE(model->working());
    // A report that arrives after the batch is not shown.
    shown.clear();
    job->report(0.5);
    deliver();
    EXPECT_TRUE(shown.empty());
}

TEST_F(KilnModelTest, PrepareWaitsForAReadyBatch) {
    HeldWork held;
    model->prepare(); // no inputs
    EXPECT_FALSE(model->working());
    loadAndSettle({json("a.json")});
    model->setBackgroundRunner(held.runner());
    model->setFormatIndex(indexOf(OutputFormat::original));
    model->refreshPlan();
    model->prepare(); // still planning
    EXPECT_FALSE(model->working());
    // The single task is the pending plan; a batch that had started would have added a second.
    EXPECT_EQ(held.tasks.size(), 1u);
}

// --- Derived titles and notes ---

TEST_F(KilnModelTest, ActionTitles) {
    struct Case {
        const char* sources;
        OutputFormat format;
        std::int64_t maxSide;
        bool zip;
        bool combine;
        std::string expected;
    };
    // A side of 0 means no resizing. The title depends on the sources as well as the format: plain
    // text is "Recognize Text" for pictures but "Convert to Plain Text" for a mixed batch, and GIF
    // becomes a slideshow only when the pictures are combined.
    const std::vector<Case> cases = {
        {"pngs", OutputFormat::original, 0, false, false, "Create Copies"},
        {"pngs", OutputFormat::original, 0, true, false, "Create ZIP"},
        {"pngs", OutputFormat::original, 1024, false, false, "Resize Copies"},
        {"pngs", OutputFormat::original, 1024, true, false, "Resize Copies + ZIP"},
        {"pngs", OutputFormat::jpeg, 0, true, false, "Convert to JPEG + ZIP"},
        {"pngs", OutputFormat::txt, 0, false, false, "Recognize Text"},
        {"pngs", OutputFormat::pdf, 0, false, true, "Combine into PDF"},
        {"pngs", OutputFormat::gif, 0, false, true, "Make GIF Slideshow"},
        {"pngs", OutputFormat::gif, 0, false, false, "Convert to GIF"},
        {"pdf", OutputFormat::docx, 0, false, false, "Extract Text (DOCX)"},
        {"pdf", OutputFormat::png, 0, false, false, "Convert to PNG"},
        {"pdfs", OutputFormat::pdf, 0, false, true, "Combine into PDF"},
        {"mixed", OutputFormat::txt, 0, false, false, "Convert to Plain Text"},
    };
    // Built once, because several cases load the same files.
    const std::map<std::string, std::vector<fs::path>> batches = {
        {"pngs", {png("a.png"), png("b.png")}},
        {"pdf", {pdf("one.pdf", 2)}},
        {"pdfs", {pdf("x.pdf", 1), pdf("y.pdf", 1)}},
        {"mixed", {png("a.png"), json("c.json")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        loadAndSettle(batches.at(c.sources));
        // Sets the four options in every case, so no value carries over from the one before. No
        // new plan is needed, since the title is worked out from the current choices.
        model->setFormatIndex(indexOf(c.format));
        model->setMaxSide(c.maxSide);
        model->setZip(c.zip);
        model->setCombine(c.combine);
        EXPECT_EQ(model->actionTitle(), c.expected);
    }
}

TEST_F(KilnModelTest, DestinationDescriptions) {
    const fs::path a = json("a.json");
    const fs::path b = json("b.json");
    // Lies in a different folder from the other two, which is what turns "the originals" into
    // "each original".
    const fs::path elsewhere = json("c.json", folder / "elsewhere");
    struct Case {
        std::vector<fs::path> inputs;
        bool zip;
        bool managed;
        std::string expected;
    };
    // Separate copies go beside their own sources, but a ZIP is one file and needs one place, the
    // folder of the first original. The managed destination overrides both.
    const std::vector<Case> cases = {
        {{a}, false, false, "Beside the original"},
        {{a, b}, false, false, "Beside the originals"},
        {{a, elsewhere}, false, false, "Beside each original"},
        {{a, elsewhere}, true, false, "Beside the first original"},
        {{a, elsewhere}, true, true, "Calyxa exports folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        settings().setDestination(c.managed ? KilnDestination::managed : KilnDestination::besideOriginal);
        loadAndSettle(c.inputs);
        model->setZip(c.zip);
        EXPECT_EQ(model->destinationDescription(), c.expected);
    }
    settings().setDestination(KilnDestination::besideOriginal);
    loadAndSettle({pdf("x.pdf", 1), pdf("y.pdf", 1)});
    model->setFormatIndex(indexOf(OutputFormat::pdf));
    // A combined PDF is a single result too, so it is described like a ZIP even though zip is off.
    model->setCombine(true);
    ASSERT_TRUE(model->canCombine());
    EXPECT_EQ(model->destinationDescription(), "Beside the first original");
}

TEST_F(KilnModelTest, SelectionSummaries) {
    struct Case {
        std::vector<fs::path> inputs;
        std::string expected; // empty: the one source's own detail
    };
    // Page counts are added up for PDFs: 1, 2 and 3 pages give 6. A batch of one file has no
    // summary of its own and shows that file's detail.
    const std::vector<Case> cases = {
        {{pdf("a.pdf", 1), pdf("b.pdf", 2), pdf("c.pdf", 3)}, "3 PDFs \u00B7 6 pages"},
        {{png("1.png"), png("2.png"), png("3.png"), png("4.png")}, "4 image files"},
        {{folder.write("a.json", "{}"), folder.write("b.json", "[]")}, "2 data files"},
        {{pdf("a.pdf", 1), png("1.png"), png("2.png")}, "Mixed: PDF, image"},
        {{pdf("a.pdf", 1)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        loadAndSettle(c.inputs);
        ASSERT_FALSE(model->sources().empty());
        EXPECT_EQ(model->sourceDetail(), c.expected.empty() ? model->sources()[0].detail : c.expected);
        EXPECT_FALSE(model->sourceDetail().empty());
    }
}

TEST_F(KilnModelTest, FrameCounts) {
    struct Case {
        int pages;
        std::string range;
        std::int64_t expected;
    };
    // "2-4" selects 3 of 12 pages. A range that can't be read counts as no range, so "x" gives all
    // 12, and a document with no pages still counts as 1 frame.
    for (const Case& c :
         std::vector<Case>{{12, "2-4", 3}, {12, "x", 12}, {12, "", 12}, {1, "", 1}, {0, "", 1}}) {
        SCOPED_TRACE(std::to_string(c.pages) + " pages, range " + c.range);
        loadAndSettle({pdf("doc.pdf", c.pages)});
        model->setPageRange(c.range);
        EXPECT_EQ(model->frameCount(), c.expected);
    }
    loadAndSettle({png("a.png"), png("b.png"), png("c.png")});
    // Three separate pictures become three results of one frame; once combined, they are the three
    // frames of a single GIF.
    EXPECT_EQ(model->frameCount(), 1);
    model->setFormatIndex(indexOf(OutputFormat::gif));
    model->setCombine(true);
    ASSERT_TRUE(model->canCombine());
    EXPECT_EQ(model->frameCount(), 3);
}

TEST_F(KilnModelTest, ResizeAndFrameRatePredicates) {
    // Resizing is offered before anything is loaded, while choosing a frame rate needs sources.
    EXPECT_TRUE(model->canResize()); // original with no sources
    model->setFormatIndex(indexOf(OutputFormat::mp4));
    EXPECT_FALSE(model->picksFrameRate()); // no sources

    loadAndSettle({png("a.png"), png("b.png")});
    model->setFormatIndex(indexOf(OutputFormat::original));
    EXPECT_TRUE(model->canResize());
    // Sound has no pixel size, so there is nothing to resize.
    model->setFormatIndex(indexOf(OutputFormat::mp3));
    EXPECT_FALSE(model->canResize());
    model->setFormatIndex(indexOf(OutputFormat::gif));
    model->setCombine(true);
    // A slideshow made from pictures has a rate to choose. A PDF turned into a GIF has none, even
    // with combine set, as the last check shows.
    EXPECT_TRUE(model->picksFrameRate());
    EXPECT_FALSE(model->hasPDF());

    loadAndSettle({pdf("a.pdf", 3)});
    EXPECT_TRUE(model->hasPDF());
    EXPECT_TRUE(model->hasPages());
    model->setFormatIndex(indexOf(OutputFormat::original));
    // A PDF that stays a PDF isn't turned into pixels. Converting it to PNG renders the pages, and
    // then a size applies.
    EXPECT_FALSE(model->canResize());
    model->setFormatIndex(indexOf(OutputFormat::png));
    EXPECT_TRUE(model->rendersPages());
    EXPECT_TRUE(model->canResize());
    model->setFormatIndex(indexOf(OutputFormat::mp4));
    EXPECT_TRUE(model->picksFrameRate());
    model->setFormatIndex(indexOf(OutputFormat::gif));
    model->setCombine(true);
    EXPECT_FALSE(model->picksFrameRate());
}

// The model keeps what was set but filters what it passes on. One PNG has no pages to select and
// nothing to combine with, and a side of 0 becomes no limit at all.
TEST_F(KilnModelTest, OptionsSendOnlyWhatTheBatchCanUse) {
    loadAndSettle({png("a.png")});
    model->setFormatIndex(indexOf(OutputFormat::original));
    model->setPageRange("1-2");
    model->setCombine(true);
    model->setMaxSide(0);
    KilnhouseCore::BakeOptions options = model->options();
    EXPECT_EQ(options.pageRange, "");
    EXPECT_FALSE(options.combine);
    EXPECT_EQ(options.maxPixelSize, std::nullopt);

    // The same range now reaches the options, because this batch has pages.
    loadAndSettle({pdf("a.pdf", 3)});
    model->setPageRange("1-2");
    model->setMaxSide(640);
    options = model->options();
    EXPECT_EQ(options.pageRange, "1-2");
    EXPECT_EQ(options.maxPixelSize, 640);
}

TEST_F(KilnModelTest, ImagesGoingToVideoAreCombinedAtTheNextPlan) {
    loadAndSettle({png("a.png"), png("b.png")});
    model->setFormatIndex(indexOf(OutputFormat::mp4));
    // Whether MP4 can be made depends on the machine, so the test is skipped where it can't.
    if (!model->canCombine())
        GTEST_SKIP() << "MP4 can't be made on this machine";
    // Choosing the format doesn't switch combine on by itself; that happens when the plan is
    // refreshed.
    EXPECT_FALSE(model->combine());
    replan();
    EXPECT_TRUE(model->combine());
    model->setFormatIndex(indexOf(OutputFormat::png));
    replan();
    // The switch isn't taken back when the format changes to PNG.
    EXPECT_TRUE(model->combine());
}

TEST_F(KilnModelTest, APictureIsItsOwnPreview) {
    loadAndSettle({png("a.png")});
    // The thumbnail is a task of its own and may still be running after inspection and planning
    // have settled, so it needs its own wait.
    ASSERT_TRUE(waitFor([&] { return !model->previewImage().isNull(); }));
    // A picture smaller than the preview keeps its size and isn't enlarged.
    EXPECT_EQ(model->previewImage().size(), QSize(8, 6));
    EXPECT_EQ(model->routeNote(), std::nullopt);
}

// A 1-bit palette picture larger than the preview is scaled as a whole colour, not into noise.
TEST_F(KilnModelTest, APalettePictureLargerThanThePreviewKeepsItsColours) {
    for (const QImage::Format format : {QImage::Format_Mono, QImage::Format_Indexed8}) {
        QImage picture(800, 600, format);
        // Pixels hold indexes into this table, and filling with 0 makes the whole picture orange.
        // Black is there so that dithering or a mix-up of indexes would show.
        picture.setColorTable({qRgb(255, 165, 0), qRgb(0, 0, 0)});
        picture.fill(0);
        const fs::path file = in / (format == QImage::Format_Mono ? "mono.png" : "palette.png");
        ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG"));
        // The second pass starts with the first picture's preview still in reach. Waiting for a
        // different key keeps the test from checking that old image.
        const qint64 before = model->previewImage().cacheKey();
        loadAndSettle({file});
        ASSERT_TRUE(waitFor([&] { return !model->previewImage().isNull() && model->previewImage().cacheKey() != before; }));
        const QImage preview = model->previewImage();
        EXPECT_LT(preview.width(), 800);
        // Samples every seventh row and column, which keeps the check quick yet dense enough to
        // catch scattered wrong pixels.
        for (int y = 0; y < preview.height(); y += 7)
            for (int x = 0; x < preview.width(); x += 7)
                ASSERT_EQ(preview.pixel(x, y), qRgb(255, 165, 0)) << format << " " << x << "," << y;
    }
}

// --- Undo ---

TEST_F(KilnModelTest, UndoMovesTheResultsToTheTrashAndReplans) {
    struct Case {
        std::vector<std::string> files;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"a.json", "b.json", "c.json"}, "Moved 3 copies to the Trash. Originals unchanged."},
        {{"d.json"}, "Moved 1 copy to the Trash. Originals unchanged."},
    };
    // The Trash lies under the private data folder, so the test can look inside it without
    // touching the user's own.
    const fs::path trash = folder / "data" / "Trash" / "files";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<fs::path> originals;
        for (const std::string& name : c.files)
            originals.push_back(json(name));
        loadAndSettle(originals);
        model->setFormatIndex(indexOf(OutputFormat::original));
        replan();
        runBatch();
        const std::vector<fs::path> results = model->outputs();
        ASSERT_EQ(results.size(), c.files.size());
        // Adds an unrelated entry after the run, to show that undo removes just the moved copies
        // from the recents. The second case adds it again, and it must still appear once.
        settings().addRecents({folder / "older.txt"});

        model->undoLastConversion();
        // Undo finishes in the background and a new plan follows, so the two are waited for in
        // that order.
        ASSERT_TRUE(waitFor([&] { return model->message() == c.message; }));
        ASSERT_TRUE(waitFor([&] { return !model->planning(); }));
        EXPECT_EQ(model->message(), c.message); // still there after the re-plan
        EXPECT_TRUE(model->outputs().empty());
        EXPECT_EQ(model->outputFolder(), std::nullopt);
        EXPECT_EQ(model->completionTitle(), "");
        // The inputs are still loaded, so the batch can be run again straight away.
        EXPECT_FALSE(model->plannedNames().empty());
        for (const fs::path& result : results) {
            EXPECT_FALSE(fs::exists(result)) << result;
            EXPECT_TRUE(fs::exists(trash / result.filename())) << result;
        }
        for (const fs::path& original : originals)
            EXPECT_TRUE(fs::exists(original)) << original;
        EXPECT_EQ(settings().recents(), std::vector<fs::path>{folder / "older.txt"});
    }
}

TEST_F(KilnModelTest, AFailedMoveToTheTrashIsReported) {
    loadAndSettle({json("a.json")});
    model->setFormatIndex(indexOf(OutputFormat::original));
    replan();
    runBatch();
    ASSERT_EQ(model->outputs().size(), 1u);
    // Deleting the copy first leaves undo with nothing to move, which forces the failure.
    fs::remove(model->outputs()[0]);
    model->undoLastConversion();
    // The shown results are cleared even though the move failed.
    ASSERT_TRUE(waitFor([&] { return model->outputs().empty(); }));
    EXPECT_TRUE(model->message().starts_with("Couldn't move every copy to the Trash: ")) << model->message();
    // Only what was moved leaves the recents.
    EXPECT_EQ(settings().recents().size(), 1u);
}

TEST_F(KilnModelTest, RecentsPutTheNewestBatchFirstAndKeepEight) {
    std::vector<fs::path> earlier;
    // Seven older entries and two new ones make nine, one over the limit of eight, so the last of
    // them, earlier-6, drops out. The new files keep their own order at the front.
    for (int i = 0; i < 7; ++i)
        earlier.push_back(folder / ("earlier-" + std::to_string(i)));
    settings().setRecents(earlier);
    loadAndSettle({json("a.json"), json("b.json")});
    model->setFormatIndex(indexOf(OutputFormat::original));
    replan();
    runBatch();
    const std::vector<fs::path> expected = {in / "a-2.json", in / "b-2.json", earlier[0], earlier[1],
                                            earlier[2],      earlier[3],      earlier[4], earlier[5]};
    EXPECT_EQ(settings().recents(), expected);
}

} // namespace

} // namespace KilnModelTestsFile
