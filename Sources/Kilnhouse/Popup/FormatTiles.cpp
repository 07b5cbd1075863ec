#include "Kilnhouse/Popup/FormatTiles.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QScrollBar>
#include <QStyle>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "Kilnhouse/Kit/Symbols.h"
#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Popup/FormatGallery.h"
#include "Kilnhouse/Kit/QtText.h"

namespace Kilnhouse {

using KilnhouseCore::FileFamily;
using KilnhouseCore::OutputFormat;
using Category = OutputFormat::Category;

namespace {

QString categorySymbol(Category category) {
    switch (category) {
    case Category::image:
        return QStringLiteral("photo");
    case Category::document:
        return QStringLiteral("doc.text");
    case Category::audio:
        return QStringLiteral("waveform");
    case Category::video:
        return QStringLiteral("film");
    case Category::data:
        return QStringLiteral("tablecells");
    case Category::subtitle:
        return QStringLiteral("captions.bubble");
    case Category::model:
        return QStringLiteral("cube");
    case Category::archive:
        return QStringLiteral("archivebox");
    case Category::font:
        return QStringLiteral("textformat");
    case Category::code:
        return QStringLiteral("chevron.left.forwardslash.chevron.right");
    }
    return {};
}

QColor mix(const QColor& from, const QColor& to, qreal amount) {
    const auto lerp = [amount](float a, float b) { return a + (b - a) * static_cast<float>(amount); };
    return QColor::fromRgbF(lerp(from.redF(), to.redF()), lerp(from.greenF(), to.greenF()),
                            lerp(from.blueF(), to.blueF()), lerp(from.alphaF(), to.alphaF()));
}

// The colour with `amount` added to each channel, as a brightness filter does.
QColor lit(const QColor& colour, qreal amount) {
    if (amount == 0)
        return colour;
    const auto add = [amount](float channel) {
        return std::clamp(channel + static_cast<float>(amount), 0.0f, 1.0f);
    };
    return QColor::fromRgbF(add(colour.redF()), add(colour.greenF()), add(colour.blueF()), colour.alphaF());
}

// Announces a chip as a button that is selected when it is the chosen one.
class ChipAccessible : public QAccessibleWidget {
  public:
    explicit ChipAccessible(ChipButton* chip) : QAccessibleWidget(chip, QAccessible::Button) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name)
            return chip()->text();
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        state.selected = chip()->isChosen();
        return state;
    }
    QStringList actionNames() const override {
        return QStringList(pressAction()) + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name == pressAction())
            chip()->click();
        else
            QAccessibleWidget::doAction(name);
    }

  private:
    ChipButton* chip() const { return static_cast<ChipButton*>(widget()); }
};

QAccessibleInterface* chipAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("Kilnhouse::ChipButton"))
        if (auto* chip = qobject_cast<ChipButton*>(object))
            return new ChipAccessible(chip);
    return nullptr;
}

} // namespace

QPixmap gallerySymbol(const QString& name, const QColor& colour, int px) {
    // Tiles repaint on every hover and press; their few symbols are drawn once per colour.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    const QString key = QStringLiteral("gallery:%1:%2:%3:%4").arg(name).arg(colour.rgba()).arg(px).arg(ratio);
    QPixmap symbol;
    if (QPixmapCache::find(key, &symbol))
        return symbol;
    symbol = Symbols::pixmap(name, colour, px);
    QPixmapCache::insert(key, symbol);
    return symbol;
}

// --- Texts ---

QString tileTitle(OutputFormat format) {
    return format == OutputFormat::original ? QStringLiteral("Keep format") : qtText(format.title());
}

QString tileExtensionLine(OutputFormat format) {
    if (format == OutputFormat::original)
        return QStringLiteral("copy");
    const std::string_view extension = format.fileExtension();
    return extension.empty() ? QStringLiteral("auto") : QLatin1Char('.') + qtText(extension);
}

QString tileSymbol(OutputFormat format) {
    return format == OutputFormat::original ? QStringLiteral("doc.on.doc")
                                            : categorySymbol(format.category());
}

QString tileAccessibleName(OutputFormat format) {
    return format == OutputFormat::original ? QStringLiteral("Keep format")
                                            : QStringLiteral("Format ") + qtText(format.title());
}

ChipInfo suggestedChipInfo() {
    return {FormatFilter::suggestedChip, QStringLiteral("Suggested"), QStringLiteral("sparkles")};
}

ChipInfo chipInfo(Category category) {
    QString title;
    switch (category) {
    // Shorter than the catalog's headings, so the row stays narrow.
    case Category::document:
        title = QStringLiteral("Documents");
        break;
    case Category::model:
        title = QStringLiteral("3D");
        break;
    case Category::code:
        title = QStringLiteral("Code");
        break;
    default:
        title = qtText(OutputFormat::CategoryInfo::title(category));
        break;
    }
    return {qtText(OutputFormat::CategoryInfo::rawValue(category)), title, categorySymbol(category)};
}

// --- Chips ---

namespace {
constexpr int chipHeight = 24;
constexpr int chipPadding = 10;
constexpr int chipSymbol = 12;
constexpr int chipGap = 4;
constexpr int chipFadeMilliseconds = 150;
} // namespace

ChipButton::ChipButton(const ChipInfo& info, QWidget* parent)
    : QAbstractButton(parent), value_(info.value), symbol_(info.symbol), fade_(new QVariantAnimation(this)) {
    static const bool installed = [] {
        QAccessible::installFactory(chipAccessible);
        return true;
    }();
    (void)installed;
    setText(info.title);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fade_->setDuration(chipFadeMilliseconds);
    fade_->setEasingCurve(QEasingCurve::OutQuad);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        emphasis_ = value.toReal();
        update();
    });
}

ChipButton::~ChipButton() = default;

void ChipButton::setChosen(bool chosen, bool animated) {
    if (chosen == chosen_)
        return;
    chosen_ = chosen;
    fade_->stop();
    if (animated) {
        fade_->setStartValue(emphasis_);
        fade_->setEndValue(chosen ? 1.0 : 0.0);
        fade_->start();
    } else {
        emphasis_ = chosen ? 1 : 0;
    }
    updateGeometry();
    update();
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

QFont ChipButton::labelFont() const {
    return Theme::font(11, chosen_ ? QFont::DemiBold : QFont::Normal);
}

QSize ChipButton::sizeHint() const {
    const QFontMetricsF metrics(labelFont());
    const int label = static_cast<int>(std::ceil(metrics.horizontalAdvance(text())));
    return {chipPadding + chipSymbol + chipGap + label + chipPadding, chipHeight};
}

bool ChipButton::hitButton(const QPoint& position) const {
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    return capsule.contains(position);
}

void ChipButton::setOpacity(qreal opacity) {
    if (opacity == opacity_)
        return;
    opacity_ = opacity;
    update();
}

void ChipButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity_);
    const QRectF box = QRectF(rect()).adjusted(0, (height() - chipHeight) / 2.0, 0, 0);
    const QRectF capsule(box.left(), box.top(), box.width(), chipHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(mix(Theme::primary(0.05), Theme::accent(0.16), emphasis_));
    painter.drawRoundedRect(capsule, chipHeight / 2.0, chipHeight / 2.0);

    const QColor ink = mix(Theme::primary(), Theme::accent(), emphasis_);
    const QFont font = labelFont();
    const QFontMetricsF metrics(font);
    const qreal middle = capsule.center().y();
    qreal x = capsule.left() + chipPadding;
    painter.drawPixmap(QPointF(x, middle - chipSymbol / 2.0), gallerySymbol(symbol_, ink, chipSymbol));
    x += chipSymbol + chipGap;
    const qreal room = capsule.right() - chipPadding - x;
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(QRectF(x, capsule.top(), room, chipHeight), Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(text(), Qt::ElideRight, std::ceil(room)));
}

ChipRow::ChipRow(QWidget* parent) : QScrollArea(parent), layout_(nullptr) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(chipHeight + 2);
    viewport()->setAutoFillBackground(false);

    auto* row = new QWidget;
    row->setAutoFillBackground(false);
    layout_ = new QHBoxLayout(row);
    layout_->setContentsMargins(0, 1, 0, 1);
    layout_->setSpacing(6);
    layout_->addStretch(1);
    setWidget(row);
    addChip(suggestedChipInfo());
}

ChipButton* ChipRow::addChip(const ChipInfo& info) {
    auto* chip = new ChipButton(info, widget());
    chip->setChosen(info.value == chosen_, false);
    chip->setOpacity(opacity_);
    connect(chip, &QAbstractButton::clicked, this, [this, value = info.value] { emit chipClicked(value); });
    // Before the trailing stretch.
    layout_->insertWidget(layout_->count() - 1, chip);
    return chip;
}

void ChipRow::setCategories(const std::vector<Category>& categories) {
    if (categories == categories_)
        return;
    categories_ = categories;
    std::vector<ChipButton*> shown = chips();
    for (std::size_t i = 1; i < shown.size(); ++i)
        delete shown[i];
    for (Category category : categories_)
        addChip(chipInfo(category));
}

void ChipRow::setChosen(const QString& value, bool animated) {
    chosen_ = value;
    for (ChipButton* chip : chips())
        chip->setChosen(chip->value() == value, animated);
}

void ChipRow::setSearching(bool searching) {
    opacity_ = searching ? 0.4 : 1.0;
    for (ChipButton* chip : chips())
        chip->setOpacity(opacity_);
    widget()->setEnabled(!searching);
}

std::vector<ChipButton*> ChipRow::chips() const {
    std::vector<ChipButton*> result;
    for (int i = 0; i < layout_->count(); ++i)
        if (auto* chip = qobject_cast<ChipButton*>(layout_->itemAt(i)->widget()))
            result.push_back(chip);
    return result;
}

void ChipRow::wheelEvent(QWheelEvent* event) {
    // A row that only scrolls sideways takes the ordinary wheel as sideways too.
    const QPoint pixels = event->pixelDelta();
    const QPoint angle = event->angleDelta();
    int delta = !pixels.isNull() ? (pixels.x() != 0 ? pixels.x() : pixels.y())
                                 : (angle.x() != 0 ? angle.x() : angle.y()) / 2;
    QScrollBar* bar = horizontalScrollBar();
    bar->setValue(bar->value() - delta);
    event->accept();
}

// --- The tiles' model ---

void FormatListModel::setFormats(std::vector<OutputFormat> formats, std::optional<FileFamily> family) {
    if (formats == formats_) {
        if (family != family_) {
            family_ = family;
            if (!formats_.empty())
                emit dataChanged(index(0), index(rowCount() - 1), {Qt::ToolTipRole});
        }
        return;
    }
    beginResetModel();
    formats_ = std::move(formats);
    family_ = family;
    endResetModel();
}

int FormatListModel::row(OutputFormat format) const {
    const auto found = std::find(formats_.begin(), formats_.end(), format);
    return found == formats_.end() ? -1 : static_cast<int>(found - formats_.begin());
}

int FormatListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(formats_.size());
}

QVariant FormatListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const OutputFormat format = formats_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return tileTitle(format);
    case Qt::AccessibleTextRole:
        return tileAccessibleName(format);
    case Qt::ToolTipRole: {
        const std::string detail = format.detail(family_);
        return detail.empty() ? QVariant() : QVariant(QString::fromStdString(detail));
    }
    case formatRole:
        return static_cast<qlonglong>(format.index());
    case extensionRole:
        return tileExtensionLine(format);
    case symbolRole:
        return tileSymbol(format);
    default:
        return {};
    }
}

Qt::ItemFlags FormatListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// --- Tiles ---

qreal TileStyle::brightness(qreal pressed, bool hovering) {
    const qreal resting = hovering ? hoverBrightness : 0;
    return resting + (pressBrightness - resting) * pressed;
}

qreal TileStyle::scale(qreal pressed, bool reduceMotion) {
    return reduceMotion ? 1 : 1 - (1 - pressScale) * pressed;
}

void TileDelegate::setPress(const QPersistentModelIndex& index, qreal amount) {
    pressed_ = index;
    pressAmount_ = amount;
}

QSize TileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return cell_;
}

void TileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    const bool chosen = option.state.testFlag(QStyle::State_Selected);
    const bool hovering = option.state.testFlag(QStyle::State_MouseOver);
    const qreal press = index == pressed_ ? pressAmount_ : 0;
    const qreal brightness = TileStyle::brightness(press, hovering);
    const qreal scale = TileStyle::scale(press, Theme::reduceMotion());

    const QRectF tile = QRectF(option.rect).adjusted(inset, inset, -inset, -inset);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::TextAntialiasing);
    if (scale != 1) {
        painter->translate(tile.center());
        painter->scale(scale, scale);
        painter->translate(-tile.center());
    }

    painter->setPen(Qt::NoPen);
    painter->setBrush(lit(chosen ? Theme::accent(0.14) : Theme::primary(0.045), brightness));
    painter->drawRoundedRect(tile, cornerRadius, cornerRadius);
    if (chosen) {
        // Stroked inside the border.
        painter->setPen(QPen(lit(Theme::accent(0.85), brightness), 1.5));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(tile.adjusted(0.75, 0.75, -0.75, -0.75), cornerRadius - 0.75,
                                 cornerRadius - 0.75);
    }

    // The symbol in a 16-point column, then the two text lines.
    constexpr int symbolColumn = 16;
    constexpr int symbolSize = 14;
    const qreal left = tile.left() + sidePadding;
    const qreal middle = tile.center().y();
    const QColor symbolColour = lit(chosen ? Theme::accent() : Theme::secondary(), brightness);
    painter->drawPixmap(
        QPointF(left + (symbolColumn - symbolSize) / 2.0, middle - symbolSize / 2.0),
        gallerySymbol(index.data(FormatListModel::symbolRole).toString(), symbolColour, symbolSize));

    const qreal textLeft = left + symbolColumn + 8;
    const qreal room = std::max<qreal>(0, tile.right() - sidePadding - textLeft);
    const QFont titleFont = Theme::font(12, chosen ? QFont::DemiBold : QFont::Medium);
    const QFont extensionFont = Theme::monospaced(10);
    const QFontMetricsF titleMetrics(titleFont);
    const QFontMetricsF extensionMetrics(extensionFont);
    const qreal lineGap = 1;
    const qreal top = middle - (titleMetrics.height() + lineGap + extensionMetrics.height()) / 2;

    // A long title first shrinks to 70 % of its size, then is cut short.
    const QString title = index.data(Qt::DisplayRole).toString();
    const qreal natural = titleMetrics.horizontalAdvance(title);
    const qreal shrink = natural > room && natural > 0 ? std::max(0.7, room / natural) : 1.0;
    const QRectF titleBox(textLeft, top, room, titleMetrics.height());
    painter->save();
    painter->translate(titleBox.left(), titleBox.center().y());
    painter->scale(shrink, shrink);
    painter->setFont(titleFont);
    painter->setPen(lit(Theme::primary(), brightness));
    const qreal scaledRoom = room / shrink;
    painter->drawText(QRectF(0, -titleMetrics.height() / 2, scaledRoom, titleMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(title, Qt::ElideRight, scaledRoom));
    painter->restore();

    const QString extension = index.data(FormatListModel::extensionRole).toString();
    painter->setFont(extensionFont);
    painter->setPen(lit(Theme::secondary(), brightness));
    painter->drawText(
        QRectF(textLeft, top + titleMetrics.height() + lineGap, room, extensionMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter, extensionMetrics.elidedText(extension, Qt::ElideRight, room));
    painter->restore();
}

// --- The grid ---

FormatGrid::FormatGrid(QWidget* parent)
    : QListView(parent), delegate_(new TileDelegate(this)), empty_(new QLabel(viewport())),
      press_(new QVariantAnimation(this)) {
    setViewMode(QListView::ListMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setUniformItemSizes(true);
    setSpacing(0);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setTabKeyNavigation(false);
    setAutoScroll(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(12);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setFixedHeight(96);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    viewport()->setAutoFillBackground(false);
    setItemDelegate(delegate_);

    empty_->setFont(Theme::font(12));
    empty_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    empty_->setWordWrap(true);
    empty_->setTextFormat(Qt::PlainText);
    empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
    empty_->hide();

    press_->setDuration(TileStyle::pressMilliseconds);
    press_->setEasingCurve(QEasingCurve::OutQuad);
    connect(press_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        delegate_->setPress(pressed_, value.toReal());
        viewport()->update();
    });
}

void FormatGrid::showChosen(int row) {
    QItemSelectionModel* selection = selectionModel();
    if (!selection)
        return;
    if (row < 0 || !model() || row >= model()->rowCount()) {
        selection->clearSelection();
        return;
    }
    const QModelIndex chosen = model()->index(row, 0);
    if (!selection->isSelected(chosen))
        selection->select(chosen, QItemSelectionModel::ClearAndSelect);
    selection->setCurrentIndex(chosen, QItemSelectionModel::NoUpdate);
}

void FormatGrid::setEmptyText(const QString& shown) {
    empty_->setText(shown);
    empty_->setVisible(!shown.isEmpty());
    if (!shown.isEmpty()) {
        const int width = viewport()->width();
        empty_->setGeometry(0, 24, width, empty_->heightForWidth(width));
    }
}

QItemSelectionModel::SelectionFlags FormatGrid::selectionCommand(const QModelIndex&, const QEvent*) const {
    // Only the chosen format is ever selected; clicks choose through the model instead.
    return QItemSelectionModel::NoUpdate;
}

void FormatGrid::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (onArrow)
            onArrow(event->key());
        event->accept();
        return;
    default:
        break;
    }
    if (!event->isAutoRepeat() && FormatFilter::startsSearch(event->text(), event->modifiers()) && onType) {
        onType(event->text());
        event->accept();
        return;
    }
    // Everything else, Return and Escape included, belongs to the window.
    event->ignore();
}

void FormatGrid::animatePress(bool down) {
    press_->stop();
    const qreal target = down ? 1.0 : 0.0;
    if (Theme::reduceMotion()) {
        delegate_->setPress(pressed_, target);
        viewport()->update();
        return;
    }
    press_->setStartValue(press_->currentValue().isValid() ? press_->currentValue().toReal() : 0.0);
    press_->setEndValue(target);
    press_->start();
}

void FormatGrid::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid()) {
        pressed_ = index;
        pressInside_ = true;
        animatePress(true);
    }
    QListView::mousePressEvent(event);
}

void FormatGrid::mouseMoveEvent(QMouseEvent* event) {
    if (pressed_.isValid() && (event->buttons() & Qt::LeftButton)) {
        const bool inside = visualRect(pressed_).contains(event->position().toPoint());
        if (inside != pressInside_) {
            pressInside_ = inside;
            animatePress(inside);
        }
    }
    QListView::mouseMoveEvent(event);
}

void FormatGrid::mouseReleaseEvent(QMouseEvent* event) {
    const QPersistentModelIndex released = pressed_;
    const bool chooses = event->button() == Qt::LeftButton && released.isValid() &&
                         indexAt(event->position().toPoint()) == released;
    if (event->button() == Qt::LeftButton && released.isValid()) {
        pressInside_ = false;
        animatePress(false);
    }
    QListView::mouseReleaseEvent(event);
    if (chooses && onChoose)
        onChoose(released.data(FormatListModel::formatRole).toLongLong());
}

void FormatGrid::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    layoutColumns();
    if (empty_->isVisible())
        setEmptyText(empty_->text());
}

void FormatGrid::layoutColumns() {
    // The width the list lays its rows out in: it keeps room for the scroll bar whether or not the
    // bar shows, and wraps a row that reaches its last pixel. Each cell holds a tile and half the gap
    // on either side.
    const QScrollBar* vertical = verticalScrollBar();
    const bool overlaps = style()->pixelMetric(QStyle::PM_ScrollView_ScrollBarOverlap, nullptr, vertical);
    const int bar = overlaps ? 0 : style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, vertical);
    const int available = std::max(0, maximumViewportSize().width() + centring_ - bar - 1);
    const int cell = minimumColumn + spacing;
    columns_ = std::max(1, available / cell);
    const int width = std::min(maximumColumn + spacing, std::max(cell, available / columns_));
    // Rows of tiles at their widest leave room at the sides; they sit in the middle of it.
    const int centring = std::max(0, available - columns_ * width) / 2;
    if (centring != centring_) {
        centring_ = centring;
        setViewportMargins(centring_, 0, 0, 0);
    }
    if (width == laidOutWidth_)
        return;
    laidOutWidth_ = width;
    delegate_->setCellSize({width, TileDelegate::minimumHeight + spacing});
    scheduleDelayedItemsLayout();
}

} // namespace Kilnhouse
