#pragma once

#include <QPoint>
#include <QWidget>

#include <optional>

namespace Kilnhouse {

// The strip behind the popup's header: a press on it moves the title-less window with the pointer. It
// draws nothing; the buttons laid on it keep their own clicks.
class WindowDragArea : public QWidget {
    Q_OBJECT

  public:
    explicit WindowDragArea(QWidget* parent = nullptr);

    // True while the window follows the pointer by our own moves (no window manager took the drag).
    bool isDraggingByHand() const { return grab_.has_value(); }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    // Where the pointer held the window, relative to the window's origin.
    std::optional<QPoint> grab_;
};

} // namespace Kilnhouse
