#pragma once

#include <QAbstractButton>
#include <QLocale>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

#include "Kilnhouse/Kit/Card.h"
#include "KilnhouseCore/Engine/OutputFormat.h"

class QLineEdit;
class QSlider;

namespace KilnhouseCore {
enum class FileFamily : std::uint8_t;
}

namespace Kilnhouse {

class KilnModel;
class PillPicker;
class PopupLabel;

// --- Derived texts and rules ---

// "A Letter page becomes W × H px" at a PDF render resolution.
QString pagePixelSize(std::int64_t dpi);
// "N frames · duration" for a slideshow or animation at a frame rate.
QString frameRateDetail(std::int64_t frames, std::int64_t rate);
QString combineLabel(KilnhouseCore::OutputFormat format, std::optional<KilnhouseCore::FileFamily> family);
// A slider position stored as a multiple of 0.05 within 0.1 to 1.0.
double roundedQuality(double position);
// The longest edge typed into the Pixels field; none unless it is a whole number from 0 to 8192.
std::optional<std::int64_t> pixelsFromText(const QString& text, const QLocale& locale = QLocale());
inline constexpr std::int64_t maximumPixels = 8192;
// Whether the format is lossy and shows the quality slider.
bool showsQuality(KilnhouseCore::OutputFormat format);

enum class Option { resize, resolution, pages, frameRate, quality, combine, name, zip };
inline constexpr std::size_t optionCount = 8;

// Which rows the batch shows, in card order.
std::array<bool, optionCount> visibleOptions(const KilnModel& model);

// A small switch, checkable and announced as one.
class MiniSwitch : public QAbstractButton {
    Q_OBJECT

  public:
    explicit MiniSwitch(const QString& label, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {26, 15}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// The options of the batch for the chosen format, one row each: only the rows that make sense for the
// loaded files and the format show. Every control writes its model field at once; the popup re-plans.
// The whole card is disabled while a batch works.
class OptionsCard : public Card {
    Q_OBJECT

  public:
    explicit OptionsCard(KilnModel& model, QWidget* parent = nullptr);

    QWidget* row(Option option) const { return rows_[static_cast<std::size_t>(option)]; }
    // Shown as far as the card decides, whether or not the card itself is on screen.
    bool showsRow(Option option) const;
    QString rowTitle(Option option) const;
    QString rowDetail(Option option) const;
    // Whether the row draws the divider under it.
    bool rowHasDivider(Option option) const;

    QLineEdit* pixelsField() const { return pixels_; }
    MiniSwitch* resizeSwitch() const { return resize_; }
    PillPicker* resolutionPicker() const { return resolution_; }
    QLineEdit* pagesField() const { return pages_; }
    PillPicker* frameRatePicker() const { return frameRate_; }
    QSlider* qualitySlider() const { return quality_; }
    PopupLabel* qualityPercent() const { return qualityPercent_; }
    MiniSwitch* combineSwitch() const { return combine_; }
    QLineEdit* nameField() const { return name_; }
    MiniSwitch* zipSwitch() const { return zip_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* addRow(Option option, const QString& symbol, const QString& title, QWidget* control);
    void showModel();
    void showPixels();
    void commitPixels();

    KilnModel& model_;
    std::array<QWidget*, optionCount> rows_{};
    QLineEdit* pixels_;
    PopupLabel* pixelsUnit_;
    MiniSwitch* resize_;
    PillPicker* resolution_;
    QLineEdit* pages_;
    PillPicker* frameRate_;
    QSlider* quality_;
    PopupLabel* qualityPercent_;
    MiniSwitch* combine_;
    QLineEdit* name_;
    MiniSwitch* zip_;
    std::optional<std::int64_t> shownPixels_;
};

} // namespace Kilnhouse
