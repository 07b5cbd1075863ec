/*
 * Builds the two top blocks of the popup: a start screen for when there is nothing to convert, and
 * a row that describes the loaded files. Both constructors build their child widgets, connect
 * signals to one refresh routine, and then call that routine once to fill in the first values. The
 * refresh reads the current state back from the model, so the widgets keep no copy of file names
 * or settings. Both hold the model by reference and use it in later signal handlers, so it has to
 * stay valid while they listen. The caller's callback opens the chooser; a button click leads to
 * it.
 */
#include "Kilnhouse/Popup/SourceCard.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>

#include <utility>

#include "Kilnhouse/Kit/CapsuleButton.h"
#include "Kilnhouse/Kit/Card.h"
#include "Kilnhouse/Kit/Symbols.h"
#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Popup/StatusMessage.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"

namespace Kilnhouse {

namespace {

// One numbered step of the empty state: badge, title and detail, read together by assistive technology,
// with a divider under the title column unless it is the last step.
class StepRow : public QWidget {
  public:
    StepRow(int number, const QString& title, const QString& detail, bool last) : last_(last) {
        auto* row = new QHBoxLayout(this);
        // A row with a divider gets one more pixel at the bottom, because paintEvent draws the
        // line in the last pixel row.
        row->setContentsMargins(14, 11, 14, last ? 11 : 12);
        row->setSpacing(12);
        auto* badge = new Badge(number);
        row->addWidget(badge, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* titleLabel = new PopupLabel(title);
        titleLabel->setFont(Theme::font(13, QFont::Medium));
        titleLabel->setElideMode(Qt::ElideRight);
        texts->addWidget(titleLabel);
        // An empty label would still claim one line of height, so a step without detail gets no
        // second label at all.
        if (!detail.isEmpty()) {
            auto* detailLabel = new PopupLabel(detail);
            detailLabel->setFont(Theme::font(11));
            detailLabel->setTone(PopupLabel::Tone::secondary);
            // A limit above one turns on word wrap in PopupLabel, so the detail flows over several
            // lines and is shortened only past the twentieth.
            detailLabel->setMaximumLines(20);
            detailLabel->setElideMode(Qt::ElideRight);
            texts->addWidget(detailLabel);
        }
        row->addLayout(texts, 1);
        // The texts are custom painted in separate child widgets, so the row itself carries the
        // full sentence. Step 2 has no detail and reads "2. Right-click → Convert with Calyxa".
        setAccessibleName(detail.isEmpty() ? QStringLiteral("%1. %2").arg(number).arg(title)
                                           : QStringLiteral("%1. %2. %3").arg(number).arg(title, detail));
    }

    bool hasDivider() const { return !last_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (last_)
            return;
        QPainter painter(this);
        // The line starts under the title column: 14 left margin + 22 badge + 12 spacing = 48.
        // Change this number together with those three.
        painter.fillRect(QRect(48, height() - 1, width() - 48, 1), Theme::primary(0.1));
    }

  private:
    class Badge : public QWidget {
      public:
        // The square size makes the ellipse in paintEvent a circle, and its width is part of the
        // divider's offset in StepRow.
        explicit Badge(int number) : number_(number) { setFixedSize(22, 22); }

      protected:
        void paintEvent(QPaintEvent*) override {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Theme::accent(0.16));
            painter.drawEllipse(QRectF(rect()));
            painter.setFont(Theme::font(12, QFont::DemiBold));
            painter.setPen(Theme::accent());
            painter.drawText(rect(), Qt::AlignCenter, QString::number(number_));
        }

      private:
        int number_;
    };

    bool last_;
};

// Tries the icon theme first, then the application's window icon, and draws a symbol when both are
// missing, so the start screen does not show an empty space.
QPixmap applicationIcon() {
    QIcon icon = QIcon::fromTheme(QStringLiteral("calyxa"), QApplication::windowIcon());
    if (!icon.isNull())
        return icon.pixmap(64, 64);
    return Symbols::pixmap(QStringLiteral("sparkles"), Theme::accent(), 64);
}

} // namespace

// The thumbnail of the first file fitted into the well, never cropped, or the placeholder symbol.
class ThumbnailWell : public QWidget {
  public:
    // The fixed 48 pixel square leaves a margin of at least 4 around the 40 pixel area that images
    // are fitted into.
    explicit ThumbnailWell(QWidget* parent) : QWidget(parent) { setFixedSize(48, 48); }

    // A null image is valid here and brings the placeholder back on the next paint.
    void setImage(const QImage& image) {
        image_ = image;
        update();
    }
    bool hasImage() const { return !image_.isNull(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::primary(0.05));
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
        if (image_.isNull()) {
            const int symbol = 20;
            // With the well at 48 and the symbol at 20, the placeholder lands at (14, 14).
            painter.drawPixmap((width() - symbol) / 2, (height() - symbol) / 2,
                               Symbols::pixmap(QStringLiteral("doc.on.doc"), Theme::secondary(), symbol));
            return;
        }
        // Scales to touch the 40 by 40 box on the longer side, enlarging small images too. A 4000
        // by 3000 image becomes 40 by 30 and is drawn at (4, 9). Floating-point sizes keep a very
        // narrow image from being rounded to nothing.
        const QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(40, 40), Qt::KeepAspectRatio);
        const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                            fitted.height());
        painter.drawImage(target, image_);
    }

  private:
    QImage image_;
};

QString emptyStateSubtitle(bool showsMenuBarIcon) {
    return showsMenuBarIcon ? QStringLiteral("Calyxa lives in your system tray and appears when you call it.")
                            : QStringLiteral("Calyxa stays out of the dock and appears when you call it.");
}

// Directories are dropped from a single name. An empty list falls through to the count and reads
// "0 files".
QString sourceNameLine(const std::vector<std::filesystem::path>& inputs) {
    if (inputs.size() == 1)
        return QString::fromStdString(inputs.front().filename().string());
    return QStringLiteral("%1 files").arg(inputs.size());
}

EmptyStateView::EmptyStateView(KilnModel& model, std::function<void()> choose, QWidget* parent)
    : QWidget(parent), model_(model), subtitle_(new PopupLabel),
      chooseButton_(
          new CapsuleButton(QStringLiteral("Choose Files\u2026"), CapsuleButton::Style::prominent)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    // This stretch and the one at the end share the spare height, which keeps the content centred
    // vertically.
    layout->addStretch();

    auto* intro = new QVBoxLayout;
    intro->setSpacing(8);
    auto* icon = new QLabel;
    icon->setPixmap(applicationIcon());
    // An icon may supply a pixmap smaller than the 64 pixels asked for. The fixed size with scaled
    // contents keeps the layout the same in that case.
    icon->setFixedSize(64, 64);
    icon->setScaledContents(true);
    intro->addWidget(icon, 0, Qt::AlignHCenter);
    auto* title = new PopupLabel(QStringLiteral("Convert any file, right from your file manager"));
    title->setFont(Theme::font(19, QFont::DemiBold));
    title->setElideMode(Qt::ElideRight);
    intro->addWidget(title, 0, Qt::AlignHCenter);
    // The text is left empty here; showSubtitle sets it at the end of the constructor.
    subtitle_->setFont(Theme::font(12));
    subtitle_->setTone(PopupLabel::Tone::secondary);
    subtitle_->setElideMode(Qt::ElideRight);
    intro->addWidget(subtitle_, 0, Qt::AlignHCenter);
    layout->addLayout(intro);

    // The file manager's action replaces the other platform's service and its shortcut, which have
    // no counterpart here.
    auto* steps = new Card(this);
    auto* stepsLayout = new QVBoxLayout(steps);
    stepsLayout->setContentsMargins(0, 0, 0, 0);
    stepsLayout->setSpacing(0);
    stepsLayout->addWidget(
        new StepRow(1, QStringLiteral("Select files in your file manager"),
                    QStringLiteral("Photos, PDFs, videos, documents, 3D models: one or many."), false));
    stepsLayout->addWidget(
        new StepRow(2, QStringLiteral("Right-click \u2192 Convert with Calyxa"), {}, false));
    stepsLayout->addWidget(new StepRow(
        3, QStringLiteral("Pick a format and convert"),
        QStringLiteral("Copies are saved beside the originals. Originals are never changed."), true));
    layout->addWidget(steps);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    actions->addStretch();
    chooseButton_->setFontSize(13, QFont::Medium);
    actions->addWidget(chooseButton_);
    auto* drop = new PopupLabel(QStringLiteral("or drop files here"));
    drop->setFont(Theme::font(12));
    drop->setTone(PopupLabel::Tone::secondary);
    // A fixed policy keeps the hint at its natural width next to the button, so the stretches on
    // both sides take the spare room and centre the pair.
    drop->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    actions->addWidget(drop);
    actions->addStretch();
    layout->addLayout(actions);
    layout->addStretch();

    // The callback is captured by value, so it outlives the constructor's parameter. It is tested
    // first because calling an empty std::function throws.
    connect(chooseButton_, &QAbstractButton::clicked, this, [choose] {
        if (choose)
            choose();
    });
    // Return chooses files while the empty state is on screen.
    chooseKey_ = new QShortcut(chooseButton_);
    // Return and Enter are separate keys in Qt, the second being the one on the keypad, so both
    // are listed.
    chooseKey_->setKeys({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    // Going through click() gives the keys the same path as the mouse, and a disabled button
    // ignores them as well.
    connect(chooseKey_, &QShortcut::activated, chooseButton_, &QAbstractButton::click);

    // Shared by the change signal and the first call below, so the subtitle is right at once and
    // follows the setting afterwards.
    const auto showSubtitle = [this] {
        subtitle_->setText(emptyStateSubtitle(model_.settings().showsMenuBarIcon()));
    };
    connect(&model_.settings(), &KilnSettings::showsMenuBarIconChanged, this, showSubtitle);
    showSubtitle();
}

SourceCard::SourceCard(KilnModel& model, std::function<void()> choose, QWidget* parent)
    : QWidget(parent), model_(model), well_(new ThumbnailWell(this)), name_(new PopupLabel),
      detail_(new PopupLabel), change_(new CapsuleButton(QStringLiteral("Change"))) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(well_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    name_->setFont(Theme::font(14, QFont::DemiBold));
    texts->addWidget(name_);
    detail_->setFont(Theme::font(11));
    detail_->setTone(PopupLabel::Tone::secondary);
    detail_->setElideMode(Qt::ElideRight);
    texts->addWidget(detail_);
    layout->addLayout(texts, 1);
    layout->addSpacing(8);
    change_->setSymbol(QStringLiteral("arrow.triangle.2.circlepath"));
    change_->setFontSize(11, QFont::Medium);
    change_->setFixedHeight(24);
    change_->setToolTip(QStringLiteral("Choose other files"));
    layout->addWidget(change_, 0, Qt::AlignVCenter);

    connect(change_, &QAbstractButton::clicked, this, [choose] {
        if (choose)
            choose();
    });
    // Every signal leads to the same full refresh, so the order in which the model sends them does
    // not matter. A new value shown on the card needs its signal added here.
    for (auto signal :
         {&KilnModel::inputsChanged, &KilnModel::inspectingChanged, &KilnModel::sourceDetailChanged,
          &KilnModel::previewImageChanged, &KilnModel::workingChanged})
        connect(&model_, signal, this, &SourceCard::showSources);
    // Signals report later changes only, so the state that already exists has to be read once by
    // hand.
    showSources();
}

bool SourceCard::showsThumbnail() const {
    return well_->hasImage();
}

// Rereads everything the card shows, without tracking what changed, so it may be called at any
// time and repeatedly.
void SourceCard::showSources() {
    well_->setImage(model_.previewImage());
    name_->setText(sourceNameLine(model_.inputs()));
    // While files are being inspected, the placeholder text takes the place of whatever summary
    // the model holds at that moment.
    detail_->setText(model_.inspecting() ? QStringLiteral("Reading\u2026")
                                         : QString::fromStdString(model_.sourceDetail()));
    // The files cannot be swapped from this button while a conversion is running; workingChanged
    // brings it back.
    change_->setEnabled(!model_.working());
}

} // namespace Kilnhouse
