#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <utility>
#include <vector>

class QAbstractButton;
class QVariantAnimation;

namespace Kilnhouse {

class PillButton;

// A row of capsule pills on a faint track, one per (value, label) option, with an accent capsule
// behind the chosen one that slides to a new choice, and an optional unit word after the pills. It
// knows nothing of the model: the owner feeds the current value in and writes what valueChanged gives.
// When the value matches no option no pill is highlighted. The control keeps its ideal size.
class PillPicker : public QWidget {
    Q_OBJECT

  public:
    explicit PillPicker(QWidget* parent = nullptr);

    // Values are the pills' identities and are expected to be distinct.
    void setOptions(std::vector<std::pair<std::int64_t, QString>> options, QString suffix = {});
    // Moves the highlight; never emits valueChanged.
    void setValue(std::int64_t value);
    std::int64_t value() const { return value_; }

    const std::vector<std::pair<std::int64_t, QString>>& options() const { return options_; }
    QString suffix() const { return suffix_; }
    // The pill of each option, in order.
    std::vector<QAbstractButton*> pills() const;
    // Where the accent capsule is drawn; empty when no pill is chosen.
    QRectF highlightRect() const { return highlight_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  signals:
    // A pill was clicked, also the one already chosen.
    void valueChanged(std::int64_t value);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void rebuild();
    void layOutPills();
    void showSelection(bool animated);
    QRectF targetHighlight() const;
    void pick(std::int64_t value);

    std::vector<std::pair<std::int64_t, QString>> options_;
    QString suffix_;
    std::int64_t value_ = 0;
    std::vector<PillButton*> pills_;
    QRectF highlight_;
    QVariantAnimation* slide_;
};

} // namespace Kilnhouse
