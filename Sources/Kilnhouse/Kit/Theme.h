#pragma once

#include <QColor>
#include <QFont>

// Colours and fonts every surface shares.
namespace Kilnhouse::Theme {

enum class Scheme { light, dark };

// Fusion with our palette for the scheme on the application; open widgets repaint.
void apply(Scheme scheme);
Scheme current();
// The desktop's preference (the portal's color-scheme); light when no portal answers.
Scheme desktopScheme();

// The text colour at an opacity.
QColor primary(qreal opacity = 1);
QColor secondary();
QColor tertiary();
QColor quaternary();
QColor accent(qreal opacity = 1);
QColor windowBackground();
QColor red();
QColor green();
QColor orange();
QColor pink();

// CALYXA_REDUCE_MOTION=1 or 0 decides; else the desktop's animation setting; else false.
bool reduceMotion();

// The interface font at a pixel size.
QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal);
// A monospaced font, also used where digits must line up.
QFont monospaced(qreal pixelSize, QFont::Weight weight = QFont::Normal);

} // namespace Kilnhouse::Theme
