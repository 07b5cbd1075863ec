#pragma once

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QListView>
#include <QPersistentModelIndex>
#include <QScrollArea>
#include <QStyledItemDelegate>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "KilnhouseCore/Engine/OutputFormat.h"

class QLabel;
class QHBoxLayout;
class QVariantAnimation;

namespace KilnhouseCore {
enum class FileFamily : std::uint8_t;
}

namespace Kilnhouse {

// A shared symbol in a colour, drawn once and then taken from the pixmap cache.
QPixmap gallerySymbol(const QString& name, const QColor& colour, int px);

// What a tile shows for a format.
QString tileTitle(KilnhouseCore::OutputFormat format);
// "copy" for Original, ".jpg" for JPEG, "auto" where the source decides the extension.
QString tileExtensionLine(KilnhouseCore::OutputFormat format);
QString tileSymbol(KilnhouseCore::OutputFormat format);
QString tileAccessibleName(KilnhouseCore::OutputFormat format);

// One chip: what clicking it sets the gallery's chip to, its title and its symbol.
struct ChipInfo {
    QString value;
    QString title;
    QString symbol;
};
ChipInfo suggestedChipInfo();
ChipInfo chipInfo(KilnhouseCore::OutputFormat::Category category);

// A capsule that is either the chosen chip or not; clicking it only reports the click.
class ChipButton : public QAbstractButton {
    Q_OBJECT

  public:
    ChipButton(const ChipInfo& info, QWidget* parent = nullptr);
    ~ChipButton() override;

    const QString& value() const { return value_; }
    QString symbol() const { return symbol_; }
    // The change to and from chosen fades over a moment unless motion is reduced.
    void setChosen(bool chosen, bool animated);
    bool isChosen() const { return chosen_; }
    // The whole chip is drawn at this opacity; the row dims its chips during a search.
    void setOpacity(qreal opacity);
    qreal opacity() const { return opacity_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

  private:
    QFont labelFont() const;

    QString value_;
    QString symbol_;
    bool chosen_ = false;
    qreal opacity_ = 1;
    // 0 = not chosen, 1 = chosen; between the two while the change fades.
    qreal emphasis_ = 0;
    QVariantAnimation* fade_;
};

// The chips row: Suggested, then one chip per category with routes; it scrolls sideways without a bar.
class ChipRow : public QScrollArea {
    Q_OBJECT

  public:
    explicit ChipRow(QWidget* parent = nullptr);

    // Rebuilds the category chips only when the categories differ from the ones shown.
    void setCategories(const std::vector<KilnhouseCore::OutputFormat::Category>& categories);
    void setChosen(const QString& value, bool animated);
    // Dimmed and unresponsive while a search is typed.
    void setSearching(bool searching);
    std::vector<ChipButton*> chips() const;
    qreal opacity() const { return opacity_; }

  signals:
    void chipClicked(const QString& value);

  protected:
    void wheelEvent(QWheelEvent* event) override;

  private:
    ChipButton* addChip(const ChipInfo& info);

    QHBoxLayout* layout_;
    std::vector<KilnhouseCore::OutputFormat::Category> categories_;
    QString chosen_;
    qreal opacity_ = 1;
};

// The tiles the grid shows, one row per format, with their texts, tooltips and accessible names.
class FormatListModel : public QAbstractListModel {
    Q_OBJECT

  public:
    enum Role { formatRole = Qt::UserRole + 1, extensionRole, symbolRole };

    using QAbstractListModel::QAbstractListModel;

    // Resets the list only when the formats differ; the tooltips follow the family either way.
    void setFormats(std::vector<KilnhouseCore::OutputFormat> formats,
                    std::optional<KilnhouseCore::FileFamily> family);
    const std::vector<KilnhouseCore::OutputFormat>& formats() const { return formats_; }
    // The row of a format, or -1.
    int row(KilnhouseCore::OutputFormat format) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    std::vector<KilnhouseCore::OutputFormat> formats_;
    std::optional<KilnhouseCore::FileFamily> family_;
};

// The feedback every tile gives under the pointer: a slight brightening while hovered, darkening and a
// small shrink while pressed. Knows nothing of formats.
struct TileStyle {
    static constexpr qreal hoverBrightness = 0.03;
    static constexpr qreal pressBrightness = -0.06;
    static constexpr qreal pressScale = 0.98;
    static constexpr int pressMilliseconds = 100;

    // Brightness added to the tile; `pressed` runs from 0 to 1 while the press animates.
    static qreal brightness(qreal pressed, bool hovering);
    static qreal scale(qreal pressed, bool reduceMotion);
};

// Paints one tile: symbol, title and extension in a rounded rectangle, outlined when chosen.
class TileDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    static constexpr int minimumHeight = 42;
    static constexpr int sidePadding = 9;
    static constexpr qreal cornerRadius = 10;
    // Half the gap between tiles: each cell paints its tile this far inside its edges.
    static constexpr int inset = 3;

    using QStyledItemDelegate::QStyledItemDelegate;

    // The press state of the tile being pressed, read at each paint.
    void setPress(const QPersistentModelIndex& index, qreal amount);
    void setCellSize(QSize size) { cell_ = size; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  private:
    QPersistentModelIndex pressed_;
    qreal pressAmount_ = 0;
    QSize cell_{118 + 2 * inset, minimumHeight + 2 * inset};
};

// The grid of tiles: as many columns of 112 to 160 points as fit, tiles chosen by click, and the keys
// the gallery handles while the grid has focus. The chosen tile is the view's selected item, so
// assistive technology reads it as selected.
class FormatGrid : public QListView {
    Q_OBJECT

  public:
    static constexpr int minimumColumn = 112;
    static constexpr int maximumColumn = 160;
    static constexpr int spacing = 6;

    explicit FormatGrid(QWidget* parent = nullptr);

    std::function<void(std::int64_t index)> onChoose;
    std::function<void(int key)> onArrow;
    std::function<void(const QString& text)> onType;

    // Marks the chosen format's tile, or none when it is not shown.
    void showChosen(int row);
    void setEmptyText(const QString& text);
    QLabel* emptyLabel() const { return empty_; }
    int columns() const { return columns_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;

  private:
    void layoutColumns();
    void animatePress(bool down);

    TileDelegate* delegate_;
    QLabel* empty_;
    QVariantAnimation* press_;
    QPersistentModelIndex pressed_;
    bool pressInside_ = false;
    int columns_ = 1;
    int laidOutWidth_ = -1;
    int centring_ = 0;
};

} // namespace Kilnhouse
