#pragma once

#include <QList>
#include <QUrl>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QLabel;
class QMimeData;
class QScrollArea;
class QShortcut;
class QStackedWidget;

namespace Kilnhouse {

class EmptyStateView;
class FormatGallery;
class KilnModel;
class KilnPopupState;
class KilnSettings;
class KilnSettingsView;
class PopupFooter;
class WindowDragArea;

// The whole content of the popup: a fixed 540 × 660 page with the header on top and, below it, the
// settings page, the empty state or the batch page. It takes files dropped anywhere on it and re-plans
// the batch after every option change; everything it shows is read from the model, the settings and
// the popup state.
class KilnPopupView : public QWidget {
    Q_OBJECT

  public:
    KilnPopupView(KilnModel& model, KilnSettings& settings, KilnPopupState& state,
                  std::function<void()> choose, std::function<void()> close, std::function<void()> quit,
                  QWidget* parent = nullptr);
    ~KilnPopupView() override;

    // Loads the dropped files in their order; false, and nothing done, while a batch works.
    bool receiveDrop(const QList<QUrl>& urls);
    // Nothing keeps the keyboard: the gallery's grid gets the arrow keys, no text field takes typing.
    void resetFocus();

    // What the tests and the snapshot check look at.
    QWidget* currentBody() const;
    QWidget* settingsBody() const { return settingsBody_; }
    // The settings page while it is shown; it is made anew each time.
    KilnSettingsView* settingsView() const { return settingsView_; }
    QWidget* emptyBody() const { return emptyBody_; }
    QWidget* kilnBody() const { return kilnBody_; }
    QLabel* titleLabel() const { return title_; }
    QAbstractButton* backButton() const { return back_; }
    QAbstractButton* settingsButton() const { return gear_; }
    QAbstractButton* closeButton() const { return close_; }
    QShortcut* settingsShortcut() const { return settingsShortcut_; }
    WindowDragArea* dragArea() const { return dragArea_; }
    FormatGallery* gallery() const { return gallery_; }
    QWidget* inspectingOverlay() const { return overlay_; }
    QScrollArea* optionsScroller() const { return scroller_; }

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QWidget* makeHeader();
    QWidget* makeSettingsBody();
    void showSettingsView(bool shown);
    QWidget* makeKilnBody(const std::function<void()>& choose, const std::function<void()>& openSettings);
    void showPage();
    void showActivity();
    void paintSymbols();
    void scheduleReplan();
    void openSettings();
    bool acceptsDrag(const QMimeData* data) const;

    KilnModel& model_;
    KilnSettings& settings_;
    KilnPopupState& state_;
    bool replanPending_ = false;

    WindowDragArea* dragArea_ = nullptr;
    QAbstractButton* back_ = nullptr;
    QLabel* stackSymbol_ = nullptr;
    QLabel* title_ = nullptr;
    QAbstractButton* gear_ = nullptr;
    QAbstractButton* close_ = nullptr;
    QShortcut* settingsShortcut_ = nullptr;
    QStackedWidget* bodies_ = nullptr;
    QWidget* settingsBody_ = nullptr;
    KilnSettingsView* settingsView_ = nullptr;
    std::function<void()> quit_;
    QWidget* emptyBody_ = nullptr;
    QWidget* kilnBody_ = nullptr;
    FormatGallery* gallery_ = nullptr;
    QWidget* overlay_ = nullptr;
    QScrollArea* scroller_ = nullptr;
};

} // namespace Kilnhouse
