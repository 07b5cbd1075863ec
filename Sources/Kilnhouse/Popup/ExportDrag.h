#pragma once

#include <QPushButton>
#include <QString>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

class QMimeData;
class QPixmap;

namespace Kilnhouse {

// What a drag of these files offers: their file URLs, in order.
std::unique_ptr<QMimeData> exportMimeData(const std::vector<std::filesystem::path>& files);
// The drag image: each file's icon at 40 × 40, the first five fanned 5 px apart, the rest on the fifth.
QPixmap exportDragPixmap(const std::vector<std::filesystem::path>& files);
// The horizontal offset of the icon at this position in the fan.
int exportIconOffset(std::size_t position);
// "Drag file  ↗" or "Drag N files  ↗".
QString exportDragTitle(std::size_t count);

// A button that never clicks: a mouse press on it starts a drag of its files, offered as a copy
// everywhere, inside this application too. Its owner sets the files whenever the results change.
class ExportDragButton : public QPushButton {
    Q_OBJECT

  public:
    ExportDragButton();

    void setUrls(std::vector<std::filesystem::path> urls) { urls_ = std::move(urls); }
    const std::vector<std::filesystem::path>& urls() const { return urls_; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    // No press, release or key may click it.
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    std::vector<std::filesystem::path> urls_;
};

// The drag button as the popup shows it: borderless, titled for the number of files.
class FileResultsDragView : public ExportDragButton {
    Q_OBJECT

  public:
    explicit FileResultsDragView(QWidget* parent = nullptr);

    // Copies the files in and rebuilds the title, even when the list did not change.
    void setUrls(std::vector<std::filesystem::path> urls);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace Kilnhouse
