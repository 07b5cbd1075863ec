/*
 * Moves the whole window by a left press on this strip, leaving the drag to the window manager
 * where it accepts it. Otherwise the press stores a grab offset, moves apply it, and the release
 * clears it.
 */
#include "Kilnhouse/Kit/WindowDragArea.h"

#include <QMouseEvent>
#include <QWindow>

namespace Kilnhouse {

WindowDragArea::WindowDragArea(QWidget* parent) : QWidget(parent) {}

void WindowDragArea::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    QWidget* top = window();
    // The window manager moves the window when it can; without one (or offscreen) we follow the pointer.
    if (QWindow* handle = top->windowHandle(); handle && handle->startSystemMove())
        return;
    // With the pointer at (500, 300) and the frame at (420, 280) this is (80, 20); a move to (510,
    // 300) puts the window at (430, 280).
    grab_ = event->globalPosition().toPoint() - top->frameGeometry().topLeft();
}

void WindowDragArea::mouseMoveEvent(QMouseEvent* event) {
    if (!grab_ || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    event->accept();
    window()->move(event->globalPosition().toPoint() - *grab_);
}

void WindowDragArea::mouseReleaseEvent(QMouseEvent* event) {
    if (!grab_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    grab_.reset();
}

} // namespace Kilnhouse
