/*
 * Keeps the popup's bottom row in step with the model by stacking three pages and raising one of
 * them. The connected model and settings signals lead to showModel, which reads the model afresh,
 * picks the state through footerState and fills just the page it raises. Clicks and keys go the
 * other way, into model calls or the two callbacks, and do not switch pages themselves; the row
 * changes when the model signals back. The constructor must build the widgets before it connects
 * them and calls showModel for the first time.
 */
#include "Kilnhouse/Popup/PopupFooter.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QShortcut>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Kilnhouse/Kit/CapsuleButton.h"
#include "Kilnhouse/Kit/Symbols.h"
#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Popup/ExportDrag.h"
#include "Kilnhouse/Popup/StatusMessage.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"
#include "Kilnhouse/Shell/Workspace.h"
#include "KilnhouseCore/Engine/BakeJob.h"

namespace Kilnhouse {

namespace {

// The destination: folder symbol and where copies go, quiet, with no bezel.
class DestinationButton : public QAbstractButton {
  public:
    DestinationButton() {
        setCursor(Qt::PointingHandCursor);
        // Tab reaches the button, but a mouse click doesn't move the focus to it.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const QFont font = Theme::font(11);
        return {symbol + 5 + fittingWidth(font, text()), std::max(symbol, QFontMetrics(font).height()) + 4};
    }
    // Leaves 20 pixels for text, 37 in all, so a long destination can't force the row wider;
    // paintEvent elides what doesn't fit.
    QSize minimumSizeHint() const override { return {symbol + 5 + 20, sizeHint().height()}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor ink = isDown() ? Theme::primary() : Theme::secondary();
        painter.drawPixmap(0, (height() - symbol) / 2,
                           Symbols::pixmap(QStringLiteral("folder"), ink, symbol));
        const QFont font = Theme::font(11);
        painter.setFont(font);
        painter.setPen(ink);
        // Below 17 pixels of width the text room would turn negative, so it is held at 0.
        const QRect room(symbol + 5, 0, std::max(0, width() - symbol - 5), height());
        painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         QFontMetrics(font).elidedText(text(), Qt::ElideRight, room.width()));
    }

  private:
    static constexpr int symbol = 12;
};

// The capsule behind the drag control.
class DragCapsule : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half a pixel in on each side puts the 1-pixel outline on whole pixels and inside the
        // widget. At 150 by 30 the box is 149 by 29 and the corner radius 14.5, which makes the
        // ends half circles.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(Theme::primary(0.1), 1));
        painter.setBrush(Theme::primary(0.07));
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }
};

// The layout belongs to the page it is built on; callers just add to it.
QHBoxLayout* pageRow(QWidget* page) {
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    return row;
}

} // namespace

// With both flags true the answer is results, so a batch that runs while outputs are still listed
// doesn't bring up the Cancel page.
FooterState footerState(bool hasOutputs, bool working) {
    if (hasOutputs)
        return FooterState::results;
    if (working)
        return FooterState::working;
    return FooterState::ready;
}

void cancelConversion(KilnModel& model) {
    if (!model.working())
        return;
    // Set before the cancel, so it can't overwrite a message written while cancel() runs.
    model.setMessage("Cancelling\u2026");
    // The job may be null even while the model works; then only the message changes.
    if (const std::shared_ptr<KilnhouseCore::BakeJob>& job = model.job())
        job->cancel();
}

// Most child widgets start without a parent and join the footer's object tree through the layouts,
// which is what deletes them. The model is held by reference and has to outlive the footer.
PopupFooter::PopupFooter(KilnModel& model, std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent), model_(model),
      reveal_([](const std::vector<std::filesystem::path>& files) { Workspace::reveal(files); }),
      pages_(new QStackedLayout(this)), resultsPage_(new QWidget), workingPage_(new QWidget),
      readyPage_(new QWidget), show_(new CapsuleButton(QStringLiteral("Show in Files"))),
      undo_(new CapsuleButton(QStringLiteral("Undo"))), drag_(new FileResultsDragView),
      progressText_(new PopupLabel), percent_(new PopupLabel), progressBar_(new QProgressBar),
      cancel_(new CapsuleButton(QStringLiteral("Cancel"))), destination_(new DestinationButton),
      action_(new CapsuleButton({}, CapsuleButton::Style::prominent)) {
    setFixedHeight(40);

    // Results: Show in Files, Undo, and the drag control on the right.
    auto* results = pageRow(resultsPage_);
    show_->setSymbol(QStringLiteral("folder"));
    results->addWidget(show_);
    undo_->setSymbol(QStringLiteral("arrow.uturn.backward"));
    undo_->setToolTip(QStringLiteral("Move the new copies to the Trash \u00b7 Ctrl+Z"));
    results->addWidget(undo_);
    results->addStretch();
    auto* capsule = new DragCapsule;
    capsule->setFixedSize(150, 30);
    capsule->setToolTip(QStringLiteral(
        "Drag the saved files into your file manager, an email, a browser upload or another app"));
    auto* capsuleLayout = new QHBoxLayout(capsule);
    capsuleLayout->setContentsMargins(0, 0, 0, 0);
    capsuleLayout->addWidget(drag_);
    // With zero margins the drag view covers the capsule and is what the pointer meets, so it
    // carries the same text.
    drag_->setToolTip(capsule->toolTip());
    results->addWidget(capsule);

    // Working: what is happening with the percentage over the bar, then Cancel.
    auto* working = pageRow(workingPage_);
    // Neither this layout nor the line inside it has a widget yet; addLayout below hands their
    // labels and bar to workingPage_.
    auto* column = new QVBoxLayout;
    column->setSpacing(5);
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    progressText_->setFont(Theme::font(11, QFont::Medium));
    progressText_->setElideMode(Qt::ElideRight);
    line->addWidget(progressText_, 1);
    percent_->setFont(Theme::font(11));
    percent_->setTone(PopupLabel::Tone::secondary);
    percent_->setElideMode(Qt::ElideNone);
    // The percentage keeps its full width; when space runs short, the stretching message beside it
    // is elided instead.
    percent_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    line->addWidget(percent_);
    column->addLayout(line);
    progressBar_->setRange(0, 1000);
    progressBar_->setTextVisible(false);
    progressBar_->setFixedHeight(6);
    progressBar_->setAccessibleName(QStringLiteral("Conversion progress"));
    column->addWidget(progressBar_);
    working->addLayout(column, 1);
    working->addWidget(cancel_);

    // Ready: where copies go, and the convert button.
    auto* ready = pageRow(readyPage_);
    destination_->setToolTip(QStringLiteral("Where copies are saved \u00b7 originals stay unchanged"));
    ready->addWidget(destination_, 1);
    action_->setTrailingSymbol(QStringLiteral("arrow.right"));
    action_->setMinimumCapsuleWidth(120);
    ready->addWidget(action_);

    // A stacked layout can only raise a page it already holds, so the pages go in before the first
    // setCurrentWidget.
    pages_->addWidget(resultsPage_);
    pages_->addWidget(workingPage_);
    pages_->addWidget(readyPage_);
    pages_->setCurrentWidget(readyPage_);

    connect(show_, &QAbstractButton::clicked, this, [this] {
        // Calling an empty std::function throws, so both the callback and the list are checked.
        if (!model_.outputs().empty() && reveal_)
            reveal_(model_.outputs());
    });
    connect(undo_, &QAbstractButton::clicked, this, [this] { model_.undoLastConversion(); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { cancelConversion(model_); });
    connect(destination_, &QAbstractButton::clicked, this, [openSettings = std::move(openSettings)] {
        if (openSettings)
            openSettings();
    });
    connect(action_, &QAbstractButton::clicked, this, [this] { model_.prepare(); });

    // Each key lives on its button, so it works only while that button's state shows and it is enabled.
    undoKey_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z), undo_);
    connect(undoKey_, &QShortcut::activated, undo_, &QAbstractButton::click);
    cancelKey_ = new QShortcut(QKeySequence(Qt::Key_Escape), cancel_);
    // Goes straight to cancelConversion, which checks for a working batch itself; the other two
    // keys go through click(), which does nothing on a disabled button.
    connect(cancelKey_, &QShortcut::activated, this, [this] { cancelConversion(model_); });
    actionKey_ = new QShortcut(action_);
    // Return is the main key and Enter the one on the keypad; Qt tells them apart.
    actionKey_->setKeys({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    connect(actionKey_, &QShortcut::activated, action_, &QAbstractButton::click);

    // The braced list needs one member pointer type for all its entries, so a signal with other
    // parameters or from another class needs its own connect, as the settings' signal has below.
    for (auto signal :
         {&KilnModel::outputsChanged, &KilnModel::workingChanged, &KilnModel::messageChanged,
          &KilnModel::progressChanged, &KilnModel::indeterminateChanged, &KilnModel::planningChanged,
          &KilnModel::inspectingChanged, &KilnModel::planErrorChanged, &KilnModel::formatIndexChanged,
          &KilnModel::sourcesChanged, &KilnModel::inputsChanged, &KilnModel::zipChanged,
          &KilnModel::combineChanged, &KilnModel::maxSideChanged})
        connect(&model_, signal, this, &PopupFooter::showModel);
    connect(&model_.settings(), &KilnSettings::destinationChanged, this, &PopupFooter::showModel);
    showModel();
}

// Pages that aren't raised keep their old contents, so each case has to set everything on its page
// that can change.
void PopupFooter::showModel() {
    state_ = footerState(!model_.outputs().empty(), model_.working());
    switch (state_) {
    case FooterState::results:
        drag_->setUrls(model_.outputs());
        pages_->setCurrentWidget(resultsPage_);
        break;
    case FooterState::working:
        progressText_->setText(model_.message().empty() ? QStringLiteral("Converting\u2026")
                                                        : QString::fromStdString(model_.message()));
        percent_->setText(wholePercent(model_.progress()));
        // An empty range makes the bar a busy one while a step can't tell how far it has come.
        progressBar_->setRange(0, model_.indeterminate() ? 0 : 1000);
        // Comes after setRange, because a range that excludes the current value resets the bar.
        // Progress 0.4567 gives 457 of 1000, and 1.3 is clamped to 1000.
        progressBar_->setValue(static_cast<int>(std::lround(std::clamp(model_.progress(), 0.0, 1.0) * 1000)));
        pages_->setCurrentWidget(workingPage_);
        break;
    case FooterState::ready:
        destination_->setText(QString::fromStdString(model_.destinationDescription()));
        // The button's sizeHint is measured from its text, so the layout has to ask for it again.
        destination_->updateGeometry();
        action_->setText(QString::fromStdString(model_.actionTitle()));
        action_->updateGeometry();
        // Any plan error disables the button, even one with empty text, and Return is disabled
        // with it.
        action_->setEnabled(!model_.planning() && !model_.inspecting() && !model_.planError());
        pages_->setCurrentWidget(readyPage_);
        break;
    }
}

} // namespace Kilnhouse
