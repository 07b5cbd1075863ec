#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

#include "KilnhouseCore/Engine/OutputFormat.h"

class QLabel;
class QLineEdit;
class QListView;

namespace KilnhouseCore {
enum class FileFamily : std::uint8_t;
}

namespace Kilnhouse {

class KilnModel;
class ChipRow;
class FormatGrid;
class FormatListModel;
class SearchCapsule;

// Which tiles and chips the gallery shows for its inputs and view state. Pure, so every rule can be
// checked without widgets; recomputed on each use, which costs a walk over at most 147 formats.
struct FormatFilter {
    using Format = KilnhouseCore::OutputFormat;
    using Category = Format::Category;
    enum class Arrow { left, right, up, down };

    static inline const QString suggestedChip = QStringLiteral("Suggested");
    // The Suggested list stops taking routes at this length.
    static constexpr std::size_t suggestedLength = 8;
    // Where a chosen format missing from the Suggested list is put.
    static constexpr std::size_t chosenPosition = 1;
    // Up and down step through the list by this many positions, whatever the grid's columns.
    static constexpr std::ptrdiff_t rowStep = 4;

    std::vector<Format> routes;
    std::vector<Format> suggested;
    QString chip = suggestedChip;
    QString query;
    std::int64_t selection = 0;

    // The categories that get a chip, in catalog order; the Suggested chip is not among them.
    std::vector<Category> categories() const;
    // The tiles, in display order.
    std::vector<Format> visible() const;
    // The query without blanks and tabs at either end, lower-cased.
    QString searchTerm() const;
    // The selection after an arrow key; none when no tile is shown.
    std::optional<std::int64_t> moved(Arrow arrow) const;
    // The chip to keep once the routes are these: a category chip whose category lost its last route
    // falls back to Suggested.
    QString chipFor(const std::vector<Category>& shown) const;

    // "Search 24 formats": Original counts as a format.
    static QString placeholder(std::size_t routeCount);
    // What the grid says when it shows no tile.
    static QString emptyText(const QString& query);
    // The note line: the model's note while Original is chosen, else the chosen format's explanation.
    static QString note(std::int64_t selection, std::optional<KilnhouseCore::FileFamily> family,
                        const std::optional<QString>& routeNote);
    // Whether a key press in the grid starts a search: letters and digits, typed without shortcuts.
    static bool startsSearch(const QString& text, Qt::KeyboardModifiers modifiers);
};

// The format chooser of the popup: caption and search field, category chips, a short grid of format
// tiles and a note on the chosen format. It reads the model's routes, suggestions, family and note and
// writes only the chosen format; the chip, the search text and the focus are its own view state. Return
// and Escape always pass through to the popup.
class FormatGallery : public QWidget {
    Q_OBJECT

  public:
    explicit FormatGallery(KilnModel& model, QWidget* parent = nullptr);
    ~FormatGallery() override;

    // Gives the grid the keyboard focus, so the arrow keys work at once.
    void focusGrid();

    QString chip() const { return chip_; }
    QString query() const;
    void setChip(const QString& chip);
    // The rules in force right now, over the model's current values.
    FormatFilter filter() const;

    QLineEdit* searchField() const;
    QListView* grid() const;
    QLabel* noteLabel() const { return note_; }
    QLabel* emptyLabel() const;
    ChipRow* chipRow() const { return chips_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void routesChanged();
    void showTiles();
    void showChips();
    void showNote();
    void showSearchState();
    void move(FormatFilter::Arrow arrow);
    void typeToSearch(const QString& text);
    void choose(std::int64_t index);
    void applyColours();

    KilnModel& model_;
    QString chip_ = FormatFilter::suggestedChip;
    SearchCapsule* search_;
    QLabel* caption_;
    ChipRow* chips_;
    FormatListModel* tiles_;
    FormatGrid* grid_;
    QLabel* noteIcon_;
    QLabel* note_;
};

} // namespace Kilnhouse
