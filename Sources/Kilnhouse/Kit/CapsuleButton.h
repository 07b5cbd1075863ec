/*
 * Declares a capsule-shaped button on top of QAbstractButton, which supplies the text and the
 * clicking. The setters fill a few look fields, and the overridden size hints, event and
 * paintEvent give the class its own say in measuring, hovering and drawing.
 */
#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QString>

namespace Kilnhouse {

// A capsule button painted by us, so it looks the same under any style and offscreen.
class CapsuleButton : public QAbstractButton {
    Q_OBJECT

  public:
    enum class Style { bordered, prominent, plain };

    // Explicit, so a bare string never turns into a button by accident.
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
