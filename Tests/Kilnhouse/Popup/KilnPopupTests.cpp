/*
 * Checks the popup from its placement and command-line helpers to its fades, pages, drops and
 * planning. The first tests call pure functions with tables. The rest build a controller over a
 * real model in a private home folder, with the file manager replaced by a list, and drive it by
 * sending events and waiting on the event loop. Results arrive through that loop, so tests call
 * deliver() or wait for a condition before they judge. What the popup did is read from its panel,
 * its state and the lines it leaves in the log.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAnimationDriver>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QSettings>
#include <QShortcut>
#include <QUrl>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "Kilnhouse/Kit/CapsuleButton.h"
#include "Kilnhouse/Popup/FormatGallery.h"
#include "Kilnhouse/Popup/KilnPopupController.h"
#include "Kilnhouse/Popup/KilnPopupView.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"
#include "ModelTestSupport.h"

#include "Kilnhouse/Kit/WindowDragArea.h"
#include "Kilnhouse/Popup/PopupSnapshotCheck.h"
#include "Kilnhouse/Popup/SourceCard.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "TestSupport.h"

namespace KilnPopupTestsFile {

using namespace TestSupport;
using Kilnhouse::KilnModel;
using Kilnhouse::KilnPage;
using Kilnhouse::KilnPopupController;
using Kilnhouse::KilnPopupState;
using Kilnhouse::KilnSettings;
using Kilnhouse::PopupSnapshotCheck;
using KilnhouseCore::OutputFormat;
namespace PopupPlacement = Kilnhouse::PopupPlacement;

using namespace ModelTestSupport;

namespace {

// --- Pure parts ---

TEST(PopupPlacementTest, TopEdgeAtThePointerKeptEightPointsInside) {
    struct Case {
        const char* name;
        // The part of the screen that panels leave free, in coordinates shared by all screens.
        QRect visible;
        QPoint pointer;
        // The expected top left corner of the popup, which measures 540 by 660.
        QPoint origin;
    };
    const QRect screen(0, 0, 1920, 1080);
    // The popup starts 36 left of the pointer and level with it: 500 gives 464. Then it is kept 8
    // inside, so the largest x is the right edge less 540 + 8 = 548 and the largest y the bottom
    // edge less 660 + 8 = 668. A pointer at 10 would give -26 and becomes 8. Under the top panel
    // the smallest y is 28 + 8 = 36.
    const std::vector<Case> cases{
        {"in the open", screen, {500, 300}, {464, 300}},
        {"right edge", screen, {1915, 300}, {1920 - 548, 300}},
        {"left edge", screen, {10, 300}, {8, 300}},
        {"bottom edge", screen, {500, 1000}, {464, 1080 - 668}},
        {"under a top panel", QRect(0, 28, 1440, 872), {700, 10}, {664, 36}},
        {"screen to the right", QRect(1920, 0, 1280, 1024), {2000, 500}, {1964, 1024 - 668}},
        // Too small: the left and bottom edges stay 8 inside; the popup overhangs at the right and top.
        {"narrower than 556", QRect(0, 0, 500, 600), {250, 100}, {8, 600 - 668}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PopupPlacement::origin(c.visible, c.pointer), c.origin) << c.name;
}

TEST(PopupPlacementTest, TheScreenUnderThePointerElseTheMainOneElseNowhere) {
    // Each pair is the full frame and the visible area. The first screen loses 32 at the top to a
    // panel, the second 24 at the bottom.
    const std::vector<PopupPlacement::Screen> screens{
        {QRect(0, 0, 1920, 1080), QRect(0, 32, 1920, 1048)},
        {QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 1000)}};
    // The pointer is on the second screen, so the main screen's area that is passed along is not
    // used.
    EXPECT_EQ(PopupPlacement::origin(screens, screens[0].visible, QPoint(2500, 100)), QPoint(2464, 100));
    // The frame decides which screen, the visible area where: a pointer in the top panel still counts.
    EXPECT_EQ(PopupPlacement::origin(screens, std::nullopt, QPoint(100, 10)), QPoint(64, 40));
    // The pointer is on no screen, so the main area decides: -50 - 36 = -86 is raised to 8, and
    // -50 to 32 + 8 = 40.
    EXPECT_EQ(PopupPlacement::origin(screens, screens[0].visible, QPoint(-50, -50)), QPoint(8, 40));
    // Without a main screen either there is no sensible place, and the caller gets no value
    // instead of a made-up corner.
    EXPECT_EQ(PopupPlacement::origin(screens, std::nullopt, QPoint(-50, -50)), std::nullopt);
}

// An option takes the argument after it as its value even if that starts with a dash. Negative
// numbers such as -3 depend on this.
TEST(PopupSnapshotCheckTest, OptionValuesAreTakenWhateverTheyLookLike) {
    const QStringList arguments{
        "/usr/bin/calyxa", "--popup-check", "--dark", "--format", "png", "--pages", "-3", "--size"};
    EXPECT_EQ(PopupSnapshotCheck::value("--popup-check", arguments), QStringLiteral("--dark"));
    EXPECT_EQ(PopupSnapshotCheck::value("--pages", arguments), QStringLiteral("-3"));
    EXPECT_EQ(PopupSnapshotCheck::value("--format", arguments), QStringLiteral("png"));
    // Last, or missing.
    EXPECT_EQ(PopupSnapshotCheck::value("--size", arguments), std::nullopt);
    // An option that is absent and one that comes last without a value give the same answer.
    EXPECT_EQ(PopupSnapshotCheck::value("--dpi", arguments), std::nullopt);
    // Only the first occurrence counts.
    EXPECT_EQ(PopupSnapshotCheck::value("--format", {"calyxa", "--format", "jpeg", "--format", "png"}),
              QStringLiteral("jpeg"));
}

TEST(PopupSnapshotCheckTest, FilesSkipOptionsAndTheValuesOfValueOptions) {
    // The list mixes three kinds: options with a value, options without one such as --dark and
    // --light, and files. b.png looks like a file but belongs to --format, and -x looks like an
    // option but belongs to --pages.
    const QStringList arguments{"/usr/bin/calyxa",
                                "--popup-check",
                                "shots",
                                "/in/a.png",
                                "--format",
                                "b.png",
                                "--dark",
                                "--dpi",
                                "72",
                                "/in/c.png",
                                "--scale",
                                "2",
                                "--pages",
                                "-x",
                                "--size",
                                "300",
                                "--light",
                                "/in/d.png"};
    const QList<QUrl> files = PopupSnapshotCheck::files(arguments);
    // /in/d.png follows --light, which takes no value, so it must not be swallowed. The order on
    // the command line is kept.
    EXPECT_EQ(files, (QList<QUrl>{QUrl::fromLocalFile("/in/a.png"), QUrl::fromLocalFile("/in/c.png"),
                                  QUrl::fromLocalFile("/in/d.png")}));
    // "--popup-check --dark": the option's text is the folder and no file.
    EXPECT_TRUE(PopupSnapshotCheck::files({"calyxa", "--popup-check", "--dark"}).isEmpty());
    // The program path is never an input.
    EXPECT_TRUE(PopupSnapshotCheck::files({"calyxa"}).isEmpty());
}

// The whole text has to be a number: blanks around it, trailing letters and fractions are refused
// instead of being cut off.
TEST(PopupSnapshotCheckTest, NumbersParseStrictly) {
    const std::vector<std::pair<QString, std::optional<std::int64_t>>> wholes{
        {"300", 300},
        {"+72", 72},
        {"-5", -5},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1.5", std::nullopt},
        {" 3", std::nullopt},
        {"3x", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt}};
    // The last two rows sit on either side of the 64-bit limit; one more than the largest value is
    // refused and does not wrap round.
    for (const auto& [text, number] : wholes)
        EXPECT_EQ(PopupSnapshotCheck::wholeNumber(text), number) << text.toStdString();

    // nan, inf and 1e9 are all things a floating-point parser can read, so the rule needs its own
    // check that the scale is finite, above zero and not huge.
    const std::vector<std::pair<QString, std::optional<double>>> scales{{"1", 1.0},
                                                                        {"2.5", 2.5},
                                                                        {"0", std::nullopt},
                                                                        {"-1", std::nullopt},
                                                                        {"nan", std::nullopt},
                                                                        {"inf", std::nullopt},
                                                                        {"1e9", std::nullopt},
                                                                        {"two", std::nullopt}};
    for (const auto& [text, number] : scales)
        EXPECT_EQ(PopupSnapshotCheck::scale(text), number) << text.toStdString();
}

// Sorted keys make two reports comparable line by line, whatever order the values were gathered
// in. Values are not quoted, so one may itself contain the separator, as the planned entry does.
TEST(PopupSnapshotCheckTest, ReportsSortTheirKeysAndPrintValuesAsTheyAre) {
    EXPECT_EQ(
        PopupSnapshotCheck::reportLine(
            "plan",
            {{"routes", "png,jpeg"}, {"action", "Convert to PNG"}, {"error", ""}, {"planned", "a ; b=c|d"}}),
        QStringLiteral("[plan] action=Convert to PNG ; error= ; planned=a ; b=c|d ; routes=png,jpeg"));
    // A line break is written as a backslash and an n, which keeps each report on a single line.
    EXPECT_EQ(PopupSnapshotCheck::reportLine("done", {{"outputs", "/a\nb"}}),
              QStringLiteral("[done] outputs=/a\\nb"));
}

// Of the four assignments the first repeats the starting page and the third repeats the second, so
// two signals remain: settings, then kiln.
TEST(KilnPopupStateTest, AssigningThePageNotifiesOnlyOnAChange) {
    KilnPopupState state;
    std::vector<KilnPage> seen;
    QObject::connect(&state, &KilnPopupState::pageChanged, [&](KilnPage page) { seen.push_back(page); });
    EXPECT_EQ(state.page(), KilnPage::kiln);
    state.setPage(KilnPage::kiln);
    state.setPage(KilnPage::settings);
    state.setPage(KilnPage::settings);
    state.setPage(KilnPage::kiln);
    EXPECT_EQ(seen, (std::vector<KilnPage>{KilnPage::settings, KilnPage::kiln}));
}

// --- The popup over a real model ---

// Animations move only when the test moves this clock, so the time a fade takes passes at once.
class ManualAnimationClock : public QAnimationDriver {
  public:
    // Takes over Qt's animation timing for as long as the object lives. Build it before the fade
    // it should control.
    ManualAnimationClock() { install(); }
    ~ManualAnimationClock() override { uninstall(); }

    // Counted from the last start, not from the creation of the clock.
    qint64 elapsed() const override { return now_ - startedAt_; }
    // Time moves on even when nothing is animating; a later start simply takes the new time as its
    // zero.
    void pass(std::chrono::milliseconds time) {
        now_ += time.count();
        if (isRunning())
            advanceAnimation();
    }

  protected:
    void start() override {
        // Set before the base class starts, so an elapsed time read from then on begins at 0.
        startedAt_ = now_;
        QAnimationDriver::start();
    }

  private:
    qint64 now_ = 0;
    qint64 startedAt_ = 0;
};

// The private home is a base class, so it is built before the members and goes away after them.
// The model and the popup can rely on its folders during their whole life.
class KilnPopupTest : public ::testing::Test, protected PrivateHome {
  protected:
    static void SetUpTestSuite() { AppTestSupport::ensureApplication(); }

    KilnPopupTest() {
        // The model comes first because the controller keeps working on it by reference.
        model = ModelTestSupport::privateModel(folder.path());
        popup = std::make_unique<KilnPopupController>(*model);
        // Records the files instead of opening a file manager, so tests can check what would have
        // been shown.
        popup->setRevealer([this](const std::vector<fs::path>& files) { revealed.push_back(files); });
    }
    // Member order alone would destroy the two lists of recorded calls before the popup and the
    // model. Resetting here ends both while the lists their callbacks write to still exist, and
    // the popup before the model it uses.
    ~KilnPopupTest() override {
        popup.reset();
        model.reset();
    }

    fs::path json(const std::string& name) const {
        // The file's own name goes into the content, so no two inputs are identical.
        return writeFile(in / name, R"({"name": ")" + name + R"(", "n": 1})");
    }
    // Leaves the model with nothing under way. Loading a file changes options, and those changes
    // ask for another plan on the next turn of the event loop, so one wait would return too early.
    void loadAndSettle(const std::vector<fs::path>& files) {
        model->load(files);
        ASSERT_TRUE(AppTestSupport::serveUntil([&] { return !model->inspecting() && !model->planning(); }));
        // The hooks' re-plan of the load's option changes, and its result.
        deliver();
        ASSERT_TRUE(AppTestSupport::serveUntil([&] { return !model->planning(); }));
    }
    // A batch held before it runs, so it is working until the test lets it go.
    void startHeldBatch() {
        loadAndSettle({json("a.json")});
        // Keeps the work in a list instead of running it. The batch counts as working from
        // prepare() until the test calls the stored function and the result has come back.
        model->setBackgroundRunner([this](std::function<void()> work) { held.push_back(std::move(work)); });
        model->prepare();
        ASSERT_TRUE(model->working());
    }
    // Runs a whole batch. The check right after prepare() matters: without it a batch that never
    // started would look finished at once.
    void runBatch() {
        model->prepare();
        ASSERT_TRUE(model->working());
        ASSERT_TRUE(AppTestSupport::serveUntil([&] { return !model->working(); }));
    }
    // Returns whether the panel was hidden in time, so callers must assert on it.
    bool waitHidden() {
        return AppTestSupport::serveUntil([&] { return !popup->panel()->isVisible(); },
                                          std::chrono::seconds(5));
    }
    // Reads the log afresh on each call and keeps, in order, the lines about dismissals, revealed
    // files and finished conversions.
    std::vector<std::string> diagnostics() const {
        std::vector<std::string> lines;
        const fs::path log = folder / "state" / "Brindlewood" / "Calyxa" / "events.log";
        // Until something is logged there is no file, which means no lines and is not an error.
        if (!fs::exists(log))
            return lines;
        const std::string text = readFile(log);
        // Each line starts with its date and process; keep what the popup wrote.
        for (std::size_t start = 0; start < text.size();) {
            // The last line may lack a line break; find() then gives npos and the size of the text
            // takes its place. For "ab\ncd" the pieces are 0 to 2 and 3 to 5, and the next start,
            // 6, ends the loop.
            const std::size_t end = std::min(text.find('\n', start), text.size());
            const std::string line = text.substr(start, end - start);
            for (const char* marker : {"normal popup dismissal completed", "completed files selected",
                                       "normal conversion finished"})
                if (const std::size_t at = line.find(marker); at != std::string::npos)
                    lines.push_back(line.substr(at));
            start = end + 1;
        }
        return lines;
    }
    // Compares the whole remainder of the line, so a longer message that merely begins the same
    // way is not counted.
    int dismissals() const {
        int count = 0;
        for (const std::string& line : diagnostics())
            count += line == "normal popup dismissal completed";
        return count;
    }
    void press(QWidget* target, Qt::Key key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &event);
    }
    // Sends just the press, which is what the popup reacts to. The point 2, 2 lies inside even a
    // small widget.
    void click(QWidget* target) {
        const QPointF local(2, 2);
        QMouseEvent event(QEvent::MouseButtonPress, local, target->mapToGlobal(local), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &event);
    }
    // Drag and drop events keep a plain pointer to the data, so the caller has to hold on to the
    // result until the event is handled.
    static std::unique_ptr<QMimeData> urls(const QList<QUrl>& list) {
        auto data = std::make_unique<QMimeData>();
        data->setUrls(list);
        return data;
    }
    // Whether the view would take these files. A refused drag leaves the event unaccepted, and the
    // file manager shows it as not allowed.
    bool dragEnters(const QMimeData& data) {
        QDragEnterEvent event(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(popup->view(), &event);
        return event.isAccepted();
    }
    // Sent without a preceding drag, so the drop has to make its own decision and cannot rely on
    // an earlier refusal.
    bool drops(const QMimeData& data) {
        QDropEvent event(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(popup->view(), &event);
        return event.isAccepted();
    }

    // Shortens the fades to 80 ms. It is declared ahead of the model and the popup, so it is set
    // before they exist and restored after they are gone.
    ScopedVariable quickFades{"CALYXA_REDUCE_MOTION", "1"};
    std::unique_ptr<KilnModel> model;
    std::unique_ptr<KilnPopupController> popup;
    // One entry for each time files were revealed, holding the files of that call.
    std::vector<std::vector<fs::path>> revealed;
    std::vector<std::function<void()>> held;
};

// Presenting while already shown must change the page and count as a new presentation without
// adding a second set of event monitors.
TEST_F(KilnPopupTest, PresentingShowsThePageAndNeverStacksMonitors) {
    EXPECT_EQ(popup->panel()->size(), QSize(540, 660));
    EXPECT_TRUE(popup->panel()->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(popup->panel()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(popup->panel()->windowTitle(), QStringLiteral("Calyxa"));

    popup->present(KilnPage::settings);
    EXPECT_TRUE(popup->panel()->isVisible());
    EXPECT_EQ(popup->state().page(), KilnPage::settings);
    EXPECT_TRUE(popup->monitorsInstalled());
    // Grows by one with each presentation, including one that finds the popup already open.
    const auto generation = popup->presentationGeneration();
    popup->present(KilnPage::kiln);
    EXPECT_EQ(popup->state().page(), KilnPage::kiln);
    EXPECT_EQ(popup->presentationGeneration(), generation + 1);

    // One monitor: one outside click starts one fade, and the fade refuses a second dismissal.
    QWidget other;
    other.show();
    click(&other);
    EXPECT_TRUE(popup->isDismissing());
    // The monitors go when the fade begins, not when it ends, so further clicks during the fade
    // are not handled.
    EXPECT_FALSE(popup->monitorsInstalled());
    ASSERT_TRUE(waitHidden());
    deliver();
    // The entry is written once the fade is complete. A second monitor reacting to the same click
    // could show up here as a second entry.
    EXPECT_EQ(dismissals(), 1);
}

// Walks through the ways a fade and a new presentation can cross: presented in the middle of the
// fade, presented after the fade ran out but before its completion arrived, and dismissed without
// a fade.
TEST_F(KilnPopupTest, APresentationDuringTheFadeWinsAndLateCompletionsAreDropped) {
    ManualAnimationClock clock;
    const std::chrono::milliseconds fade(KilnPopupController::fadeDuration());
    // A fade's length on the clock at a time, a turn of the event loop before each (an animation
    // starts on the turn after the one that asked for it), four times or until `stop` holds.
    const auto runFades = [&](const std::function<bool()>& stop) {
        // Stops early once the condition holds. Where the test expects nothing to happen, all four
        // rounds pass and give a leftover fade ample time to show itself.
        for (int turn = 0; turn < 4 && !stop(); ++turn) {
            deliver();
            clock.pass(fade);
        }
    };
    const auto opacity = [&] { return popup->panel()->windowOpacity(); };

    popup->present(KilnPage::kiln);
    // The first argument asks for a fade; with false the panel is hidden at once.
    popup->dismiss(true, false, {});
    ASSERT_TRUE(popup->isDismissing());
    popup->dismiss(false, false, {});
    EXPECT_TRUE(popup->panel()->isVisible()) << "a second dismissal during the fade is refused";

    // Has to undo the fade completely: no dismissal pending and full opacity, not the value the
    // fade had reached.
    popup->present(KilnPage::kiln);
    EXPECT_FALSE(popup->isDismissing());
    EXPECT_EQ(opacity(), 1.0);
    // The condition describes the failure: a fade still running would lower the opacity or hide
    // the panel within these rounds.
    runFades([&] { return opacity() < 1.0 || !popup->panel()->isVisible(); });
    deliver();
    EXPECT_TRUE(popup->panel()->isVisible());
    EXPECT_EQ(opacity(), 1.0);
    EXPECT_EQ(dismissals(), 0);

    // A fade that ran out posts its completion; a presentation before it arrives wins.
    popup->dismiss(true, false, {});
    runFades([&] { return opacity() == 0.0; });
    ASSERT_EQ(opacity(), 0.0) << "the fade runs on the test's clock";
    // This gap is the point of the test: the panel is fully transparent yet still shown, and the
    // completion is waiting in the event queue.
    ASSERT_TRUE(popup->panel()->isVisible()) << "its completion waits for the next turn";
    popup->present(KilnPage::kiln);
    // Delivers the completion of the old fade. Acting on it would hide a popup that has just been
    // presented again.
    deliver();
    EXPECT_TRUE(popup->panel()->isVisible());
    EXPECT_FALSE(popup->isDismissing());
    EXPECT_EQ(dismissals(), 0);

    // Hidden: a dismissal only removes the monitors and records nothing.
    popup->dismiss(false, true, {});
    EXPECT_FALSE(popup->panel()->isVisible());
    // Without a fade the dismissal is complete on return, so the entry is there before any turn of
    // the event loop.
    EXPECT_EQ(dismissals(), 1);
    popup->dismiss(true, true, {});
    deliver();
    // Still one: dismissing a popup that is already hidden adds no entry.
    EXPECT_EQ(dismissals(), 1);
    EXPECT_FALSE(popup->monitorsInstalled());
}

TEST_F(KilnPopupTest, FadesLastLessWithReducedMotion) {
    EXPECT_EQ(KilnPopupController::fadeDuration(), 80);
    // Covers the fixture's own setting until the end of the test. The duration is worked out on
    // each call, so the change takes effect at once.
    ScopedVariable motion{"CALYXA_REDUCE_MOTION", "0"};
    EXPECT_EQ(KilnPopupController::fadeDuration(), 180);
}

// The clicks that must not close come first, all in the same presentation, so each later one also
// proves that the earlier ones started no fade.
TEST_F(KilnPopupTest, ClicksElsewhereCloseUnlessKeptOpenOrInMenusAndDialogsOfThePopup) {
    QWidget other;
    other.show();
    // Has no parent that ties it to the popup; its window type alone marks it as a menu.
    QWidget menu(nullptr, Qt::Popup);
    menu.show();
    // A child of the panel, which is what makes it the popup's own dialog, unlike the plain window
    // above.
    QWidget dialog(popup->panel(), Qt::Dialog);

    popup->present(KilnPage::kiln);
    click(popup->view()->titleLabel());
    click(&menu);
    click(&dialog);
    EXPECT_FALSE(popup->isDismissing());

    // Changed while the popup is open: the setting is looked up when the click arrives, so no new
    // presentation is needed.
    model->settings().setKeepOpen(true);
    click(&other);
    EXPECT_FALSE(popup->isDismissing());
    model->settings().setKeepOpen(false);
    click(&other);
    EXPECT_TRUE(popup->isDismissing());
    ASSERT_TRUE(waitHidden());
}

// The held batch keeps the model working for as long as the test likes, so the state does not
// depend on how fast a conversion is.
TEST_F(KilnPopupTest, EscapeClosesButOnlyCancelsWhileABatchWorks) {
    startHeldBatch();
    popup->present(KilnPage::kiln);
    press(popup->panel(), Qt::Key_Escape);
    QWidget other;
    other.show();
    // While a batch works an outside click is ignored as well, so progress stays in view.
    click(&other);
    EXPECT_FALSE(popup->isDismissing());
    EXPECT_TRUE(popup->panel()->isVisible());

    ASSERT_EQ(held.size(), 1u);
    // Does the work on the test's own thread. Its result still comes back through the event loop,
    // hence the wait that follows.
    held.front()();
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return !model->working(); }));
    press(popup->panel(), Qt::Key_Escape);
    EXPECT_TRUE(popup->isDismissing());
    ASSERT_TRUE(waitHidden());
}

TEST_F(KilnPopupTest, AFinishedBatchClosesThePopupOnlyWhenTheSettingsAskForIt) {
    loadAndSettle({json("a.json"), json("b.json")});
    // Original copies its inputs, so two files are sure to give the two outputs checked below.
    model->setFormatIndex(static_cast<std::int64_t>(OutputFormat(OutputFormat::original).index()));
    deliver();
    // The new format asks for a new plan, and the batch should run on that one.
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return !model->planning(); }));
    runBatch();
    ASSERT_EQ(model->outputs().size(), 2u);

    // Each row breaks one condition for closing and meets the others: the setting is off, the
    // settings page is open, or the popup is already hidden.
    struct Case {
        const char* name;
        bool closeWhenDone;
        KilnPage page;
        bool shown;
    };
    for (const Case& c : {Case{"close off", false, KilnPage::kiln, true},
                          Case{"settings page", true, KilnPage::settings, true},
                          Case{"hidden", true, KilnPage::kiln, false}}) {
        model->settings().setCloseWhenDone(c.closeWhenDone);
        popup->present(c.page);
        if (!c.shown)
            popup->dismiss(false, false, {});
        // Called directly, so the outputs of the one real batch serve every case.
        popup->conversionFinished();
        EXPECT_FALSE(popup->isDismissing()) << c.name;
        EXPECT_EQ(popup->panel()->isVisible(), c.shown) << c.name;
    }
    // Where the popup does not close by itself nothing is revealed either.
    EXPECT_TRUE(revealed.empty());

    // Results to reveal: the popup fades and the file manager shows them.
    model->settings().setCloseWhenDone(true);
    model->settings().setRevealWhenDone(true);
    popup->present(KilnPage::kiln);
    popup->conversionFinished();
    ASSERT_TRUE(waitHidden());
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed.front(), model->outputs());
    const std::vector<std::string> lines = diagnostics();
    ASSERT_GE(lines.size(), 2u);
    // The order matters: the popup is gone before the file manager comes forward, so it cannot
    // cover the files. The number at the end is the count of outputs.
    EXPECT_EQ(lines[lines.size() - 2], "normal popup dismissal completed");
    EXPECT_EQ(lines.back(), "completed files selected in the file manager: 2");

    // Reveal off: it fades and shows nothing.
    model->settings().setRevealWhenDone(false);
    popup->present(KilnPage::kiln);
    popup->conversionFinished();
    ASSERT_TRUE(waitHidden());
    EXPECT_EQ(revealed.size(), 1u);

    // No results: it stays.
    loadAndSettle({json("c.json")});
    // A newly loaded batch has no outputs yet, even though the one before it had.
    popup->present(KilnPage::kiln);
    popup->conversionFinished();
    EXPECT_FALSE(popup->isDismissing());
    // The entry shows that the popup was visible and closing was switched on, so the missing
    // outputs are what kept it open.
    EXPECT_NE(diagnostics().back().find("normal conversion finished visible=true autoClose=true"),
              std::string::npos);
}

TEST_F(KilnPopupTest, TheChooseActionHidesAtOnceAndComesBackOnTheBatchPage) {
    popup->present(KilnPage::settings);
    // Starts as true, so the test also fails if the chooser is not called at all.
    bool panelShownWhileChoosing = true;
    model->setOpenPanel([&](const KilnModel::OpenPanelRequest&) {
        panelShownWhileChoosing = popup->panel()->isVisible();
        // An empty optional stands for a cancelled choice. The popup has to come back in that case
        // too.
        return std::optional<QList<QUrl>>();
    });
    auto* empty = popup->view()->emptyBody()->findChild<Kilnhouse::EmptyStateView*>();
    ASSERT_NE(empty, nullptr);
    popup->state().setPage(KilnPage::kiln);
    empty->chooseButton()->click();
    // Hidden without a fade, before the chooser opens; otherwise a popup that stays on top would
    // cover it.
    EXPECT_FALSE(panelShownWhileChoosing);
    EXPECT_TRUE(popup->panel()->isVisible());
    EXPECT_EQ(popup->state().page(), KilnPage::kiln);
}

// Follows one popup through its pages: empty, settings, then the batch page once a file is loaded,
// comparing which body is current each time.
TEST_F(KilnPopupTest, TheHeaderAndTheBodyFollowThePageAndTheBatch) {
    Kilnhouse::KilnPopupView& view = *popup->view();
    popup->present(KilnPage::kiln);
    EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("Calyxa"));
    EXPECT_EQ(view.currentBody(), view.emptyBody());
    EXPECT_TRUE(view.settingsButton()->isVisible());
    EXPECT_FALSE(view.backButton()->isVisible());
    EXPECT_EQ(view.settingsShortcut()->key(), QKeySequence(QStringLiteral("Ctrl+,")));
    EXPECT_TRUE(view.settingsShortcut()->isEnabled());
    EXPECT_EQ(view.closeButton()->accessibleName(), QStringLiteral("Close popup"));

    view.settingsButton()->click();
    EXPECT_EQ(popup->state().page(), KilnPage::settings);
    EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("Settings"));
    EXPECT_EQ(view.currentBody(), view.settingsBody());
    EXPECT_FALSE(view.settingsButton()->isVisible());
    // Off together with the button, so the keys do nothing where there is no settings button to
    // stand for.
    EXPECT_FALSE(view.settingsShortcut()->isEnabled());
    EXPECT_TRUE(view.backButton()->isVisible());
    EXPECT_EQ(view.backButton()->toolTip(), QStringLiteral("Back to kiln"));

    // Files loaded while the settings page shows stay behind it.
    const fs::path a = json("a.json");
    model->load(std::vector<fs::path>{a});
    // Checked before the event loop runs again, so inspection is still under way. Loading alone
    // must not switch the page.
    EXPECT_EQ(view.currentBody(), view.settingsBody());
    view.backButton()->click();
    EXPECT_EQ(view.currentBody(), view.kilnBody());
    // Still the same turn, so the overlay is up and the gallery disabled: its formats would belong
    // to files that are not known yet.
    EXPECT_TRUE(view.inspectingOverlay()->isVisible());
    EXPECT_FALSE(view.gallery()->isEnabled());
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return !model->inspecting(); }));
    EXPECT_FALSE(view.inspectingOverlay()->isVisible());
    EXPECT_TRUE(view.gallery()->isEnabled());

    // The close button closes.
    view.closeButton()->click();
    EXPECT_TRUE(popup->isDismissing());
    ASSERT_TRUE(waitHidden());
}

TEST_F(KilnPopupTest, DropsLoadInOrderOnEveryPageAndAreRefusedWhileWorking) {
    popup->present(KilnPage::settings);
    // Deliberately not in alphabetical order, so sorting the files would be noticed.
    const QList<QUrl> three{QUrl::fromLocalFile(QString::fromStdString(json("c.json").string())),
                            QUrl::fromLocalFile(QString::fromStdString(json("a.json").string())),
                            QUrl::fromLocalFile(QString::fromStdString(json("b.json").string()))};
    const auto files = urls(three);
    EXPECT_TRUE(dragEnters(*files));
    // An address on the web is not a local file and is refused while still being dragged.
    EXPECT_FALSE(dragEnters(*urls({QUrl("https://example.org/a.json")})));
    ASSERT_TRUE(drops(*files));
    EXPECT_EQ(model->inputs(), (std::vector<fs::path>{in / "c.json", in / "a.json", in / "b.json"}));
    EXPECT_EQ(popup->state().page(), KilnPage::settings);
    EXPECT_EQ(popup->view()->currentBody(), popup->view()->settingsBody());
    // Lets the first batch settle, so the next load does not compete with it.
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return !model->inspecting() && !model->planning(); }));

    // Loads a.json by itself, so inputs replaced by the three dropped files would differ from the
    // list kept below.
    startHeldBatch();
    const std::vector<fs::path> before = model->inputs();
    EXPECT_FALSE(dragEnters(*files));
    EXPECT_FALSE(drops(*files));
    // The third way in, past the events altogether: the refusal sits in the receiving function
    // too.
    EXPECT_FALSE(popup->view()->receiveDrop(three));
    EXPECT_EQ(model->inputs(), before);
    // Finishes the held batch so that the fixture is not taken down while the model is working.
    held.front()();
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return !model->working(); }));
}

TEST_F(KilnPopupTest, EachOptionChangeReplansOncePerTurnButTheFrameRateDoesNot) {
    // Every change is worked out from the current value, so it is a real change each time it runs,
    // and the list can be run twice. Quality, for example, goes from 0.5 to 0.6 and back to 0.5.
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"format", [&] { model->setFormatIndex(model->formatIndex() + 1); }},
        {"size", [&] { model->setMaxSide(model->maxSide() + 100); }},
        {"prefix", [&] { model->setPrefix(model->prefix() + "x"); }},
        {"zip", [&] { model->setZip(!model->zip()); }},
        {"quality", [&] { model->setJpegQuality(model->jpegQuality() == 0.5 ? 0.6 : 0.5); }},
        {"resolution", [&] { model->setPdfDPI(model->pdfDPI() == 72 ? 300 : 72); }},
        {"pages", [&] { model->setPageRange(model->pageRange() + "1"); }},
        {"combine", [&] { model->setCombine(!model->combine()); }},
    };
    // Clears any plan still waiting from the set-up, which would otherwise be counted with the
    // first option.
    deliver();
    for (const auto& [name, change] : changes) {
        const std::uint64_t revision = model->revision();
        change();
        EXPECT_EQ(model->revision(), revision) << name << ": the plan waits for the turn to end";
        deliver();
        // The revision counts plans, so exactly one more means that the change planned once and
        // not once per signal.
        EXPECT_EQ(model->revision(), revision + 1) << name;
    }

    std::uint64_t revision = model->revision();
    // Picks whichever of 24 and 30 is not set, so the value really changes and the unchanged
    // revision means something.
    model->setFrameRate(model->frameRate() == 24 ? 30 : 24);
    deliver();
    EXPECT_EQ(model->revision(), revision);

    // One action changing many options plans once.
    for (const auto& [name, change] : changes)
        change();
    deliver();
    // Eight changes in a single turn share one plan, because the first request is still waiting
    // when the others arrive.
    EXPECT_EQ(model->revision(), revision + 1);

    // Unchanged values are no change.
    revision = model->revision();
    // Setting a value to itself must not announce a change, or the widgets that write values back
    // would cause endless plans.
    model->setZip(model->zip());
    model->setPrefix(model->prefix());
    deliver();
    EXPECT_EQ(model->revision(), revision);
}

TEST_F(KilnPopupTest, TheHeaderStripDragsTheWindowByHandWithoutAWindowManager) {
    popup->present(KilnPage::kiln);
    QWidget* panel = popup->panel();
    // A known corner to measure the drag from.
    panel->move(100, 100);
    Kilnhouse::WindowDragArea* strip = popup->view()->dragArea();
    const QPointF local(strip->width() / 2.0, 4);
    const QPointF start = strip->mapToGlobal(local);
    QMouseEvent pressed(QEvent::MouseButtonPress, local, start, Qt::LeftButton, Qt::LeftButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(strip, &pressed);
    // The strip moves the window itself here, which is what the moves below depend on.
    ASSERT_TRUE(strip->isDraggingByHand());
    // The local point stays the same because the window follows the pointer; the shift is in the
    // global position. The panel goes from 100, 100 by 40, 25 to 140, 125.
    QMouseEvent moved(QEvent::MouseMove, local, start + QPointF(40, 25), Qt::NoButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(strip, &moved);
    QMouseEvent released(QEvent::MouseButtonRelease, local, start + QPointF(40, 25), Qt::LeftButton,
                         Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(strip, &released);
    EXPECT_EQ(panel->pos(), QPoint(140, 125));
    EXPECT_FALSE(strip->isDraggingByHand());

    // A click without motion leaves the window where it is.
    QCoreApplication::sendEvent(strip, &pressed);
    // This release is 40, 25 away from the press, yet the window stays put: moves shift the
    // window, a release just ends the drag.
    QCoreApplication::sendEvent(strip, &released);
    EXPECT_EQ(panel->pos(), QPoint(140, 125));
}

} // namespace

} // namespace KilnPopupTestsFile
