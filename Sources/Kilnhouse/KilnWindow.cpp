/*
 * Wires a window to its model in both directions. A user action only calls the model, and the
 * widgets change when a model signal runs one of the show functions, which rereads the model and
 * rebuilds its own part from scratch. The enabled state of the buttons is worked out in one place,
 * from the model's current flags, so signals may arrive in any order.
 */
#include "Kilnhouse/KilnWindow.h"

#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "Kilnhouse/KilnModel.h"

namespace Kilnhouse {

namespace {

// The length is passed explicitly because a string_view need not end in a null character.
QString text(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// One local file among the URLs is enough, so a mixed drop passes and its remote URLs go along
// with it.
bool hasLocalFiles(const QMimeData* data) {
    if (!data || !data->hasUrls())
        return false;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            return true;
    return false;
}

} // namespace

// The widgets are created without a parent; adding the layouts to the window gives them one, and
// with it their deletion.
KilnWindow::KilnWindow(KilnModel& model, QWidget* parent)
    : QWidget(parent, Qt::Tool), model_(model), sources_(new QListWidget), formats_(new QComboBox),
      planned_(new QListWidget), convert_(new QPushButton(QStringLiteral("Convert"))),
      progress_(new QProgressBar), cancel_(new QPushButton(QStringLiteral("Cancel"))), message_(new QLabel),
      undo_(new QPushButton(QStringLiteral("Undo"))) {
    setWindowTitle(QStringLiteral("Calyxa"));
    setAcceptDrops(true);
    progress_->setRange(0, 1000);
    message_->setWordWrap(true);

    auto* actions = new QHBoxLayout;
    actions->addWidget(convert_);
    actions->addWidget(progress_, 1);
    actions->addWidget(cancel_);
    actions->addWidget(undo_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(sources_);
    layout->addWidget(formats_);
    layout->addWidget(planned_);
    layout->addLayout(actions);
    layout->addWidget(message_);

    // QComboBox emits activated for a user's choice only, so showRoutes can set the current row
    // without calling chooseFormat.
    connect(formats_, &QComboBox::activated, this, &KilnWindow::chooseFormat);
    connect(convert_, &QPushButton::clicked, this, [this] { model_.prepare(); });
    connect(cancel_, &QPushButton::clicked, this, &KilnWindow::cancel);
    connect(undo_, &QPushButton::clicked, this, [this] { model_.undoLastConversion(); });

    connect(&model_, &KilnModel::sourcesChanged, this, &KilnWindow::showSources);
    connect(&model_, &KilnModel::inputsChanged, this, &KilnWindow::showSources);
    connect(&model_, &KilnModel::routesChanged, this, &KilnWindow::showRoutes);
    connect(&model_, &KilnModel::formatIndexChanged, this, &KilnWindow::showRoutes);
    connect(&model_, &KilnModel::plannedNamesChanged, this, &KilnWindow::showPlan);
    for (auto signal : {&KilnModel::workingChanged, &KilnModel::planningChanged,
                        &KilnModel::inspectingChanged, &KilnModel::progressChanged,
                        &KilnModel::messageChanged, &KilnModel::outputsChanged, &KilnModel::planErrorChanged})
        connect(&model_, signal, this, &KilnWindow::showState);

    // Signals report later changes only, so what the model already holds is shown once here.
    showSources();
    showRoutes();
    showPlan();
    showState();
}

void KilnWindow::showSources() {
    sources_->clear();
    if (model_.sources().empty()) {
        // Inspection still running: the names are known already.
        for (const auto& input : model_.inputs())
            sources_->addItem(QString::fromStdString(input.filename().string()));
        return;
    }
    for (const auto& source : model_.sources()) {
        QString line = QString::fromStdString(source.url.filename().string()) + QStringLiteral(" \u2014 ") +
                       QString::fromStdString(source.detail);
        if (source.problem)
            line += QStringLiteral(" (") + QString::fromStdString(*source.problem) + u')';
        sources_->addItem(line);
    }
}

// Rows follow the order of routes(), which chooseFormat relies on to turn a row back into a
// format.
void KilnWindow::showRoutes() {
    showingRoutes_ = true;
    formats_->clear();
    // Stays -1 when no route has the model's index. Setting it below then clears the selection,
    // since a combo box selects the first item added to it.
    int current = -1;
    for (const auto& format : model_.routes()) {
        if (static_cast<std::int64_t>(format.index()) == model_.formatIndex())
            current = formats_->count();
        formats_->addItem(text(format.title()));
    }
    formats_->setCurrentIndex(current);
    formats_->setEnabled(!model_.routes().empty() && !model_.working());
    showingRoutes_ = false;
}

void KilnWindow::showPlan() {
    planned_->clear();
    for (const auto& name : model_.plannedNames())
        planned_->addItem(QString::fromStdString(name));
}

void KilnWindow::showState() {
    const bool working = model_.working();
    convert_->setEnabled(!working && !model_.planning() && !model_.inspecting() && !model_.planError() &&
                         !model_.plannedNames().empty());
    cancel_->setEnabled(working);
    undo_->setEnabled(!working && !model_.outputs().empty());
    formats_->setEnabled(!working && !model_.routes().empty());
    // The bar counts in thousandths: a progress of 0.3337 becomes 333.7 and is shown as 334.
    progress_->setValue(static_cast<int>(std::lround(model_.progress() * 1000)));
    // A message takes precedence over a plan error, which appears only while the message is empty.
    QString shown = QString::fromStdString(model_.message());
    if (shown.isEmpty() && model_.planError())
        shown = QString::fromStdString(*model_.planError());
    message_->setText(shown);
}

// The model stores a format's own index, not its row: if the route in row 2 has index() 7, then 7
// is set. The plan is refreshed afterwards so that it is made for the new format.
void KilnWindow::chooseFormat(int row) {
    if (showingRoutes_ || row < 0 || static_cast<std::size_t>(row) >= model_.routes().size())
        return;
    model_.setFormatIndex(static_cast<std::int64_t>(model_.routes()[static_cast<std::size_t>(row)].index()));
    model_.refreshPlan();
}

void KilnWindow::cancel() {
    if (!model_.working() || !model_.job())
        return;
    // Set before cancelling, so it can't overwrite a message that cancelling itself brings about.
    model_.setMessage("Cancelling\u2026");
    model_.job()->cancel();
}

// Qt delivers a drop only if the drag was accepted here.
void KilnWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!model_.working() && hasLocalFiles(event->mimeData()))
        event->acceptProposedAction();
}

void KilnWindow::dropEvent(QDropEvent* event) {
    // Checked again because work may have started while the drag was over the window.
    if (model_.working() || !hasLocalFiles(event->mimeData()))
        return;
    model_.load(event->mimeData()->urls());
    event->acceptProposedAction();
}

} // namespace Kilnhouse
