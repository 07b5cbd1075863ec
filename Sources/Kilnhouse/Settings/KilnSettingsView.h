#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <QStringList>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kilnhouse/Settings/FileManagerAction.h"
#include "Kilnhouse/Shell/Permissions.h"

class QAbstractButton;
class QComboBox;
class QLabel;
class QSlider;

namespace Kilnhouse {

class CapsuleButton;
class KilnSettings;
class MiniSwitch;
class PermissionRow;
class PillPicker;
class SettingsGroup;
class SettingsRow;

// The quality the slider stores: the position rounded half away from zero to a multiple of 0.05.
double settingsQuality(double position);
// The formats "Photos become" offers: those this computer can make that are the original, PDF or an
// image, as (catalog position, label) in catalog order.
std::vector<std::pair<std::int64_t, QString>> photoFormatOptions();
// The detail line of the Notifications permission row.
QString notificationDetail(bool notifiesWhenDone, Permissions::State notifications);

// The popup's settings page: one scrolling column of groups whose controls write the settings at once
// (there is no Save), the state of what the application depends on, and the About group. It is made
// each time the page is shown and dropped when the popup leaves it. Main thread only.
class KilnSettingsView : public QScrollArea {
    Q_OBJECT

  public:
    using Path = std::filesystem::path;

    // What the page asks of the desktop; tests replace each.
    struct Services {
        // Whether a notification service takes our notifications: the answer to turning alerts on.
        std::function<bool()> notificationsAvailable;
        // The desktop's notification settings as a command line; empty when no known one is installed.
        std::function<QStringList()> notificationSettingsCommand;
        std::function<void(const QStringList& command)> start;
        std::function<void(const std::vector<Path>& files)> reveal;
        std::function<void(const QUrl& url)> openURL;
        std::function<void(const QString& text)> copyText;
        std::function<void(const QString& address)> reportProblem;
        std::function<std::string()> diagnosticsReport;
        std::optional<QUrl> donateURL;
        FileManagerAction fileManagerAction;
        Path autostartFolder;
        Path licenceFolder;
    };
    static Services desktopServices();

    KilnSettingsView(KilnSettings& settings, std::function<void()> resetCurrent, std::function<void()> quit,
                     Services services = desktopServices(), QWidget* parent = nullptr);
    ~KilnSettingsView() override;

    Permissions& permissions() const { return *permissions_; }
    bool confirmsReset() const;
    bool copiedDiagnostics() const { return copiedDiagnostics_; }
    bool showsAcknowledgements() const { return showsAcknowledgements_; }

    // What the tests and the snapshot check look at.
    QWidget* content() const { return content_; }
    std::vector<SettingsGroup*> groups() const;
    QComboBox* modePicker() const { return mode_; }
    MiniSwitch* keepOpenSwitch() const { return keepOpen_; }
    MiniSwitch* menuBarIconSwitch() const { return menuBarIcon_; }
    MiniSwitch* openAtLoginSwitch() const { return openAtLogin_; }
    QLabel* loginItemErrorLine() const { return loginError_; }
    QComboBox* destinationPicker() const { return destination_; }
    MiniSwitch* closeWhenDoneSwitch() const { return closeWhenDone_; }
    MiniSwitch* revealWhenDoneSwitch() const { return revealWhenDone_; }
    MiniSwitch* notifySwitch() const { return notify_; }
    QComboBox* formatPicker() const { return format_; }
    QComboBox* sizePicker() const { return size_; }
    PillPicker* resolutionPicker() const { return resolution_; }
    QSlider* qualitySlider() const { return quality_; }
    QLabel* qualityPercent() const { return qualityPercent_; }
    QAbstractButton* applyButton() const { return apply_; }
    QLabel* fileManagerStatus() const { return fileManagerStatus_; }
    QAbstractButton* installButton() const { return install_; }
    QAbstractButton* removeButton() const { return remove_; }
    QLabel* fileManagerErrorLine() const { return fileManagerError_; }
    PermissionRow* servicePermission() const { return servicePermission_; }
    PermissionRow* loginPermission() const { return loginPermission_; }
    PermissionRow* notificationPermission() const { return notificationPermission_; }
    QAbstractButton* donateButton() const { return donate_; }
    QLabel* supportExplanation() const { return explanation_; }
    QLabel* versionText() const { return version_; }
    QAbstractButton* emailButton() const { return email_; }
    QLabel* copiedLabel() const { return copied_; }
    QAbstractButton* copyDiagnosticsButton() const { return copyDiagnostics_; }
    QAbstractButton* resetButton() const { return reset_; }
    SettingsRow* acknowledgementsRow() const { return creditsRow_; }
    QWidget* acknowledgementsBlock() const { return credits_; }
    QLabel* acknowledgementsText() const { return creditsText_; }
    QAbstractButton* licenceButton() const { return licences_; }
    QAbstractButton* quitButton() const { return quitButton_; }
    // While the reset confirmation is open.
    QMessageBox* resetDialog() const { return resetDialog_; }

    // The credits row's click: shows or hides the credits.
    void toggleAcknowledgements();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QWidget* makeSupportGroup();
    QWidget* makeInterfaceGroup();
    QWidget* makeOutputGroup();
    QWidget* makeRecipeGroup();
    QWidget* makeFileManagerGroup();
    QWidget* makePermissionsGroup();
    QWidget* makeAboutGroup();
    QWidget* makeQuitLine(std::function<void()> quit);

    void showSettings();
    void showPermissions();
    void showFileManagerAction();
    void changeFileManagerAction(bool install);
    void turnNotificationsOn();
    void openNotificationSettings();
    void confirmReset();
    void copyDiagnostics();
    void showDisclosure();

    KilnSettings& settings_;
    std::function<void()> resetCurrent_;
    Services services_;
    std::unique_ptr<Permissions> permissions_;
    bool copiedDiagnostics_ = false;
    bool showsAcknowledgements_ = false;
    QPointer<QMessageBox> resetDialog_;

    QWidget* content_ = nullptr;
    std::vector<SettingsGroup*> groups_;
    QComboBox* mode_ = nullptr;
    MiniSwitch* keepOpen_ = nullptr;
    MiniSwitch* menuBarIcon_ = nullptr;
    MiniSwitch* openAtLogin_ = nullptr;
    QLabel* loginError_ = nullptr;
    QComboBox* destination_ = nullptr;
    MiniSwitch* closeWhenDone_ = nullptr;
    MiniSwitch* revealWhenDone_ = nullptr;
    MiniSwitch* notify_ = nullptr;
    QComboBox* format_ = nullptr;
    QComboBox* size_ = nullptr;
    PillPicker* resolution_ = nullptr;
    QSlider* quality_ = nullptr;
    QLabel* qualityPercent_ = nullptr;
    QAbstractButton* apply_ = nullptr;
    QLabel* fileManagerStatus_ = nullptr;
    QAbstractButton* install_ = nullptr;
    QAbstractButton* remove_ = nullptr;
    QLabel* fileManagerError_ = nullptr;
    PermissionRow* servicePermission_ = nullptr;
    PermissionRow* loginPermission_ = nullptr;
    PermissionRow* notificationPermission_ = nullptr;
    QAbstractButton* donate_ = nullptr;
    QLabel* explanation_ = nullptr;
    QLabel* version_ = nullptr;
    QAbstractButton* email_ = nullptr;
    QLabel* copied_ = nullptr;
    QAbstractButton* copyDiagnostics_ = nullptr;
    QAbstractButton* reset_ = nullptr;
    SettingsRow* creditsRow_ = nullptr;
    QLabel* chevron_ = nullptr;
    QWidget* credits_ = nullptr;
    QLabel* creditsText_ = nullptr;
    QAbstractButton* licences_ = nullptr;
    QAbstractButton* quitButton_ = nullptr;
};

} // namespace Kilnhouse
