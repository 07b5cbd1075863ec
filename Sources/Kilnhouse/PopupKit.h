#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QPixmap>
#include <QString>

// Colours, fonts, symbols and the two painted controls every surface of the popup shares.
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

namespace Kilnhouse::Symbols {

// The named symbol drawn in the colour on a px × px square; unknown names draw a neutral rounded square.
QPixmap pixmap(const QString& name, const QColor& colour, int px);
QIcon icon(const QString& name, const QColor& colour, int px);

} // namespace Kilnhouse::Symbols

namespace Kilnhouse {

// A card's background: primary 0.035 in a rounded rectangle of radius 12, outlined inside by primary
// 0.06 one pixel wide when asked.
class Card : public QFrame {
    Q_OBJECT

  public:
    explicit Card(QWidget* parent = nullptr, bool outlined = true);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool outlined_;
};

// A capsule button painted by us, so it looks the same under any style and offscreen.
class CapsuleButton : public QAbstractButton {
    Q_OBJECT

  public:
    enum class Style { bordered, prominent, plain };

    explicit CapsuleButton(const QString& text = {}, Style style = Style::bordered, QWidget* parent = nullptr);

    void setStyle(Style style);
    Style style() const { return style_; }
    void setSymbol(const QString& name);
    void setTrailingSymbol(const QString& name);
    void setFontSize(qreal px, QFont::Weight weight = QFont::Medium);
    void setMinimumCapsuleWidth(int px);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    Style style_;
    QString symbol_;
    QString trailingSymbol_;
    qreal fontSize_ = 13;
    QFont::Weight weight_ = QFont::Medium;
    int minimumWidth_ = 0;
    bool hovered_ = false;
};

} // namespace Kilnhouse
