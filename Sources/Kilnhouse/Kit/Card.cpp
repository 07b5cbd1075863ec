/*
 * Paints a card's background itself, with QFrame's own frame switched off.
 */
#include "Kilnhouse/Kit/Card.h"

#include <QPainter>

#include "Kilnhouse/Kit/Theme.h"

namespace Kilnhouse {

Card::Card(QWidget* parent, bool outlined) : QFrame(parent), outlined_(outlined) {
    setFrameShape(QFrame::NoFrame);
}

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, so the outline, centred on this edge, is not clipped.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(outlined_ ? QPen(Theme::primary(0.06), 1) : Qt::NoPen);
    painter.setBrush(Theme::primary(0.035));
    painter.drawRoundedRect(box, 12, 12);
}

} // namespace Kilnhouse
