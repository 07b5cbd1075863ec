/*
 * Carries the application from its arguments to a running tray, popup or lite menu, and routes
 * files to the one model they share. The constructor picks the settings store, and finishLaunching
 * then either starts a check or sets up the tray, loads the files from the command line and shows
 * a surface. Files may also come through handle, receive and open, which turn them down while a
 * batch is converting or a check runs. The popup and the lite menu are made on first use.
 * activeMode_ remembers which of them was used last, and batchFinished reads it to decide where
 * the results appear.
 */
#include "Kilnhouse/Shell/KilnAppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMenu>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <string>

#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Menus/KilnContextMenu.h"
#include "Kilnhouse/Menus/MenuBarController.h"
#include "Kilnhouse/Menus/MenuChecks.h"
#include "Kilnhouse/Popup/KilnPopupController.h"
#include "Kilnhouse/Popup/PopupSnapshotCheck.h"
#include "Kilnhouse/Shell/AppLocation.h"
#include "Kilnhouse/Shell/KilnDiagnostics.h"
#include "Kilnhouse/Shell/LaunchArguments.h"
#include "Kilnhouse/Shell/Notifier.h"
#include "Kilnhouse/Shell/Support.h"
#include "Kilnhouse/Shell/Workspace.h"

namespace Kilnhouse {

namespace {

// Any of these four arguments puts the settings on the harness store; the two for the menu also
// skip the tray's set-up.
const QString popupCheckArgument = QStringLiteral("--popup-check");
const QString menubarCheck = QStringLiteral("--menubar-check");
const QString menuConversionCheck = QStringLiteral("--menu-conversion-check");
const QString menuLifecycleCheck = QStringLiteral("--menu-lifecycle-check");
// The autostart entry starts Calyxa with this, so a login shows nothing.
const QString launchedAtLoginArgument = QStringLiteral("--launched-at-login");

// Blocks in exec() until the dialog closes. Cancelling gives nullopt, which the caller can tell
// apart from a list of files.
std::optional<QList<QUrl>> runOpenPanel(const KilnModel::OpenPanelRequest& request) {
    QFileDialog dialog(nullptr, request.title);
    dialog.setFileMode(request.allowsMultipleFiles ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog.setLabelText(QFileDialog::Accept, request.prompt);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.selectedUrls();
}

} // namespace

KilnAppDelegate::KilnAppDelegate(QStringList arguments, Environment environment, QObject* parent)
    : QObject(parent), arguments_(std::move(arguments)),
      trayAvailable_(std::move(environment.trayAvailable)), exit_(std::move(environment.exit)) {
    // Worked out first, because both the store and the flag given to the settings depend on it. A
    // store handed in by the environment is used in either case.
    const bool harness = usesHarnessStore();
    std::unique_ptr<QSettings> store = std::move(environment.store);
    if (!store)
        store = harness ? KilnSettings::harnessStore() : KilnSettings::userStore();
    model_ = std::make_unique<KilnModel>(
        std::make_unique<KilnSettings>(std::move(store), !harness, std::move(environment.loginItem)));
    // The environment's functions were moved into the members above; an empty one is replaced by
    // Qt's own here, so later code calls them without testing.
    if (!trayAvailable_)
        trayAvailable_ = &QSystemTrayIcon::isSystemTrayAvailable;
    if (!exit_)
        exit_ = &QCoreApplication::exit;
    launchedAtLogin_ = hasArgument(launchedAtLoginArgument);
}

KilnAppDelegate::~KilnAppDelegate() = default;

// Compares whole arguments, so "--popup-check=1" does not count as "--popup-check".
bool KilnAppDelegate::hasArgument(const QString& argument) const {
    return arguments_.contains(argument);
}

bool KilnAppDelegate::usesHarnessStore() const {
    return hasArgument(menuConversionCheck) || hasArgument(menuLifecycleCheck) ||
           hasArgument(popupCheckArgument) || hasArgument(menubarCheck);
}

// The menu bar check is left out because finishLaunching returns for it before this is asked.
bool KilnAppDelegate::skipsMenuSetUp() const {
    return hasArgument(menuConversionCheck) || hasArgument(menuLifecycleCheck);
}

// Puts each argument to LaunchArguments instead of the constants above. While this is true,
// receive and open load no files.
bool KilnAppDelegate::isCheckRun() const {
    return std::any_of(arguments_.begin(), arguments_.end(), &LaunchArguments::isCheck);
}

// Starts at 1 to skip the program's name. {"app", "--x", "a.png", ""} gives {"a.png"}; a file
// whose name begins with a dash needs a path in front, such as "./-a.png".
QStringList KilnAppDelegate::commandLineFiles(const QStringList& arguments) {
    QStringList files;
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (!arguments[i].startsWith(u'-') && !arguments[i].isEmpty())
            files.append(arguments[i]);
    return files;
}

void KilnAppDelegate::finishLaunching() {
    KilnDiagnostics::record("launched");
    // A check run never asks to be moved. When a move is under way the launch ends before
    // launched_ is set, so open() shows nothing.
    const bool checkArgument = usesHarnessStore() || hasArgument(menubarCheck);
    if (!checkArgument && AppLocation::moveIfNeeded())
        return;
    // Accessory-style: the tray is the home, and the window is a tool window with no taskbar entry.
    launched_ = true;

    // The callbacks below are held by other objects, so they go through a guarded pointer, which
    // turns null when the delegate is destroyed.
    const QPointer<KilnAppDelegate> self = this;
    model_->didFinish = [self] {
        if (self)
            self->batchFinished();
    };
    model_->setOpenPanel(&runOpenPanel);
    // The theme is applied just for a widget application; a plain core application has nothing to
    // style.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        Theme::apply(Theme::desktopScheme());

    if (hasArgument(popupCheckArgument)) {
        popupCheck_ = std::make_unique<PopupSnapshotCheck>(*model_, popup(), arguments_);
        // Set before the check starts, so that a batch it runs is reported to the popup and not to
        // the lite menu.
        activeMode_ = KilnMode::normal;
        popupCheck_->start();
        return;
    }
    if (hasArgument(menubarCheck))
        return startMenuBarCheck();

    KilnSettings& settings = model_->settings();
    if (!skipsMenuSetUp()) {
        // The first launch may switch the login item on, so the refresh comes after it and reads
        // the result.
        settings.enableLoginItemOnFirstLaunch();
        settings.refreshLoginItem();
        menuBar_ = std::make_unique<MenuBarController>(*model_);
        menuBar_->setTrayAvailable(trayAvailable_);
        menuBar_->onOpen = [self] {
            if (self)
                self->present();
        };
        menuBar_->onChooseFiles = [self] {
            if (self)
                self->chooseFiles();
        };
        menuBar_->onSettings = [self] {
            if (self)
                self->showSettings();
        };
        // Started after the tray probe and the callbacks are in place, so that an early click
        // finds its handler.
        menuBar_->start();
        // Listens on the bus from now on, so that a click on a notification shows the files.
        Notifier::shared();
        if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            connect(application, &QGuiApplication::applicationStateChanged, this,
                    &KilnAppDelegate::applicationStateChanged);
    }

    // Files that open() loaded before the launch was finished take precedence over those on the
    // command line. Nothing has been shown for them yet; the present() further down does that.
    const QStringList files = commandLineFiles(arguments_);
    if (model_->inputs().empty() && !files.isEmpty()) {
        std::vector<KilnModel::Path> paths;
        for (const QString& file : files)
            paths.push_back(file.toStdString());
        model_->load(paths);
    }

    // Comes after the loading, because the menu checks work on the files named on the command
    // line.
    if (skipsMenuSetUp())
        return startMenuCheck();
    if (!model_->inputs().empty()) {
        present();
        return;
    }
    // A start without files opens the popup, except at login.
    QTimer::singleShot(300, this, [self] {
        // Everything is tested again after the 300 ms, because files may have arrived in the
        // meantime through open() or receive(), which show them themselves.
        if (self && self->model_->inputs().empty() && !self->model_->working() && !self->launchedAtLogin_)
            self->present();
    });
}

// A check that cannot run says why and ends with status 2, apart from the 1 of a failed check.
void KilnAppDelegate::endCheck(const QString& sentence, int status) {
    CheckOutput::printLine(sentence.toStdString());
    // Waits for the event loop: QCoreApplication::exit does nothing before exec() runs, and the
    // status would be lost.
    QTimer::singleShot(0, this, [this, status] { exit_(status); });
}

void KilnAppDelegate::startMenuCheck() {
    const bool conversion = hasArgument(menuConversionCheck);
    // Menus are widgets: without a widget application there is nothing to drive.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return endCheck((conversion ? menuConversionCheck : menuLifecycleCheck) +
                            QStringLiteral(" needs the graphical interface."),
                        2);
    // Makes batchFinished bring back the lite menu, which the check drives, and leave the popup
    // alone.
    activeMode_ = KilnMode::lite;
    CheckOutput output{&CheckOutput::printLine, exit_};
    if (conversion) {
        auto check = std::make_unique<MenuConversionCheck>(liteMenu(), *model_, std::move(output));
        check->start();
        // Keeps the check alive after this method returns; moving the pointer leaves the object
        // where it is.
        menuCheck_ = std::move(check);
    } else {
        auto check = std::make_unique<MenuLifecycleCheck>(liteMenu(), *model_, std::move(output));
        check->start();
        menuCheck_ = std::move(check);
    }
}

// The check's own icon over a throw-away model and the check's settings, the login item untouched.
void KilnAppDelegate::startMenuBarCheck() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return endCheck(menubarCheck + QStringLiteral(" needs the graphical interface."), 2);
    auto settings = std::make_unique<KilnSettings>(KilnSettings::harnessStore(), false);
    // Switched on explicitly, so that the check has an icon whatever the store holds.
    settings->setShowsMenuBarIcon(true);
    auto check = std::make_unique<MenuBarCheck>(std::make_unique<KilnModel>(std::move(settings)),
                                                CheckOutput{&CheckOutput::printLine, exit_});
    check->start();
    menuCheck_ = std::move(check);
}

// A service request gets receive's answer: a sentence when refused, nullopt when taken. Other
// requests get nullopt even if open() ignored the files. One without paths, as from a second
// start, just brings the window forward.
std::optional<QString> KilnAppDelegate::handle(const SingleInstance::Request& request) {
    if (request.kind == SingleInstance::Kind::service)
        return receive(request.paths);
    if (request.paths.isEmpty()) {
        present();
        return std::nullopt;
    }
    QList<QUrl> urls;
    for (const QString& path : request.paths)
        urls.append(QUrl::fromLocalFile(path));
    open(urls);
    return std::nullopt;
}

std::optional<QString> KilnAppDelegate::receive(const QStringList& paths) {
    KilnDiagnostics::record("service received");
    // The order decides which sentence is returned when several apply: a check run first, then a
    // running conversion, then an empty selection.
    if (isCheckRun())
        return busyWithCheck;
    if (model_->working())
        return busyConverting;
    if (paths.isEmpty())
        return selectFiles;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    model_->load(urls);
    // Counts the files handed to the model, not those it accepted.
    KilnDiagnostics::record("service loaded " + std::to_string(urls.size()) + " files");
    present();
    return std::nullopt;
}

void KilnAppDelegate::open(const QList<QUrl>& urls) {
    if (model_->working() || isCheckRun())
        return;
    model_->load(urls);
    // Before the launch is finished the files are loaded but not shown; finishLaunching finds them
    // and presents them.
    if (launched_)
        present();
}

// Made on first use and then kept, so every caller gets the same menu.
KilnContextMenu& KilnAppDelegate::liteMenu() {
    if (!liteMenu_) {
        liteMenu_ = std::make_unique<KilnContextMenu>(*model_);
        const QPointer<KilnAppDelegate> self = this;
        liteMenu_->onSettings = [self] {
            if (self)
                self->showSettings();
        };
    }
    return *liteMenu_;
}

// Null until the tray is set up, and so in check runs as well.
QSystemTrayIcon* KilnAppDelegate::trayIcon() const {
    return menuBar_ ? menuBar_->item() : nullptr;
}

QMenu* KilnAppDelegate::trayMenu() const {
    return menuBar_ ? menuBar_->menu() : nullptr;
}

KilnPopupController& KilnAppDelegate::popup() {
    if (!popup_)
        popup_ = std::make_unique<KilnPopupController>(*model_);
    return *popup_;
}

void KilnAppDelegate::present() {
    // Read afresh each time, so a changed mode applies from the next presentation.
    activeMode_ = model_->settings().mode();
    if (activeMode_ == KilnMode::lite) {
        // The other surface is put away first, so that the two are not shown together. It is
        // tested and not fetched through popup(), which would create one just to hide it.
        if (popup_)
            popup_->dismiss(false, true, {});
        liteMenu().present(false);
    } else {
        if (liteMenu_)
            liteMenu_->withdraw();
        popup().present(KilnPage::kiln);
    }
    emit presented();
}

void KilnAppDelegate::showSettings() {
    // The settings page lives in the popup, so this overrides a lite setting without changing it.
    // A batch that ends now is reported in the popup, until present() reads the setting again.
    activeMode_ = KilnMode::normal;
    if (liteMenu_)
        liteMenu_->withdraw();
    popup().present(KilnPage::settings);
    emit presented();
}

void KilnAppDelegate::chooseFiles() {
    if (model_->working())
        return;
    activeMode_ = KilnMode::normal;
    if (liteMenu_)
        liteMenu_->withdraw();
    // The open panel takes the place of the popup, which comes back on the batch page afterwards.
    popup().dismiss(false, false, {});
    model_->chooseFiles();
    popup().present(KilnPage::kiln);
    emit presented();
}

bool KilnAppDelegate::shouldAnnounce() const {
    const KilnSettings& settings = model_->settings();
    // The limit itself counts: a duration of 7.9 stays quiet, 8.0 is announced.
    if (isCheckRun() || !settings.notifiesWhenDone() || model_->lastDuration() < 8.0)
        return false;
    const bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;
    // Someone looking at the open popup sees the result there. With the popup hidden or the
    // application inactive, the notification is still sent.
    if (active && popup_ && popup_->panel()->isVisible())
        return false;
    return !model_->outputs().empty() || model_->lastFailure().has_value();
}

void KilnAppDelegate::batchFinished() {
    // Asked before the popup is told of the end, because the answer depends on whether its panel
    // is visible at this moment.
    if (shouldAnnounce()) {
        const bool beside = model_->settings().destination() == KilnDestination::besideOriginal;
        // A failure is passed on just when nothing was made; a batch with some outputs and a
        // failure is announced by its outputs.
        const auto failure = model_->outputs().empty() ? model_->lastFailure() : std::nullopt;
        Notifier::shared().announce(model_->outputs(), failure, beside);
    }
    if (activeMode_ != KilnMode::lite) {
        popup().conversionFinished();
        return;
    }
    // The lite menu comes back at its place with the results or the failure, unless the results are
    // done with: then they are only shown in the file manager, when so set.
    const KilnSettings& settings = model_->settings();
    // With no outputs this is skipped, so a failure always brings the menu back, even when it is
    // set to close.
    if (!model_->outputs().empty() && settings.closeWhenDone()) {
        if (settings.revealWhenDone())
            Workspace::reveal(model_->outputs());
        return;
    }
    liteMenu().present(true);
}

// Looks at the login item again each time the application becomes active, since it may have been
// changed elsewhere in the meantime.
void KilnAppDelegate::applicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive)
        model_->settings().refreshLoginItem();
}

} // namespace Kilnhouse
