/*
 * Runs the application delegate through whole launches inside the test process, with its own home,
 * settings file and runtime folder, and with the exit call recorded instead of carried out. A
 * launch has two steps: building the delegate reads the arguments, and finishLaunching() brings up
 * the tray, the login item and the first window, so a test can act in between. Files then arrive
 * from the command line, through open(), or from a second launch over a socket, and all end up as
 * the model's inputs. Inspecting, planning and some windows come later, so the tests serve events
 * until a condition holds.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "Kilnhouse/Menus/KilnContextMenu.h"
#include "Kilnhouse/Popup/KilnPopupController.h"
#include "Kilnhouse/Popup/KilnPopupView.h"
#include "Kilnhouse/Shell/KilnAppDelegate.h"
#include "Kilnhouse/Shell/SingleInstance.h"
#include "TestSupport.h"

namespace KilnAppDelegateTestsFile {

using namespace TestSupport;
using Kilnhouse::KilnAppDelegate;
using Kilnhouse::KilnModel;
using Kilnhouse::KilnPage;
using Kilnhouse::SingleInstance;
using Path = std::filesystem::path;

namespace {

QString qt(const Path& path) {
    return QString::fromStdString(path.string());
}

// A first launch in an empty home: its own settings, autostart, data, state and runtime folders.
class KilnAppDelegateTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { AppTestSupport::ensureApplication(); }

    // The variables below are members, so they are already set when this body creates the folders
    // they name. The runtime folder is limited to its owner, as the XDG rules demand.
    KilnAppDelegateTest() {
        for (const char* name : {"home", "config", "data", "state", "run", "in"})
            fs::create_directories(folder / name);
        ::chmod((folder / "run").c_str(), 0700);
    }

    // Builds a delegate without finishing its launch. Launches within one test share the same
    // settings file, so a later one sees what an earlier one stored. The program's path goes in
    // front because the first argument is by custom the program itself.
    std::unique_ptr<KilnAppDelegate> launch(QStringList arguments, bool trayAvailable = true) {
        KilnAppDelegate::Environment environment;
        environment.store = std::make_unique<QSettings>(qt(folder / "Calyxa.conf"), QSettings::IniFormat);
        environment.trayAvailable = [trayAvailable] { return trayAvailable; };
        // Leaving for real would end the whole test program.
        environment.exit = [this](int status) { exits.push_back(status); };
        arguments.prepend(QStringLiteral("/usr/bin/calyxa"));
        return std::make_unique<KilnAppDelegate>(arguments, std::move(environment));
    }

    // Writes a real picture of 8 × 6 pixels, so that inspecting it works. The check on saving is
    // an EXPECT because an ASSERT can't be used in a function that returns a value.
    Path png(const std::string& name) const {
        const Path file = folder / "in" / name;
        QImage image(8, 6, QImage::Format_RGB32);
        image.fill(Qt::blue);
        EXPECT_TRUE(image.save(qt(file), "PNG"));
        return file;
    }

    // Asks for the existing popup only, so that looking doesn't create one. A popup that was made
    // but is hidden counts as not shown.
    static bool popupShown(const KilnAppDelegate& delegate) {
        return delegate.existingPopup() && delegate.existingPopup()->panel()->isVisible();
    }

    // The inputs are part of the condition because a model without files is neither inspecting nor
    // planning, and would otherwise pass as settled before anything was loaded.
    static bool settled(const KilnAppDelegate& delegate) {
        return !delegate.model().inputs().empty() && !delegate.model().inspecting() &&
               !delegate.model().planning();
    }

    // Declared before the variables that point into it, so they are restored before the folder is
    // removed.
    TemporaryFolder folder;
    std::vector<int> exits;
    ScopedVariable home{"HOME", (folder / "home").string()};
    ScopedVariable configHome{"XDG_CONFIG_HOME", (folder / "config").string()};
    ScopedVariable configDirs{"XDG_CONFIG_DIRS", (folder / "system").string()};
    ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    ScopedVariable stateHome{"XDG_STATE_HOME", (folder / "state").string()};
    ScopedVariable runtime{"XDG_RUNTIME_DIR", (folder / "run").string()};
};

// Follows a first launch from the arguments to a finished plan, and then on to the settings page.
TEST_F(KilnAppDelegateTest, FirstLaunchReachesTheTrayAndShowsTheCommandLineFiles) {
    const Path a = png("a.png");
    const Path b = png("b.png");
    // The argument in the middle looks like an option, so it must not turn up among the files.
    auto delegate = launch({qt(a), QStringLiteral("-x"), qt(b)});
    delegate->finishLaunching();

    EXPECT_TRUE(delegate->launched());
    EXPECT_EQ(delegate->model().inputs(), (std::vector<Path>{a, b}));
    EXPECT_TRUE(fs::exists(folder / "config" / "autostart" / "calyxa.desktop"));
    EXPECT_TRUE(delegate->model().settings().opensAtLogin());
    ASSERT_NE(delegate->trayIcon(), nullptr);
    // Separators have no text worth comparing and are left out; the order of the rest matters.
    QStringList titles;
    for (const QAction* action : delegate->trayMenu()->actions())
        if (!action->isSeparator())
            titles.append(action->text());
    EXPECT_EQ(titles, (QStringList{"Open Calyxa", "Convert Files\u2026", "Settings\u2026",
                                   "Report a Problem\u2026", "Quit Calyxa"}));
    EXPECT_NE(readFile(folder / "state" / "Brindlewood" / "Calyxa" / "events.log").find("launched"),
              std::string::npos);

    ASSERT_TRUE(popupShown(*delegate));
    const auto& view = *delegate->existingPopup()->view();
    EXPECT_EQ(delegate->existingPopup()->state().page(), KilnPage::kiln);
    EXPECT_EQ(view.currentBody(), view.kilnBody());
    // The files are in the model at once, but routes and planned names exist only after inspecting
    // and planning.
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return settled(*delegate); }));
    EXPECT_FALSE(delegate->model().routes().empty());
    EXPECT_EQ(delegate->model().plannedNames().size(), 2u);

    delegate->showSettings();
    EXPECT_EQ(delegate->existingPopup()->state().page(), KilnPage::settings);
    EXPECT_EQ(view.currentBody(), view.settingsBody());
}

// An icon needs both a system tray and the setting. The first launch lacks the tray, the second
// has it but starts with the setting off.
TEST_F(KilnAppDelegateTest, TrayFollowsTheSettingAndNeedsASystemTray) {
    auto delegate = launch({}, false);
    delegate->finishLaunching();
    EXPECT_EQ(delegate->trayIcon(), nullptr);

    auto withTray = launch({});
    withTray->model().settings().setShowsMenuBarIcon(false);
    withTray->finishLaunching();
    EXPECT_EQ(withTray->trayIcon(), nullptr);
    // The icon follows on the next turn of the event loop.
    withTray->model().settings().setShowsMenuBarIcon(true);
    EXPECT_TRUE(
        AppTestSupport::serveUntil([&] { return withTray->trayIcon() != nullptr; }, std::chrono::seconds(5)));
}

TEST_F(KilnAppDelegateTest, FilesOpenedDuringLaunchWinOverTheCommandLine) {
    const Path opened = png("opened.png");
    auto delegate = launch({qt(png("argument.png"))});
    // The launch isn't finished yet, so the files are kept and no popup appears. finishLaunching()
    // then uses them and drops the file from the command line, so the two are not merged.
    delegate->open({QUrl::fromLocalFile(qt(opened))});
    EXPECT_EQ(delegate->existingPopup(), nullptr);
    delegate->finishLaunching();
    EXPECT_EQ(delegate->model().inputs(), std::vector<Path>{opened});
    EXPECT_TRUE(popupShown(*delegate));
}

// A start by the user without files should show something, whereas one at login should stay out of
// the way.
TEST_F(KilnAppDelegateTest, AStartWithoutFilesOpensThePopupExceptAtLogin) {
    auto atLogin = launch({QStringLiteral("--launched-at-login")});
    atLogin->finishLaunching();
    auto plain = launch({});
    plain->finishLaunching();
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return popupShown(*plain); }, std::chrono::seconds(5)));
    // Both timers were started together, so the one at login has fired by now as well.
    EXPECT_EQ(atLogin->existingPopup(), nullptr);
    EXPECT_TRUE(atLogin->model().settings().opensAtLogin());
}

// A check is a special run: it leaves the autostart file and the tray alone, turns other launches
// away, and ends with a status.
TEST_F(KilnAppDelegateTest, SelfChecksKeepOffTheLoginItemAndRefuseOtherLaunches) {
    auto check = launch({QStringLiteral("--menu-conversion-check"), qt(png("c.png"))});
    EXPECT_FALSE(check->model().settings().managesLoginItem());
    check->finishLaunching();
    EXPECT_FALSE(fs::exists(folder / "config" / "autostart" / "calyxa.desktop"));
    EXPECT_EQ(check->trayIcon(), nullptr);
    EXPECT_EQ(check->model().inputs().size(), 1u);
    // The second file is refused with a status of its own, so the caller can tell a running check
    // from a batch being converted.
    EXPECT_EQ(check->receive({qt(png("d.png"))}), KilnAppDelegate::busyWithCheck);
    // The check runs for real: an 8 × 6 picture can't become 1280 × 800, so it fails with status 1.
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return !exits.empty(); }, std::chrono::seconds(15)));
    EXPECT_EQ(exits, std::vector<int>{1});
    ASSERT_NE(check->existingLiteMenu(), nullptr);
    EXPECT_FALSE(check->existingLiteMenu()->tracking());

    // Only a check's own name makes a check run: a file or another option ending in "-check" doesn't.
    for (const QString& argument : {QStringLiteral("--foo-check"), qt(png("plan-check"))}) {
        // The file named plan-check ends like a check's option but is only a path, and --foo-check
        // looks like an option but names no check. Both must give an ordinary launch.
        auto other = launch({argument});
        EXPECT_TRUE(other->model().settings().managesLoginItem());
        EXPECT_FALSE(other->isCheckRun()) << argument.toStdString();
        EXPECT_NE(other->receive({qt(png("e.png"))}), KilnAppDelegate::busyWithCheck);
    }
}

// In lite mode the batch comes as the menu at the pointer; the settings still open the popup, and the
// menu makes way for it.
TEST_F(KilnAppDelegateTest, LiteModeShowsTheMenuAndSettingsTheirPage) {
    // Started as if at login, so that no popup opens by itself and the one seen later must come
    // from the menu.
    auto delegate = launch({QStringLiteral("--launched-at-login")});
    delegate->model().settings().setMode(Kilnhouse::KilnMode::lite);
    delegate->finishLaunching();
    Kilnhouse::KilnContextMenu& menu = delegate->liteMenu();
    // Makes the menu take the application as active, whatever the state of the desktop the tests
    // run on.
    menu.setActiveTest([] { return true; });
    int openings = 0;
    menu.onMenuOpenedForTesting = [&](QMenu* opened) {
        ++openings;
        // The action is triggered on a later turn of the event loop, when the menu is open and
        // handling events. Tying the timer to the menu means it won't fire if the menu is gone by
        // then.
        QTimer::singleShot(0, opened, [opened] {
            for (QAction* action : opened->actions())
                if (action->text() == QStringLiteral("Settings\u2026"))
                    action->trigger();
            opened->close();
        });
    };
    delegate->open({QUrl::fromLocalFile(qt(png("lite.png")))});
    EXPECT_EQ(delegate->activeMode(), Kilnhouse::KilnMode::lite);
    EXPECT_TRUE(menu.requested());
    // Opening the popup is the proof that the menu's Settings entry worked. By then the menu must
    // have stopped tracking, and having opened once it must not have come back.
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return popupShown(*delegate); }, std::chrono::seconds(10)));
    EXPECT_EQ(openings, 1);
    EXPECT_FALSE(menu.tracking());
    EXPECT_EQ(delegate->existingPopup()->state().page(), KilnPage::settings);
    // The mode in use follows what is on screen, so it is normal now although the stored setting
    // is still lite.
    EXPECT_EQ(delegate->activeMode(), Kilnhouse::KilnMode::normal);
}

// Plays both sides in one process: an instance listening on the socket passes each request to the
// delegate, and send() acts as the second launch.
TEST_F(KilnAppDelegateTest, ASecondLaunchHandsItsFilesToTheRunningOne) {
    auto delegate = launch({QStringLiteral("--launched-at-login")});
    delegate->finishLaunching();
    const QString socket = qt(folder / "run" / "calyxa.socket");
    SingleInstance instance(
        socket, [&](const SingleInstance::Request& request) { return delegate->handle(request); });
    ASSERT_EQ(instance.listen(), SingleInstance::Start::listening);
    EXPECT_EQ(SingleInstance::defaultSocketPath(), socket);

    const Path first = png("first.png");
    const Path second = png("second.png");
    // The request is answered in this same process, so events have to be served while send()
    // waits; otherwise neither side could move on.
    const auto answer = AppTestSupport::whileServing([&] {
        return SingleInstance::send(socket, {SingleInstance::Kind::service, {qt(first), qt(second)}});
    });
    EXPECT_EQ(answer.outcome, SingleInstance::Outcome::accepted);
    // An accepted request is reported as status 0, which a second launch can use as its own.
    EXPECT_EQ(SingleInstance::report(answer, stderr), 0);
    EXPECT_EQ(delegate->model().inputs(), (std::vector<Path>{first, second}));
    EXPECT_TRUE(popupShown(*delegate));
    EXPECT_NE(
        readFile(folder / "state" / "Brindlewood" / "Calyxa" / "events.log").find("service loaded 2 files"),
        std::string::npos);
    // The batch has to be at rest before the popup is dismissed and the next requests are sent.
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return settled(*delegate); }));

    // A launch without files brings the popup back and keeps the batch; the file managers' action
    // without files asks for some.
    delegate->popup().dismiss(false, false, {});
    // An open request without files is valid and only shows the popup again, while the service
    // request without files below is refused with a text asking for some. Neither touches the two
    // files already loaded.
    const auto reopen = AppTestSupport::whileServing([&] {
        return SingleInstance::send(socket, {SingleInstance::Kind::open, {}});
    });
    EXPECT_EQ(reopen.outcome, SingleInstance::Outcome::accepted);
    EXPECT_TRUE(popupShown(*delegate));
    EXPECT_EQ(delegate->model().inputs().size(), 2u);
    const auto empty = AppTestSupport::whileServing([&] {
        return SingleInstance::send(socket, {SingleInstance::Kind::service, {}});
    });
    EXPECT_EQ(empty.outcome, SingleInstance::Outcome::refused);
    EXPECT_EQ(empty.refusal, KilnAppDelegate::selectFiles);

    // A plain launch with a file opens it as a new batch.
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return settled(*delegate); }));
    const Path third = png("third.png");
    const auto opened = AppTestSupport::whileServing([&] {
        return SingleInstance::send(socket, {SingleInstance::Kind::open, {qt(third)}});
    });
    EXPECT_EQ(opened.outcome, SingleInstance::Outcome::accepted);
    // The new file takes the place of the earlier two; it isn't added to them.
    EXPECT_EQ(delegate->model().inputs(), std::vector<Path>{third});
}

TEST_F(KilnAppDelegateTest, ASecondLaunchIsRefusedWhileABatchWorks) {
    // Work held back from the model; it outlives the application, which may still hand it work.
    std::vector<std::function<void()>> held;
    const Path first = png("first.png");
    auto delegate = launch({qt(first)});
    delegate->finishLaunching();
    KilnModel& model = delegate->model();
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return settled(*delegate); }));
    ASSERT_FALSE(model.plannedNames().empty());

    // The batch is held before it starts, so it is still working when the second launch asks.
    model.setBackgroundRunner([&held](std::function<void()> work) { held.push_back(std::move(work)); });
    model.prepare();
    ASSERT_TRUE(model.working());
    ASSERT_TRUE(popupShown(*delegate));

    const QString socket = qt(folder / "run" / "calyxa.socket");
    SingleInstance instance(
        socket, [&](const SingleInstance::Request& request) { return delegate->handle(request); });
    ASSERT_EQ(instance.listen(), SingleInstance::Start::listening);
    // The refusal must leave the batch alone, so the inputs are still the first file. The open()
    // further down skips the socket and has to be held off just the same.
    const auto answer = AppTestSupport::whileServing([&] {
        return SingleInstance::send(socket, {SingleInstance::Kind::service, {qt(png("second.png"))}});
    });
    EXPECT_EQ(answer.outcome, SingleInstance::Outcome::refused);
    EXPECT_EQ(answer.refusal, KilnAppDelegate::busyConverting);
    EXPECT_EQ(model.inputs(), std::vector<Path>{first});
    delegate->open({QUrl::fromLocalFile(qt(png("third.png")))});
    EXPECT_EQ(model.inputs(), std::vector<Path>{first});

    // Escape on the popup does not close it while the batch works; cancel, then let the held batch see it.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent() delivers the key before it returns, so the popup's answer can be checked on the
    // next line.
    QCoreApplication::sendEvent(delegate->existingPopup()->panel(), &escape);
    EXPECT_FALSE(delegate->existingPopup()->isDismissing());
    // Cancelling comes before the held work is run, so the work finds itself cancelled when it
    // starts and saves nothing.
    model.job()->cancel();
    // Exactly one piece of work must be waiting, and it is run here on the test's own thread.
    ASSERT_EQ(held.size(), 1u);
    held.front()();
    // The end of the batch is reported back through the event loop, so running the work isn't
    // enough by itself.
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return !model.working(); }));
    EXPECT_EQ(model.message(), "Cancelled. No files were saved.");
    // The popup stays to show the outcome.
    EXPECT_TRUE(popupShown(*delegate));
}

} // namespace

} // namespace KilnAppDelegateTestsFile
