/*
 * Shows what a conversion will write or has written, and how it went. Plain text functions turn
 * model state into strings and pick which status wins; the widgets below display the result.
 * OutputPreview pairs a clickable summary line with a foldable list, whose item model reads rows
 * straight from KilnModel and whose delegate paints them. StatusMessageView shows at most one of
 * an error, a done row or a message, and fades the done row in and out. Model signals drive both
 * views through their showModel methods, which reread the state, so the model must stay valid
 * while they listen.
 */
#include "Kilnhouse/Popup/StatusMessage.h"

#include <QAbstractButton>
#include <QEasingCurve>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QListView>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "Kilnhouse/Kit/Symbols.h"
#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Popup/ExportDrag.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Kit/QtText.h"

namespace Kilnhouse {

using KilnhouseCore::PlannedOutput;
using Path = std::filesystem::path;

namespace {

QString fileName(const Path& path) {
    return QString::fromStdString(path.filename().string());
}

// Callers choose their own reduced value: the unfolding list passes 0 and jumps, while the done
// row passes 80 and keeps a shorter fade.
int animationTime(int normal, int reduced) {
    return Theme::reduceMotion() ? reduced : normal;
}

// A symbol drawn when painted, so it follows a change between light and dark.
class SymbolView : public QWidget {
  public:
    SymbolView(const QString& name, QColor (*colour)(), int px) : name_(name), colour_(colour) {
        setFixedSize(px, px);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawPixmap(0, 0, Symbols::pixmap(name_, colour_(), width()));
    }

  private:
    QString name_;
    QColor (*colour_)();
};

} // namespace

// --- Texts ---

QString previewSummary(const std::vector<Path>& outputs, bool zip, const std::vector<PlannedOutput>& planned,
                       bool planning) {
    // Files already written win over the zip setting and the plan, so once a conversion has
    // finished the line lists real names.
    if (!outputs.empty()) {
        QStringList names;
        names.reserve(static_cast<qsizetype>(outputs.size()));
        for (const Path& output : outputs)
            names.push_back(fileName(output));
        return names.join(QStringLiteral(", "));
    }
    // Tested before the empty plan, so zip mode shows its count even at 0 instead of the planning
    // text.
    if (zip)
        return QStringLiteral("Calyxa.zip \u00b7 %1 files inside").arg(planned.size());
    if (planned.empty())
        return planning ? QStringLiteral("Planning\u2026") : QStringLiteral("Nothing to save yet");
    if (planned.size() == 1)
        return qtText(planned.front().name);
    // Names just the first file of a longer plan: three files starting with a.png read "3 files ·
    // a.png, …".
    return QStringLiteral("%1 files \u00b7 %2, \u2026").arg(planned.size()).arg(qtText(planned.front().name));
}

QString previewSummary(const KilnModel& model) {
    return previewSummary(model.outputs(), model.zip(), model.plannedOutputs(), model.planning());
}

// Describes where a planned output comes from. Without a source index the output stands for the
// whole batch, so the number of inputs is shown instead of a name.
QString plannedSourceText(const PlannedOutput& output, const std::vector<Path>& inputs) {
    if (!output.sourceIndex)
        return QStringLiteral("%1 files").arg(inputs.size());
    const std::int64_t index = *output.sourceIndex;
    // An index outside the inputs gives an empty text rather than an out-of-range access. The sign
    // is checked before the value is converted to unsigned.
    if (index < 0 || static_cast<std::uint64_t>(index) >= inputs.size())
        return {};
    return fileName(inputs[static_cast<std::size_t>(index)]);
}

// Only a count of 1 takes the singular; 0 reads "· 0 files saved".
QString savedFilesText(std::size_t count) {
    return QStringLiteral("\u00b7 %1 %2")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("file saved") : QStringLiteral("files saved"));
}

QString wholePercent(double fraction) {
    // NaN and both infinities count as 0. The test has to come before the clamp, which would let
    // NaN through to the rounding. A fraction of 0.426 gives 43, and 1.7 gives 100.
    const double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    const QLocale locale;
    return locale.toString(static_cast<int>(std::lround(clamped * 100))) + locale.percent();
}

// The order of the tests is the priority: a plan error hides the done row, and the done row hides
// a message. Running work holds back the message alone, not the other two.
StatusContent statusContent(bool hasPlanError, bool hasOutputs, bool hasMessage, bool working) {
    if (hasPlanError)
        return StatusContent::planError;
    if (hasOutputs)
        return StatusContent::done;
    if (hasMessage && !working)
        return StatusContent::message;
    return StatusContent::nothing;
}

StatusContent statusContent(const KilnModel& model) {
    return statusContent(model.planError().has_value(), !model.outputs().empty(), !model.message().empty(),
                         model.working());
}

// --- PopupLabel ---

int fittingWidth(const QFont& font, const QString& text) {
    // Rounds up and adds one spare pixel, so a label given exactly this width does not elide its
    // text over a fraction. An advance of 41.2 gives 43.
    return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 1;
}

// Plain text keeps QLabel from reading a file name or message that contains tags as rich text.
PopupLabel::PopupLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Colour does not affect the size, so a repaint is enough and the layout is left alone.
void PopupLabel::setTone(Tone tone) {
    tone_ = tone;
    update();
}

// Values below 1 count as 1. Wrapping also makes QLabel report that its height depends on its
// width, which is how layouts come to call heightForWidth.
void PopupLabel::setMaximumLines(int lines) {
    lines_ = std::max(1, lines);
    setWordWrap(lines_ > 1);
    updateGeometry();
    update();
}

// Applies to one-line labels. A label with several lines shortens its last line on the right
// whatever mode is set here.
void PopupLabel::setElideMode(Qt::TextElideMode mode) {
    elide_ = mode;
    update();
}

QColor PopupLabel::colour() const {
    switch (tone_) {
    case Tone::secondary:
        return Theme::secondary();
    case Tone::tertiary:
        return Theme::tertiary();
    case Tone::red:
        return Theme::red();
    case Tone::primary:
        break;
    }
    return Theme::primary();
}

// Asks for the width of the whole text on one line; a wrapping label gets its real height later,
// from the width the layout grants.
QSize PopupLabel::sizeHint() const {
    const int width = fittingWidth(font(), text());
    if (lines_ == 1)
        return {width, fontMetrics().height()};
    return {width, heightForWidth(width)};
}

// A minimum width of zero lets a layout squeeze the label below its text, which is then elided
// instead of widening the popup.
QSize PopupLabel::minimumSizeHint() const {
    return {0, fontMetrics().height()};
}

// Counts the lines the text breaks into at this width, up to the limit. It has to break lines the
// same way as paintEvent, or text would be cut off or leave a gap. With a limit of 3, text that
// needs five lines gets the height of three.
int PopupLabel::heightForWidth(int width) const {
    if (lines_ == 1 || text().isEmpty())
        return fontMetrics().height();
    QTextLayout layout(text(), font());
    layout.beginLayout();
    int lines = 0;
    while (lines < lines_) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // A width of zero or less is raised to one pixel, so the line break still has a positive
        // width to work with.
        line.setLineWidth(std::max(1, width));
        ++lines;
    }
    layout.endLayout();
    return std::max(1, lines) * fontMetrics().lineSpacing();
}

void PopupLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A disabled label drops its own tone and takes the tertiary colour.
    painter.setPen(isEnabled() ? colour() : Theme::tertiary());
    painter.setFont(font());
    const QFontMetrics metrics = fontMetrics();
    if (lines_ == 1) {
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         metrics.elidedText(text(), elide_, width()));
        return;
    }
    // Wraps up to the limit; what does not fit shortens the last line.
    QTextLayout layout(text(), font());
    layout.beginLayout();
    int y = 0;
    for (int count = 0; count < lines_; ++count) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width());
        // Tells whether text remains after this line, which decides if the last permitted line
        // needs an ellipsis.
        const bool more = line.textStart() + line.textLength() < text().size();
        if (count + 1 == lines_ && more) {
            // Takes everything from the start of this line, not just the part that fits, so that
            // eliding shows there is more. With a limit of 3 and five lines of text, the third
            // line holds the rest, cut to one width.
            const QString rest = text().mid(line.textStart());
            painter.drawText(QRect(0, y, width(), metrics.lineSpacing()), Qt::AlignLeft | Qt::TextSingleLine,
                             metrics.elidedText(rest, Qt::ElideRight, width()));
            break;
        }
        // Trimming removes the space at which the line was broken.
        painter.drawText(QRect(0, y, width(), metrics.lineSpacing()), Qt::AlignLeft | Qt::TextSingleLine,
                         text().mid(line.textStart(), line.textLength()).trimmed());
        y += metrics.lineSpacing();
    }
    layout.endLayout();
}

// --- The names list ---

OutputNamesModel::OutputNamesModel(KilnModel& model, QObject* parent)
    : QAbstractListModel(parent), model_(model) {}

// The rows live in KilnModel, so nothing is copied here. The reset makes attached views query them
// again, which also drops the selection.
void OutputNamesModel::refresh() {
    beginResetModel();
    endResetModel();
}

// A valid parent has no children because the list is flat. Finished files are limited by the int
// range alone, while planned ones stop at maximumPlannedRows.
int OutputNamesModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid())
        return 0;
    if (!model_.outputs().empty())
        return static_cast<int>(std::min<std::size_t>(model_.outputs().size(), INT_MAX));
    return static_cast<int>(std::min<std::size_t>(model_.plannedOutputs().size(), maximumPlannedRows));
}

QVariant OutputNamesModel::data(const QModelIndex& index, int role) const {
    // rowCount picks between the same two lists as the code below, so this check covers the
    // subscripts in either case.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto row = static_cast<std::size_t>(index.row());
    const bool finished = !model_.outputs().empty();
    switch (role) {
    case Qt::DisplayRole:
        return finished ? fileName(model_.outputs()[row]) : qtText(model_.plannedOutputs()[row].name);
    case sourceRole:
        return finished ? QString() : plannedSourceText(model_.plannedOutputs()[row], model_.inputs());
    case finishedRole:
        return finished;
    // A finished row offers its full path, since the row itself shows just the name. An invalid
    // variant means no tooltip for a planned one.
    case Qt::ToolTipRole:
        return finished ? QString::fromStdString(model_.outputs()[row].string()) : QVariant();
    default:
        return {};
    }
}

// A planned row has no written file behind it, so it can be neither selected nor dragged.
Qt::ItemFlags OutputNamesModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled;
    if (!model_.outputs().empty())
        flags |= Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    return flags;
}

QStringList OutputNamesModel::mimeTypes() const {
    return {QStringLiteral("text/uri-list")};
}

// Collects the paths of the dragged rows and skips those beyond the current outputs. With no path
// left it returns null, and the view then starts no drag. Otherwise the caller receives ownership
// of the released object.
QMimeData* OutputNamesModel::mimeData(const QModelIndexList& indexes) const {
    std::vector<Path> files;
    for (const QModelIndex& index : indexes)
        if (index.isValid() && static_cast<std::size_t>(index.row()) < model_.outputs().size())
            files.push_back(model_.outputs()[static_cast<std::size_t>(index.row())]);
    if (files.empty())
        return nullptr;
    return exportMimeData(files).release();
}

namespace {

// One row: a finished file with its check mark, or "source → name" for a planned output.
class NamesDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Every row spans the list, whatever width the view gave the first one.
    static int rowWidth(const QStyleOptionViewItem& option) {
        // Measures from the row's left edge to the viewport's right edge. Without a view to ask,
        // the given rectangle has to do.
        if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget))
            return std::max(0, view->viewport()->width() - option.rect.left());
        return option.rect.width();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // Uses the same font as paint, plus 4 pixels of air. The two must agree, or text would be
        // clipped.
        return {rowWidth(option), QFontMetrics(Theme::monospaced(10)).height() + 4};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The view uses one painter for its rows, so both ways out of this method have to restore
        // it.
        painter->save();
        const QFont font = Theme::monospaced(10);
        const QFontMetrics metrics(font);
        painter->setFont(font);
        QRect box = option.rect;
        box.setWidth(rowWidth(option));
        const int symbol = 10;
        const int middle = box.center().y();
        const QString name = index.data(Qt::DisplayRole).toString();
        if (index.data(OutputNamesModel::finishedRole).toBool()) {
            // The highlight is painted first so that the symbol and the name lie on top of it.
            if (option.state & QStyle::State_Selected) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(Theme::accent(0.15));
                painter->drawRoundedRect(box, 4, 4);
            }
            painter->drawPixmap(
                box.left(), middle - symbol / 2,
                Symbols::pixmap(QStringLiteral("checkmark.circle.fill"), Theme::green(), symbol));
            const QRect room = box.adjusted(symbol + 6, 0, 0, 0);
            painter->setPen(Theme::primary());
            painter->drawText(room, Qt::AlignLeft | Qt::AlignVCenter,
                              metrics.elidedText(name, Qt::ElideMiddle, room.width()));
            painter->restore();
            return;
        }
        const QString source = index.data(OutputNamesModel::sourceRole).toString();
        // Both texts shorten in the middle when the row is too narrow; neither takes more than it needs.
        const int gap = 6;
        // What remains for the two texts after the arrow and a gap on either side: a row of 300
        // leaves 300 - 10 - 12 = 278.
        const int room = std::max(0, box.width() - symbol - 2 * gap);
        int sourceWidth = fittingWidth(font, source);
        int nameWidth = fittingWidth(font, name);
        // When both do not fit, a text within half the room keeps its full width and the other
        // takes the rest; if both are longer, they share. With a room of 278, widths of 200 and
        // 100 become 178 and 100, while 200 and 200 become 139 and 139. The second half is taken
        // by subtraction, so an odd room loses no pixel.
        if (sourceWidth + nameWidth > room) {
            const int half = room / 2;
            if (sourceWidth <= half)
                nameWidth = room - sourceWidth;
            else if (nameWidth <= half)
                sourceWidth = room - nameWidth;
            else
                sourceWidth = half, nameWidth = room - half;
        }
        int x = box.left();
        painter->setPen(Theme::secondary());
        painter->drawText(QRect(x, box.top(), sourceWidth, box.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(source, Qt::ElideMiddle, sourceWidth));
        x += sourceWidth + gap;
        painter->drawPixmap(x, middle - symbol / 2,
                            Symbols::pixmap(QStringLiteral("arrow.right"), Theme::tertiary(), symbol));
        x += symbol + gap;
        painter->setPen(Theme::primary());
        painter->drawText(QRect(x, box.top(), nameWidth, box.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(name, Qt::ElideMiddle, nameWidth));
        painter->restore();
    }
};

// The plan error's background: a red tinted rounded rectangle across the whole line.
class ErrorBand : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor tint = Theme::red();
        tint.setAlphaF(0.08f);
        painter.setBrush(tint);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

// A small indeterminate spinner: an arc that turns while it is shown.
class MiniSpinner : public QWidget {
  public:
    explicit MiniSpinner(QWidget* parent) : QWidget(parent), turn_(new QVariantAnimation(this)) {
        setFixedSize(12, 12);
        // One turn ends where the next begins, so the endless loop (count -1) shows no jump.
        turn_->setStartValue(0.0);
        turn_->setEndValue(360.0);
        turn_->setDuration(900);
        turn_->setLoopCount(-1);
        connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& angle) {
            angle_ = angle.toDouble();
            update();
        });
    }

  protected:
    // Tying the animation to visibility means a hidden spinner causes no timer work or repaints.
    void showEvent(QShowEvent*) override { turn_->start(); }
    void hideEvent(QHideEvent*) override { turn_->stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::secondary(), 1.6, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, counterclockwise, so the minus sign makes it
        // turn clockwise: 90 degrees becomes -1440. The inset keeps the 1.6 wide stroke inside the
        // widget, and the 270 degree span leaves the gap that makes the turning visible.
        painter.drawArc(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), static_cast<int>(-angle_ * 16),
                        270 * 16);
    }

  private:
    QVariantAnimation* turn_;
    qreal angle_ = 0;
};

} // namespace

// The summary line: symbol, summary, a spinner while planning and the chevron that turns down when the
// list is unfolded. The whole row is the button.
class SummaryButton : public QAbstractButton {
  public:
    explicit SummaryButton(QWidget* parent) : QAbstractButton(parent), spinner_(new MiniSpinner(this)) {
        setCursor(Qt::PointingHandCursor);
        // Reachable with the Tab key, while a mouse click does not move the focus here and so
        // draws no focus ring.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        spinner_->hide();
    }

    // Stores the summary as the button's text, which paintEvent elides and draws. The spinner's
    // visibility is set before the repaint because it decides how much room the text gets.
    void showSummary(const QString& summary, bool finished, bool planning) {
        setText(summary);
        setAccessibleName(QStringLiteral("Output names: ") + summary);
        finished_ = finished;
        spinner_->setVisible(planning);
        placeSpinner();
        update();
    }
    void setChevronAngle(qreal degrees) {
        chevron_ = degrees;
        update();
    }
    qreal chevronAngle() const { return chevron_; }
    // True only while the popup itself is on screen too, since isVisible also depends on the
    // parent widgets.
    bool spinning() const { return spinner_->isVisible(); }

    QSize sizeHint() const override {
        return {200, std::max(16, QFontMetrics(Theme::font(11)).height() + 2)};
    }
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

  protected:
    // The spinner is in no layout, so it has to be moved by hand whenever the width changes.
    void resizeEvent(QResizeEvent*) override { placeSpinner(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int symbol = 13;
        const int middle = height() / 2;
        painter.drawPixmap(
            0, middle - symbol / 2,
            Symbols::pixmap(finished_ ? QStringLiteral("checkmark.circle") : QStringLiteral("arrow.down.doc"),
                            Theme::secondary(), symbol));
        const int chevron = 9;
        // The text ends 6 pixels before the chevron, or before the spinner if that shows. At a
        // width of 300 the limit is 285; with the spinner at x = 273 it is 267, which leaves 248
        // for the text after the 19 pixels on the left.
        int right = width() - chevron - 6;
        if (spinner_->isVisible())
            right = spinner_->x() - 6;
        const QRect room(symbol + 6, 0, std::max(0, right - symbol - 6), height());
        const QFont font = Theme::font(11);
        painter.setFont(font);
        painter.setPen(Theme::primary());
        painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         QFontMetrics(font).elidedText(text(), Qt::ElideMiddle, room.width()));
        // Moves the origin to the chevron's centre so that it turns in place; drawing it at minus
        // half its size puts it back around that point.
        painter.translate(width() - chevron / 2.0, middle);
        painter.rotate(chevron_);
        painter.drawPixmap(QPointF(-chevron / 2.0, -chevron / 2.0),
                           Symbols::pixmap(QStringLiteral("chevron.right"), Theme::tertiary(), chevron));
        if (hasFocus()) {
            // The focus ring is measured in widget coordinates, so the chevron's shift and
            // rotation must be undone first.
            painter.resetTransform();
            painter.setPen(QPen(Theme::accent(0.6), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        }
    }

  private:
    void placeSpinner() {
        // The 9 and 6 are the chevron size and gap from paintEvent and have to change along with
        // them.
        spinner_->move(width() - 9 - 6 - spinner_->width(), (height() - spinner_->height()) / 2);
    }

    MiniSpinner* spinner_;
    bool finished_ = false;
    qreal chevron_ = 0;
};

// --- OutputPreview ---

OutputPreview::OutputPreview(KilnModel& model, QWidget* parent)
    : QWidget(parent), model_(model), summary_(new SummaryButton(this)), list_(new QListView(this)),
      names_(new OutputNamesModel(model, this)), unfold_(new QVariantAnimation(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(summary_);
    layout->addWidget(list_);

    list_->setModel(names_);
    list_->setItemDelegate(new NamesDelegate(list_));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setFont(Theme::monospaced(10));
    // Lets the view measure one row for all of them, which fits listHeight, where the first row's
    // height is multiplied.
    list_->setUniformItemSizes(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setDragEnabled(true);
    // Files can be dragged out of the list but nothing can be dropped in, and the default action
    // is a copy.
    list_->setDragDropMode(QAbstractItemView::DragOnly);
    list_->setDefaultDropAction(Qt::CopyAction);
    list_->viewport()->setAutoFillBackground(false);
    // Starts folded, in line with showsNames_ and unfolded_ before the first click; showUnfolding
    // controls both height and visibility from then on.
    list_->setFixedHeight(0);
    list_->hide();

    unfold_->setEasingCurve(QEasingCurve::OutCubic);
    connect(unfold_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { showUnfolding(value.toDouble()); });
    connect(summary_, &QAbstractButton::clicked, this, [this] { setShowsNames(!showsNames_); });

    // All of these can change the summary or the rows. The inputs matter as well because planned
    // rows show the name of their source.
    for (auto signal : {&KilnModel::outputsChanged, &KilnModel::zipChanged, &KilnModel::plannedOutputsChanged,
                        &KilnModel::planningChanged, &KilnModel::inputsChanged})
        connect(&model_, signal, this, &OutputPreview::showModel);
    showModel();
}

QAbstractButton* OutputPreview::summaryButton() const {
    return summary_;
}

// Does nothing when the state is unchanged. Otherwise the running animation is stopped before its
// range is replaced.
void OutputPreview::setShowsNames(bool shows) {
    if (shows == showsNames_)
        return;
    showsNames_ = shows;
    unfold_->stop();
    const qreal to = shows ? 1 : 0;
    const int duration = animationTime(150, 0);
    // With reduced motion the end state is applied directly and no animation is started.
    if (duration == 0) {
        showUnfolding(to);
        return;
    }
    unfold_->setDuration(duration);
    // Starts from the current position, so a click halfway reverses smoothly: folding at 0.4 runs
    // from 0.4 to 0.
    unfold_->setStartValue(unfolded_);
    unfold_->setEndValue(to);
    unfold_->start();
}

// Caps the list at 84 pixels, after which it scrolls: three rows of 16 give 48, ten give 84. An
// empty list reports a row height of -1, which is raised to 0.
int OutputPreview::listHeight() const {
    const int rows = names_->rowCount();
    const int row = list_->sizeHintForRow(0);
    return std::min(84, rows * std::max(row, 0));
}

// Applies one progress value, from 0 for folded to 1 for open, to chevron and list together. At
// 0.5 a list of 48 pixels is 24 high and the chevron stands at 45 degrees.
void OutputPreview::showUnfolding(qreal progress) {
    unfolded_ = progress;
    summary_->setChevronAngle(90 * progress);
    const int height = static_cast<int>(std::lround(listHeight() * progress));
    list_->setFixedHeight(height);
    // Hiding the list at zero height also removes the layout's spacing above it.
    list_->setVisible(progress > 0 && height > 0);
}

void OutputPreview::showModel() {
    summary_->showSummary(previewSummary(model_), !model_.outputs().empty(), model_.planning());
    names_->refresh();
    // The number of rows may have changed, so the height is computed again at the current
    // progress. A running animation does this itself on its next step. The refresh comes first so
    // that the view measures the new rows.
    if (unfold_->state() != QAbstractAnimation::Running)
        showUnfolding(unfolded_);
}

// --- StatusMessageView ---

StatusMessageView::StatusMessageView(KilnModel& model, QWidget* parent)
    : QWidget(parent), model_(model), errorBand_(new ErrorBand(this)), error_(new PopupLabel),
      done_(new QWidget(this)), doneTitle_(new PopupLabel), doneCount_(new PopupLabel),
      message_(new PopupLabel), fade_(new QVariantAnimation(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* band = new QHBoxLayout(errorBand_);
    band->setContentsMargins(10, 7, 10, 7);
    band->setSpacing(6);
    auto* warning = new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), &Theme::red, 12);
    band->addWidget(warning, 0, Qt::AlignTop);
    error_->setFont(Theme::font(11));
    error_->setTone(PopupLabel::Tone::red);
    error_->setMaximumLines(3);
    error_->setElideMode(Qt::ElideRight);
    band->addWidget(error_, 1);

    auto* row = new QHBoxLayout(done_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new SymbolView(QStringLiteral("checkmark.circle.fill"), &Theme::green, 18));
    doneTitle_->setFont(Theme::font(14, QFont::DemiBold));
    doneTitle_->setElideMode(Qt::ElideRight);
    // Title and count may shrink but not grow, so they stay side by side and the stretch takes the
    // spare width.
    doneTitle_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    row->addWidget(doneTitle_);
    doneCount_->setFont(Theme::font(11));
    doneCount_->setTone(PopupLabel::Tone::secondary);
    doneCount_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    row->addWidget(doneCount_);
    row->addStretch();

    message_->setFont(Theme::font(11));
    message_->setTone(PopupLabel::Tone::secondary);
    message_->setMaximumLines(3);
    message_->setElideMode(Qt::ElideRight);

    layout->addWidget(errorBand_);
    layout->addWidget(done_);
    layout->addWidget(message_);
    errorBand_->hide();
    done_->hide();
    message_->hide();

    fade_->setEasingCurve(QEasingCurve::OutCubic);
    connect(fade_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setDoneOpacity(value.toDouble()); });
    // A fade-out ends with whatever the model holds by then.
    connect(fade_, &QVariantAnimation::finished, this, [this] {
        // The end of a fade-in arrives here too, but outputs exist then and the row stays as it
        // is.
        if (model_.outputs().empty())
            present(statusContent(model_));
    });

    for (auto signal : {&KilnModel::planErrorChanged, &KilnModel::outputsChanged, &KilnModel::messageChanged,
                        &KilnModel::workingChanged, &KilnModel::completionTitleChanged})
        connect(&model_, signal, this, &StatusMessageView::showModel);
    // Set before the first display, so outputs that already exist are shown at full strength and
    // are not taken for new arrivals later.
    hadOutputs_ = !model_.outputs().empty();
    present(statusContent(model_));
}

// Compares with hadOutputs_ to find the moment outputs appear or vanish. The flag is updated
// before any early return, so a transition counts once even when several signals follow each
// other.
void StatusMessageView::showModel() {
    const bool hasOutputs = !model_.outputs().empty();
    const bool arrived = hasOutputs && !hadOutputs_;
    const bool cleared = !hasOutputs && hadOutputs_;
    hadOutputs_ = hasOutputs;
    const StatusContent content = statusContent(model_);
    const int duration = animationTime(160, 80);

    // Leaves without calling present, so the old title and count stay readable while they fade
    // instead of changing to "0 files saved". Starting at doneOpacity_ lets an unfinished fade-in
    // turn back without a jump.
    if (cleared && shown_ == StatusContent::done) {
        fade_->stop();
        fade_->setDuration(duration);
        fade_->setStartValue(doneOpacity_);
        fade_->setEndValue(0.0);
        fade_->start();
        return;
    }
    // While the done row fades out it stays as it is; the fade's end shows what is current.
    if (!hasOutputs && fade_->state() == QAbstractAnimation::Running && fade_->endValue().toDouble() == 0.0)
        return;
    present(content);
    // The fade-in runs after present has filled and shown the row. Opacity is set to 0 before the
    // start so the row does not flash at full strength. If a plan error takes priority, there is
    // no fade.
    if (arrived && content == StatusContent::done) {
        fade_->stop();
        fade_->setDuration(duration);
        fade_->setStartValue(0.0);
        fade_->setEndValue(1.0);
        setDoneOpacity(0);
        fade_->start();
    }
}

// The effect lives only while the row is translucent: a widget that keeps one is not drawn again after
// its window was hidden and shown.
void StatusMessageView::setDoneOpacity(qreal opacity) {
    // Remembered separately from the effect, which is gone at full opacity, so that a later
    // fade-out knows where to begin.
    doneOpacity_ = opacity;
    if (opacity >= 1) {
        done_->setGraphicsEffect(nullptr);
        return;
    }
    // One effect is reused for the steps of a fade. The widget owns it and deletes it when it is
    // replaced by null above.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(done_->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect;
        done_->setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
}

void StatusMessageView::present(StatusContent content) {
    // Other content ends a running fade at once. A done row being updated, say with a new title,
    // keeps fading in without a restart.
    if (fade_->state() == QAbstractAnimation::Running && content != StatusContent::done)
        fade_->stop();
    // Clears any leftover translucency, so the row is opaque if it is next shown without a fade.
    if (content != StatusContent::done)
        setDoneOpacity(1);
    shown_ = content;
    // Texts are filled in for hidden parts too; the three visibility calls below then show one
    // part, or none for StatusContent::nothing.
    error_->setText(model_.planError() ? qtText(*model_.planError()) : QString());
    doneTitle_->setText(qtText(model_.completionTitle()));
    doneCount_->setText(savedFilesText(model_.outputs().size()));
    // Joins title and count so that assistive technology reads the row as a single phrase.
    done_->setAccessibleName(doneTitle_->text() + QLatin1Char(' ') + doneCount_->text());
    message_->setText(qtText(model_.message()));
    errorBand_->setVisible(content == StatusContent::planError);
    done_->setVisible(content == StatusContent::done);
    message_->setVisible(content == StatusContent::message);
    updateGeometry();
}

} // namespace Kilnhouse
