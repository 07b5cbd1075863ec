#pragma once

#include <QString>
#include <QWidget>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

class QShortcut;

namespace Kilnhouse {

class CapsuleButton;
class KilnModel;
class PopupLabel;
class ThumbnailWell;

// The empty popup's promise while no file is loaded, and the subtitle that follows the tray icon setting.
QString emptyStateSubtitle(bool showsMenuBarIcon);
// The source card's name line: the only file's name, or "N files".
QString sourceNameLine(const std::vector<std::filesystem::path>& inputs);

// What the popup shows while no file is loaded: the icon, the promise, three numbered steps and the
// button that opens the file chooser (also on Return while it is shown).
class EmptyStateView : public QWidget {
    Q_OBJECT

  public:
    EmptyStateView(KilnModel& model, std::function<void()> choose, QWidget* parent = nullptr);

    PopupLabel* subtitleLabel() const { return subtitle_; }
    CapsuleButton* chooseButton() const { return chooseButton_; }
    QShortcut* chooseShortcut() const { return chooseKey_; }

  private:
    KilnModel& model_;
    PopupLabel* subtitle_;
    CapsuleButton* chooseButton_;
    QShortcut* chooseKey_;
};

// The first block of a loaded batch: a thumbnail of the first file, its name or the count, the
// selection's summary and the button that chooses other files.
class SourceCard : public QWidget {
    Q_OBJECT

  public:
    SourceCard(KilnModel& model, std::function<void()> choose, QWidget* parent = nullptr);

    PopupLabel* nameLabel() const { return name_; }
    PopupLabel* detailLabel() const { return detail_; }
    CapsuleButton* changeButton() const { return change_; }
    // Whether the well shows the first file's thumbnail rather than the placeholder symbol.
    bool showsThumbnail() const;

  private:
    void showSources();

    KilnModel& model_;
    ThumbnailWell* well_;
    PopupLabel* name_;
    PopupLabel* detail_;
    CapsuleButton* change_;
};

} // namespace Kilnhouse
