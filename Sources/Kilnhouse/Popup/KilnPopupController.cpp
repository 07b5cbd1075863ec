/*
 * Shows one popup at the pointer and takes it away again on Escape, a click elsewhere, loss of the
 * focus or a finished batch. Presenting and dismissing share a generation number that both raise;
 * the end of a fade hides the panel only if its number is still the latest. An application-wide
 * event filter looks for outside clicks from presentation until dismissal, while the panel has its
 * own filter to swallow mouse input during a fade. The content view reaches the controller through
 * callbacks, and the page travels through the shared state object.
 */
#include "Kilnhouse/Popup/ActiveWindow.h"
#include "Kilnhouse/Popup/KilnPopupController.h"

#include <QApplication>
#include <QCursor>
#include <QEasingCurve>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Popup/KilnPopupView.h"
#include "Kilnhouse/Shell/KilnDiagnostics.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"
#include "Kilnhouse/Shell/Workspace.h"

namespace Kilnhouse {

namespace {

constexpr qreal cornerRadius = 16;
constexpr int fadeMilliseconds = 180;
constexpr int reducedFadeMilliseconds = 80;

// Painting and the X11 mask both use this path, so the cut-out shape and the drawn plate keep the
// same corners.
QPainterPath plate(const QRectF& rect) {
    QPainterPath path;
    path.addRoundedRect(rect, cornerRadius, cornerRadius);
    return path;
}

// Qt reports the second press of a double click as MouseButtonDblClick, so both types count as a
// press. The type is tested first because the cast below is valid only for mouse events.
bool isMousePress(const QEvent* event) {
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonDblClick)
        return false;
    const auto button = static_cast<const QMouseEvent*>(event)->button();
    return button == Qt::LeftButton || button == Qt::RightButton;
}

// What the panel swallows while it fades. Key events are not listed, so Escape still gets through
// then; dismiss() drops the repeated request.
bool isMouseInput(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

} // namespace

// --- State ---

void KilnPopupState::setPage(KilnPage page) {
    if (page_ == page)
        return;
    // Stored before the signal, because showPage() in the view reads page() instead of the
    // signal's argument.
    page_ = page;
    emit pageChanged(page);
}

// --- Panel ---

KilnPopupPanel::KilnPopupPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setWindowTitle(QStringLiteral("Calyxa"));
    setAttribute(Qt::WA_TranslucentBackground);
    // The size has to be set before the mask below, which is cut from rect().
    setFixedSize(PopupPlacement::size);
    // Without a compositor the transparent corners of an X11 window show black; a shape keeps them out.
    if (QGuiApplication::platformName() == QStringLiteral("xcb"))
        setMask(QRegion(plate(rect()).toFillPolygon().toPolygon()));
    // Mouse events go straight to the child under the pointer, so a filter on the panel alone
    // would miss them; one on the application sees them first.
    qApp->installEventFilter(this);
}

void KilnPopupPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::windowBackground());
    painter.drawPath(plate(rect()));
}

void KilnPopupPanel::keyPressEvent(QKeyEvent* event) {
    // Only a bare Escape closes. A focused child gets the key first, and the press arrives here
    // only if the child leaves it unaccepted.
    if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    if (onDismiss)
        onDismiss();
}

bool KilnPopupPanel::eventFilter(QObject* watched, QEvent* event) {
    if (!ignoresMouse_ || !isMouseInput(event->type()) || !watched->isWidgetType())
        return false;
    // Comparing windows covers the panel and its children, while a dialog opened from it is a
    // window of its own and keeps its mouse input.
    return static_cast<QWidget*>(watched)->window() == this;
}

// --- Placement ---

namespace PopupPlacement {

QPoint origin(const QRect& visible, const QPoint& pointer) {
    // Computed from position and width because QRect::right() and bottom() lie one less than these
    // sums.
    const int right = visible.x() + visible.width();
    const int bottom = visible.y() + visible.height();
    // The left limit is applied last. With a visible area of 1920 × 1040 at 0,0 and the pointer at
    // 1000,900, x is 964 and y is limited to 372; on an area 500 wide the right limit gives -48
    // and x becomes 8.
    const int x =
        std::max(visible.x() + margin, std::min(right - size.width() - margin, pointer.x() - pointerInset));
    // Qt's y grows downwards: the top edge follows the pointer and the bottom limit is applied last.
    const int y = std::min(bottom - size.height() - margin, std::max(visible.y() + margin, pointer.y()));
    return {x, y};
}

std::optional<QPoint> origin(std::span<const Screen> screens, std::optional<QRect> mainVisible,
                             const QPoint& pointer) {
    // The pointer is matched against the full frame but the popup is placed in the visible area,
    // so a pointer over a taskbar still picks that screen.
    for (const Screen& screen : screens)
        if (screen.frame.contains(pointer))
            return origin(screen.visible, pointer);
    if (mainVisible)
        return origin(*mainVisible, pointer);
    return std::nullopt;
}

} // namespace PopupPlacement

// --- Controller ---

KilnPopupController::KilnPopupController(KilnModel& model, QObject* parent)
    : QObject(parent), model_(model), settings_(model.settings()), state_(std::make_unique<KilnPopupState>()),
      panel_(std::make_unique<KilnPopupPanel>()),
      reveal_([](const std::vector<Path>& files) { Workspace::reveal(files); }) {
    // Turns null when the controller is destroyed, so a callback that comes late does nothing.
    const QPointer<KilnPopupController> self = this;
    // Escape while a batch works belongs to the footer's Cancel: one key press never cancels and closes.
    panel_->onDismiss = [self] {
        if (self && !self->model_.working())
            self->close();
    };
    auto* layout = new QVBoxLayout(panel_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The panel owns the view as its child. The view refers to the state object, so state_ is
    // declared before panel_ and is destroyed after it.
    view_ = new KilnPopupView(
        model_, settings_, *state_,
        [self] {
            if (self)
                self->choose();
        },
        [self] {
            if (self)
                self->close();
        },
        [self] {
            if (self)
                self->quit();
        },
        panel_.get());
    layout->addWidget(view_);

    // Clicks in other applications take the focus away from this one, so losing it stands for both.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(application, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state != Qt::ApplicationActive)
                        deactivated();
                });
}

// The animation targets the panel, which goes with the members before QObject deletes its
// children, so the fade is stopped while the panel still exists.
KilnPopupController::~KilnPopupController() {
    removeMonitors();
    if (fade_)
        fade_->stop();
}

int KilnPopupController::fadeDuration() {
    return Theme::reduceMotion() ? reducedFadeMilliseconds : fadeMilliseconds;
}

void KilnPopupController::present(KilnPage page) {
    // Makes a finishDismiss() that is already queued out of date. Stopping the fade is not enough,
    // as it may have ended just before this call.
    ++presentationGeneration_;
    isDismissing_ = false;
    if (fade_)
        fade_->stop();
    // A fade cut short leaves the panel half transparent and deaf to the mouse; both are undone
    // before it is shown.
    panel_->setIgnoresMouseEvents(false);
    panel_->setWindowOpacity(1.0);
    state_->setPage(page);
    // Where the user came from, to go back to when the popup closes; our own windows don't count.
    if (!panel_->isVisible())
        if (const auto window = ActiveWindow::otherApplications())
            previousWindow_ = window;
    place();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();

    // Nothing holds the keyboard at first, so typing lands nowhere until the user picks a field.
    const QPointer<KilnPopupController> self = this;
    // Waits one turn of the event loop, so the reset comes after showing and activating have run.
    QTimer::singleShot(0, this, [self] {
        if (self && self->view_)
            self->view_->resetFocus();
    });
    installMonitors();
}

// Screens are asked for at each presentation, so a changed monitor layout counts from the next
// one.
void KilnPopupController::place() {
    std::vector<PopupPlacement::Screen> screens;
    for (const QScreen* screen : QGuiApplication::screens())
        screens.push_back({screen->geometry(), screen->availableGeometry()});
    std::optional<QRect> mainVisible;
    if (const QScreen* primary = QGuiApplication::primaryScreen())
        mainVisible = primary->availableGeometry();
    if (const auto origin = PopupPlacement::origin(screens, mainVisible, QCursor::pos()))
        panel_->move(*origin);
}

void KilnPopupController::installMonitors() {
    if (monitoring_)
        return;
    qApp->installEventFilter(this);
    monitoring_ = true;
}

void KilnPopupController::removeMonitors() {
    if (!monitoring_)
        return;
    // The destructor comes here too, and instance() is null once the application object is gone.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeEventFilter(this);
    monitoring_ = false;
}

// Asked for outside clicks and loss of focus only. Escape and the close button work even when the
// popup is set to stay open.
bool KilnPopupController::mayCloseByItself() const {
    return !settings_.keepOpen() && !model_.working();
}

// Menus, lists of combo boxes and tooltips float above the popup, and the popup's own dialogs (a
// confirmation of the settings page) belong to it: clicks there keep it open.
bool KilnPopupController::closesOnClickIn(const QWidget* target) const {
    const QWidget* window = target->window();
    if (window == panel_.get())
        return false;
    const Qt::WindowType type = window->windowType();
    if (type == Qt::Popup || type == Qt::ToolTip)
        return false;
    // window() stops at a dialog itself, but parentWidget() goes on across window borders and
    // leads from the dialog to the panel.
    for (const QWidget* owner = window->parentWidget(); owner; owner = owner->parentWidget())
        if (owner == panel_.get())
            return false;
    return true;
}

bool KilnPopupController::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends a click to the native window object as well as to the widget; only the widget's
    // copy is looked at.
    if (!isMousePress(event) || !watched->isWidgetType())
        return false;
    const auto* target = static_cast<const QWidget*>(watched);
    if (panel_->isVisible() && mayCloseByItself() && closesOnClickIn(target))
        dismiss(true, false, {});
    // The click itself always goes on.
    return false;
}

// This also runs while the popup is hidden; dismiss() then only makes sure the event filter is
// off.
void KilnPopupController::deactivated() {
    if (mayCloseByItself())
        dismiss(true, false, {});
}

void KilnPopupController::dismiss(bool animated, bool returnFocus, std::vector<Path> revealAfterDismiss) {
    const bool visible = panel_->isVisible();
    // The first dismissal wins: a second one during the fade is dropped together with its files
    // and its focus wish.
    if (isDismissing_)
        return;
    removeMonitors();
    if (!visible)
        return;
    // If this is 2 and present() raises the number to 3 during the fade, the finish carrying 2
    // returns without hiding anything.
    const std::int64_t generation = ++presentationGeneration_;
    isDismissing_ = true;
    panel_->setIgnoresMouseEvents(true);
    if (!animated) {
        finishDismiss(generation, returnFocus, revealAfterDismiss);
        return;
    }
    // Without a start value the fade begins at the panel's current opacity.
    auto* fade = new QPropertyAnimation(panel_.get(), "windowOpacity", this);
    fade->setDuration(fadeDuration());
    fade->setEasingCurve(QEasingCurve::OutCubic);
    fade->setEndValue(0.0);
    const QPointer<KilnPopupController> self = this;
    connect(fade, &QPropertyAnimation::finished, this,
            [self, generation, returnFocus, files = std::move(revealAfterDismiss)] {
                // Hiding waits for the next turn of the event loop, outside the animation's own
                // signal.
                QTimer::singleShot(0, self, [self, generation, returnFocus, files] {
                    if (self)
                        self->finishDismiss(generation, returnFocus, files);
                });
            });
    fade_ = fade;
    // The animation deletes itself, and fade_ as a QPointer then becomes null, so later checks of
    // it stay valid.
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void KilnPopupController::finishDismiss(std::int64_t generation, bool returnFocus,
                                        const std::vector<Path>& reveal) {
    // A presentation or another dismissal came in between.
    if (generation != presentationGeneration_)
        return;
    // Hidden before the opacity returns to 1, or the panel would flash up at the end of the fade.
    panel_->hide();
    panel_->setWindowOpacity(1.0);
    panel_->setIgnoresMouseEvents(false);
    isDismissing_ = false;
    KilnDiagnostics::record("normal popup dismissal completed");
    // With files to reveal, the previous window is not activated, since it could cover the file
    // manager.
    if (!reveal.empty()) {
        if (reveal_)
            reveal_(reveal);
        KilnDiagnostics::record("completed files selected in the file manager: " +
                                std::to_string(reveal.size()));
        return;
    }
    // Back to the window the user came from, while the focus is still ours to hand on.
    if (returnFocus && previousWindow_ && QGuiApplication::applicationState() == Qt::ApplicationActive)
        ActiveWindow::activate(*previousWindow_);
}

void KilnPopupController::conversionFinished() {
    const bool visible = panel_->isVisible();
    KilnDiagnostics::record(std::string("normal conversion finished visible=") +
                            (visible ? "true" : "false") +
                            " autoClose=" + (settings_.closeWhenDone() ? "true" : "false"));
    // A batch without outputs leaves the popup open, and so does one that ends while the settings
    // page is shown.
    if (model_.outputs().empty() || !settings_.closeWhenDone() || !visible ||
        state_->page() != KilnPage::kiln || model_.working())
        return;
    std::vector<Path> files;
    if (settings_.revealWhenDone())
        files = model_.outputs();
    // Worked out before the list is moved into the call below.
    const bool returnFocus = files.empty();
    dismiss(true, returnFocus, std::move(files));
}

void KilnPopupController::choose() {
    const QPointer<KilnPopupController> self = this;
    // Without a fade the popup is hidden and its click filter removed before the files are chosen.
    dismiss(false, false, {});
    model_.chooseFiles();
    // Back on the batch page whether or not files were chosen.
    if (self)
        present(KilnPage::kiln);
}

// Closing on request hands the focus back; outside clicks don't, because the user has already gone
// elsewhere.
void KilnPopupController::close() {
    dismiss(true, true, {});
}

void KilnPopupController::quit() {
    // A running batch stops first, so quitting does not wait for it to end.
    if (model_.working() && model_.job())
        model_.job()->cancel();
    QCoreApplication::quit();
}

} // namespace Kilnhouse
