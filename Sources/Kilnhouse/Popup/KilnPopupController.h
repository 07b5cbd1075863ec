#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

class QPropertyAnimation;

namespace Kilnhouse {

class KilnModel;
class KilnSettings;
class KilnPopupView;

// The popup's pages.
enum class KilnPage { kiln, settings };

// The page the popup shows, shared by the controller and the content view. Main thread only.
class KilnPopupState : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    KilnPage page() const { return page_; }
    // Signals only a real change.
    void setPage(KilnPage page);

  signals:
    void pageChanged(Kilnhouse::KilnPage page);

  private:
    KilnPage page_ = KilnPage::kiln;
};

// The popup's borderless, always-on-top tool window. It paints the rounded plate the content sits on,
// and Escape asks it to go.
class KilnPopupPanel : public QWidget {
    Q_OBJECT

  public:
    explicit KilnPopupPanel(QWidget* parent = nullptr);

    // Escape; nothing when unset.
    std::function<void()> onDismiss;

    // While fading out, clicks into the panel go nowhere.
    void setIgnoresMouseEvents(bool ignores) { ignoresMouse_ = ignores; }
    bool ignoresMouseEvents() const { return ignoresMouse_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool ignoresMouse_ = false;
};

// Where the popup opens: its top edge at the pointer, its left edge 36 points left of it, kept 8 points
// inside the screen's visible area; the bottom and left limits win on a screen too small for it.
namespace PopupPlacement {

inline constexpr QSize size{540, 660};
inline constexpr int margin = 8;
inline constexpr int pointerInset = 36;

struct Screen {
    QRect frame;
    QRect visible;
};

// The origin on a visible area.
QPoint origin(const QRect& visible, const QPoint& pointer);
// The first screen holding the pointer, else the main screen; nothing without either, and the popup
// stays where it was.
std::optional<QPoint> origin(std::span<const Screen> screens, std::optional<QRect> mainVisible,
                             const QPoint& pointer);

} // namespace PopupPlacement

// Owns the one popup panel for the life of the process: presents it under the pointer, closes it on
// Escape, on a click elsewhere, when the application loses the focus and after a finished batch when
// the settings ask for it, fading it out and then revealing the results. Main thread only.
class KilnPopupController : public QObject {
    Q_OBJECT

  public:
    using Path = std::filesystem::path;

    explicit KilnPopupController(KilnModel& model, QObject* parent = nullptr);
    ~KilnPopupController() override;

    KilnModel& model() const { return model_; }
    KilnSettings& settings() const { return settings_; }
    KilnPopupState& state() const { return *state_; }
    KilnPopupPanel* panel() const { return panel_.get(); }
    KilnPopupView* view() const { return view_; }

    // Shows the popup on the page at the pointer; also while shown or fading out.
    void present(KilnPage page);
    // Hides the popup, fading it when animated; afterwards shows the files in the file manager.
    void dismiss(bool animated, bool returnFocus, std::vector<Path> revealAfterDismiss);
    // After each batch of the popup: closes it when the settings ask for it.
    void conversionFinished();

    std::int64_t presentationGeneration() const { return presentationGeneration_; }
    bool isDismissing() const { return isDismissing_; }
    bool monitorsInstalled() const { return monitoring_; }
    // How long a fade lasts now, in milliseconds.
    static int fadeDuration();

    // How the results are shown; tests record them instead of asking the file manager.
    void setRevealer(std::function<void(const std::vector<Path>&)> reveal) { reveal_ = std::move(reveal); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void choose();
    void close();
    void quit();
    void place();
    void installMonitors();
    void removeMonitors();
    void finishDismiss(std::int64_t generation, bool returnFocus, const std::vector<Path>& reveal);
    void deactivated();
    bool mayCloseByItself() const;
    bool closesOnClickIn(const QWidget* target) const;

    KilnModel& model_;
    KilnSettings& settings_;
    std::unique_ptr<KilnPopupState> state_;
    std::unique_ptr<KilnPopupPanel> panel_;
    KilnPopupView* view_ = nullptr;
    QPointer<QPropertyAnimation> fade_;
    bool monitoring_ = false;
    std::int64_t presentationGeneration_ = 0;
    bool isDismissing_ = false;
    std::function<void(const std::vector<Path>&)> reveal_;
    // The X11 window that was active when the popup was last shown, never one of ours.
    std::optional<std::uint32_t> previousWindow_;
};

} // namespace Kilnhouse
