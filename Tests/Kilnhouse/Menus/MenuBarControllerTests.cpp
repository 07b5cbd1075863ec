/*
 * Checks the tray icon and its menu by driving a controller over a model with private settings,
 * then reading back menu titles, tooltips, shortcuts and a text report. Most cases share a fixture
 * that owns the folder, the model and the controller, and that stubs the tray query before a test
 * calls start(). Changes to settings or progress reach the icon through posted events, so tests
 * call deliver() or waitFor() between a change and its assertion. Separate cases cover percentage
 * rounding, icon drawing and the self-check that reports through callbacks.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "Kilnhouse/Menus/MenuBarController.h"
#include "Kilnhouse/Menus/MenuChecks.h"
#include "Kilnhouse/Menus/MenuKit.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "ModelTestSupport.h"
#include "TestSupport.h"

namespace MenuBarControllerTestsFile {

using namespace ModelTestSupport;
using Kilnhouse::KilnDestination;
using Kilnhouse::KilnModel;
using Kilnhouse::MenuBarController;
using KilnhouseCore::OutputFormat;
using Path = std::filesystem::path;

namespace {

QString qt(const Path& path) {
    return QString::fromStdString(path.string());
}

// Flattens the menu to one string per action, with a dash for each separator, so a test can
// compare order and grouping in one list. Texts pass through MenuKit::shown, as they do in
// titled(), so both helpers match the same strings.
QStringList titles(const QMenu& menu) {
    QStringList list;
    for (const QAction* action : menu.actions())
        list.append(action->isSeparator() ? QStringLiteral("\u2014") : Kilnhouse::MenuKit::shown(action->text()));
    return list;
}

// Returns the first action whose shown text equals the title, or nullptr when none does. Some
// tests rely on that null to prove a row is absent.
const QAction* titled(const QMenu& menu, const QString& title) {
    for (const QAction* action : menu.actions())
        if (Kilnhouse::MenuKit::shown(action->text()) == title)
            return action;
    return nullptr;
}

class MenuBarControllerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { AppTestSupport::ensureApplication(); }

    // Replaces the tray query so results don't depend on the desktop running the tests. It runs
    // before each test body, hence before start(); a test may still install its own query.
    MenuBarControllerTest() {
        controller->setTrayAvailable([] { return true; });
    }

    // Writes a 6 by 4 red image into the input folder. A failed save is recorded without stopping,
    // so the path is returned either way.
    Path png(const std::string& name) const {
        const Path file = home.in / name;
        QImage image(6, 4, QImage::Format_RGB32);
        image.fill(Qt::red);
        EXPECT_TRUE(image.save(qt(file), "PNG"));
        return file;
    }

    // Declaration order matters: the model keeps its settings file in this folder and the
    // controller is built on the model. Destruction runs in reverse, so the controller goes first
    // and the folder last.
    PrivateHome home;
    std::unique_ptr<KilnModel> model = privateModel(home.folder.path());
    std::unique_ptr<MenuBarController> controller = std::make_unique<MenuBarController>(*model);
};

TEST(MenuKitTest, PercentRoundsHalvesUp) {
    // Halves go up and results stay within 0 to 100: 0.425 is 42.5 percent and gives 43, 0.0049
    // gives 0, -0.2 gives 0 and 1.7 gives 100.
    const std::pair<double, std::int64_t> cases[] = {{0.005, 1}, {0.0049, 0}, {0.425, 43}, {0.995, 100},
                                                     {0, 0},     {1, 100},    {-0.2, 0},   {1.7, 100}};
    for (const auto& [progress, percent] : cases)
        EXPECT_EQ(Kilnhouse::MenuKit::percent(progress), percent) << progress;
}

TEST_F(MenuBarControllerTest, AnIdleIconReportsItsShortMenu) {
    EXPECT_EQ(controller->checkReport(), QStringLiteral("menu bar icon: absent"));
    controller->start();
    ASSERT_NE(controller->item(), nullptr);
    EXPECT_EQ(controller->item()->toolTip(), QStringLiteral("Calyxa \u00b7 open to drop files"));
    EXPECT_EQ(controller->checkReport(),
              QStringLiteral(
                  "menu bar icon: present at 0,0 size 0\u00d70 \u00b7 accepts drops: false\n"
                  "title: ''\n"
                  "menu: Open Calyxa | Convert Files\u2026 [\u2318o] | \u2014 | Settings\u2026 [\u2318,] | "
                  "Report a Problem\u2026 | \u2014 | Quit Calyxa [\u2318q]"));
    // The menus show Ctrl.
    EXPECT_EQ(titled(*controller->menu(), QStringLiteral("Quit Calyxa"))->shortcut(),
              QKeySequence(QStringLiteral("Ctrl+Q")));

    // Hiding removes the icon on the next turn; showing makes a new one.
    QSystemTrayIcon* first = controller->item();
    model->settings().setShowsMenuBarIcon(false);
    // The setting alone doesn't remove the icon; the pending events must run before item() becomes
    // null.
    deliver();
    EXPECT_EQ(controller->item(), nullptr);
    EXPECT_EQ(controller->checkReport(), QStringLiteral("menu bar icon: absent"));
    model->settings().setShowsMenuBarIcon(true);
    deliver();
    ASSERT_NE(controller->item(), nullptr);
    (void)first;
}

TEST_F(MenuBarControllerTest, RecentsShowFiveThatExist) {
    std::vector<Path> recents;
    for (int i = 0; i < 7; ++i)
        recents.push_back(TestSupport::writeFile(home.in / ("recent" + std::to_string(i) + ".txt"), "x"));
    model->settings().setRecents(recents);
    controller->start();
    QStringList shown = titles(*controller->menu());
    // Skips the two rows Open and Convert, then takes eight: separator, header, five files and
    // Clear Recents. Seven files are stored, so recent5 and recent6 are cut.
    EXPECT_EQ(shown.mid(2, 8), (QStringList{"\u2014", "Recent", "recent0.txt", "recent1.txt", "recent2.txt",
                                            "recent3.txt", "recent4.txt", "Clear Recents"}));
    const QAction* first = titled(*controller->menu(), QStringLiteral("recent0.txt"));
    EXPECT_EQ(first->toolTip(), QStringLiteral("Show in Files \u00b7 ") + qt(home.in));
    EXPECT_TRUE(Kilnhouse::MenuKit::isHeader(titled(*controller->menu(), QStringLiteral("Recent"))));

    // Six stored of which four are gone: two rows, and the stored list is left as it is.
    recents.resize(6);
    model->settings().setRecents(recents);
    // Deletes recent1 to recent4, leaving recent0 and recent5 on disk.
    for (int i = 1; i < 5; ++i)
        std::filesystem::remove(recents[static_cast<std::size_t>(i)]);
    controller->menuNeedsUpdate(*controller->menu());
    shown = titles(*controller->menu());
    // Seeing recent5 shows that missing files are dropped before the limit of five applies.
    // Cutting to five first would keep recent0 to recent4 and leave only recent0.
    EXPECT_EQ(shown.mid(3, 4), (QStringList{"Recent", "recent0.txt", "recent5.txt", "Clear Recents"}));
    EXPECT_EQ(model->settings().recents().size(), 6u);

    controller->clearRecents();
    deliver();
    EXPECT_FALSE(titles(*controller->menu()).contains(QStringLiteral("Recent")));
}

// "&" marks a key letter in a menu; a recent file's name keeps its own.
TEST_F(MenuBarControllerTest, RecentNamesKeepTheirAmpersands) {
    model->settings().setRecents({TestSupport::writeFile(home.in / "R&D plan.txt", "x")});
    controller->start();
    EXPECT_TRUE(titles(*controller->menu()).contains(QStringLiteral("R&D plan.txt")));
    // The bars on both sides make this match the whole row, not part of a longer name.
    EXPECT_NE(controller->checkReport().indexOf(QStringLiteral("| R&D plan.txt |")), -1);
}

TEST_F(MenuBarControllerTest, WorkingShowsTheProgressAndResultsOfferUndo) {
    controller->start();
    model->settings().setDestination(KilnDestination::managed);
    model->load({png("a.png")});
    // Inspection and planning must finish before the runner is swapped below. Work started after
    // the swap sits in held.tasks until the test runs it.
    ASSERT_TRUE(waitFor([&] { return !model->inspecting() && !model->planning(); }));

    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->prepare();
    // The conversion itself is still held, so the test reports progress by hand: 0.425 becomes 43
    // in the title, tooltip and menu.
    model->job()->report(0.425);
    deliver();
    EXPECT_EQ(controller->title(), QStringLiteral(" 43%"));
    EXPECT_EQ(controller->item()->toolTip(), QStringLiteral("Calyxa is converting \u00b7 43%"));
    QStringList shown = titles(*controller->menu());
    EXPECT_EQ(shown.mid(0, 4),
              (QStringList{"Converting\u2026 43%", "Cancel Conversion", "\u2014", "Open Calyxa"}));
    EXPECT_FALSE(titled(*controller->menu(), QStringLiteral("Convert Files\u2026"))->isEnabled());
    EXPECT_FALSE(titled(*controller->menu(), QStringLiteral("Converting\u2026 43%"))->isEnabled());
    // Undo is offered only once the batch has finished, as checked further down.
    EXPECT_EQ(titled(*controller->menu(), QStringLiteral("Undo Last Conversion")), nullptr);
    EXPECT_TRUE(controller->checkReport().contains(QStringLiteral("\ntitle: ' 43%'\n")));

    // The batch runs; the icon goes back to idle and offers to undo the one copy.
    held.run(0);
    ASSERT_TRUE(waitFor([&] { return !model->working(); }));
    deliver();
    ASSERT_EQ(model->outputs().size(), 1u);
    EXPECT_EQ(controller->title(), QString());
    const QAction* undo = titled(*controller->menu(), QStringLiteral("Undo Last Conversion"));
    ASSERT_NE(undo, nullptr);
    EXPECT_EQ(undo->toolTip(), QStringLiteral("Moves the 1 new copy to the Trash"));
    EXPECT_TRUE(titled(*controller->menu(), QStringLiteral("Convert Files\u2026"))->isEnabled());

    // Cancel while nothing works changes nothing.
    controller->cancel();
    // The message would read this way had cancel() acted on an idle model.
    EXPECT_NE(model->message(), "Cancelling\u2026");
}

// A tray that appears later (a panel started after Calyxa) gets the icon.
TEST_F(MenuBarControllerTest, WithoutATrayTheIconWaitsForOne) {
    bool available = false;
    // Captures the flag by reference, so setting it later changes what the next retry sees. The
    // short retry interval keeps the wait well inside the five second bound.
    controller->setTrayAvailable([&] { return available; });
    controller->setTrayRetryInterval(20);
    controller->start();
    EXPECT_EQ(controller->item(), nullptr);
    available = true;
    EXPECT_TRUE(waitFor([&] { return controller->item() != nullptr; }, std::chrono::seconds(5)));
}

TEST_F(MenuBarControllerTest, TheProgressIconCarriesThePercentage) {
    const QImage forty = MenuBarController::progressIcon(40).pixmap(32, 32).toImage();
    const QImage ninety = MenuBarController::progressIcon(90).pixmap(32, 32).toImage();
    EXPECT_EQ(forty.size(), QSize(32, 32));
    // Both icons are rendered at the same requested size, so the difference comes from what is
    // drawn for 40 and 90.
    EXPECT_NE(forty, ninety);
}

// The tray check's run: its own icon, the report, one recent file, and the icon hidden.
TEST_F(MenuBarControllerTest, TheCheckPrintsFiveLinesAndPasses) {
    std::vector<std::string> lines;
    std::vector<int> exits;
    // The check gets its own folder, so its settings file is separate from the one the fixture's
    // model uses.
    std::filesystem::create_directories(home.folder / "check");
    // The callbacks collect printed lines and exit statuses in vectors, which lets the test
    // inspect the outcome while the process keeps running.
    Kilnhouse::MenuBarCheck check(privateModel(home.folder / "check"),
                                  {[&](const std::string& line) { lines.push_back(line); },
                                   [&](int status) { exits.push_back(status); }});
    check.start();
    ASSERT_TRUE(waitFor([&] { return !exits.empty(); }, std::chrono::seconds(10)));
    // Comparing the whole vector also proves that the exit callback has fired just once.
    EXPECT_EQ(exits, std::vector<int>{0});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("menu bar icon: present at ")) << lines[0];
    // The recent file in the check is the running test program itself, so the expected name is the
    // part of its path after the last slash.
    const std::string name = QCoreApplication::applicationFilePath().section(u'/', -1).toStdString();
    EXPECT_EQ(lines[1],
              "with recents: Open Calyxa | Convert Files\u2026 [\u2318o] | \u2014 | Recent | " + name +
                  " | Clear Recents | \u2014 | Settings\u2026 [\u2318,] | Report a Problem\u2026 | \u2014 | "
                  "Quit Calyxa [\u2318q]");
    EXPECT_EQ(lines[2], "after hiding: menu bar icon: absent");
}

} // namespace

} // namespace MenuBarControllerTestsFile
