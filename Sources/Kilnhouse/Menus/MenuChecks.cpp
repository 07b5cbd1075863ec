/*
 * Drives the lite menu and the tray icon from inside the running program and reports through
 * printed lines and an exit status. Steps are chained by single-shot timers and by the menu-opened
 * hook, so the event loop runs between them, and delayed steps hold a guarded pointer to their
 * check and do nothing once it is gone. The two lite menu checks take over the controller's one
 * testing hook, so only one of them can use a controller at a time. Both carry a deadline, and a
 * finished flag lets only the first verdict count. The tray check instead owns its model and
 * controller and polls for the icon's place.
 */
#include "Kilnhouse/Menus/MenuChecks.h"

#include <QAction>
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QMenu>
#include <QSystemTrayIcon>

#include <cstdio>

#include "Kilnhouse/Menus/KilnContextMenu.h"
#include "Kilnhouse/Menus/MenuBarController.h"
#include "Kilnhouse/Menus/MenuKit.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"

namespace Kilnhouse {

namespace {

constexpr int checkDeadline = 10000;
// Milliseconds an opened menu gets before it is read, replaced or closed; also the pause between
// looks at a plan still in the making.
constexpr int settleStep = 80;
// Milliseconds between closing a menu and relying on it being closed.
constexpr int closeWait = 160;

// An unreadable file gives nullopt and an empty one an empty array, so the two stay distinct.
std::optional<QByteArray> readWhole(const std::filesystem::path& file) {
    QFile input(QString::fromStdString(file.string()));
    if (!input.open(QIODevice::ReadOnly))
        return std::nullopt;
    return input.readAll();
}

// The timer is a child of the owner: if the owner goes first, the action never runs. The returned
// pointer is good only until the timer has fired.
QTimer* singleShot(QObject* owner, int milliseconds, std::function<void()> action) {
    auto* timer = new QTimer(owner);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, action = std::move(action)] {
        // Scheduled before the action, which may itself bring down the owner and this timer with
        // it.
        timer->deleteLater();
        action();
    });
    timer->start(milliseconds);
    return timer;
}

} // namespace

void CheckOutput::printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is buffered in blocks; flushing shows each line at once, even if the run
    // later hangs or dies.
    std::fflush(stdout);
}

// --- Conversion ---

MenuConversionCheck::MenuConversionCheck(KilnContextMenu& controller, KilnModel& model, CheckOutput output)
    : controller_(controller), model_(model), output_(std::move(output)) {}

MenuConversionCheck::~MenuConversionCheck() {
    // The controller is held by reference and must outlive the check. The model's didFinish stays
    // set, and its guarded pointer turns it into a no-op from here on.
    controller_.onMenuOpenedForTesting = nullptr;
}

QTimer* MenuConversionCheck::after(int milliseconds, std::function<void()> action) {
    return singleShot(this, milliseconds, std::move(action));
}

void MenuConversionCheck::start() {
    model_.settings().setDestination(KilnDestination::managed);
    const QPointer<MenuConversionCheck> self = this;
    // The end of the batch opens the menu a second time; didOpen() tells that opening from the
    // first by invoked_.
    model_.didFinish = [self] {
        if (self)
            self->controller_.present(true);
    };
    if (!model_.inputs().empty()) {
        source_ = model_.inputs().front();
        // The bytes from before the batch, kept so that resultsHold() can tell whether the input
        // was changed. Without an input the check cannot pass.
        sourceData_ = readWhole(*source_);
    }
    model_.setFormatIndex(1);
    model_.setMaxSide(1280);
    model_.setZip(false);
    model_.setPrefix("menu-check");
    model_.refreshPlan();
    controller_.onMenuOpenedForTesting = [self](QMenu* menu) {
        // Guarded, because each presentation builds a new menu and this one may be gone when the
        // timer fires.
        const QPointer<QMenu> opened = menu;
        if (self)
            self->after(settleStep, [self, opened] {
                if (self)
                    self->didOpen(opened);
            });
    };
    deadline_ = after(checkDeadline, [self] {
        if (self)
            self->finish(false, timedOut);
    });
    controller_.present(false);
}

// Runs after each opening and again every 80 ms while planning goes on. The first time the plan is
// ready it triggers the convert command; after that it judges the results.
void MenuConversionCheck::didOpen(QMenu* menu) {
    if (finished_ || !menu)
        return;
    const QPointer<MenuConversionCheck> self = this;
    const QPointer<QMenu> opened = menu;
    if (model_.planning()) {
        after(settleStep, [self, opened] {
            if (self)
                self->didOpen(opened);
        });
        return;
    }
    if (!invoked_) {
        QAction* primary = MenuKit::findTag(*menu, KilnContextMenu::primaryTag);
        // Title, state and position must all match, so the row triggered by index below is the
        // very one found by tag.
        if (primary && primary->text() == QStringLiteral("Convert to JPEG") && primary->isEnabled() &&
            MenuKit::indexOf(*menu, primary) == 3) {
            invoked_ = true;
            menu->actions().at(3)->trigger();
            return;
        }
        // The verdict is settled and the hook removed before closing, so nothing set off by the
        // close can change the outcome.
        finish(false, missingCommand);
        menu->close();
        return;
    }
    // The rows are read while the menu is still open; only then is it closed.
    const bool holds = resultsHold(*menu);
    menu->close();
    if (!holds) {
        finish(false, unexpectedOutput);
        return;
    }
    after(closeWait, [self] {
        if (self)
            self->finish(!self->controller_.tracking(), passMessage);
    });
}

// Judges the first output only: JPEG data of the expected size, an input with unchanged bytes, and
// a menu that offers the results.
bool MenuConversionCheck::resultsHold(QMenu& menu) const {
    if (model_.outputs().empty())
        return false;
    const QString output = QString::fromStdString(model_.outputs().front().string());
    QFile file(output);
    // A JPEG starts with the bytes FF D8 FF, so the content is tested and not just the file name.
    if (!file.open(QIODevice::ReadOnly) || !file.read(3).startsWith("\xFF\xD8\xFF"))
        return false;
    QImageReader reader(output);
    // With the longer side limited to 1280, a height of 800 calls for a 16:10 input: 2560 × 1600,
    // for example, is halved.
    if (reader.format() != "jpeg" || reader.size() != QSize(1280, 800))
        return false;
    if (!source_ || !sourceData_)
        return false;
    const std::optional<QByteArray> now = readWhole(*source_);
    if (!now || *now != *sourceData_)
        return false;
    for (const QAction* action : menu.actions())
        if (action->text() == QStringLiteral("Show in Files"))
            return true;
    return false;
}

void MenuConversionCheck::finish(bool passed, const std::string& message) {
    if (finished_)
        return;
    finished_ = true;
    if (deadline_)
        deadline_->stop();
    controller_.onMenuOpenedForTesting = nullptr;
    output_.print((passed ? "PASS: " : "FAIL: ") + message);
    // A failed check ends with a failing status, so scripts can trust it.
    output_.exit(passed ? 0 : 1);
}

// --- Lifecycle ---

MenuLifecycleCheck::MenuLifecycleCheck(KilnContextMenu& controller, KilnModel& model, CheckOutput output)
    : controller_(controller), model_(model), output_(std::move(output)) {}

MenuLifecycleCheck::~MenuLifecycleCheck() {
    controller_.onMenuOpenedForTesting = nullptr;
}

QTimer* MenuLifecycleCheck::after(int milliseconds, std::function<void()> action) {
    return singleShot(this, milliseconds, std::move(action));
}

void MenuLifecycleCheck::start() {
    const QPointer<MenuLifecycleCheck> self = this;
    controller_.onMenuOpenedForTesting = [self](QMenu* menu) {
        if (self)
            self->didOpen(menu);
    };
    deadline_ = after(checkDeadline, [self] {
        if (self)
            self->finish(false);
    });
    controller_.present(false);
}

// Six openings in two halves: 1 to 3 are each replaced while still open, 4 to 6 are closed first
// and then, up to the last, asked for anew. The number is captured by value, since opened_ may
// have moved on by the time a timer fires.
void MenuLifecycleCheck::didOpen(QMenu* menu) {
    const int n = ++opened_;
    output_.print("Menu lifecycle: opened " + std::to_string(n) + "/6");
    const QPointer<MenuLifecycleCheck> self = this;
    const QPointer<QMenu> opened = menu;
    after(settleStep, [self, opened, n] {
        if (!self || self->finished_)
            return;
        if (n <= 3) {
            // Replaced while it is open: the controller closes it and opens the next one.
            constexpr std::int64_t sizes[] = {1280, 1920, 0};
            // Opening 1 sets 1280, opening 2 sets 1920 and opening 3 sets 0, so the menu is
            // replaced under a changing plan.
            const std::int64_t size = sizes[n - 1];
            if (self->model_.maxSide() != size)
                self->model_.setMaxSide(size);
            self->model_.refreshPlan();
            self->controller_.present(true);
            return;
        }
        if (opened)
            opened->close();
        self->after(closeWait, [self, n] {
            if (!self || self->finished_)
                return;
            if (n != 6)
                self->controller_.present(false);
            else
                self->finish(true);
        });
    });
}

void MenuLifecycleCheck::finish(bool passed) {
    if (finished_)
        return;
    finished_ = true;
    if (deadline_)
        deadline_->stop();
    controller_.onMenuOpenedForTesting = nullptr;
    const bool tracking = controller_.tracking();
    // Reaching the end is not enough: an extra opening fails the check just as a lacking one does,
    // and so does a menu still being tracked.
    const bool ok = passed && opened_ == 6 && !tracking;
    if (ok)
        output_.print(passLine);
    else
        output_.print("FAIL: menu lifecycle stalled after " + std::to_string(opened_) +
                      " openings; tracking=" + (tracking ? "true" : "false") + ".");
    output_.exit(ok ? 0 : 1);
}

// --- Tray icon ---

MenuBarCheck::MenuBarCheck(std::unique_ptr<KilnModel> model, CheckOutput output)
    : model_(std::move(model)), controller_(std::make_unique<MenuBarController>(*model_)),
      output_(std::move(output)) {
    // The report is of the icon this process owns, tray or not.
    controller_->setTrayAvailable([] { return true; });
}

// Defined where MenuBarController is a complete type, which unique_ptr needs in order to delete
// it.
MenuBarCheck::~MenuBarCheck() = default;

void MenuBarCheck::start() {
    KilnSettings& settings = model_->settings();
    settings.setShowsMenuBarIcon(true);
    controller_->start();
    // A tray docks the icon in its own time, later on a busy machine: with one, the report waits for
    // the icon's place (up to 20 s); without one there is no place to wait for.
    waitForPlace(QSystemTrayIcon::isSystemTrayAvailable() ? 200 : 6);
}

// Looks are 100 ms apart, so 200 tries make the 20 s and 6 make 0.6 s. The last look leads to the
// report whether or not the icon has a place.
void MenuBarCheck::waitForPlace(int triesLeft) {
    const QPointer<MenuBarCheck> self = this;
    singleShot(this, 100, [self, triesLeft] {
        if (!self)
            return;
        const QString report = self->controller_->checkReport();
        // Only the first line is searched for the size, so no text from the menu can match by
        // chance.
        const bool placed = report.startsWith(QStringLiteral("menu bar icon: present")) &&
                            !report.section(u'\n', 0, 0).contains(QStringLiteral(" size 0\u00d70 "));
        if (placed || triesLeft <= 1)
            self->report();
        else
            self->waitForPlace(triesLeft - 1);
    });
}

void MenuBarCheck::report() {
    KilnSettings& settings = model_->settings();
    const QString first = controller_->checkReport();
    output_.print(first.toStdString());
    // A file that always exists here: the program itself.
    settings.setRecents({QCoreApplication::applicationFilePath().toStdString()});
    // No wait is needed here, because checkReport() refills the menu itself.
    const QString withRecents = controller_->checkReport();
    // The 6 skips "menu: " itself. If the label is not found, as in the report of an absent icon,
    // the whole text is printed.
    const qsizetype menu = withRecents.lastIndexOf(QStringLiteral("menu: "));
    output_.print("with recents: " + withRecents.mid(menu < 0 ? 0 : menu + 6).toStdString());
    settings.setRecents({});
    settings.setShowsMenuBarIcon(false);
    const QPointer<MenuBarCheck> self = this;
    // Hiding goes through the controller's queued pass, so the second report has to wait. Whether
    // the icon was present at first is carried along, as the exit status needs both answers.
    singleShot(this, 300, [self, present = first.startsWith(QStringLiteral("menu bar icon: present"))] {
        if (!self)
            return;
        const QString hidden = self->controller_->checkReport();
        self->output_.print("after hiding: " + hidden.toStdString());
        self->model_->settings().setShowsMenuBarIcon(true);
        self->output_.exit(present && hidden == QStringLiteral("menu bar icon: absent") ? 0 : 1);
    });
}

} // namespace Kilnhouse
