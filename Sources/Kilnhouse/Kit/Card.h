#pragma once

#include <QFrame>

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

} // namespace Kilnhouse
