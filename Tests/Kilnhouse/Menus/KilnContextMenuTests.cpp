#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QTimer>
#include <QWidgetAction>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "Kilnhouse/Menus/KilnContextMenu.h"
#include "Kilnhouse/Menus/MenuKit.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "ModelTestSupport.h"
#include "TestSupport.h"

namespace KilnContextMenuTestsFile {

using namespace ModelTestSupport;
using Kilnhouse::KilnContextMenu;
using Kilnhouse::KilnDestination;
using Kilnhouse::KilnModel;
using KilnhouseCore::FileFamily;
using KilnhouseCore::OutputFormat;
using Path = std::filesystem::path;
using Lines = std::vector<std::string>;

namespace {

QString qt(const Path& path) {
    return QString::fromStdString(path.string());
}

// One line per item, its title as the menu draws it: "—" for a separator, "# title" for a header, else the
// title followed by
// " [off]" when disabled, " [x]" or " [ ]" when it carries a check mark, " {tag}" and " >" for a submenu.
Lines describe(const QMenu& menu) {
    Lines lines;
    for (const QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            lines.push_back("\u2014");
            continue;
        }
        if (Kilnhouse::MenuKit::isHeader(action)) {
            lines.push_back("# " + Kilnhouse::MenuKit::shown(action->text()).toStdString());
            continue;
        }
        std::string line = Kilnhouse::MenuKit::shown(action->text()).toStdString();
        if (const auto* widget = qobject_cast<const QWidgetAction*>(action)) {
            const auto* button = widget->defaultWidget()->findChild<QPushButton*>();
            if (const auto* self = qobject_cast<const QPushButton*>(widget->defaultWidget()))
                button = self;
            line = "[widget " + (button ? button->text().toStdString() : std::string()) + "]";
        }
        if (!action->isEnabled())
            line += " [off]";
        if (action->isCheckable())
            line += action->isChecked() ? " [x]" : " [ ]";
        if (action->property(Kilnhouse::MenuKit::tagProperty).isValid())
            line += " {" + std::to_string(Kilnhouse::MenuKit::tag(action)) + "}";
        if (action->menu())
            line += " >";
        lines.push_back(line);
    }
    return lines;
}

QMenu* submenuTagged(const QMenu& menu, std::int64_t tag) {
    QAction* item = Kilnhouse::MenuKit::findTag(menu, tag);
    return item ? item->menu() : nullptr;
}

QMenu* submenuTitled(const QMenu& menu, const QString& start) {
    for (QAction* action : menu.actions())
        if (action->menu() && action->text().startsWith(start))
            return action->menu();
    return nullptr;
}

class KilnContextMenuTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { AppTestSupport::ensureApplication(); }

    KilnContextMenuTest() {
        controller->setActiveTest([] { return true; });
        controller->setPointer([] { return QPoint(300, 200); });
        controller->setRevealer([this](const std::vector<Path>& files) { revealed = files; });
        controller->setQuitter([] {});
    }

    Path png(const std::string& name, int width = 40, int height = 25) const {
        const Path file = home.in / name;
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        EXPECT_TRUE(image.save(qt(file), "PNG"));
        return file;
    }

    Path pdf(const std::string& name, int pages) const {
        const Path file = home.in / name;
        QPdfWriter writer(qt(file));
        writer.setPageSize(QPageSize(QPageSize::A6));
        QPainter painter(&writer);
        for (int page = 0; page < pages; ++page) {
            if (page > 0)
                writer.newPage();
            painter.drawText(100, 100, QStringLiteral("page %1").arg(page + 1));
        }
        return file;
    }

    bool settled() const { return !model->inspecting() && !model->planning(); }

    void loadAndSettle(const std::vector<Path>& files, std::optional<OutputFormat> format = std::nullopt) {
        model->load(files);
        ASSERT_TRUE(waitFor([&] { return settled(); }));
        if (format) {
            model->setFormatIndex(indexOf(*format));
            replan();
        }
    }

    void replan() {
        model->refreshPlan();
        ASSERT_TRUE(waitFor([&] { return settled(); }));
    }

    // A command asked for the menu again; nobody is there to see it.
    void dropRequest() {
        EXPECT_TRUE(controller->requested());
        controller->withdraw();
        deliver();
    }

    PrivateHome home;
    std::unique_ptr<KilnModel> model = privateModel(home.folder.path());
    std::unique_ptr<KilnContextMenu> controller = std::make_unique<KilnContextMenu>(*model);
    std::vector<Path> revealed;
};

TEST_F(KilnContextMenuTest, NothingLoadedOffersToChooseFiles) {
    const auto menu = controller->buildMenu();
    EXPECT_EQ(describe(*menu),
              (Lines{"# Calyxa", "Select files in your file manager, then choose Convert with Calyxa [off]",
                     "Choose Files\u2026", "\u2014", "Settings\u2026", "Quit Calyxa"}));
    EXPECT_EQ(Kilnhouse::MenuKit::findTag(*menu, KilnContextMenu::primaryTag), nullptr);
    EXPECT_EQ(menu->minimumWidth(), 260);
}

TEST_F(KilnContextMenuTest, OneImageReadyForJPEG) {
    const Path photo = png("photo.png");
    loadAndSettle({photo}, OutputFormat::jpeg);
    const auto menu = controller->buildMenu();
    const std::string detail = OutputFormat(OutputFormat::jpeg).detail(FileFamily::image);
    EXPECT_EQ(describe(*menu), (Lines{"# Calyxa", "photo.png >", "\u2014", "Convert to JPEG {1001}", "\u2014",
                                      "Format: JPEG {1003} >", "Size: Original >", "Names: Keep Original >",
                                      "Bundle results into ZIP [ ]", detail + " [off]", "\u2014",
                                      "Preview 1 file {1002} >", "\u2014", "Settings\u2026", "Quit Calyxa"}));
    QAction* primary = Kilnhouse::MenuKit::findTag(*menu, KilnContextMenu::primaryTag);
    EXPECT_EQ(Kilnhouse::MenuKit::indexOf(*menu, primary), 3);
    EXPECT_EQ(describe(*menu->actions().at(1)->menu()), Lines{"photo.png [off]"});
    EXPECT_EQ(describe(*submenuTagged(*menu, KilnContextMenu::previewTag)),
              Lines{"photo.png \u2192 photo.jpg [off]"});
    EXPECT_EQ(describe(*submenuTitled(*menu, "Size:")),
              (Lines{"Original size [x] {0}", "2560 px longest edge [ ] {2560}",
                     "1920 px longest edge [ ] {1920}", "1280 px longest edge [ ] {1280}"}));
    EXPECT_EQ(describe(*submenuTitled(*menu, "Names:")),
              (Lines{"Keep original names [x]", "\u2014", "[widget Use Prefix]"}));
    ASSERT_NE(controller->prefixField(), nullptr);
    EXPECT_EQ(controller->prefixField()->placeholderText(), QStringLiteral("e.g. product"));

    // The format list: Original first, then each category's header and its formats, JPEG marked.
    const Lines formats = describe(*submenuTagged(*menu, KilnContextMenu::formatTag));
    ASSERT_GE(formats.size(), 4u);
    EXPECT_EQ(formats[0], "Original [ ] {0}");
    EXPECT_EQ(formats[1], "# Images");
    EXPECT_NE(std::find(formats.begin(), formats.end(), "JPEG [x] {1}"), formats.end());
    EXPECT_EQ(std::count_if(formats.begin(), formats.end(),
                            [](const std::string& line) { return line.find("[x]") != std::string::npos; }),
              1);

    // Return with nothing highlighted runs the convert command.
    model->setBackgroundRunner([](std::function<void()>) {});
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(menu.get(), &enter);
    EXPECT_TRUE(model->working());
}

// "&" marks a key letter in a menu: names and titles keep theirs.
TEST_F(KilnContextMenuTest, AmpersandsInNamesAndTitlesAreShown) {
    const Path plan = png("R&D plan.png");
    loadAndSettle({plan}, OutputFormat::jpeg);
    const auto menu = controller->buildMenu();
    const Lines lines = describe(*menu);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "R&D plan.png >");
    EXPECT_EQ(describe(*menu->actions().at(1)->menu()), Lines{"R&D plan.png [off]"});
    EXPECT_EQ(describe(*submenuTagged(*menu, KilnContextMenu::previewTag)),
              Lines{"R&D plan.png \u2192 R&D plan.jpg [off]"});
    const Lines formats = describe(*submenuTagged(*menu, KilnContextMenu::formatTag));
    EXPECT_NE(std::find(formats.begin(), formats.end(), "# Code & Encodings"), formats.end());
    model->setPrefix("A&B");
    replan();
    EXPECT_NE(submenuTitled(*controller->buildMenu(), "Names: A&&B"), nullptr);
}

TEST_F(KilnContextMenuTest, PrimaryAndPreviewTitlesFollowTheOptions) {
    loadAndSettle({png("a.png")}, OutputFormat::jpeg);
    struct Case {
        OutputFormat format;
        std::int64_t size;
        std::string prefix;
        bool zip;
        const char* primary;
    };
    const Case cases[] = {
        {OutputFormat::jpeg, 0, "", false, "Convert to JPEG"},
        {OutputFormat::jpeg, 0, "", true, "Convert to JPEG and ZIP"},
        {OutputFormat::original, 0, "", true, "Create ZIP"},
        {OutputFormat::original, 0, "", false, "Create Copies"},
        {OutputFormat::original, 1280, "", false, "Resize Copies to 1280 px"},
        {OutputFormat::original, 1280, "", true, "Resize Copies to 1280 px and ZIP"},
        {OutputFormat::original, 0, "trip", false, "Create Renamed Copies"},
        {OutputFormat::original, 0, "trip", true, "Create Renamed Copies and ZIP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primary);
        model->setFormatIndex(indexOf(c.format));
        model->setMaxSide(c.size);
        model->setPrefix(c.prefix);
        model->setZip(c.zip);
        EXPECT_EQ(controller->primaryActionTitle(), QString::fromUtf8(c.primary));
    }
    // ZIP makes one archive of the batch.
    model->setZip(true);
    model->setPrefix({});
    replan();
    EXPECT_EQ(controller->previewTitle(), QStringLiteral("Preview 1 file"));
    model->setZip(false);
    model->refreshPlan();
    EXPECT_EQ(controller->previewTitle(), QStringLiteral("Preview\u2026"));
    ASSERT_TRUE(waitFor([&] { return settled(); }));
}

TEST_F(KilnContextMenuTest, PDFsOfferResolutionPagesAndCombining) {
    loadAndSettle({pdf("one.pdf", 2), pdf("two.pdf", 1)}, OutputFormat::png);
    auto menu = controller->buildMenu();
    ASSERT_NE(submenuTitled(*menu, "Resolution: 150 DPI"), nullptr);
    EXPECT_EQ(describe(*submenuTitled(*menu, "Resolution:")),
              (Lines{"72 DPI [ ] {72}", "150 DPI [x] {150}", "300 DPI [ ] {300}"}));
    EXPECT_EQ(describe(*submenuTitled(*menu, "Pages: All")),
              (Lines{"All pages [x]", "\u2014", "[widget Use Pages]"}));
    EXPECT_EQ(describe(*menu).at(1), "2 selected files >");
    // The preview names the file each output comes from.
    EXPECT_TRUE(
        describe(*submenuTagged(*menu, KilnContextMenu::previewTag)).front().starts_with("one.pdf \u2192 "));

    model->setFormatIndex(indexOf(OutputFormat::pdf));
    replan();
    menu = controller->buildMenu();
    const Lines lines = describe(*menu);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Combine into One PDF [ ]"), lines.end());
    EXPECT_EQ(submenuTitled(*menu, "Resolution:"), nullptr);

    // Page ranges lose their blanks and tabs at both ends; the menu is asked for again.
    ASSERT_NE(controller->pagesField(), nullptr);
    model->setFormatIndex(indexOf(OutputFormat::png));
    controller->pagesField()->setText(QStringLiteral(" \t1-2 "));
    controller->applyPages();
    dropRequest();
    EXPECT_EQ(model->pageRange(), "1-2");
    ASSERT_TRUE(waitFor([&] { return settled(); }));
    EXPECT_NE(submenuTitled(*controller->buildMenu(), "Pages: 1-2"), nullptr);
}

TEST_F(KilnContextMenuTest, OptionCommandsReplanAndAskForTheMenuAgain) {
    loadAndSettle({png("a.png")}, OutputFormat::jpeg);
    controller->setSize(1920);
    dropRequest();
    EXPECT_EQ(model->maxSide(), 1920);
    ASSERT_TRUE(waitFor([&] { return settled(); }));
    auto menu = controller->buildMenu();
    EXPECT_EQ(describe(*submenuTitled(*menu, "Size: 1920 px")).at(2), "1920 px longest edge [x] {1920}");

    controller->toggleZIP();
    dropRequest();
    EXPECT_TRUE(model->zip());
    controller->setFormat(indexOf(OutputFormat::png));
    dropRequest();
    EXPECT_EQ(model->format(), OutputFormat::png);
    EXPECT_TRUE(model->userChoseFormat());

    // A prefix is kept as typed, blanks included.
    menu = controller->buildMenu();
    controller->prefixField()->setText(QStringLiteral(" trip "));
    controller->applyPrefix();
    dropRequest();
    EXPECT_EQ(model->prefix(), " trip ");
    controller->clearPrefix();
    dropRequest();
    EXPECT_EQ(model->prefix(), "");
}

// A prefix goes into file names: one that would lead out of the destination is refused by the
// planner, the convert command stays off and the preview says why.
TEST_F(KilnContextMenuTest, APrefixThatWouldLeaveTheFolderIsRefused) {
    loadAndSettle({png("a.png")}, OutputFormat::jpeg);
    for (const std::string& prefix :
         std::vector<std::string>{"../up", "a/b", "..", ".", std::string("nul\0x", 5)}) {
        SCOPED_TRACE(prefix);
        auto menu = controller->buildMenu();
        controller->prefixField()->setText(QString::fromStdString(prefix));
        if (prefix.find('\0') != std::string::npos)
            model->setPrefix(prefix);
        else
            controller->applyPrefix();
        controller->withdraw();
        model->refreshPlan();
        ASSERT_TRUE(waitFor([&] { return settled(); }));
        ASSERT_TRUE(model->planError().has_value());
        menu = controller->buildMenu();
        EXPECT_FALSE(Kilnhouse::MenuKit::findTag(*menu, KilnContextMenu::primaryTag)->isEnabled());
        EXPECT_EQ(describe(*submenuTagged(*menu, KilnContextMenu::previewTag)),
                  Lines{*model->planError() + " [off]"});
        EXPECT_TRUE(model->plannedOutputs().empty());
    }
}

TEST_F(KilnContextMenuTest, ThePreviewListsFortyLines) {
    std::vector<Path> files;
    for (int i = 0; i < 45; ++i)
        files.push_back(png("f" + std::to_string(100 + i) + ".png", 4, 3));
    loadAndSettle(files, OutputFormat::jpeg);
    const auto menu = controller->buildMenu();
    EXPECT_EQ(describe(*menu).at(1), "45 selected files >");
    const Lines preview = describe(*submenuTagged(*menu, KilnContextMenu::previewTag));
    ASSERT_EQ(preview.size(), 41u);
    EXPECT_EQ(preview.front(), "f100.png \u2192 f100.jpg [off]");
    EXPECT_EQ(preview.back(), "and 5 more\u2026 [off]");
    EXPECT_EQ(Kilnhouse::MenuKit::findTag(*menu, KilnContextMenu::previewTag)->text(),
              QStringLiteral("Preview 45 files"));
}

TEST_F(KilnContextMenuTest, WhileReadingTheFormatsWait) {
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->load({png("a.png")});
    ASSERT_TRUE(model->inspecting());
    const auto menu = controller->buildMenu();
    EXPECT_TRUE(controller->builtWhileInspecting());
    EXPECT_EQ(describe(*submenuTagged(*menu, KilnContextMenu::formatTag)),
              (Lines{"Original [x] {0}", "Reading files\u2026 [off]"}));
    EXPECT_FALSE(Kilnhouse::MenuKit::findTag(*menu, KilnContextMenu::primaryTag)->isEnabled());
    EXPECT_EQ(Kilnhouse::MenuKit::findTag(*menu, KilnContextMenu::previewTag)->text(),
              QStringLiteral("Preview\u2026"));
}

TEST_F(KilnContextMenuTest, WorkingShowsProgressAndCancels) {
    loadAndSettle({png("a.png")}, OutputFormat::jpeg);
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->prepare();
    ASSERT_TRUE(model->working());
    model->job()->report(0.425);
    deliver();
    const auto menu = controller->buildMenu();
    EXPECT_EQ(describe(*menu), (Lines{"# Converting\u2026 43%", "Your originals stay untouched [off]",
                                      "\u2014", "Cancel Conversion"}));
    menu->actions().at(3)->trigger();
    EXPECT_EQ(model->message(), "Cancelling\u2026");
    EXPECT_TRUE(model->job()->isCancelled());
    held.run(0);
    EXPECT_FALSE(model->working());
    EXPECT_EQ(model->message(), "Cancelled. No files were saved.");
    // Nothing works now: cancel leaves the message alone.
    controller->cancel();
    EXPECT_EQ(model->message(), "Cancelled. No files were saved.");
}

TEST_F(KilnContextMenuTest, ResultsListFiveAndOfferTheFiles) {
    model->settings().setDestination(KilnDestination::managed);
    std::vector<Path> files;
    for (int i = 0; i < 7; ++i)
        files.push_back(png("r" + std::to_string(i) + ".png", 4, 3));
    loadAndSettle(files, OutputFormat::original);
    model->prepare();
    ASSERT_TRUE(waitFor([&] { return !model->working(); }));
    ASSERT_EQ(model->outputs().size(), 7u);

    const auto menu = controller->buildMenu();
    const Lines lines = describe(*menu);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "# Copies saved \u00b7 7 saved");
    EXPECT_EQ(lines[1], "r0.png [off]");
    EXPECT_EQ(lines[6], "and 2 more\u2026 [off]");
    EXPECT_EQ(Lines(lines.begin() + 7, lines.end()),
              (Lines{"\u2014", "Copy Files", "Show in Files", "[widget Drag 7 files \u2197]", "\u2014",
                     "Adjust Options"}));
    const auto* drag = qobject_cast<QWidgetAction*>(menu->actions().at(10));
    ASSERT_NE(drag, nullptr);
    EXPECT_EQ(drag->defaultWidget()->size(), QSize(260, 32));

    controller->copyFiles();
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    ASSERT_EQ(copied->urls().size(), 7);
    EXPECT_EQ(copied->urls().front().toLocalFile(), qt(model->outputs().front()));
    controller->reveal();
    EXPECT_EQ(revealed, model->outputs());

    // Adjust Options drops the results and shows the options again.
    controller->adjust();
    dropRequest();
    EXPECT_TRUE(model->outputs().empty());
    ASSERT_TRUE(waitFor([&] { return settled(); }));
    EXPECT_EQ(describe(*controller->buildMenu()).at(3), "Create Copies {1001}");
}

// --- Presentation ---

TEST_F(KilnContextMenuTest, TwoRequestsInOneTurnOpenOneMenu) {
    std::vector<QMenu*> opened;
    controller->onMenuOpenedForTesting = [&](QMenu* menu) {
        opened.push_back(menu);
        QTimer::singleShot(0, menu, &QMenu::close);
    };
    controller->present(false);
    controller->present(false);
    ASSERT_TRUE(
        waitFor([&] { return !opened.empty() && !controller->tracking(); }, std::chrono::seconds(10)));
    deliver();
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(controller->anchor(), QPoint(300, 200));
    EXPECT_FALSE(controller->requested());
    EXPECT_EQ(controller->menu(), nullptr);

    // The log of that opening, in order.
    const std::string log =
        TestSupport::readFile(home.folder / "state" / "Brindlewood" / "Calyxa" / "events.log");
    std::size_t at = 0;
    for (const char* line :
         {"present requested active=true tracking=false", "popup begin items=6 active=true", "menu will open",
          "menu did close", "popup end chosen=false"}) {
        SCOPED_TRACE(line);
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos);
    }
}

TEST_F(KilnContextMenuTest, ARequestWhileOpenReplacesTheMenu) {
    int openings = 0;
    controller->onMenuOpenedForTesting = [&](QMenu* menu) {
        ++openings;
        QTimer::singleShot(0, controller.get(), [&, menu] {
            if (openings == 1) {
                controller->setPointer([] { return QPoint(40, 50); });
                controller->present(false);
            } else {
                menu->close();
            }
        });
    };
    controller->present(false);
    ASSERT_TRUE(waitFor([&] { return openings == 2 && !controller->tracking(); }, std::chrono::seconds(10)));
    EXPECT_EQ(controller->anchor(), QPoint(40, 50));
}

// Settings and choosing files wait until the pop-up call has returned.
TEST_F(KilnContextMenuTest, SettingsRunAfterTheMenuClosed) {
    bool trackingWhenRun = true;
    int settingsRuns = 0;
    controller->onSettings = [&] {
        ++settingsRuns;
        trackingWhenRun = controller->tracking();
    };
    controller->onMenuOpenedForTesting = [&](QMenu* menu) {
        QTimer::singleShot(0, menu, [menu] {
            for (QAction* action : menu->actions())
                if (action->text() == QStringLiteral("Settings\u2026"))
                    action->trigger();
            menu->close();
        });
    };
    controller->present(false);
    ASSERT_TRUE(waitFor([&] { return settingsRuns == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(trackingWhenRun);
}

// A plan that ends while the menu is open updates it in place: a menu built while the files were
// read gets its full contents without closing.
TEST_F(KilnContextMenuTest, AnOpenMenuFollowsThePlan) {
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->load({png("a.png")});
    model->setFormatIndex(indexOf(OutputFormat::jpeg));
    model->refreshPlan();
    int openings = 0;
    Lines before;
    Lines after;
    controller->onMenuOpenedForTesting = [&](QMenu* menu) {
        ++openings;
        QTimer::singleShot(0, menu, [&, menu] {
            before = describe(*menu);
            // Inspection, thumbnail, then the plan: each delivered while the menu stays open.
            for (std::size_t i = 0; i < held.tasks.size(); ++i)
                held.run(i);
            after = describe(*menu);
            menu->close();
        });
    };
    controller->present(false);
    ASSERT_TRUE(waitFor([&] { return openings == 1 && !controller->tracking(); }, std::chrono::seconds(10)));
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(before.at(3).ends_with("[off] {1001}"));
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(after.at(3), "Convert to JPEG {1001}");
    EXPECT_NE(std::find(after.begin(), after.end(), "Preview 1 file {1002} >"), after.end());
    EXPECT_EQ(openings, 1);
}

// Where the desktop refuses to hand the focus to a background program, the menu opens after the
// first attempt anyway: a popup grabs the pointer and the keyboard itself.
TEST_F(KilnContextMenuTest, AMenuOpensEvenWhenActivationIsRefused) {
    controller->setActiveTest([] { return false; });
    int openings = 0;
    controller->onMenuOpenedForTesting = [&](QMenu* menu) {
        ++openings;
        QTimer::singleShot(0, menu, &QMenu::close);
    };
    controller->present(false);
    deliver();
    EXPECT_EQ(controller->activationAttempts(), 1);
    EXPECT_TRUE(controller->activationHost().isVisible());
    ASSERT_TRUE(waitFor([&] { return openings == 1 && !controller->tracking(); }, std::chrono::seconds(10)));
    EXPECT_EQ(controller->activationAttempts(), 0);
    EXPECT_FALSE(controller->activationHost().isVisible());
    const std::string log =
        TestSupport::readFile(home.folder / "state" / "Brindlewood" / "Calyxa" / "events.log");
    EXPECT_NE(log.find("activation timed out; menu opens without activation"), std::string::npos);
}

// A request that comes while the focus goes back to the previous window (a quick conversion ends as
// its menu closes) waits for the deactivation, or for the activation to time out, before opening:
// opened at once, the deactivation would close it again.
TEST_F(KilnContextMenuTest, ARequestWhileTheFocusGoesBackWaits) {
    bool active = false;
    controller->setActiveTest([&] { return active; });
    int openings = 0;
    controller->onMenuOpenedForTesting = [&](QMenu* menu) {
        ++openings;
        active = true;
        QTimer::singleShot(0, menu, &QMenu::close);
    };
    controller->present(false);
    ASSERT_TRUE(waitFor([&] { return openings == 1 && !controller->tracking(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(controller->activationHost().isVisible());

    controller->present(true);
    deliver();
    EXPECT_EQ(openings, 1);
    EXPECT_TRUE(controller->activationHost().isVisible());
    ASSERT_TRUE(waitFor([&] { return openings == 2 && !controller->tracking(); }, std::chrono::seconds(10)));
}

// A results menu closes by itself after 1.4 seconds when the settings ask for it; leaving the
// application closes any open menu, and it does not come back.
TEST_F(KilnContextMenuTest, AResultsMenuClosesByItself) {
    model->settings().setDestination(KilnDestination::managed);
    loadAndSettle({png("done.png")}, OutputFormat::original);
    model->prepare();
    ASSERT_TRUE(waitFor([&] { return !model->working(); }));
    ASSERT_FALSE(model->outputs().empty());
    int openings = 0;
    controller->onMenuOpenedForTesting = [&](QMenu*) { ++openings; };
    QElapsedTimer clock;
    clock.start();
    controller->present(true);
    ASSERT_TRUE(waitFor([&] { return openings == 1 && !controller->tracking(); }, std::chrono::seconds(10)));
    EXPECT_GE(clock.elapsed(), 1300);

    model->settings().setCloseWhenDone(false);
    controller->onMenuOpenedForTesting = [&](QMenu*) {
        ++openings;
        QTimer::singleShot(0, controller.get(),
                           [] { emit qApp->applicationStateChanged(Qt::ApplicationInactive); });
    };
    controller->present(true);
    ASSERT_TRUE(waitFor([&] { return openings == 2 && !controller->tracking(); }, std::chrono::seconds(10)));
    deliver();
    EXPECT_FALSE(controller->requested());
    EXPECT_EQ(openings, 2);
}

} // namespace

} // namespace KilnContextMenuTestsFile
