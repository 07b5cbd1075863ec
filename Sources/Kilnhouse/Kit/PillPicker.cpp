/*
 * Runs a row of pills of which one can be chosen. setOptions builds one child button per option; a
 * click reaches pick, which stores the value, has showSelection check the matching pill and slide
 * the capsule, and then emits valueChanged. setValue takes the same path without sliding or
 * emitting. The animation writes highlight_, which paintEvent draws under the labels, since a
 * parent widget paints before its children. sizeHint and layOutPills add up the widths separately,
 * so both must use the same padding and spacing.
 */
#include "Kilnhouse/Kit/PillPicker.h"

#include <QAbstractButton>
#include <QEasingCurve>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>

#include "Kilnhouse/Kit/Theme.h"

namespace Kilnhouse {

namespace {

constexpr int trackPadding = 2;
constexpr int spacing = 2;
constexpr int pillHeight = 22;
constexpr int pillPadding = 9;
constexpr int pillMinimumWidth = 26;
constexpr int suffixPadding = 6;

QFont pillFont(bool selected) {
    return Theme::font(11, selected ? QFont::DemiBold : QFont::Normal);
}

// Measured in the selected weight, so a pill keeps its width when it is chosen.
int pillWidth(const QString& label) {
    const int text = QFontMetrics(pillFont(true)).horizontalAdvance(label);
    // A text 5 pixels wide would give 5 + 18 = 23 and is raised to 26; one of 12 gives 30.
    return std::max(pillMinimumWidth, text + 2 * pillPadding);
}

int suffixWidth(const QString& suffix) {
    return QFontMetrics(Theme::font(10)).horizontalAdvance(suffix) + 2 * suffixPadding;
}

} // namespace

// One pill: its label only; the picker paints the track and the accent capsule behind it. It is
// checkable so assistive technology hears which pill is chosen, but a click never toggles it itself.
class PillButton : public QAbstractButton {
  public:
    PillButton(std::int64_t value, const QString& label, QWidget* parent)
        : QAbstractButton(parent), value_(value) {
        setText(label);
        setCheckable(true);
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
    }
    std::int64_t value() const { return value_; }

  protected:
    void nextCheckState() override {}
    // The whole capsule counts, padding included.
    bool hitButton(const QPoint& position) const override { return rect().contains(position); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (!isEnabled())
            painter.setOpacity(0.4);
        if (hasFocus()) {
            painter.setPen(QPen(Theme::accent(0.7), 1.5));
            painter.setBrush(Qt::NoBrush);
            const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
            painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        }
        painter.setFont(pillFont(isChecked()));
        painter.setPen(isChecked() ? QColor(Qt::white) : Theme::primary());
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    }

  private:
    std::int64_t value_;
};

PillPicker::PillPicker(QWidget* parent) : QWidget(parent), slide_(new QVariantAnimation(this)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    slide_->setEasingCurve(QEasingCurve::OutCubic);
    connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& rect) {
        highlight_ = rect.toRectF();
        update();
    });
}

// value_ survives a change of options, so the highlight returns if the new list still holds it.
void PillPicker::setOptions(std::vector<std::pair<std::int64_t, QString>> options, QString suffix) {
    options_ = std::move(options);
    suffix_ = std::move(suffix);
    rebuild();
}

void PillPicker::setValue(std::int64_t value) {
    // When the owner feeds back the value just picked, this return lets the running slide finish
    // instead of jumping to its end.
    if (value == value_)
        return;
    value_ = value;
    showSelection(false);
}

std::vector<QAbstractButton*> PillPicker::pills() const {
    return {pills_.begin(), pills_.end()};
}

QSize PillPicker::sizeHint() const {
    int width = 2 * trackPadding;
    for (const auto& [value, label] : options_)
        width += pillWidth(label);
    int items = static_cast<int>(options_.size());
    if (!suffix_.isEmpty()) {
        width += suffixWidth(suffix_);
        ++items;
    }
    // Gaps lie between items only: three pills and a suffix are four items with three gaps, 6
    // pixels. The maximum keeps an empty row from counting a negative gap.
    width += spacing * std::max(0, items - 1);
    return {width, pillHeight + 2 * trackPadding};
}

void PillPicker::rebuild() {
    for (PillButton* pill : pills_)
        delete pill;
    pills_.clear();
    for (const auto& [value, label] : options_) {
        auto* pill = new PillButton(value, label, this);
        pill->setAccessibleName(suffix_.isEmpty() ? label : label + QLatin1Char(' ') + suffix_);
        // The value is copied into the handler, so it does not depend on options_ staying as it
        // is.
        connect(pill, &QAbstractButton::clicked, this, [this, value = value] { pick(value); });
        // A child added to a parent that is already visible stays hidden until it is shown.
        pill->show();
        pills_.push_back(pill);
    }
    setFixedSize(sizeHint());
    layOutPills();
    showSelection(false);
}

void PillPicker::layOutPills() {
    int x = trackPadding;
    for (PillButton* pill : pills_) {
        const int width = pillWidth(pill->text());
        pill->setGeometry(x, trackPadding, width, pillHeight);
        x += width + spacing;
    }
}

QRectF PillPicker::targetHighlight() const {
    for (const PillButton* pill : pills_)
        if (pill->value() == value_)
            return QRectF(pill->geometry());
    return {};
}

void PillPicker::showSelection(bool animated) {
    // setChecked does not emit clicked, so this cannot lead back into pick.
    for (PillButton* pill : pills_)
        pill->setChecked(pill->value() == value_);
    const QRectF target = targetHighlight();
    // highlight_ keeps the last position drawn, so a choice made in the middle of a slide carries
    // on from there.
    slide_->stop();
    // Nothing to slide from or to: the capsule appears or goes at once.
    if (!animated || Theme::reduceMotion() || highlight_.isEmpty() || target.isEmpty()) {
        highlight_ = target;
        update();
        return;
    }
    slide_->setDuration(150);
    slide_->setStartValue(highlight_);
    slide_->setEndValue(target);
    slide_->start();
}

// The new value is stored before the signal goes out, so a handler that reads value() already gets
// it.
void PillPicker::pick(std::int64_t value) {
    if (value != value_) {
        value_ = value;
        showSelection(true);
    }
    emit valueChanged(value);
}

void PillPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.4);
    const QRectF track = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::primary(0.06));
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    if (!highlight_.isEmpty()) {
        painter.setBrush(Theme::accent());
        painter.drawRoundedRect(highlight_, highlight_.height() / 2, highlight_.height() / 2);
    }
    if (suffix_.isEmpty())
        return;
    // QRect::right() is one less than left plus width, hence the 1. A pill at x 2 with width 26
    // has right() 27, so the suffix starts at 30, where layOutPills would put a next pill.
    const int left = pills_.empty() ? trackPadding : pills_.back()->geometry().right() + 1 + spacing;
    painter.setFont(Theme::font(10));
    painter.setPen(Theme::secondary());
    painter.drawText(QRect(left, 0, suffixWidth(suffix_), height()), Qt::AlignCenter | Qt::TextSingleLine,
                     suffix_);
}

void PillPicker::changeEvent(QEvent* event) {
    // Pill widths come from font metrics, so size, positions and highlight are all worked out
    // again, in that order.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange) {
        setFixedSize(sizeHint());
        layOutPills();
        showSelection(false);
    }
    QWidget::changeEvent(event);
}

} // namespace Kilnhouse
