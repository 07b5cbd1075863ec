#pragma once

#include <QLineEdit>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QMenu;
class QTimer;

namespace Kilnhouse {

class KilnModel;

// The invisible window that takes the focus so that Calyxa counts as active before the lite menu
// pops up: a borderless 1 × 1 tool window far off every screen, fully transparent to the eye and
// to the mouse.
class MenuActivationHost : public QWidget {
    Q_OBJECT

  public:
    MenuActivationHost();
};

// The lite menu: the batch as a menu at the pointer. Each presentation builds a new menu from the
// model; option commands change the model, plan again and open the menu again at the same place,
// so to the user it stays open while its contents follow the choice. Main thread only.
class KilnContextMenu : public QObject {
    Q_OBJECT

  public:
    using Path = std::filesystem::path;

    // Fixed tags: the convert command, the preview submenu and the format submenu.
    static constexpr std::int64_t primaryTag = 1001;
    static constexpr std::int64_t previewTag = 1002;
    static constexpr std::int64_t formatTag = 1003;

    // Replaces the model's didPlan, so a plan that ends updates an open menu.
    explicit KilnContextMenu(KilnModel& model, QObject* parent = nullptr);
    ~KilnContextMenu() override;

    KilnModel& model() const { return model_; }

    // Asks for the menu: at the pointer (noting the window the user was in), or at the last place.
    // Returns at once; the menu opens on a later turn of the event loop.
    void present(bool atPreviousLocation);

    // Run by the menu's settings command; set by the owner.
    std::function<void()> onSettings;
    // Called at every opening of the menu, after it is shown; set by the self-checks.
    std::function<void(QMenu*)> onMenuOpenedForTesting;

    bool requested() const { return requested_; }
    bool tracking() const { return tracking_; }
    bool menuIsOpen() const { return menuIsOpen_; }
    // The menu being tracked; null otherwise.
    QMenu* menu() const { return menu_; }
    QPoint anchor() const { return anchor_; }
    int activationAttempts() const { return activationAttempts_; }
    bool opensFileChooser() const { return opensFileChooser_; }
    bool builtWhileInspecting() const { return builtWhileInspecting_; }
    MenuActivationHost& activationHost() const { return *activationHost_; }
    // The owner drops a pending request and closes an open menu when it shows the popup instead.
    void withdraw();

    // --- Contents ---

    // A new menu for the model as it is now; the caller owns it.
    std::unique_ptr<QMenu> buildMenu();
    QString primaryActionTitle() const;
    QString previewTitle() const;
    void fillFormats(QMenu* menu);
    void fillPreview(QMenu* menu);
    QLineEdit* prefixField() const { return prefixField_; }
    QLineEdit* pagesField() const { return pagesField_; }

    // --- Commands ---

    void setFormat(std::int64_t index);
    void setSize(std::int64_t pixels);
    void setDPI(std::int64_t dpi);
    void clearPrefix();
    void applyPrefix();
    void toggleZIP();
    void toggleCombine();
    void clearPages();
    void applyPages();
    void prepare();
    void cancel();
    void copyFiles();
    void reveal();
    void adjust();
    void choose();
    void settings();
    void quit();

    // What tests put in place of the desktop: whether the application is active, the pointer, the
    // file manager and the quit request.
    void setActiveTest(std::function<bool()> isActive) { isActive_ = std::move(isActive); }
    void setPointer(std::function<QPoint()> pointer) { pointer_ = std::move(pointer); }
    void setRevealer(std::function<void(const std::vector<Path>&)> reveal) { reveal_ = std::move(reveal); }
    void setQuitter(std::function<void()> quit) { quit_ = std::move(quit); }

  private:
    void schedulePresentation();
    void showMenu();
    void activationReady();
    void activationTimedOut();
    void deactivated();
    void menuWillOpen(QMenu* menu);
    void menuDidClose();
    void refreshVisiblePlan();
    // Runs after the current pop-up call has returned, never inside the menu's own loop.
    void afterTracking(std::function<void()> work);
    void optionChanged();
    bool isActive() const;

    QMenu& resultsMenu(QMenu& menu);
    void addReadyItems(QMenu& menu);
    QAction* submenu(QMenu& parent, const QString& title, const QString& symbol);
    QAction* pagesMenu(QMenu& parent);
    QAction* renameMenu(QMenu& parent);
    QAction* editorItem(QMenu& parent, const QString& title, QLineEdit* field, const QString& button,
                        void (KilnContextMenu::*action)());

    KilnModel& model_;
    QMenu* menu_ = nullptr;
    QPoint anchor_;
    bool requested_ = false;
    bool tracking_ = false;
    bool menuIsOpen_ = false;
    bool scheduled_ = false;
    QPointer<QTimer> activationTimer_;
    int activationAttempts_ = 0;
    // The first activation attempt ran out: the menu opens anyway, since a popup grabs the pointer
    // and the keyboard itself where the desktop refuses to hand the focus to a background program.
    bool opensInactive_ = false;
    std::optional<std::uint32_t> previousWindow_;
    // The activation host was hidden while the application was active; its deactivation is pending.
    bool handingFocusBack_ = false;
    bool opensFileChooser_ = false;
    QPointer<QLineEdit> prefixField_;
    QPointer<QLineEdit> pagesField_;
    bool builtWhileInspecting_ = false;
    std::unique_ptr<MenuActivationHost> activationHost_;
    std::vector<std::function<void()>> afterTracking_;
    // Menus built for an in-place refresh own the items they gave to the open menu until it closes.
    std::vector<std::unique_ptr<QMenu>> donors_;

    std::function<bool()> isActive_;
    std::function<QPoint()> pointer_;
    std::function<void(const std::vector<Path>&)> reveal_;
    std::function<void()> quit_;
};

} // namespace Kilnhouse
