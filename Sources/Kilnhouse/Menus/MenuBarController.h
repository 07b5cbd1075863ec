#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>

class QMenu;
class QTimer;
class QSystemTrayIcon;

namespace Kilnhouse {

class KilnModel;

// Calyxa's tray icon and its menu. The icon exists while the setting asks for it; while a batch works
// it carries the percentage, which a tray shows no text beside, and its menu is rebuilt from the
// model on every change that shows in it and again before it opens. A tray icon takes no drops: the
// popup is where files are dropped. Main thread only.
class MenuBarController : public QObject {
    Q_OBJECT

  public:
    using Path = std::filesystem::path;

    explicit MenuBarController(KilnModel& model, QObject* parent = nullptr);
    ~MenuBarController() override;

    // Set by the owner before start; an unset one makes its command do nothing.
    std::function<void()> onOpen;
    std::function<void()> onChooseFiles;
    std::function<void()> onSettings;

    // Whether the desktop has a tray; by default what Qt finds. The icon waits for one.
    void setTrayAvailable(std::function<bool()> available) { trayAvailable_ = std::move(available); }
    // How often to look again for a tray that was missing (a panel started after Calyxa at login).
    void setTrayRetryInterval(int milliseconds);
    // Shows the icon as the setting says and follows the model from now on.
    void start();

    // Null while hidden.
    QSystemTrayIcon* item() const { return item_.get(); }
    QMenu* menu() const { return menu_.get(); }
    // What a menu bar would show beside the icon: a blank and the percentage while working, else empty.
    const QString& title() const { return title_; }
    QString toolTip() const;
    // Empties the menu and fills it for the state of this moment.
    void menuNeedsUpdate(QMenu& menu);
    // The report of the "--menubar-check" run, three lines, or "menu bar icon: absent".
    QString checkReport();

    // The icon while working: the percentage drawn over the mark.
    static QIcon progressIcon(std::int64_t percent);
    static QIcon idleIcon();

    // --- Commands ---
    void open();
    void choose();
    void settings();
    void donate();
    void cancel();
    void undo();
    void reportProblem();
    void clearRecents();
    void quit();
    void reveal(const Path& file);

  private:
    void sync();
    void install();
    void remove();
    void scheduleSync();

    KilnModel& model_;
    std::unique_ptr<QSystemTrayIcon> item_;
    std::unique_ptr<QMenu> menu_;
    QString title_;
    bool syncScheduled_ = false;
    QTimer* trayRetry_ = nullptr;
    std::function<bool()> trayAvailable_;
};

} // namespace Kilnhouse
