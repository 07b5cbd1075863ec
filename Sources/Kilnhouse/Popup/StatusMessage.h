#pragma once

#include <QAbstractListModel>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <filesystem>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"

class QAbstractButton;
class QListView;
class QMimeData;
class QVariantAnimation;

namespace Kilnhouse {

class KilnModel;
class SummaryButton;

// --- Texts ---

// The one-line summary of what the batch will produce or has produced.
QString previewSummary(const std::vector<std::filesystem::path>& outputs, bool zip,
                       const std::vector<KilnhouseCore::PlannedOutput>& planned, bool planning);
QString previewSummary(const KilnModel& model);
// Where a planned output comes from: "N files" for one made from all sources, else the input's name;
// empty when the position lies outside the inputs.
QString plannedSourceText(const KilnhouseCore::PlannedOutput& output,
                          const std::vector<std::filesystem::path>& inputs);
// "· 1 file saved", "· 3 files saved".
QString savedFilesText(std::size_t count);
// A fraction as a whole percentage in the current locale: 0.42 reads 42%.
QString wholePercent(double fraction);

// What the status line shows; a plan error outranks results, results outrank the model's sentence,
// which is hidden while a batch works (the footer shows progress then).
enum class StatusContent { nothing, planError, done, message };
StatusContent statusContent(bool hasPlanError, bool hasOutputs, bool hasMessage, bool working);
StatusContent statusContent(const KilnModel& model);

// --- Pieces ---

// The whole pixels a text needs in the font, so that drawing it there never shortens it.
int fittingWidth(const QFont& font, const QString& text);

// A label in one of the theme's tones that shortens instead of growing: one line elided (in the middle
// unless told otherwise), or wrapped up to a number of lines with the last one elided.
class PopupLabel : public QLabel {
    Q_OBJECT

  public:
    enum class Tone { primary, secondary, tertiary, red };

    explicit PopupLabel(const QString& text = {}, QWidget* parent = nullptr);

    void setTone(Tone tone);
    void setMaximumLines(int lines);
    void setElideMode(Qt::TextElideMode mode);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return lines_ > 1; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor colour() const;

    Tone tone_ = Tone::primary;
    int lines_ = 1;
    Qt::TextElideMode elide_ = Qt::ElideMiddle;
};

// The rows of the unfolded names list: the finished files, or the first 300 planned outputs with the
// source each comes from. Finished files can be dragged out one by one, as copies.
class OutputNamesModel : public QAbstractListModel {
    Q_OBJECT

  public:
    static constexpr int maximumPlannedRows = 300;
    enum Role { sourceRole = Qt::UserRole + 1, finishedRole };

    explicit OutputNamesModel(KilnModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }

    // Re-reads the model.
    void refresh();

  private:
    KilnModel& model_;
};

// The content of the rounded section below the options: a one-line summary that unfolds the list of
// names. The popup's page draws the section's padding and background around it. Whether the list is
// unfolded lasts as long as this view.
class OutputPreview : public QWidget {
    Q_OBJECT

  public:
    explicit OutputPreview(KilnModel& model, QWidget* parent = nullptr);

    bool showsNames() const { return showsNames_; }
    void setShowsNames(bool shows);
    QAbstractButton* summaryButton() const;
    QListView* namesList() const { return list_; }
    OutputNamesModel* namesModel() const { return names_; }

  private:
    void showModel();
    void showUnfolding(qreal progress);
    int listHeight() const;

    KilnModel& model_;
    SummaryButton* summary_;
    QListView* list_;
    OutputNamesModel* names_;
    QVariantAnimation* unfold_;
    bool showsNames_ = false;
    qreal unfolded_ = 0;
};

// The line between the options and the footer: why the plan is impossible, the done row of a finished
// batch, or the model's sentence.
class StatusMessageView : public QWidget {
    Q_OBJECT

  public:
    explicit StatusMessageView(KilnModel& model, QWidget* parent = nullptr);

    StatusContent shown() const { return shown_; }
    PopupLabel* errorLabel() const { return error_; }
    QWidget* doneRow() const { return done_; }
    PopupLabel* doneTitle() const { return doneTitle_; }
    PopupLabel* doneCount() const { return doneCount_; }
    PopupLabel* messageLabel() const { return message_; }
    // The fade of the done row, running or not.
    QVariantAnimation* fade() const { return fade_; }

  private:
    void showModel();
    void present(StatusContent content);
    void setDoneOpacity(qreal opacity);

    KilnModel& model_;
    QWidget* errorBand_;
    PopupLabel* error_;
    QWidget* done_;
    PopupLabel* doneTitle_;
    PopupLabel* doneCount_;
    PopupLabel* message_;
    QVariantAnimation* fade_;
    qreal doneOpacity_ = 1;
    StatusContent shown_ = StatusContent::nothing;
    bool hadOutputs_ = false;
};

} // namespace Kilnhouse
