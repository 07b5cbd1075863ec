#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

// The symbols the surfaces draw, painted by us so they look the same under any icon theme.
namespace Kilnhouse::Symbols {

// The named symbol drawn in the colour on a px × px square; unknown names draw a neutral rounded square.
QPixmap pixmap(const QString& name, const QColor& colour, int px);
QIcon icon(const QString& name, const QColor& colour, int px);

} // namespace Kilnhouse::Symbols
