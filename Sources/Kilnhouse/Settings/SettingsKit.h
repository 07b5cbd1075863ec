#pragma once

#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "Kilnhouse/Shell/Permissions.h"

class QBoxLayout;
class QComboBox;
class QLabel;
class QVBoxLayout;

namespace Kilnhouse {

class Card;
class CapsuleButton;
class MiniSwitch;

// The settings page's small grammar: titled boxes of rows, each row a symbol, a title and one trailing
// control, separated by dividers inset to the titles. The blocks keep no state of their own.

// A titled box with an optional footnote under it. The title shows in capitals; the footnote wraps.
class SettingsGroup : public QWidget {
    Q_OBJECT

  public:
    SettingsGroup(const QString& title, const QString& footnote = {}, QWidget* parent = nullptr);

    // Rows and free-form content go into the box in order.
    void add(QWidget* content);
    QVBoxLayout* boxLayout() const { return boxLayout_; }
    Card* box() const { return box_; }
    QLabel* titleLabel() const { return title_; }
    // None without a footnote.
    QLabel* footnoteLabel() const { return footnote_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void paintTexts();

    QLabel* title_;
    Card* box_;
    QVBoxLayout* boxLayout_;
    QLabel* footnote_ = nullptr;
};

// One row: the symbol in an 18-wide column, a one-line title that elides, at least 8 of space and the
// controls, at least 38 high, with a divider from the title's edge unless it is the box's last row.
class SettingsRow : public QWidget {
    Q_OBJECT

  public:
    SettingsRow(const QString& title, const QString& symbol, bool last, std::initializer_list<QWidget*> controls,
                QWidget* parent = nullptr);

    QString title() const { return title_; }
    bool isLast() const { return last_; }
    void setLast(bool last);
    // Whether a divider is drawn under the row.
    bool hasDivider() const { return !last_; }
    QLabel* titleLabel() const { return titleLabel_; }

  protected:
    SettingsRow(const QString& title, const QString& symbol, bool last, int minimumHeight, QWidget* parent);
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    QBoxLayout* rowLayout() const { return row_; }
    // Where the title sits; a permission row puts a column there.
    void setTitleWidget(QWidget* widget);
    void addControls(std::initializer_list<QWidget*> controls);
    virtual void paintSymbols();

    QString title_;
    QString symbol_;
    bool last_;
    QBoxLayout* row_;
    QLabel* symbolLabel_;
    QLabel* titleLabel_;
};

// A row that reports a permission: the title over a detail line, the controls, then a badge for the
// state. The row is announced as one element.
class PermissionRow : public SettingsRow {
    Q_OBJECT

  public:
    using State = Permissions::State;

    PermissionRow(const QString& title, const QString& symbol, bool last, QWidget* parent = nullptr);

    void setState(State state);
    State state() const { return state_; }
    void setDetail(const QString& detail);
    QString detail() const;
    // Replaces the trailing control; none leaves the badge right after the space.
    void setControl(QWidget* control);
    QWidget* control() const { return control_; }
    QLabel* badge() const { return badge_; }

    // The badge's symbol and its spoken state.
    static QString badgeSymbol(State state);
    static QString badgeLabel(State state);

  protected:
    void paintSymbols() override;

  private:
    void announce();

    State state_ = State::notAsked;
    QLabel* detail_;
    QWidget* control_ = nullptr;
    QLabel* badge_;
};

namespace SettingsKit {

using Option = std::pair<QVariant, QString>;

// A pop-up choice over the options in order, at its ideal size. The chosen entry's value goes to
// `chosen` at once; the shown entry follows setPickerValue, and none is shown for a value not listed.
QComboBox* picker(const std::vector<Option>& options, std::function<void(const QVariant&)> chosen,
                  const QString& accessibleName, QWidget* parent = nullptr);
void setPickerValue(QComboBox* picker, const QVariant& value);

// A mini switch whose clicks go to `changed`; the shown state is set by the owner.
MiniSwitch* toggle(const QString& accessibleName, std::function<void(bool)> changed, QWidget* parent = nullptr);

// A small bordered capsule button.
CapsuleButton* smallButton(const QString& title, std::function<void()> action, QWidget* parent = nullptr);

// A short secondary text for a row's trailing side.
QLabel* secondaryText(const QString& text, qreal pixelSize = 12, QWidget* parent = nullptr);

} // namespace SettingsKit

} // namespace Kilnhouse
