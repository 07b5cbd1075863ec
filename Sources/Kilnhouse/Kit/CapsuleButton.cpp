/*
 * Draws a pill-shaped button with optional symbols on either side of its text. The size hint and
 * the painting do the same sums separately: 12 pixels of padding at each end, symbols as wide as
 * the rounded font size, and a gap of 6 beside text. A change to one needs the same change in the
 * other, or text is cut short at the hinted size.
 */
#include "Kilnhouse/Kit/CapsuleButton.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

#include <cmath>

#include "Kilnhouse/Kit/Symbols.h"
#include "Kilnhouse/Kit/Theme.h"

namespace Kilnhouse {

CapsuleButton::CapsuleButton(const QString& text, Style style, QWidget* parent)
    : QAbstractButton(parent), style_(style) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    // Without this attribute Qt sends no hover events, and event() would never update hovered_.
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
}

// A style changes colours only, so unlike the other setters it needs no new layout.
void CapsuleButton::setStyle(Style style) {
    style_ = style;
    update();
}

void CapsuleButton::setSymbol(const QString& name) {
    symbol_ = name;
    updateGeometry();
    update();
}

void CapsuleButton::setTrailingSymbol(const QString& name) {
    trailingSymbol_ = name;
    updateGeometry();
    update();
}

void CapsuleButton::setFontSize(qreal px, QFont::Weight weight) {
    fontSize_ = px;
    weight_ = weight;
    updateGeometry();
    update();
}

void CapsuleButton::setMinimumCapsuleWidth(int px) {
    minimumWidth_ = px;
    updateGeometry();
}

// With a font size of 13 and a text 40.2 wide, the width is 41 + 24 = 65; one symbol adds 13 + 6,
// giving 84. A symbol without text needs no gap: 24 + 13 = 37.
QSize CapsuleButton::sizeHint() const {
    const QFontMetricsF metrics(Theme::font(fontSize_, weight_));
    const int symbol = static_cast<int>(std::lround(fontSize_));
    // Whole pixels rounded up: a text a fraction wider than its room would be elided.
    int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) + 24;
    if (!symbol_.isEmpty())
        width += symbol + (text().isEmpty() ? 0 : 6);
    if (!trailingSymbol_.isEmpty())
        width += symbol + (text().isEmpty() ? 0 : 6);
    return {std::max(width, minimumWidth_), std::max(static_cast<int>(std::ceil(metrics.height())) + 10, 26)};
}

// Keeps layouts from shrinking the button until its text is elided.
QSize CapsuleButton::minimumSizeHint() const {
    return sizeHint();
}

bool CapsuleButton::event(QEvent* event) {
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
        hovered_ = event->type() == QEvent::HoverEnter;
        update();
    }
    return QAbstractButton::event(event);
}

void CapsuleButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = box.height() / 2;
    QColor fill;
    QColor ink = Theme::primary();
    switch (style_) {
    case Style::prominent:
        fill = Theme::accent();
        ink = Qt::white;
        break;
    case Style::bordered:
        fill = Theme::primary(0.07);
        break;
    case Style::plain:
        fill = Qt::transparent;
        break;
    }
    // Order matters: pressed comes after hover and wins over it, and the disabled fade comes last,
    // scaling whatever colours were chosen.
    if (hovered_ && isEnabled())
        fill = style_ == Style::prominent ? fill.lighter(110) : Theme::primary(style_ == Style::plain ? 0.05 : 0.1);
    if (isDown())
        fill = style_ == Style::prominent ? fill.darker(112) : Theme::primary(0.14);
    if (!isEnabled()) {
        ink.setAlphaF(ink.alphaF() * 0.4f);
        fill.setAlphaF(fill.alphaF() * 0.5f);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(box, radius, radius);
    if (hasFocus()) {
        painter.setPen(QPen(Theme::accent(0.7), 1.5));
        painter.setBrush(Qt::NoBrush);
        // The radius shrinks with the inset, so the ring runs parallel to the capsule's edge.
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    }

    const QFont font = Theme::font(fontSize_, weight_);
    const QFontMetricsF metrics(font);
    const int symbol = static_cast<int>(std::lround(fontSize_));
    const int gap = text().isEmpty() ? 0 : 6;
    qreal content = metrics.horizontalAdvance(text());
    if (!symbol_.isEmpty())
        content += symbol + gap;
    if (!trailingSymbol_.isEmpty())
        content += symbol + gap;
    const int available = width() - 24;
    // Centres the content: at width 100 with 60 of content, x is 12 + (76 - 60) / 2 = 20. Content
    // that is too wide starts at 12.
    qreal x = 12 + std::max(0.0, available - content) / 2.0;
    const qreal middle = height() / 2.0;
    if (!symbol_.isEmpty()) {
        painter.drawPixmap(QPointF(x, middle - symbol / 2.0), Symbols::pixmap(symbol_, ink, symbol));
        x += symbol + gap;
    }
    // Set aside before the text is elided, so a long text is shortened and the trailing symbol
    // stays inside.
    const int trailingRoom = trailingSymbol_.isEmpty() ? 0 : symbol + gap;
    const qreal textRoom = std::max(0.0, width() - x - 12 - trailingRoom);
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, textRoom);
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(QRectF(x, 0, textRoom, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    // Advances by the text as drawn, not by its room, so the trailing symbol follows the last
    // letter.
    x += metrics.horizontalAdvance(shown) + gap;
    if (!trailingSymbol_.isEmpty())
        painter.drawPixmap(QPointF(x, middle - symbol / 2.0), Symbols::pixmap(trailingSymbol_, ink, symbol));
}

} // namespace Kilnhouse
