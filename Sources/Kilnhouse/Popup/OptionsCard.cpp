/*
 * Builds the card of batch options and keeps its controls in step with the model. A click, slider
 * move or edit writes one model field, the model's change signals lead back to showModel, and that
 * refreshes all rows from the model, so the card holds almost no state of its own. The free
 * functions derive the texts, limits and row visibility that showModel displays. The Pixels field
 * is the exception to direct writing: its text stays pending until Return or loss of focus, and
 * shownPixels_ remembers which size it last displayed.
 */
#include "Kilnhouse/Popup/OptionsCard.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Kilnhouse/Kit/PillPicker.h"
#include "Kilnhouse/Kit/Symbols.h"
#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Popup/StatusMessage.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Kilnhouse/Kit/QtText.h"

namespace Kilnhouse {

using KilnhouseCore::FileFamily;
using KilnhouseCore::OutputFormat;

namespace {

// The longest edge the Resize switch starts with when turned on. A stored size of 0 means no
// resizing, so switching on needs some nonzero value.
constexpr std::int64_t switchedOnPixels = 1280;

// The enumerator's position is the index into rows_ and into the array from visibleOptions. A new
// Option therefore also needs optionCount raised, or its slot lies past the end of both arrays.
std::size_t slot(Option option) {
    return static_cast<std::size_t>(option);
}

// One line of the card: symbol, title, optional detail and the control, with a divider under the
// title column unless it is the last row.
class OptionRow : public QWidget {
  public:
    OptionRow(const QString& symbol, const QString& title, QWidget* control, bool last)
        : symbol_(symbol), title_(new PopupLabel(title)), detail_(new PopupLabel), last_(last) {
        auto* row = new QHBoxLayout(this);
        // A row that is not last gives up one pixel at the bottom for the divider, and the minimum
        // height grows from 38 to 39 to match, so the content area is equally high in each row.
        row->setContentsMargins(12, 0, 12, last ? 0 : 1);
        row->setSpacing(10);
        auto* icon = new QLabel;
        icon->setFixedWidth(18);
        icon->setAlignment(Qt::AlignCenter);
        icon_ = icon;
        row->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        title_->setFont(Theme::font(12));
        title_->setElideMode(Qt::ElideRight);
        texts->addWidget(title_);
        detail_->setFont(Theme::font(10));
        detail_->setTone(PopupLabel::Tone::secondary);
        detail_->setElideMode(Qt::ElideRight);
        detail_->hide();
        texts->addWidget(detail_);
        row->addLayout(texts, 1);
        row->addSpacing(8);
        row->addWidget(control);
        setMinimumHeight(38 + (last ? 0 : 1));
        showSymbol();
    }

    void setTitle(const QString& title) { title_->setText(title); }
    QString title() const { return title_->text(); }
    // An empty detail hides its label, so the title alone is centred in the row instead of sharing
    // the height with a blank line.
    void setDetail(const QString& detail) {
        detail_->setText(detail);
        detail_->setVisible(!detail.isEmpty());
    }
    // Asks isHidden rather than isVisible, because isVisible is also false whenever a parent is
    // off screen, and the detail would then read as empty.
    QString detail() const { return detail_->isHidden() ? QString() : detail_->text(); }
    bool last() const { return last_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (last_)
            return;
        QPainter painter(this);
        // The divider starts at 40, where the title column begins: 12 margin, 18 symbol and 10
        // spacing. Changing one of those three in the constructor means changing this number too.
        painter.fillRect(QRect(40, height() - 1, width() - 40, 1), Theme::primary(0.1));
    }
    void changeEvent(QEvent* event) override {
        // The symbol is a finished pixmap with its colour painted in, so it does not follow the
        // widget's state by itself. It has to be drawn again when the row is enabled or disabled,
        // which also happens through the card, and when the palette changes.
        if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange)
            showSymbol();
        QWidget::changeEvent(event);
    }

  private:
    void showSymbol() {
        icon_->setPixmap(Symbols::pixmap(symbol_, isEnabled() ? Theme::secondary() : Theme::tertiary(), 13));
    }

    QString symbol_;
    QLabel* icon_ = nullptr;
    PopupLabel* title_;
    PopupLabel* detail_;
    bool last_;
};

QLineEdit* textField(int width, const QString& placeholder, const QString& accessibleName) {
    auto* field = new QLineEdit;
    field->setFixedWidth(width);
    field->setFont(Theme::font(12));
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(accessibleName);
    return field;
}

// The cast is unchecked, so callers must test the event type first; KeyPress and ShortcutOverride
// both carry a QKeyEvent. Enter on the number pad arrives with KeypadModifier, which is masked
// out, while Shift, Ctrl or another modifier makes the answer false.
bool isReturn(const QEvent* event) {
    const auto* key = static_cast<const QKeyEvent*>(event);
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
           (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

} // namespace

// --- Derived texts and rules ---

QString pagePixelSize(std::int64_t dpi) {
    // Letter is 8.5 × 11 inches, so 150 dpi gives 1275 × 1650. Only the width can end in a half,
    // which rounds up: 75 dpi gives 637.5, shown as 638.
    const auto width = static_cast<std::int64_t>(std::llround(static_cast<double>(dpi) * 8.5));
    return QStringLiteral("A Letter page becomes %1 \u00d7 %2 px").arg(width).arg(dpi * 11);
}

QString frameRateDetail(std::int64_t frames, std::int64_t rate) {
    const QString count =
        QStringLiteral("%1 frame%2").arg(frames).arg(frames == 1 ? QString() : QStringLiteral("s"));
    // The model offers only positive rates; anything else has no duration to show.
    if (rate <= 0)
        return count;
    const double seconds = static_cast<double>(frames) / static_cast<double>(rate);
    // Very long durations show the count alone, which keeps the llround below well inside the
    // range of a 64-bit integer.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.0e15)
        return count;
    QString duration;
    // Under ten seconds the exact value decides and one decimal is kept: 45 frames at 10 fps give
    // "4.5 s". From there on the rounded t picks the unit, so 1430 frames at 24 fps, or 59.58 s,
    // become "1:00 min" and not "60 s". 3661 s read "1:01:01 h".
    const std::int64_t t = std::llround(seconds);
    if (seconds < 10)
        duration = QString::asprintf("%.1f s", seconds);
    else if (t > 3599)
        duration = QString::asprintf("%lld:%02lld:%02lld h", static_cast<long long>(t / 3600),
                                     static_cast<long long>((t / 60) % 60), static_cast<long long>(t % 60));
    else if (t > 59)
        duration = QString::asprintf("%lld:%02lld min", static_cast<long long>(t / 60),
                                     static_cast<long long>(t % 60));
    else
        duration = QStringLiteral("%1 s").arg(t);
    return count + QStringLiteral(" \u00b7 ") + duration;
}

QString combineLabel(OutputFormat format, std::optional<FileFamily> family) {
    // The format is tested before the family, so images going into a PDF are labelled as a PDF and
    // not as a slideshow. A missing family equals no value and ends at the general label.
    if (format == OutputFormat::pdf || format == OutputFormat::searchablePDF)
        return QStringLiteral("Combine into one PDF");
    if (family == FileFamily::image)
        return QStringLiteral("One slideshow, in this order");
    return QStringLiteral("Join into one file");
}

double roundedQuality(double position) {
    if (!std::isfinite(position))
        return 0.9;
    // Rounds to the nearest twentieth, then clamps: 0.873 × 20 is 17.46, which rounds to 17 and
    // gives 0.85. A position of 0 would round to 0 and is lifted to 0.1.
    return std::clamp(std::round(position * 20) / 20, 0.1, 1.0);
}

std::optional<std::int64_t> pixelsFromText(const QString& text, const QLocale& locale) {
    QLocale reading = locale;
    // Group separators are refused, so "1,280" in an English locale gives no value instead of a
    // guess. Empty text fails the conversion as well, while 0 is accepted and stands for no
    // resizing.
    reading.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    bool ok = false;
    const qlonglong value = reading.toLongLong(text.trimmed(), &ok);
    if (!ok || value < 0 || value > maximumPixels)
        return std::nullopt;
    return value;
}

// A format not listed here falls to the default and has no quality row, so a new lossy format must
// be added to this list for its slider to appear.
bool showsQuality(OutputFormat format) {
    switch (format) {
    case OutputFormat::jpeg:
    case OutputFormat::heic:
    case OutputFormat::avif:
    case OutputFormat::jpeg2000:
    case OutputFormat::webp:
    case OutputFormat::mp3:
    case OutputFormat::m4a:
    case OutputFormat::ogg:
    case OutputFormat::opus:
    case OutputFormat::aac:
    case OutputFormat::wma:
    case OutputFormat::mp4:
    case OutputFormat::hevc:
    case OutputFormat::mov:
    case OutputFormat::m4v:
    case OutputFormat::webm:
    case OutputFormat::avi:
        return true;
    default:
        return false;
    }
}

std::array<bool, optionCount> visibleOptions(const KilnModel& model) {
    const OutputFormat format = model.format();
    std::array<bool, optionCount> shown{};
    // Resize and Resolution exclude each other through rendersPages: rendered pages get their size
    // from the DPI, everything else from the longest edge.
    shown[slot(Option::resize)] = model.canResize() && !model.rendersPages();
    shown[slot(Option::resolution)] = model.rendersPages();
    shown[slot(Option::pages)] = model.hasPages() && format != OutputFormat::original;
    shown[slot(Option::frameRate)] = model.picksFrameRate();
    shown[slot(Option::quality)] = showsQuality(format);
    shown[slot(Option::combine)] = model.canCombine();
    shown[slot(Option::name)] = true;
    shown[slot(Option::zip)] = true;
    return shown;
}

// --- MiniSwitch ---

MiniSwitch::MiniSwitch(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setAccessibleName(label);
    // Reachable with Tab, but a click does not move the keyboard focus to the switch.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void MiniSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.4);
    // The half-pixel inset keeps the one-pixel outline inside the widget. At 26 × 15 the track is
    // 25 × 14 and the knob 11 wide, with its left edge at 2 when off and at 13 when on.
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = track.height() / 2;
    painter.setPen(hasFocus() ? QPen(Theme::accent(0.7), 1.5) : QPen(Theme::primary(0.12), 1));
    painter.setBrush(isChecked() ? Theme::accent() : Theme::primary(0.12));
    painter.drawRoundedRect(track, radius, radius);
    const qreal knob = track.height() - 3;
    const qreal x = isChecked() ? track.right() - 1.5 - knob : track.left() + 1.5;
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 1.5, knob, knob));
}

// --- OptionsCard ---

OptionsCard::OptionsCard(KilnModel& model, QWidget* parent)
    : Card(parent), model_(model), pixels_(textField(64, {}, QStringLiteral("Longest edge in pixels"))),
      pixelsUnit_(new PopupLabel(QStringLiteral("px"))), resize_(new MiniSwitch(QStringLiteral("Resize"))),
      resolution_(new PillPicker), pages_(textField(170, QStringLiteral("All pages \u00b7 e.g. 1-3, 5"),
                                                    QStringLiteral("Pages to convert"))),
      frameRate_(new PillPicker), quality_(new QSlider(Qt::Horizontal)), qualityPercent_(new PopupLabel),
      combine_(new MiniSwitch({})),
      name_(textField(170, QStringLiteral("Keep names, or a prefix"), QStringLiteral("Rename prefix"))),
      zip_(new MiniSwitch(QStringLiteral("Bundle into a ZIP"))) {
    setFont(Theme::font(12));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Resize: the Pixels field only while a size is set, then the switch.
    auto* resizeControls = new QWidget;
    auto* resizeLayout = new QHBoxLayout(resizeControls);
    resizeLayout->setContentsMargins(0, 0, 0, 0);
    resizeLayout->setSpacing(6);
    pixels_->setAlignment(Qt::AlignRight);
    // Negative or huge sizes never reach the engine: the field takes 0 to 8192 only.
    pixels_->setValidator(new QIntValidator(0, static_cast<int>(maximumPixels), pixels_));
    pixels_->installEventFilter(this);
    resizeLayout->addWidget(pixels_);
    pixelsUnit_->setFont(Theme::font(12));
    pixelsUnit_->setTone(PopupLabel::Tone::secondary);
    pixelsUnit_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    resizeLayout->addWidget(pixelsUnit_);
    resizeLayout->addWidget(resize_);
    addRow(Option::resize, QStringLiteral("arrow.up.left.and.arrow.down.right"), QStringLiteral("Resize"),
           resizeControls);

    std::vector<std::pair<std::int64_t, QString>> resolutions;
    for (std::int64_t dpi : KilnSettings::resolutions)
        resolutions.emplace_back(dpi, QString::number(dpi));
    resolution_->setOptions(std::move(resolutions), QStringLiteral("DPI"));
    addRow(Option::resolution, QStringLiteral("viewfinder"), QStringLiteral("Resolution"), resolution_);

    addRow(Option::pages, QStringLiteral("doc.on.doc"), QStringLiteral("Pages"), pages_);

    std::vector<std::pair<std::int64_t, QString>> rates;
    for (std::int64_t rate : KilnSettings::frameRates)
        rates.emplace_back(rate, QString::number(rate));
    frameRate_->setOptions(std::move(rates), QStringLiteral("fps"));
    addRow(Option::frameRate, QStringLiteral("film"), QStringLiteral("Frame rate"), frameRate_);

    auto* qualityControls = new QWidget;
    auto* qualityLayout = new QHBoxLayout(qualityControls);
    qualityLayout->setContentsMargins(0, 0, 0, 0);
    qualityLayout->setSpacing(6);
    // Thousandths, so the slider moves smoothly; the model keeps steps of 0.05.
    quality_->setRange(100, 1000);
    quality_->setFixedWidth(150);
    qualityLayout->addWidget(quality_);
    qualityPercent_->setFont(Theme::font(12));
    qualityPercent_->setTone(PopupLabel::Tone::secondary);
    qualityPercent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    qualityPercent_->setFixedWidth(34);
    qualityPercent_->setElideMode(Qt::ElideNone);
    qualityLayout->addWidget(qualityPercent_);
    addRow(Option::quality, QStringLiteral("dial.medium"), QStringLiteral("Quality"), qualityControls);

    // The title and the accessible name stay empty here because they depend on format and family;
    // showModel fills in both.
    addRow(Option::combine, QStringLiteral("square.stack"), {}, combine_);
    name_->installEventFilter(this);
    pages_->installEventFilter(this);
    addRow(Option::name, QStringLiteral("character.cursor.ibeam"), QStringLiteral("Name"), name_);
    addRow(Option::zip, QStringLiteral("doc.zipper"), QStringLiteral("Bundle into a ZIP"), zip_);

    // The switches use clicked and the text fields textEdited because Qt emits these for user
    // input, not for setChecked or setText. showModel can thus update the controls without writing
    // back to the model.
    connect(resize_, &QAbstractButton::clicked, this,
            [this](bool on) { model_.setMaxSide(on ? switchedOnPixels : 0); });
    connect(resolution_, &PillPicker::valueChanged, this,
            [this](std::int64_t dpi) { model_.setPdfDPI(dpi); });
    connect(pages_, &QLineEdit::textEdited, this,
            [this](const QString& range) { model_.setPageRange(range.toStdString()); });
    connect(frameRate_, &PillPicker::valueChanged, this,
            [this](std::int64_t rate) { model_.setFrameRate(rate); });
    // Connected only after setRange above, which moves a new slider from 0 to 100. Connected
    // earlier, that jump would store a quality of 0.1 in the model before the user touched
    // anything.
    connect(quality_, &QSlider::valueChanged, this,
            [this](int position) { model_.setJpegQuality(roundedQuality(position / 1000.0)); });
    connect(combine_, &QAbstractButton::clicked, this, [this](bool on) { model_.setCombine(on); });
    connect(name_, &QLineEdit::textEdited, this,
            [this](const QString& prefix) { model_.setPrefix(prefix.toStdString()); });
    connect(zip_, &QAbstractButton::clicked, this, [this](bool on) { model_.setZip(on); });

    // Any of these signals refreshes the whole card, since one field can affect several rows: the
    // format alone decides visibility, the combine label and the slider's name. A model field
    // newly used in showModel needs its signal in this list, or the card goes stale.
    for (auto signal : {&KilnModel::formatIndexChanged, &KilnModel::sourcesChanged, &KilnModel::inputsChanged,
                        &KilnModel::maxSideChanged, &KilnModel::pdfDPIChanged, &KilnModel::pageRangeChanged,
                        &KilnModel::frameRateChanged, &KilnModel::jpegQualityChanged,
                        &KilnModel::combineChanged, &KilnModel::prefixChanged, &KilnModel::zipChanged,
                        &KilnModel::workingChanged, &KilnModel::routesChanged})
        connect(&model_, signal, this, &OptionsCard::showModel);
    // The first fill must come after all addRow calls, because showModel goes through every entry
    // of rows_ without a null check.
    showModel();
}

// Rows appear in the order of the calls, whatever their slot. The Zip row is marked as last and
// drops its divider, which works because it is added last and visibleOptions always shows it.
QWidget* OptionsCard::addRow(Option option, const QString& symbol, const QString& title, QWidget* control) {
    auto* row = new OptionRow(symbol, title, control, option == Option::zip);
    layout()->addWidget(row);
    rows_[slot(option)] = row;
    return row;
}

bool OptionsCard::showsRow(Option option) const {
    return !row(option)->isHidden();
}

QString OptionsCard::rowTitle(Option option) const {
    // The cast holds because addRow is the only place that fills rows_, and it stores nothing but
    // OptionRow objects. The same goes for the other casts in this class.
    return static_cast<OptionRow*>(row(option))->title();
}

QString OptionsCard::rowDetail(Option option) const {
    return static_cast<OptionRow*>(row(option))->detail();
}

bool OptionsCard::rowHasDivider(Option option) const {
    return !static_cast<OptionRow*>(row(option))->last();
}

void OptionsCard::showModel() {
    const std::array<bool, optionCount> shown = visibleOptions(model_);
    for (std::size_t i = 0; i < optionCount; ++i)
        rows_[i]->setVisible(shown[i]);

    showPixels();
    resize_->setChecked(model_.maxSide() != 0);

    auto* resolutionRow = static_cast<OptionRow*>(row(Option::resolution));
    // A hidden row gets an empty detail, so rowDetail reports no text left over from an earlier
    // format.
    resolutionRow->setDetail(shown[slot(Option::resolution)] ? pagePixelSize(model_.pdfDPI()) : QString());
    resolution_->setValue(model_.pdfDPI());

    // Typing comes back here through the model's signal. Setting identical text again would send
    // the cursor to the end after each key, so the field is written only when it differs; the Name
    // field below works the same way.
    if (pages_->text() != qtText(model_.pageRange()))
        pages_->setText(qtText(model_.pageRange()));

    auto* frameRateRow = static_cast<OptionRow*>(row(Option::frameRate));
    frameRateRow->setDetail(shown[slot(Option::frameRate)]
                                ? frameRateDetail(model_.frameCount(), model_.frameRate())
                                : QString());
    frameRate_->setValue(model_.frameRate());

    {
        // Unlike clicked, valueChanged also fires for setValue, so it is blocked here to keep a
        // refresh from writing to the model again.
        const QSignalBlocker quiet(quality_);
        quality_->setValue(static_cast<int>(std::lround(model_.jpegQuality() * 1000)));
    }
    qualityPercent_->setText(wholePercent(model_.jpegQuality()));
    quality_->setAccessibleName(QString::fromUtf8(model_.format().title()) + QStringLiteral(" quality"));

    const QString combineTitle = combineLabel(model_.format(), model_.family());
    static_cast<OptionRow*>(row(Option::combine))->setTitle(combineTitle);
    combine_->setAccessibleName(combineTitle);
    combine_->setChecked(model_.combine());

    if (name_->text() != qtText(model_.prefix()))
        name_->setText(qtText(model_.prefix()));
    zip_->setChecked(model_.zip());

    setEnabled(!model_.working());
}

// shownPixels_ is the size last written into the field, not what the user has typed since. While
// it still equals the model's size and the field has focus, the text is left alone.
void OptionsCard::showPixels() {
    const std::int64_t size = model_.maxSide();
    pixels_->setVisible(size != 0);
    pixelsUnit_->setVisible(size != 0);
    // A pending edit survives unrelated changes; a new size from elsewhere replaces it.
    if (pixels_->hasFocus() && shownPixels_ == size)
        return;
    // Written without group separators and in the default locale, because pixelsFromText reads it
    // back that way and refuses separators.
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    pixels_->setText(locale.toString(static_cast<qlonglong>(size)));
    shownPixels_ = size;
}

void OptionsCard::commitPixels() {
    // The validator still lets an unfinished entry such as an empty field stand, so the text is
    // checked again. With 1280 in force, an emptied field writes nothing and showPixels restores
    // "1280". Clearing shownPixels_ first is what forces that rewrite while the field has focus.
    if (const std::optional<std::int64_t> size = pixelsFromText(pixels_->text()))
        model_.setMaxSide(*size);
    // A refused entry goes back to the size in force.
    shownPixels_.reset();
    showPixels();
}

// Qt sends ShortcutOverride before it tries shortcuts, and accepting it makes the key arrive as a
// normal KeyPress. With 1280 in force and "640" typed, the first Return is claimed and commits
// 640; a second finds nothing pending and is left to the shortcut. Unreadable text yields no
// value, which differs from every size and so counts as pending.
bool OptionsCard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == pixels_) {
        // Return commits a pending size and is kept from the popup's Return shortcut; with nothing
        // pending it starts the conversion as anywhere else.
        const bool pending = pixelsFromText(pixels_->text()) != model_.maxSide();
        if (event->type() == QEvent::ShortcutOverride && isReturn(event) && pending) {
            event->accept();
            return true;
        }
        if (event->type() == QEvent::KeyPress && isReturn(event)) {
            commitPixels();
            return true;
        }
        // No return here: the field must still receive the event to finish its own focus handling.
        if (event->type() == QEvent::FocusOut)
            commitPixels();
    }
    return Card::eventFilter(watched, event);
}

} // namespace Kilnhouse
