#include "Kilnhouse/Shell/KilnAppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <string>

#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Popup/KilnPopupController.h"
#include "Kilnhouse/Popup/PopupSnapshotCheck.h"
#include "Kilnhouse/Shell/AppLocation.h"
#include "Kilnhouse/Shell/KilnDiagnostics.h"
#include "Kilnhouse/Shell/Notifier.h"
#include "Kilnhouse/Shell/Support.h"

namespace Kilnhouse {

namespace {

const QString popupCheckArgument = QStringLiteral("--popup-check");
const QString menubarCheck = QStringLiteral("--menubar-check");
const QString menuConversionCheck = QStringLiteral("--menu-conversion-check");
const QString menuLifecycleCheck = QStringLiteral("--menu-lifecycle-check");
// The autostart entry starts Calyxa with this, so a login shows nothing.
const QString launchedAtLoginArgument = QStringLiteral("--launched-at-login");

// The theme's icon when the package installed one, else a plain drawn mark, so the tray never shows
// an empty slot.
QIcon applicationIcon() {
    QPixmap mark(32, 32);
    mark.fill(Qt::transparent);
    QPainter painter(&mark);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0xC8, 0x5A, 0x2E));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(3, 3, 26, 26));
    painter.end();
    return QIcon::fromTheme(QStringLiteral("calyxa"), QIcon(mark));
}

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
    const bool harness = usesHarnessStore();
    std::unique_ptr<QSettings> store = std::move(environment.store);
    if (!store)
        store = harness ? KilnSettings::harnessStore() : KilnSettings::userStore();
    model_ = std::make_unique<KilnModel>(
        std::make_unique<KilnSettings>(std::move(store), !harness, std::move(environment.loginItem)));
    if (!trayAvailable_)
        trayAvailable_ = &QSystemTrayIcon::isSystemTrayAvailable;
    if (!exit_)
        exit_ = &QCoreApplication::exit;
    launchedAtLogin_ = hasArgument(launchedAtLoginArgument);
}

KilnAppDelegate::~KilnAppDelegate() {
    delete tray_;
}

bool KilnAppDelegate::hasArgument(const QString& argument) const {
    return arguments_.contains(argument);
}

bool KilnAppDelegate::usesHarnessStore() const {
    return hasArgument(menuConversionCheck) || hasArgument(menuLifecycleCheck) ||
           hasArgument(popupCheckArgument);
}

bool KilnAppDelegate::skipsMenuSetUp() const {
    return hasArgument(menuConversionCheck) || hasArgument(menuLifecycleCheck);
}

bool KilnAppDelegate::isCheckRun() const {
    for (const QString& argument : arguments_)
        if (argument.endsWith(QStringLiteral("-check")))
            return true;
    return false;
}

QStringList KilnAppDelegate::commandLineFiles(const QStringList& arguments) {
    QStringList files;
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (!arguments[i].startsWith(u'-') && !arguments[i].isEmpty())
            files.append(arguments[i]);
    return files;
}

void KilnAppDelegate::finishLaunching() {
    KilnDiagnostics::record("launched");
    const bool checkArgument = usesHarnessStore() || hasArgument(menubarCheck);
    if (!checkArgument && AppLocation::moveIfNeeded())
        return;
    // Accessory-style: the tray is the home, and the window is a tool window with no taskbar entry.
    launched_ = true;

    const QPointer<KilnAppDelegate> self = this;
    model_->didFinish = [self] {
        if (self)
            self->batchFinished();
    };
    model_->setOpenPanel(&runOpenPanel);
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        Theme::apply(Theme::desktopScheme());

    if (hasArgument(popupCheckArgument)) {
        popupCheck_ = std::make_unique<PopupSnapshotCheck>(*model_, popup(), arguments_);
        activeMode_ = KilnMode::normal;
        popupCheck_->start();
        return;
    }
    if (hasArgument(menubarCheck))
        return endUnbuiltCheck(menubarCheck);

    KilnSettings& settings = model_->settings();
    if (!skipsMenuSetUp()) {
        settings.enableLoginItemOnFirstLaunch();
        settings.refreshLoginItem();
        syncTrayIcon();
        connect(&settings, &KilnSettings::showsMenuBarIconChanged, this, &KilnAppDelegate::syncTrayIcon);
        // Listens on the bus from now on, so that a click on a notification shows the files.
        Notifier::shared();
        if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            connect(application, &QGuiApplication::applicationStateChanged, this,
                    &KilnAppDelegate::applicationStateChanged);
    }

    const QStringList files = commandLineFiles(arguments_);
    if (model_->inputs().empty() && !files.isEmpty()) {
        std::vector<KilnModel::Path> paths;
        for (const QString& file : files)
            paths.push_back(file.toStdString());
        model_->load(paths);
    }

    if (skipsMenuSetUp())
        return endUnbuiltCheck(hasArgument(menuConversionCheck) ? menuConversionCheck : menuLifecycleCheck);
    if (!model_->inputs().empty()) {
        present();
        return;
    }
    // A start without files opens the popup, except at login.
    QTimer::singleShot(300, this, [self] {
        if (self && self->model_->inputs().empty() && !self->model_->working() && !self->launchedAtLogin_)
            self->present();
    });
}

// The status-item and lite-menu checks drive surfaces this build doesn't have yet: they end at once
// with a failing status, so no scripted run waits for them for ever.
void KilnAppDelegate::endUnbuiltCheck(const QString& check) {
    std::fprintf(stdout, "%s isn't available in this build.\n", qPrintable(check));
    std::fflush(stdout);
    QTimer::singleShot(0, this, [this] { exit_(2); });
}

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
    KilnDiagnostics::record("service loaded " + std::to_string(urls.size()) + " files");
    present();
    return std::nullopt;
}

void KilnAppDelegate::open(const QList<QUrl>& urls) {
    if (model_->working() || isCheckRun())
        return;
    model_->load(urls);
    if (launched_)
        present();
}

KilnPopupController& KilnAppDelegate::popup() {
    if (!popup_)
        popup_ = std::make_unique<KilnPopupController>(*model_);
    return *popup_;
}

void KilnAppDelegate::present() {
    activeMode_ = model_->settings().mode();
    popup().present(KilnPage::kiln);
    emit presented();
}

void KilnAppDelegate::showSettings() {
    activeMode_ = KilnMode::normal;
    popup().present(KilnPage::settings);
    emit presented();
}

void KilnAppDelegate::chooseFiles() {
    if (model_->working())
        return;
    activeMode_ = KilnMode::normal;
    // The open panel takes the place of the popup, which comes back on the batch page afterwards.
    popup().dismiss(false, false, {});
    model_->chooseFiles();
    popup().present(KilnPage::kiln);
    emit presented();
}

bool KilnAppDelegate::shouldAnnounce() const {
    const KilnSettings& settings = model_->settings();
    if (isCheckRun() || !settings.notifiesWhenDone() || model_->lastDuration() < 8.0)
        return false;
    const bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;
    if (active && popup_ && popup_->panel()->isVisible())
        return false;
    return !model_->outputs().empty() || model_->lastFailure().has_value();
}

void KilnAppDelegate::batchFinished() {
    if (shouldAnnounce()) {
        const bool beside = model_->settings().destination() == KilnDestination::besideOriginal;
        const auto failure = model_->outputs().empty() ? model_->lastFailure() : std::nullopt;
        Notifier::shared().announce(model_->outputs(), failure, beside);
    }
    // Until the lite menu exists every batch ends on the popup, which decides itself whether it closes.
    popup().conversionFinished();
}

void KilnAppDelegate::syncTrayIcon() {
    const bool wanted = model_->settings().showsMenuBarIcon() && trayAvailable_();
    if (!wanted) {
        delete tray_;
        tray_ = nullptr;
        trayMenu_.reset();
        return;
    }
    if (tray_)
        return;
    trayMenu_ = std::make_unique<QMenu>();
    trayMenu_->addAction(QStringLiteral("Open Calyxa"), this, &KilnAppDelegate::present);
    trayMenu_->addAction(QStringLiteral("Convert Files\u2026"), QKeySequence(QStringLiteral("Ctrl+O")), this,
                         &KilnAppDelegate::chooseFiles);
    trayMenu_->addSeparator();
    trayMenu_->addAction(QStringLiteral("Settings\u2026"), QKeySequence(QStringLiteral("Ctrl+,")), this,
                         &KilnAppDelegate::showSettings);
    trayMenu_->addAction(QStringLiteral("Report a Problem\u2026"), this,
                         [this] { Support::reportProblem(Support::address(model_->settings().defaults())); });
    trayMenu_->addSeparator();
    trayMenu_->addAction(QStringLiteral("Quit Calyxa"), QKeySequence(QStringLiteral("Ctrl+Q")), this,
                         &KilnAppDelegate::quit);

    tray_ = new QSystemTrayIcon(applicationIcon(), this);
    tray_->setToolTip(QStringLiteral("Calyxa"));
    tray_->setContextMenu(trayMenu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            present();
    });
    tray_->show();
}

void KilnAppDelegate::quit() {
    if (model_->working() && model_->job())
        model_->job()->cancel();
    QCoreApplication::quit();
}

void KilnAppDelegate::applicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive)
        model_->settings().refreshLoginItem();
}

} // namespace Kilnhouse
