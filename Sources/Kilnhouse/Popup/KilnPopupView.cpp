/*
 * Builds the popup's content: a header that drags the window and a stack of three bodies for
 * settings, no files, and files ready to convert. Signals from the page state and the model lead
 * to showPage() and showActivity(), which derive what is visible from the current values, so they
 * can run at any time and in any order once everything is built. Option changes are gathered into
 * one new plan per turn of the event loop. Dropped files go to the model, whose change of inputs
 * then switches the body.
 */
#include "Kilnhouse/Popup/KilnPopupView.h"

#include <QAbstractButton>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Kilnhouse/Kit/CapsuleButton.h"
#include "Kilnhouse/Kit/Card.h"
#include "Kilnhouse/Kit/Symbols.h"
#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Kit/WindowDragArea.h"
#include "Kilnhouse/Popup/FormatGallery.h"
#include "Kilnhouse/Popup/KilnPopupController.h"
#include "Kilnhouse/Popup/OptionsCard.h"
#include "Kilnhouse/Popup/PopupFooter.h"
#include "Kilnhouse/Popup/SourceCard.h"
#include "Kilnhouse/Popup/StatusMessage.h"
#include "Kilnhouse/Settings/KilnSettingsView.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"

namespace Kilnhouse {

namespace {

constexpr int pagePadding = 18;
// The drag area reaches this far beyond the header on every side.
constexpr int dragOverhang = 8;
constexpr int headerHeight = 24;
constexpr int buttonSide = 28;
constexpr int symbolSize = 15;

// A header button: only its symbol, over a 28 × 28 square that takes the clicks.
class HeaderButton : public QAbstractButton {
  public:
    HeaderButton(const QString& symbol, const QString& help, const QString& name, QWidget* parent)
        : QAbstractButton(parent), symbol_(symbol) {
        setFixedSize(buttonSide, buttonSide);
        setToolTip(help);
        setAccessibleName(name);
        setCursor(Qt::ArrowCursor);
        // Clicking a header button leaves the keyboard focus where it was.
        setFocusPolicy(Qt::NoFocus);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (isDown())
            painter.setOpacity(0.6);
        const QPixmap symbol = Symbols::pixmap(symbol_, Theme::primary(), symbolSize);
        // On a high-resolution screen the pixmap has more pixels than points, so centring uses the
        // size in points: a symbol 15 wide starts at 6.5 in the 28 wide button.
        const QSizeF size = symbol.deviceIndependentSize();
        painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), symbol);
    }

  private:
    QString symbol_;
};

// Covers the gallery while the sources are read: a faint plate with a small turning arc.
class InspectingOverlay : public QWidget {
  public:
    explicit InspectingOverlay(QWidget* parent) : QWidget(parent) {
        // Each tick turns the arc by 12 degrees, so a full turn takes 30 ticks of 40 ms, or 1.2
        // seconds.
        timer_.setInterval(40);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 12) % 360;
            update();
        });
    }

  protected:
    // The timer runs only while the overlay is visible, so a hidden one causes no wake-ups or
    // repaints.
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor plate = Theme::windowBackground();
        plate.setAlphaF(0.4f);
        painter.setBrush(plate);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 10, 10);
        painter.drawPath(path);
        const QRectF ring(QPointF(width() / 2.0 - 8, height() / 2.0 - 8), QSizeF(16, 16));
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Theme::tertiary(), 2));
        painter.drawEllipse(ring);
        painter.setPen(QPen(Theme::secondary(), 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, anticlockwise. The negative start makes the
        // arc turn clockwise: at angle 12 it starts at -192 and spans 1600, which is 100 degrees.
        painter.drawArc(ring, -angle_ * 16, 100 * 16);
    }

  private:
    QTimer timer_;
    int angle_ = 0;
};

// A plain container paints nothing, so the panel's plate shows through. (A translucent-background
// attribute on a child would clear the plate away on a real X11 window.)
QWidget* transparentWidget(QWidget* parent = nullptr) {
    auto* widget = new QWidget(parent);
    widget->setAutoFillBackground(false);
    return widget;
}

} // namespace

KilnPopupView::KilnPopupView(KilnModel& model, KilnSettings& settings, KilnPopupState& state,
                             std::function<void()> choose, std::function<void()> close,
                             std::function<void()> quit, QWidget* parent)
    : QWidget(parent), model_(model), settings_(settings), state_(state), quit_(std::move(quit)) {
    // The same numbers as PopupPlacement::size, which fixes the panel around this view; the two
    // have to change together.
    setFixedSize(540, 660);
    setAcceptDrops(true);

    auto* root = new QVBoxLayout(this);
    // The drag area sits in the padding: it reaches 8 beyond the header, the bodies keep the full 18.
    root->setContentsMargins(pagePadding - dragOverhang, pagePadding - dragOverhang,
                             pagePadding - dragOverhang, pagePadding);
    // The drag area already adds 8 below the header, so a spacing of 8 leaves 16 between the
    // header and the body.
    root->setSpacing(16 - dragOverhang);
    root->addWidget(makeHeader());

    bodies_ = new QStackedWidget(this);
    settingsBody_ = makeSettingsBody();
    bodies_->addWidget(settingsBody_);

    // Made without a parent; adding it to the stack below hands over the ownership.
    emptyBody_ = transparentWidget();
    auto* emptyLayout = new QVBoxLayout(emptyBody_);
    emptyLayout->setContentsMargins(0, 0, 0, 0);
    emptyLayout->setSpacing(18);
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(new EmptyStateView(model_, choose, emptyBody_));
    emptyLayout->addStretch(1);
    bodies_->addWidget(emptyBody_);

    // The choose callback serves both the empty page and this one, so it is copied here and not
    // moved.
    kilnBody_ = makeKilnBody(choose, [this] { openSettings(); });
    bodies_->addWidget(kilnBody_);

    auto* bodyFrame = new QVBoxLayout;
    // The root leaves 10 at each side and this adds 8, which gives the bodies their 18.
    bodyFrame->setContentsMargins(dragOverhang, 0, dragOverhang, 0);
    bodyFrame->addWidget(bodies_);
    root->addLayout(bodyFrame, 1);

    // Needs close_, which makeHeader() has set above.
    connect(close_, &QAbstractButton::clicked, this, [close = std::move(close)] {
        if (close)
            close();
    });
    connect(&state_, &KilnPopupState::pageChanged, this, &KilnPopupView::showPage);
    // The first file loaded or the last one removed switches between the empty and the kiln body.
    connect(&model_, &KilnModel::inputsChanged, this, &KilnPopupView::showPage);
    connect(&model_, &KilnModel::inspectingChanged, this, &KilnPopupView::showActivity);
    connect(&model_, &KilnModel::workingChanged, this, &KilnPopupView::showActivity);

    // Controls only write the model; a plan follows every option change, once per turn of the event
    // loop however many options one action changed. The frame rate is not part of the plan.
    for (const auto signal :
         {&KilnModel::formatIndexChanged, &KilnModel::maxSideChanged, &KilnModel::prefixChanged,
          &KilnModel::zipChanged, &KilnModel::jpegQualityChanged, &KilnModel::pdfDPIChanged,
          &KilnModel::pageRangeChanged, &KilnModel::combineChanged})
        connect(&model_, signal, this, &KilnPopupView::scheduleReplan);

    // Signals report only later changes, so the first state is applied by hand. Both calls use the
    // header, the bodies, the gallery and the overlay and must stay after their creation.
    showPage();
    showActivity();
}

KilnPopupView::~KilnPopupView() = default;

QWidget* KilnPopupView::makeHeader() {
    dragArea_ = new WindowDragArea(this);
    // 24 for the header plus 8 above and 8 below makes 40; the row's margins keep the buttons
    // within the inner 24 plus what they overlap.
    dragArea_->setFixedHeight(headerHeight + 2 * dragOverhang);
    auto* row = new QHBoxLayout(dragArea_);
    row->setContentsMargins(dragOverhang, dragOverhang, dragOverhang, dragOverhang);
    row->setSpacing(10);

    back_ = new HeaderButton(QStringLiteral("chevron.left"), QStringLiteral("Back to kiln"),
                             QStringLiteral("Back to kiln"), dragArea_);
    // Only the shared state changes here; its signal brings showPage(), which swaps the body and
    // the header.
    connect(back_, &QAbstractButton::clicked, this, [this] { state_.setPage(KilnPage::kiln); });
    row->addWidget(back_);
    stackSymbol_ = new QLabel(dragArea_);
    stackSymbol_->setFixedSize(symbolSize + 2, headerHeight);
    stackSymbol_->setAlignment(Qt::AlignCenter);
    row->addWidget(stackSymbol_);

    title_ = new QLabel(dragArea_);
    title_->setFont(Theme::font(15, QFont::DemiBold));
    // Lets a press on the title fall through to the drag area, so the window can be dragged by its
    // title too.
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(title_);
    row->addStretch(1);

    gear_ = new HeaderButton(QStringLiteral("gearshape"), QStringLiteral("Settings \u00B7 Ctrl+,"),
                             QStringLiteral("Settings"), dragArea_);
    connect(gear_, &QAbstractButton::clicked, this, &KilnPopupView::openSettings);
    row->addWidget(gear_);
    settingsShortcut_ = new QShortcut(QKeySequence(QStringLiteral("Ctrl+,")), this);
    // Works wherever the focus is within the popup's window, not just when this view holds it.
    settingsShortcut_->setContext(Qt::WindowShortcut);
    connect(settingsShortcut_, &QShortcut::activated, this, &KilnPopupView::openSettings);

    close_ = new HeaderButton(QStringLiteral("xmark"), QStringLiteral("Close \u00B7 Esc"),
                              QStringLiteral("Close popup"), dragArea_);
    row->addWidget(close_);
    return dragArea_;
}

// Only an empty frame that stays in the stack; showSettingsView() puts the page into it and takes
// it out.
QWidget* KilnPopupView::makeSettingsBody() {
    QWidget* body = transparentWidget();
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    return body;
}

// The page is made when it is shown and dropped when the popup leaves it, so it starts fresh each time.
void KilnPopupView::showSettingsView(bool shown) {
    // showPage() also runs when the inputs change. Without this check, files dropped on the
    // settings page would rebuild it and lose its state.
    if (shown == (settingsView_ != nullptr))
        return;
    if (!shown) {
        settingsView_->hide();
        // Deletion waits for the event loop, so the page can be left from within one of its own
        // handlers. The pointer is cleared at once, and the next visit builds a new page.
        settingsView_->deleteLater();
        settingsView_ = nullptr;
        return;
    }
    settingsView_ = new KilnSettingsView(
        settings_,
        [this] {
            // The defaults go into the model first, so the plan is made from the new values.
            model_.applyDefaults();
            model_.refreshPlan();
        },
        quit_, KilnSettingsView::desktopServices(), settingsBody_);
    settingsBody_->layout()->addWidget(settingsView_);
}

QWidget* KilnPopupView::makeKilnBody(const std::function<void()>& choose,
                                     const std::function<void()>& openSettings) {
    QWidget* body = transparentWidget();
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    layout->addWidget(new SourceCard(model_, choose, body));

    // Gallery and overlay share one grid cell, which gives them the same place and size. The
    // overlay is created later and so lies on top.
    auto* galleryCell = transparentWidget(body);
    auto* galleryGrid = new QGridLayout(galleryCell);
    galleryGrid->setContentsMargins(0, 0, 0, 0);
    gallery_ = new FormatGallery(model_, galleryCell);
    galleryGrid->addWidget(gallery_, 0, 0);
    overlay_ = new InspectingOverlay(galleryCell);
    galleryGrid->addWidget(overlay_, 0, 0);
    layout->addWidget(galleryCell);

    scroller_ = new QScrollArea(body);
    scroller_->setFrameShape(QFrame::NoFrame);
    scroller_->setWidgetResizable(true);
    scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area's viewport would otherwise paint its own background over the panel's plate.
    scroller_->viewport()->setAutoFillBackground(false);
    QWidget* options = transparentWidget();
    auto* optionsLayout = new QVBoxLayout(options);
    optionsLayout->setContentsMargins(0, 0, 2, 0);
    optionsLayout->setSpacing(10);
    optionsLayout->addWidget(new OptionsCard(model_, options));
    // The preview's container: the card background without its outline.
    auto* plate = new Card(options, false);
    auto* plateLayout = new QVBoxLayout(plate);
    plateLayout->setContentsMargins(12, 9, 12, 9);
    plateLayout->setSpacing(6);
    plateLayout->addWidget(new OutputPreview(model_, plate));
    optionsLayout->addWidget(plate);
    optionsLayout->addStretch(1);
    scroller_->setWidget(options);
    // Setting the widget makes it fill its background; the plate shows through instead.
    options->setAutoFillBackground(false);
    // Only this part stretches: a long list of options scrolls inside it instead of pushing the
    // status message and the footer out of the fixed height.
    layout->addWidget(scroller_, 1);

    layout->addWidget(new StatusMessageView(model_, body));
    auto* footer = new PopupFooter(model_, openSettings, body);
    footer->setFixedHeight(40);
    layout->addWidget(footer);
    return body;
}

QWidget* KilnPopupView::currentBody() const {
    return bodies_->currentWidget();
}

// Takes no argument, so it can serve both the page signal and the inputs signal, and it may run
// again without a change.
void KilnPopupView::showPage() {
    const bool settingsShown = state_.page() == KilnPage::settings;
    back_->setVisible(settingsShown);
    stackSymbol_->setVisible(!settingsShown);
    gear_->setVisible(!settingsShown);
    // Off on the settings page, just as the gear is hidden there.
    settingsShortcut_->setEnabled(!settingsShown);
    title_->setText(settingsShown ? QStringLiteral("Settings") : QStringLiteral("Calyxa"));
    // The page is made before the stack turns to it, so the settings body does not appear empty.
    showSettingsView(settingsShown);
    if (settingsShown)
        bodies_->setCurrentWidget(settingsBody_);
    else
        bodies_->setCurrentWidget(model_.inputs().empty() ? emptyBody_ : kilnBody_);
    paintSymbols();
}

// Reading the sources and converting both lock the gallery, but only reading covers it; during a
// conversion it stays visible and disabled.
void KilnPopupView::showActivity() {
    gallery_->setEnabled(!model_.inspecting() && !model_.working());
    overlay_->setVisible(model_.inspecting());
}

// The stack symbol is a pixmap with its colour drawn in, so a change of theme needs a new one. The
// header buttons ask for their colour at each paint and need nothing here.
void KilnPopupView::paintSymbols() {
    stackSymbol_->setPixmap(
        Symbols::pixmap(QStringLiteral("square.stack.3d.up"), Theme::secondary(), symbolSize));
    QPalette palette = title_->palette();
    palette.setColor(QPalette::WindowText, Theme::primary());
    title_->setPalette(palette);
}

void KilnPopupView::changeEvent(QEvent* event) {
    // The new palette is set on the title label and not on this view, so handling the change does
    // not trigger it again here.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        paintSymbols();
    QWidget::changeEvent(event);
}

void KilnPopupView::openSettings() {
    state_.setPage(KilnPage::settings);
}

void KilnPopupView::resetFocus() {
    // Asks the window for its focus child, which is known even while the window is not active.
    // Clearing it takes the cursor out of a text field used the last time.
    if (QWidget* focused = window()->focusWidget())
        focused->clearFocus();
    // The grid handles arrow keys and typing, so it takes the keyboard on the kiln page; the other
    // bodies start without focus.
    if (bodies_->currentWidget() == kilnBody_)
        gallery_->focusGrid();
}

void KilnPopupView::scheduleReplan() {
    // Three options changed by one action send three signals, but only the first schedules a plan
    // and the other two return here.
    if (replanPending_)
        return;
    replanPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the refresh, so an option changed during it schedules another plan and is
        // not lost.
        replanPending_ = false;
        model_.refreshPlan();
    });
}

// --- Drops ---

bool KilnPopupView::acceptsDrag(const QMimeData* data) const {
    // Nothing is taken while a batch works. Otherwise one local file among the URLs is enough,
    // since receiveDrop() leaves out the rest.
    if (model_.working() || !data || !data->hasUrls())
        return false;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            return true;
    return false;
}

void KilnPopupView::dragEnterEvent(QDragEnterEvent* event) {
    if (!acceptsDrag(event->mimeData()))
        return event->ignore();
    // The source may propose a move, after which it could remove its own files; answering with a
    // copy leaves them in place.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void KilnPopupView::dragMoveEvent(QDragMoveEvent* event) {
    // Asked again at each move, because a batch can start or end while the drag is over the popup.
    if (!acceptsDrag(event->mimeData()))
        return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void KilnPopupView::dropEvent(QDropEvent* event) {
    // The drop is accepted only once receiveDrop() has taken the list, so a refused one is
    // reported to the source as ignored.
    if (!event->mimeData() || !receiveDrop(event->mimeData()->urls()))
        return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

bool KilnPopupView::receiveDrop(const QList<QUrl>& urls) {
    // Checked here as well, because a batch may have begun since the last drag move.
    if (model_.working())
        return false;
    QList<QUrl> files;
    // Keeps the order of the drop: two files with a web link between them load as those two files
    // in turn.
    for (const QUrl& url : urls)
        if (url.isLocalFile())
            files.append(url);
    // The page stays as it is: a drop on the settings page loads the files behind it.
    model_.load(files);
    return true;
}

} // namespace Kilnhouse
