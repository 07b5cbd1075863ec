/*
 * Builds the settings page's blocks from plain Qt widgets: a titled box, a row inside it, a row
 * that also shows a permission, and helpers that make the trailing controls. Colours are baked
 * into palettes and pixmaps when they are drawn, so group and row redo them in changeEvent
 * whenever the palette or the enabled state changes. The permission row reuses the plain row's
 * layout, swapping the title for a column, and rebuilds its spoken name after each change of
 * state, detail or control. The control helpers report what the user does through a callback;
 * values set from code do not come back through it.
 */
#include "Kilnhouse/Settings/SettingsKit.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "Kilnhouse/Kit/CapsuleButton.h"
#include "Kilnhouse/Kit/Card.h"
#include "Kilnhouse/Kit/Symbols.h"
#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Popup/OptionsCard.h"
#include "Kilnhouse/Popup/StatusMessage.h"

namespace Kilnhouse {

namespace {

// Changing this, the padding or the spacing moves the divider too, since its inset is their sum:
// 12 + 18 + 10 = 40.
constexpr int symbolColumn = 18;
// Symbols are drawn 2 larger than this, at 14, and the badge's square is 4 larger, at 16, which
// leaves 1 free on each side.
constexpr int symbolSize = 12;
constexpr int rowPadding = 12;
constexpr int rowSpacing = 10;
// The divider starts at the title: padding, symbol column and spacing.
constexpr int dividerInset = rowPadding + symbolColumn + rowSpacing;

// Copies the label's own palette first, so that every role but the text colour keeps its value.
// The colour is then fixed on the label and does not follow a theme change by itself; the caller
// has to set it again.
void setTextColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

// The two quiet states leave the switch and share the faint colour at the end. There is no
// default, so a compiler can warn here when a new state is added.
QColor badgeColour(Permissions::State state) {
    switch (state) {
    case Permissions::State::allowed:
        return Theme::green();
    case Permissions::State::blocked:
        return Theme::orange();
    case Permissions::State::notAsked:
    case Permissions::State::notNeeded:
        break;
    }
    QColor faint = Theme::secondary();
    // Scales the alpha the theme chose instead of replacing it: a secondary colour at 0.5 becomes
    // 0.3.
    faint.setAlphaF(faint.alphaF() * 0.6f);
    return faint;
}

} // namespace

// --- Group ---

SettingsGroup::SettingsGroup(const QString& title, const QString& footnote, QWidget* parent)
    : QWidget(parent), title_(new QLabel(title.toUpper())), box_(new Card), boxLayout_(new QVBoxLayout(box_)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);

    QFont heading = Theme::font(10, QFont::DemiBold);
    heading.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    title_->setFont(heading);
    title_->setContentsMargins(4, 0, 0, 0);
    column->addWidget(title_);

    // Set on the box and not on each row, because child widgets without a font of their own
    // inherit it.
    box_->setFont(Theme::font(12));
    box_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    boxLayout_->setContentsMargins(0, 0, 0, 0);
    boxLayout_->setSpacing(0);
    column->addWidget(box_);

    // Without a footnote no label is made and footnote_ stays null, which paintTexts has to allow
    // for.
    if (!footnote.isEmpty()) {
        footnote_ = new QLabel(footnote);
        footnote_->setFont(Theme::font(11));
        footnote_->setWordWrap(true);
        footnote_->setContentsMargins(4, 0, 4, 0);
        column->addWidget(footnote_);
    }
    paintTexts();
}

// The layout belongs to the box, so adding the content also makes it a child of the box, which
// deletes it in the end.
void SettingsGroup::add(QWidget* content) {
    boxLayout_->addWidget(content);
}

void SettingsGroup::paintTexts() {
    setTextColour(title_, Theme::secondary());
    if (footnote_)
        setTextColour(footnote_, Theme::secondary());
}

// Recolouring changes the palettes of the child labels, which send the event to themselves and not
// to the group, so this does not call itself again.
void SettingsGroup::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        paintTexts();
    QWidget::changeEvent(event);
}

// --- Row ---

SettingsRow::SettingsRow(const QString& title, const QString& symbol, bool last, int minimumHeight, QWidget* parent)
    : QWidget(parent), title_(title), symbol_(symbol), last_(last), row_(new QHBoxLayout(this)),
      symbolLabel_(new QLabel), titleLabel_(new PopupLabel(title)) {
    // The bottom margin keeps one pixel free for the divider, so that no control is laid out over
    // it.
    row_->setContentsMargins(rowPadding, 0, rowPadding, last ? 0 : 1);
    row_->setSpacing(rowSpacing);
    symbolLabel_->setFixedWidth(symbolColumn);
    symbolLabel_->setAlignment(Qt::AlignCenter);
    row_->addWidget(symbolLabel_);
    auto* label = static_cast<PopupLabel*>(titleLabel_);
    label->setElideMode(Qt::ElideRight);
    // The title alone stretches; it takes the spare width and pushes the controls to the trailing
    // edge.
    row_->addWidget(titleLabel_, 1);
    row_->addSpacing(8);
    // The divider's pixel comes on top of the given height: a row of 38 is 39 high with a divider
    // and 38 as the last one, so the space for the content is equal.
    setMinimumHeight(minimumHeight + (last ? 0 : 1));
    setAccessibleName(title);
    // Named with its class because a subclass's version cannot run yet: its members do not exist
    // while this constructor runs. PermissionRow paints again at the end of its own constructor.
    SettingsRow::paintSymbols();
}

SettingsRow::SettingsRow(const QString& title, const QString& symbol, bool last,
                         std::initializer_list<QWidget*> controls, QWidget* parent)
    : SettingsRow(title, symbol, last, 38, parent) {
    addControls(controls);
}

void SettingsRow::addControls(std::initializer_list<QWidget*> controls) {
    for (QWidget* control : controls)
        row_->addWidget(control, 0, Qt::AlignVCenter);
}

// The new widget takes over the title's slot in the row. Its preferred width is ignored, so a long
// text elides instead of widening the row.
void SettingsRow::setTitleWidget(QWidget* widget) {
    row_->replaceWidget(titleLabel_, widget);
    widget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The title still lives inside the new widget's layout.
}

void SettingsRow::setLast(bool last) {
    if (last == last_)
        return;
    // Takes the divider's pixel out by the old value, so this must come before last_ changes. A
    // row with minimum 39 gives base 38 and becomes 38 as the last row; turned back, it is 39
    // again.
    const int base = minimumHeight() - (last_ ? 0 : 1);
    last_ = last;
    row_->setContentsMargins(rowPadding, 0, rowPadding, last ? 0 : 1);
    setMinimumHeight(base + (last ? 0 : 1));
    update();
}

// A pixmap holds its colour, so it has to be drawn anew for a disabled row or another theme.
void SettingsRow::paintSymbols() {
    symbolLabel_->setPixmap(
        Symbols::pixmap(symbol_, isEnabled() ? Theme::secondary() : Theme::tertiary(), symbolSize + 2));
}

void SettingsRow::paintEvent(QPaintEvent*) {
    if (last_)
        return;
    // Fills the bottom pixel row from the title's edge to the right end: in a row 300 wide, from
    // 40 on and 260 long.
    QPainter painter(this);
    painter.fillRect(QRect(dividerInset, height() - 1, width() - dividerInset, 1), Theme::primary(0.1));
}

void SettingsRow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange ||
        event->type() == QEvent::ApplicationPaletteChange)
        paintSymbols();
    // paintSymbols is virtual, so for a permission row the lines above also redraw the badge.
    QWidget::changeEvent(event);
}

// --- Permission row ---

PermissionRow::PermissionRow(const QString& title, const QString& symbol, bool last, QWidget* parent)
    : SettingsRow(title, symbol, last, 42, parent), detail_(new PopupLabel), badge_(new QLabel) {
    auto* texts = new QWidget;
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    // Must come before the column takes the title: the replacement looks the title up in the row,
    // and adding it to another layout first would remove it from there.
    setTitleWidget(texts);
    column->addWidget(titleLabel_);
    auto* detail = static_cast<PopupLabel*>(detail_);
    detail->setFont(Theme::font(10));
    detail->setTone(PopupLabel::Tone::secondary);
    detail->setElideMode(Qt::ElideRight);
    column->addWidget(detail_);
    badge_->setFixedSize(symbolSize + 4, symbolSize + 4);
    badge_->setAlignment(Qt::AlignCenter);
    rowLayout()->addWidget(badge_, 0, Qt::AlignVCenter);
    // The base constructor drew just the leading symbol; now that the badge exists, both are
    // drawn.
    paintSymbols();
    announce();
}

QString PermissionRow::badgeSymbol(State state) {
    switch (state) {
    case State::allowed:
        return QStringLiteral("checkmark.circle.fill");
    case State::blocked:
        return QStringLiteral("exclamationmark.triangle.fill");
    case State::notAsked:
    case State::notNeeded:
        break;
    }
    return QStringLiteral("circle.dashed");
}

QString PermissionRow::badgeLabel(State state) {
    switch (state) {
    case State::allowed:
        return QStringLiteral("Allowed");
    case State::blocked:
        return QStringLiteral("Blocked");
    case State::notAsked:
        return QStringLiteral("Not asked yet");
    case State::notNeeded:
        break;
    }
    return QStringLiteral("Not needed");
}

// The state shows in the badge's picture and is also the last part of the spoken name, so both are
// renewed.
void PermissionRow::setState(State state) {
    state_ = state;
    paintSymbols();
    announce();
}

void PermissionRow::setDetail(const QString& detail) {
    detail_->setText(detail);
    announce();
}

QString PermissionRow::detail() const {
    return detail_->text();
}

void PermissionRow::setControl(QWidget* control) {
    // Passing the current control again must stop here, or the lines below would delete the widget
    // they then insert.
    if (control == control_)
        return;
    if (control_) {
        // Hiding frees the space at once, while deleteLater keeps the old control alive until
        // control returns to the event loop, so it can be replaced from within its own click
        // handler.
        control_->hide();
        control_->deleteLater();
    }
    control_ = control;
    // Inserted at the badge's index, which moves the badge one place on and keeps it last.
    if (control_)
        rowLayout()->insertWidget(rowLayout()->indexOf(badge_), control_, 0, Qt::AlignVCenter);
    announce();
}

void PermissionRow::paintSymbols() {
    SettingsRow::paintSymbols();
    if (!badge_)
        return;
    // The dashed circle of "not asked" and "not needed" is the same; only the spoken label differs.
    badge_->setPixmap(Symbols::pixmap(badgeSymbol(state_), badgeColour(state_), symbolSize + 2));
    badge_->setAccessibleName(badgeLabel(state_));
}

// The row is one element for assistive technologies: title, detail, control and badge together.
void PermissionRow::announce() {
    QStringList parts{title_, detail_->text()};
    // The control's accessible name goes before a button's text. With no control the cast gives
    // null and nothing is added.
    if (control_ && !control_->accessibleName().isEmpty())
        parts.append(control_->accessibleName());
    else if (auto* button = qobject_cast<QAbstractButton*>(control_))
        parts.append(button->text());
    parts.append(badgeLabel(state_));
    // Drops empty parts so that no double comma is spoken: "Notifications" with no detail, a
    // button "Turn On" and a blocked state gives "Notifications, Turn On, Blocked".
    parts.removeAll(QString());
    setAccessibleName(parts.join(QStringLiteral(", ")));
}

// --- Controls ---

namespace SettingsKit {

QComboBox* picker(const std::vector<Option>& options, std::function<void(const QVariant&)> chosen,
                  const QString& accessibleName, QWidget* parent) {
    auto* box = new QComboBox(parent);
    for (const auto& [value, label] : options)
        box->addItem(label, value);
    box->setAccessibleName(accessibleName);
    box->setFont(Theme::font(12));
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A combo box selects its first entry when it is filled; this clears it, so nothing is shown
    // as chosen until setPickerValue runs.
    box->setCurrentIndex(-1);
    // Only the user's choice writes; showing an outside change must not write it back.
    QObject::connect(box, &QComboBox::activated, box, [box, chosen = std::move(chosen)](int index) {
        if (chosen && index >= 0)
            chosen(box->itemData(index));
    });
    return box;
}

// An unlisted value is found at -1, which clears the shown choice. Setting the index in code does
// not emit activated, so the picker's callback stays silent.
void setPickerValue(QComboBox* picker, const QVariant& value) {
    picker->setCurrentIndex(picker->findData(value));
}

// Listens to clicked and not toggled, because toggled would also fire when the owner sets the
// state from a setting, and write it back.
MiniSwitch* toggle(const QString& accessibleName, std::function<void(bool)> changed, QWidget* parent) {
    auto* toggle = new MiniSwitch(accessibleName, parent);
    QObject::connect(toggle, &QAbstractButton::clicked, toggle, [changed = std::move(changed)](bool on) {
        if (changed)
            changed(on);
    });
    return toggle;
}

// The button is the connection's context, so the stored action goes away with it. An empty action
// makes a button that does nothing.
CapsuleButton* smallButton(const QString& title, std::function<void()> action, QWidget* parent) {
    auto* button = new CapsuleButton(title, CapsuleButton::Style::bordered, parent);
    button->setFontSize(11);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QObject::connect(button, &QAbstractButton::clicked, button, [action = std::move(action)] {
        if (action)
            action();
    });
    return button;
}

QLabel* secondaryText(const QString& text, qreal pixelSize, QWidget* parent) {
    auto* label = new PopupLabel(text, parent);
    label->setFont(Theme::font(pixelSize));
    label->setTone(PopupLabel::Tone::secondary);
    label->setElideMode(Qt::ElideRight);
    return label;
}

} // namespace SettingsKit

} // namespace Kilnhouse
