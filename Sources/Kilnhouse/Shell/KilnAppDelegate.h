#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"
#include "Kilnhouse/Shell/SingleInstance.h"

class QMenu;
class QSettings;
class QSystemTrayIcon;

namespace Kilnhouse {

class KilnContextMenu;
class KilnPopupController;
class MenuBarCheck;
class MenuBarController;
class PopupSnapshotCheck;

// The application's start-up and its routes in: it owns the one model, runs the launch sequence, takes
// the paths of later launches (the file managers' "Convert with Calyxa"), shows the batch and handles
// the end of every batch. Main thread only.
class KilnAppDelegate : public QObject {
    Q_OBJECT

  public:
    // The replies to a later launch that cannot be served now.
    static inline const QString busyWithCheck =
        QStringLiteral("Calyxa is busy with a developer check. Try again in a moment.");
    static inline const QString busyConverting =
        QStringLiteral("Calyxa is converting a batch. Wait for it to finish, then send the new selection.");
    static inline const QString selectFiles =
        QStringLiteral("Select files in your file manager, then choose Convert with Calyxa.");

    // What a test or a benchmark puts in place of the user's desktop.
    struct Environment {
        // The store the settings use; by default the user's, or the harness store in a self-check run.
        std::unique_ptr<QSettings> store;
        std::unique_ptr<LoginItem> loginItem;
        std::function<bool()> trayAvailable;
        // Ends the event loop with a status; by default the application's.
        std::function<void(int)> exit;
    };

    // The whole argument list, the program path first. The model is built here, before the event loop.
    explicit KilnAppDelegate(QStringList arguments, Environment environment = {}, QObject* parent = nullptr);
    ~KilnAppDelegate() override;

    KilnModel& model() const { return *model_; }
    const QStringList& arguments() const { return arguments_; }

    // Any argument ending in "-check".
    bool isCheckRun() const;
    bool launchedAtLogin() const { return launchedAtLogin_; }
    bool launched() const { return launched_; }
    // The arguments after the program path that are not options, in order.
    static QStringList commandLineFiles(const QStringList& arguments);

    // The launch sequence; call once, when the application object exists.
    void finishLaunching();

    // A later launch: the refusal sentence, or nothing when taken. The file managers' action is the
    // service; a plain launch opens its files, or without any is Calyxa opened again.
    std::optional<QString> handle(const SingleInstance::Request& request);
    // The service handed over these absolute paths: the refusal sentence, or nothing when taken.
    std::optional<QString> receive(const QStringList& paths);
    // Files opened while running; dropped silently while converting or in a self-check run.
    void open(const QList<QUrl>& urls);

    // Shows the batch on the surface the settings choose: the popup, or the lite menu at the pointer.
    void present();
    // The popup on its settings page.
    void showSettings();
    // Runs after every batch.
    void batchFinished();
    // Whether the end of the last batch is worth a notification.
    bool shouldAnnounce() const;

    // Null while there is no tray icon.
    QSystemTrayIcon* trayIcon() const;
    QMenu* trayMenu() const;
    // Null until started.
    MenuBarController* menuBar() const { return menuBar_.get(); }
    // The lite menu, created on first use and kept for the life of the process.
    KilnContextMenu& liteMenu();
    KilnContextMenu* existingLiteMenu() const { return liteMenu_.get(); }
    // The surface of the current batch.
    KilnMode activeMode() const { return activeMode_; }
    // The popup, created on first use and kept for the life of the process.
    KilnPopupController& popup();
    // Null until created.
    KilnPopupController* existingPopup() const { return popup_.get(); }
    PopupSnapshotCheck* popupCheck() const { return popupCheck_.get(); }

  signals:
    // The batch was shown to the user.
    void presented();

  private:
    bool hasArgument(const QString& argument) const;
    void endCheck(const QString& sentence, int status);
    void startMenuCheck();
    void startMenuBarCheck();
    bool usesHarnessStore() const;
    bool skipsMenuSetUp() const;
    void chooseFiles();
    void applicationStateChanged(Qt::ApplicationState state);

    QStringList arguments_;
    std::unique_ptr<KilnModel> model_;
    std::function<bool()> trayAvailable_;
    std::function<void(int)> exit_;
    bool launchedAtLogin_ = false;
    bool launched_ = false;
    KilnMode activeMode_ = KilnMode::normal;
    std::unique_ptr<KilnPopupController> popup_;
    std::unique_ptr<PopupSnapshotCheck> popupCheck_;
    std::unique_ptr<KilnContextMenu> liteMenu_;
    std::unique_ptr<MenuBarController> menuBar_;
    // The self-check of this run, when it is one of the menu checks.
    std::unique_ptr<QObject> menuCheck_;
};

} // namespace Kilnhouse
