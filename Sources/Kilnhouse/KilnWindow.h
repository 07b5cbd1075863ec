#pragma once

#include <QWidget>

class QComboBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace Kilnhouse {

class KilnModel;

// A plain window over the model until the popup exists: the sources, the offered formats, the planned
// names, converting with progress and cancel, the result and undo. It takes dropped files. Everything
// it shows is read from the model; it keeps no state of its own.
class KilnWindow : public QWidget {
    Q_OBJECT

  public:
    explicit KilnWindow(KilnModel& model, QWidget* parent = nullptr);

    QListWidget* sourceList() const { return sources_; }
    QComboBox* formatBox() const { return formats_; }
    QListWidget* plannedList() const { return planned_; }
    QPushButton* convertButton() const { return convert_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* undoButton() const { return undo_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* messageLabel() const { return message_; }

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void showSources();
    void showRoutes();
    void showPlan();
    void showState();
    void chooseFormat(int row);
    void cancel();

    KilnModel& model_;
    QListWidget* sources_;
    QComboBox* formats_;
    QListWidget* planned_;
    QPushButton* convert_;
    QProgressBar* progress_;
    QPushButton* cancel_;
    QLabel* message_;
    QPushButton* undo_;
    bool showingRoutes_ = false;
};

} // namespace Kilnhouse
