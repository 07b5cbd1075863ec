/*
 * Turns a press on a button into a drag of files to other programs. The press handler builds the
 * URL list and the fanned icon picture from the stored paths, places the picture under the pointer
 * and then runs the drag. Press, release and key events stop here instead of reaching QPushButton,
 * so the button gets no click from them. The popup's variant keeps its title in step with the
 * number of files and draws it without a button frame.
 */
#include "Kilnhouse/Popup/ExportDrag.h"

#include <QApplication>
#include <QDrag>
#include <QIcon>
#include <QMimeData>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QUrl>

#include <algorithm>

#include "Kilnhouse/Kit/Theme.h"

namespace Kilnhouse {

namespace {

constexpr int dragIconSize = 40;
constexpr std::size_t fannedIcons = 5;

QIcon fileIcon(const std::filesystem::path& file) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(file.string()));
    // Falls back from the exact type's theme icon to the generic one, then to the style's plain
    // file icon.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull())
        icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    return icon;
}

} // namespace

std::unique_ptr<QMimeData> exportMimeData(const std::vector<std::filesystem::path>& files) {
    QList<QUrl> urls;
    urls.reserve(static_cast<qsizetype>(files.size()));
    for (const std::filesystem::path& file : files)
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    return data;
}

int exportIconOffset(std::size_t position) {
    // Positions 0 to 4 give 0, 5, 10, 15 and 20; position 7 gives 20 as well.
    return static_cast<int>(std::min(position, fannedIcons - 1)) * 5;
}

QPixmap exportDragPixmap(const std::vector<std::filesystem::path>& files) {
    if (files.empty())
        return {};
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // The empty case has to be gone by now, or size() - 1 would wrap around. Three files give a
    // fan of 10 and a picture of 50 × 40 before scaling.
    const int fan = exportIconOffset(files.size() - 1);
    QPixmap pixmap(QSize(dragIconSize + fan, dragIconSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    // Every icon from the fifth on lies in the same place, so only the last of those can be seen.
    const std::size_t shown = std::min(files.size(), fannedIcons);
    for (std::size_t i = 0; i < shown; ++i) {
        // With eight files the loop draws files 0 to 3, then file 7 at offset 20.
        const std::filesystem::path& file = i + 1 == shown ? files.back() : files[i];
        fileIcon(file).paint(&painter, QRect(exportIconOffset(i), 0, dragIconSize, dragIconSize));
    }
    return pixmap;
}

QString exportDragTitle(std::size_t count) {
    if (count == 1)
        return QStringLiteral("Drag file  \u2197");
    return QStringLiteral("Drag %1 files  \u2197").arg(count);
}

ExportDragButton::ExportDragButton() : QPushButton(nullptr) {
    setAutoDefault(false);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleDescription(QStringLiteral(
        "Drag these prepared copies into your file manager, an upload field, or another app."));
}

void ExportDragButton::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton || urls_.empty())
        return;
    auto* drag = new QDrag(this);
    // The drag takes ownership of the MIME data, hence the release.
    drag->setMimeData(exportMimeData(urls_).release());
    const QPixmap pixmap = exportDragPixmap(urls_);
    drag->setPixmap(pixmap);
    // The icons sit on the button's bottom-left corner and keep their place under the pointer.
    const QSize size = pixmap.deviceIndependentSize().toSize();
    // On a button 44 high, a press at (12, 30) lies at (12, 26) within the icons.
    const QPoint inside = event->position().toPoint() - QPoint(0, height() - dragIconSize);
    // A press outside the picture is moved to its nearest edge pixel.
    drag->setHotSpot(
        QPoint(std::clamp(inside.x(), 0, size.width() - 1), std::clamp(inside.y(), 0, size.height() - 1)));
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void ExportDragButton::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
}

void ExportDragButton::keyPressEvent(QKeyEvent* event) {
    // An ignored key travels on to the parent widget, so the popup's own key handling can still
    // see it.
    event->ignore();
}

FileResultsDragView::FileResultsDragView(QWidget* parent) {
    setParent(parent);
    setFlat(true);
    setFont(Theme::font(13, QFont::Medium));
    setCursor(Qt::OpenHandCursor);
    setUrls({});
}

void FileResultsDragView::setUrls(std::vector<std::filesystem::path> urls) {
    // Counted before the move, after which the vector's size is no longer to be relied on.
    const std::size_t count = urls.size();
    // The base setter isn't virtual: a call through an ExportDragButton pointer would change the
    // files and leave the title as it was.
    ExportDragButton::setUrls(std::move(urls));
    setText(exportDragTitle(count));
}

void FileResultsDragView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(Theme::font(13, QFont::Medium));
    painter.setPen(Theme::primary());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideMiddle, width()));
}

} // namespace Kilnhouse
