/*
 * Shows the formats the current files can become as a searchable grid of tiles, with category
 * chips above and a note below. The rules sit in FormatFilter, which works from plain values and
 * touches no widget; FormatGallery builds one from the model, the chip and the search text
 * whenever it needs an answer. Clicks and arrow keys write the format index to the model, and the
 * model's signals bring the change back to the tiles and the note. The chosen chip is the
 * gallery's own state, while the query lives in the search field.
 */
#include "Kilnhouse/Popup/FormatGallery.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Popup/FormatTiles.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Kit/QtText.h"

namespace Kilnhouse {

using KilnhouseCore::FileFamily;
using Format = FormatFilter::Format;
using Category = FormatFilter::Category;

namespace {

bool holds(const std::vector<Format>& list, Format format) {
    return std::find(list.begin(), list.end(), format) != list.end();
}

// Blanks and tabs, not line breaks.
bool isBlank(QChar c) {
    // The space separator category also covers the no-break space, which pasted text may hold.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

std::int64_t positionOf(Format format) {
    return static_cast<std::int64_t>(format.index());
}

void setColour(QWidget* widget, QPalette::ColorRole role, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(role, colour);
    widget->setPalette(palette);
}

} // namespace

// --- The rules ---

std::vector<Category> FormatFilter::categories() const {
    const auto& all = Format::CategoryInfo::allCases();
    // One flag for each category, so repeated categories collapse and the result follows allCases
    // rather than the order of the routes. Routes of the third, first and third category give the
    // first, then the third.
    std::array<bool, std::tuple_size_v<std::decay_t<decltype(all)>>> routed{};
    for (Format route : routes) {
        // The position found is used as an array index, so this relies on allCases listing the
        // category of every route.
        const auto found = std::find(all.begin(), all.end(), route.category());
        routed[static_cast<std::size_t>(found - all.begin())] = true;
    }
    std::vector<Category> result;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (routed[i])
            result.push_back(all[i]);
    return result;
}

// Trims the ends and lowers the case but keeps blanks inside: "  Web P " becomes "web p".
QString FormatFilter::searchTerm() const {
    qsizetype begin = 0;
    qsizetype end = query.size();
    while (begin < end && isBlank(query[begin]))
        ++begin;
    while (end > begin && isBlank(query[end - 1]))
        --end;
    return query.mid(begin, end - begin).toLower();
}

// Three sources in order of precedence: a search term looks through all routes whatever the chip,
// a category chip lists its routes, and the suggested chip builds a mixed list. A query of nothing
// but blanks has an empty term and falls through to the chip.
std::vector<Format> FormatFilter::visible() const {
    std::vector<Format> list;
    if (const QString term = searchTerm(); !term.isEmpty()) {
        const auto matches = [&](Format format) {
            return qtText(format.title()).toLower().contains(term) ||
                   qtText(format.fileExtension()).toLower().contains(term) ||
                   qtText(format.rawValue()).toLower().contains(term);
        };
        // Original isn't taken from the routes, so a search has to test it on its own; when it
        // matches it comes first.
        if (matches(Format::original))
            list.push_back(Format::original);
        for (Format route : routes)
            if (matches(route))
                list.push_back(route);
        return list;
    }
    if (chip != suggestedChip) {
        for (Format route : routes)
            if (qtText(Format::CategoryInfo::rawValue(route.category())) == chip)
                list.push_back(route);
        return list;
    }
    list.reserve(suggestedLength + suggested.size() + 1);
    list.push_back(Format::original);
    list.insert(list.end(), suggested.begin(), suggested.end());
    // Suggestions go in whole, even beyond suggestedLength; that limit stops only the filler taken
    // from the remaining routes. The check against the list keeps a suggested route from appearing
    // twice.
    for (Format route : routes) {
        // Code and encodings are never filler: they are offered when suggested or searched for.
        if (list.size() >= suggestedLength || holds(list, route) || route.category() == Category::code)
            continue;
        list.push_back(route);
    }
    // The current choice must stay visible, so it is put in even when the list is full, which then
    // runs one past suggestedLength. Searches and category chips don't do this, so there the
    // chosen format may be absent.
    const Format chosen = Format::at(selection);
    if (chosen != Format::original && !holds(list, chosen))
        list.insert(list.begin() + chosenPosition, chosen);
    return list;
}

std::optional<std::int64_t> FormatFilter::moved(Arrow arrow) const {
    const std::vector<Format> list = visible();
    if (list.empty())
        return std::nullopt;
    const auto found = std::find(list.begin(), list.end(), Format::at(selection));
    // A selection that isn't in the list counts as position 0, so a right arrow then goes to the
    // second tile.
    const std::ptrdiff_t position = found == list.end() ? 0 : found - list.begin();
    // Starts out as the step for the down arrow, which is why that case changes nothing.
    std::ptrdiff_t step = rowStep;
    switch (arrow) {
    case Arrow::left:
        step = -1;
        break;
    case Arrow::right:
        step = 1;
        break;
    case Arrow::up:
        step = -rowStep;
        break;
    case Arrow::down:
        break;
    }
    const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(list.size()) - 1;
    // Steps stop at the ends instead of wrapping: in a list of seven, right from position 6 stays
    // at 6, and a down step that overshoots lands on 6 too.
    return positionOf(list[static_cast<std::size_t>(std::clamp(position + step, std::ptrdiff_t{0}, last))]);
}

// Keeps the chip while its category is still offered and otherwise returns to the suggested one,
// which has no category and is valid for whatever routes there are.
QString FormatFilter::chipFor(const std::vector<Category>& shown) const {
    if (chip == suggestedChip)
        return chip;
    for (Category category : shown)
        if (qtText(Format::CategoryInfo::rawValue(category)) == chip)
            return chip;
    return suggestedChip;
}

QString FormatFilter::placeholder(std::size_t routeCount) {
    // The extra one is Original, which is offered beside the routes: 11 routes read as "Search 12
    // formats". QLocale adds the digit grouping of the user's locale.
    return QStringLiteral("Search ") + QLocale().toString(static_cast<qulonglong>(routeCount) + 1) +
           QStringLiteral(" formats");
}

QString FormatFilter::emptyText(const QString& query) {
    // Without a query the chip's category or the files are what left the list empty, so the text
    // speaks of those.
    if (query.isEmpty())
        return QStringLiteral("Nothing here for these files.");
    return QStringLiteral("No format matches \u201C") + query + QStringLiteral("\u201D.");
}

QString FormatFilter::note(std::int64_t selection, std::optional<FileFamily> family,
                           const std::optional<QString>& routeNote) {
    const Format chosen = Format::at(selection);
    // The note about the routes replaces the format's own description only while Original is
    // chosen.
    if (chosen == Format::original && routeNote)
        return *routeNote;
    return QString::fromStdString(chosen.detail(family));
}

bool FormatFilter::startsSearch(const QString& typed, Qt::KeyboardModifiers modifiers) {
    // A press with Ctrl, Alt or Meta is a shortcut, not typing.
    if (typed.isEmpty() || (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return false;
    // Shift isn't refused above, so a capital letter starts a search. Blanks, punctuation and
    // control characters such as Return don't, which leaves those keys to the grid. Marks are
    // accepted so that a letter typed with a combining accent counts.
    return std::all_of(typed.begin(), typed.end(),
                       [](QChar c) { return c.isLetterOrNumber() || c.isMark(); });
}

// --- The search capsule ---

namespace {

// A symbol that acts as a button without a bezel and never takes the focus.
class ClearButton : public QAbstractButton {
  public:
    ClearButton(QString symbol, QWidget* parent) : QAbstractButton(parent), symbol_(std::move(symbol)) {
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(14, 14);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // A 12 px symbol at (1, 1) leaves a margin of one pixel in the 14 px button.
        painter.drawPixmap(QPoint(1, 1), gallerySymbol(symbol_, Theme::tertiary(), 12));
    }

  private:
    QString symbol_;
};

} // namespace

// The search field in its capsule, outlined in the accent colour while it has the focus.
class SearchCapsule : public QWidget {
  public:
    explicit SearchCapsule(QWidget* parent)
        : QWidget(parent), icon_(new QLabel(this)), field_(new QLineEdit(this)),
          clear_(new ClearButton(QStringLiteral("xmark.circle.fill"), this)) {
        setFixedSize(190, 26);
        field_->setFrame(false);
        field_->setFont(Theme::font(12));
        field_->setAccessibleName(QStringLiteral("Search formats"));
        field_->setAttribute(Qt::WA_MacShowFocusRect, false);
        // Focus events go to the field, not to the capsule around it, yet the capsule draws the
        // outline; the filter tells it when to repaint.
        field_->installEventFilter(this);
        clear_->setAccessibleName(QStringLiteral("Clear search"));
        clear_->hide();
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(9, 0, 9, 0);
        layout->setSpacing(5);
        layout->addWidget(icon_, 0, Qt::AlignVCenter);
        layout->addWidget(field_, 1, Qt::AlignVCenter);
        layout->addWidget(clear_, 0, Qt::AlignVCenter);
        // Clearing the field emits textChanged, through which the gallery refreshes the tiles and
        // hides this button again.
        connect(clear_, &QAbstractButton::clicked, field_, &QLineEdit::clear);
        applyColours();
    }

    QLineEdit* field() const { return field_; }
    void setClearShown(bool shown) { clear_->setVisible(shown); }

    void applyColours() {
        // The symbol is a pixmap with its colour already in it, so a theme change needs a new one.
        icon_->setPixmap(gallerySymbol(QStringLiteral("magnifyingglass"), Theme::secondary(), 12));
        QPalette palette = field_->palette();
        // A transparent base lets the capsule's rounded fill show through the field.
        palette.setColor(QPalette::Base, Qt::transparent);
        palette.setColor(QPalette::Text, Theme::primary());
        field_->setPalette(palette);
        update();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == field_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
            update();
        // Handing the event on keeps it alive: the field still has to act on its own focus change.
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = Theme::quaternary();
        fill.setAlphaF(fill.alphaF() * 0.5f);
        // A one-pixel pen is centred on its path, so the half-pixel inset keeps the outline within
        // the widget and on whole pixels: 190 × 26 becomes 189 × 25, with a corner radius of 12.5.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(field_->hasFocus() ? QPen(Theme::accent(0.6), 1) : Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }

  private:
    QLabel* icon_;
    QLineEdit* field_;
    ClearButton* clear_;
};

// --- The gallery ---

FormatGallery::FormatGallery(KilnModel& model, QWidget* parent)
    : QWidget(parent), model_(model), search_(new SearchCapsule(this)),
      caption_(new QLabel(QStringLiteral("CONVERT TO"), this)), chips_(new ChipRow(this)),
      tiles_(new FormatListModel(this)), grid_(new FormatGrid(this)), noteIcon_(new QLabel(this)),
      note_(new QLabel(this)) {
    QFont captionFont = Theme::font(10, QFont::DemiBold);
    captionFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    caption_->setFont(captionFont);

    grid_->setModel(tiles_);

    note_->setFont(Theme::font(11));
    note_->setWordWrap(true);
    note_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Plain text keeps characters such as "<" in a note from being read as markup.
    note_->setTextFormat(Qt::PlainText);
    noteIcon_->setFixedSize(13, 15);
    noteIcon_->setAlignment(Qt::AlignCenter);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(caption_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(search_, 0, Qt::AlignVCenter);

    auto* noteRow = new QWidget(this);
    noteRow->setMinimumHeight(28);
    auto* noteLayout = new QHBoxLayout(noteRow);
    noteLayout->setContentsMargins(0, 0, 0, 0);
    noteLayout->setSpacing(6);
    noteLayout->addWidget(noteIcon_, 0, Qt::AlignTop);
    noteLayout->addWidget(note_, 1, Qt::AlignTop);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addLayout(header);
    layout->addWidget(chips_);
    layout->addWidget(grid_);
    layout->addWidget(noteRow);

    // The grid only reports what the user did; selection, movement and search are decided here, so
    // a click and an arrow key end in the same `choose`.
    grid_->onChoose = [this](std::int64_t index) { choose(index); };
    grid_->onArrow = [this](int key) {
        switch (key) {
        case Qt::Key_Left:
            return move(FormatFilter::Arrow::left);
        case Qt::Key_Right:
            return move(FormatFilter::Arrow::right);
        case Qt::Key_Up:
            return move(FormatFilter::Arrow::up);
        default:
            return move(FormatFilter::Arrow::down);
        }
    };
    grid_->onType = [this](const QString& typed) { typeToSearch(typed); };
    connect(chips_, &ChipRow::chipClicked, this, &FormatGallery::setChip);
    // Runs for typing, for the clear button and for text set by `typeToSearch`, so none of them
    // refreshes the tiles itself.
    connect(search_->field(), &QLineEdit::textChanged, this, [this] {
        showTiles();
        showSearchState();
    });

    // New routes can invalidate the chip, the chip row and the count in the placeholder, so they
    // get the full refresh; the signals below touch only the tiles and the note, or the note
    // alone.
    connect(&model_, &KilnModel::routesChanged, this, &FormatGallery::routesChanged);
    connect(&model_, &KilnModel::sourcesChanged, this, [this] {
        showTiles();
        showNote();
    });
    connect(&model_, &KilnModel::inspectingChanged, this, &FormatGallery::showNote);
    connect(&model_, &KilnModel::formatIndexChanged, this, [this] {
        showTiles();
        showNote();
    });

    // The signals tell only of later changes, so the present state has to be shown once by hand.
    applyColours();
    showChips();
    showTiles();
    showSearchState();
    showNote();
}

FormatGallery::~FormatGallery() = default;

QString FormatGallery::query() const {
    return search_->field()->text();
}

QLineEdit* FormatGallery::searchField() const {
    return search_->field();
}

QListView* FormatGallery::grid() const {
    return grid_;
}

QLabel* FormatGallery::emptyLabel() const {
    return grid_->emptyLabel();
}

FormatFilter FormatGallery::filter() const {
    // Put together afresh at each call, so the answer fits the state of that moment. A caller that
    // changes the chip or the selection afterwards needs a new one.
    return FormatFilter{model_.routes(), model_.suggested(), chip_, query(), model_.formatIndex()};
}

void FormatGallery::focusGrid() {
    grid_->setFocus(Qt::OtherFocusReason);
}

void FormatGallery::setChip(const QString& chip) {
    chip_ = chip;
    // The click fades to the new chip unless reduced motion is asked for. During a search the chip
    // is remembered, but the tiles go on following the search term.
    chips_->setChosen(chip_, !Theme::reduceMotion());
    showTiles();
}

void FormatGallery::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, as when a minimised window returns; the
    // focus then stays where the user left it. When the program shows the gallery, the grid takes
    // it so that arrows and typing work at once.
    if (!event->spontaneous())
        focusGrid();
}

void FormatGallery::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Palettes set on the labels and symbols drawn as pixmaps don't follow the theme by
    // themselves. The colours set here raise PaletteChange on the children, which isn't one of the
    // types tested, so this doesn't call itself again.
    if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::StyleChange)
        applyColours();
}

void FormatGallery::applyColours() {
    setColour(caption_, QPalette::WindowText, Theme::secondary());
    setColour(note_, QPalette::WindowText, Theme::secondary());
    noteIcon_->setPixmap(gallerySymbol(QStringLiteral("info.circle"), Theme::tertiary(), 12));
    setColour(grid_->emptyLabel(), QPalette::WindowText, Theme::secondary());
    search_->applyColours();
    update();
}

void FormatGallery::routesChanged() {
    const FormatFilter rules = filter();
    // The chip falls back at once, without the fade a click gets.
    if (QString kept = rules.chipFor(rules.categories()); kept != chip_) {
        chip_ = kept;
        chips_->setChosen(chip_, false);
    }
    showChips();
    showTiles();
    showSearchState();
    showNote();
}

void FormatGallery::showChips() {
    chips_->setCategories(filter().categories());
    chips_->setChosen(chip_, false);
}

void FormatGallery::showTiles() {
    const FormatFilter rules = filter();
    // The list goes in before the row is looked up, since a row number is valid only for the list
    // it was taken from.
    tiles_->setFormats(rules.visible(), model_.family());
    grid_->showChosen(tiles_->row(Format::at(rules.selection)));
    // An empty string stands for "there are tiles", so the message from an earlier empty result
    // goes away.
    grid_->setEmptyText(tiles_->rowCount() == 0 ? FormatFilter::emptyText(rules.query) : QString());
}

void FormatGallery::showSearchState() {
    const bool searching = !query().isEmpty();
    chips_->setSearching(searching);
    search_->setClearShown(searching);
    search_->field()->setPlaceholderText(FormatFilter::placeholder(model_.routes().size()));
}

void FormatGallery::showNote() {
    const std::optional<std::string> routeNote = model_.routeNote();
    note_->setText(
        FormatFilter::note(model_.formatIndex(), model_.family(),
                           routeNote ? std::optional(QString::fromStdString(*routeNote)) : std::nullopt));
}

void FormatGallery::move(FormatFilter::Arrow arrow) {
    const std::optional<std::int64_t> next = filter().moved(arrow);
    // No next format means the list is empty, as after a search without a match; the selection
    // then stays as it is.
    if (!next)
        return;
    choose(*next);
    // Looked up after choosing because the list may have shifted: a format shown only because it
    // was the choice drops out of the suggested list once another is chosen.
    if (const int row = tiles_->row(Format::at(*next)); row >= 0)
        grid_->scrollTo(tiles_->index(row));
}

void FormatGallery::typeToSearch(const QString& typed) {
    QLineEdit* field = search_->field();
    // The letter that began the search was pressed in the grid, so it is added to the field by
    // hand; moving the focus sends the following keys straight there. Text already in the field is
    // kept, so "we" and a typed "b" give "web".
    field->setText(field->text() + typed);
    field->setFocus(Qt::OtherFocusReason);
}

void FormatGallery::choose(std::int64_t index) {
    // Nothing is redrawn here: formatIndexChanged does that, so a format chosen elsewhere shows up
    // in the same way.
    model_.setFormatIndex(index);
}

} // namespace Kilnhouse
