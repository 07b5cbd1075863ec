#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <vector>

class QAbstractButton;
class QProgressBar;
class QShortcut;
class QStackedLayout;

namespace Kilnhouse {

class CapsuleButton;
class FileResultsDragView;
class KilnModel;
class PopupLabel;

// Finished results outrank a running batch, which outranks the ready state.
enum class FooterState { results, working, ready };
FooterState footerState(bool hasOutputs, bool working);

// Cancels a working batch: says "Cancelling…" at once and cancels its job; the batch then ends in the
// model. Does nothing while no batch works.
void cancelConversion(KilnModel& model);

// The popup's last row: the destination and the convert button, then progress with Cancel, then the
// results with Show in Files, Undo and the drag control. Keys work only while their state shows:
// Return converts, Escape cancels, Ctrl+Z undoes.
class PopupFooter : public QWidget {
    Q_OBJECT

  public:
    using Reveal = std::function<void(const std::vector<std::filesystem::path>&)>;

    PopupFooter(KilnModel& model, std::function<void()> openSettings, QWidget* parent = nullptr);

    FooterState state() const { return state_; }
    // How Show in Files reaches the file manager; the workspace's reveal unless a test says otherwise.
    void setReveal(Reveal reveal) { reveal_ = std::move(reveal); }

    CapsuleButton* showButton() const { return show_; }
    CapsuleButton* undoButton() const { return undo_; }
    FileResultsDragView* dragView() const { return drag_; }
    PopupLabel* progressText() const { return progressText_; }
    PopupLabel* percentText() const { return percent_; }
    QProgressBar* progressBar() const { return progressBar_; }
    CapsuleButton* cancelButton() const { return cancel_; }
    QAbstractButton* destinationButton() const { return destination_; }
    CapsuleButton* actionButton() const { return action_; }
    QShortcut* undoShortcut() const { return undoKey_; }
    QShortcut* cancelShortcut() const { return cancelKey_; }
    QShortcut* actionShortcut() const { return actionKey_; }

  private:
    void showModel();

    KilnModel& model_;
    Reveal reveal_;
    QStackedLayout* pages_;
    QWidget* resultsPage_;
    QWidget* workingPage_;
    QWidget* readyPage_;
    CapsuleButton* show_;
    CapsuleButton* undo_;
    FileResultsDragView* drag_;
    PopupLabel* progressText_;
    PopupLabel* percent_;
    QProgressBar* progressBar_;
    CapsuleButton* cancel_;
    QAbstractButton* destination_;
    CapsuleButton* action_;
    QShortcut* undoKey_;
    QShortcut* cancelKey_;
    QShortcut* actionKey_;
    FooterState state_ = FooterState::ready;
};

} // namespace Kilnhouse
